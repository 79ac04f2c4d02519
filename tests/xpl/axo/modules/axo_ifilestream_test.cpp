// tests/xpl/axo/modules/axo_ifilestream_test.cpp — scripts using the native modules "axo.ifilestream"
// and "axo.linebuffer" through import.
#include <fstream>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/modules/axo_ifilestream.h"
#include "xpl/axo/modules/axo_linebuffer.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/object/axo_dirtyutf16.h"

using namespace axotest;

namespace {
// What a script left behind: the outcome as recorded, and its printed text again without carriage
// returns, so that expectations can use plain "\n".
struct ScriptRun {
  AXO_ScriptOutcome outcome;
  std::string output;
};
// The module system is started and the two native modules are registered before the script runs,
// since its import statements look them up by name.
ScriptRun RunScript(const std::string& script) {
  AXO_Module_Start();
  AXO_IFileStream_Register(true, nullptr, nullptr);
  AXO_LineBuffer_Register(true, nullptr, nullptr);
  ScriptRun r;
  {
    // The inner block ends the interpreter before the outcome is read, so the results must not
    // depend on it.
    AXO_Interpreter interp;
    AXO_RunScript(interp, script, "main.axo", r.outcome);
  }
  for (char c : r.outcome.output)
    if (c != '\r') r.output += c;
  return r;
}
}  // namespace

TEST(AxoIFileStream, ScriptReadsLinesSeeksAndTells) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  const std::string p = dir.file("in.txt");
  // The file has 17 bytes: 3 for the byte order mark, 5 for "one\r\n", 4 for "two\n" and 5 for
  // "three". Hence the seek to the end gives 17, and 3 bytes from offset 5 are "e", CR and LF. In
  // text mode the first line comes without the mark; with binary=1 reading starts at 0 and the
  // mark is kept.
  std::ofstream(p, std::ios::binary) << "\xEF\xBB\xBF" "one\r\ntwo\nthree";
  ScriptRun r = RunScript("import axo.ifilestream\n"
                    "s = axo.ifilestream.create('" + p + "')\n"
                    "print s()\n"
                    "print s.readlines()\n"
                    "print s.seekp(0, origin='end'), s.seekp(5, origin='start'), s.tellp()\n"
                    "print s(bytes=3)\n"
                    "b = axo.ifilestream.create('" + p + "', binary=1)\n"
                    "print b.tellp(), b()\n"
                    "m = axo.ifilestream.create('" + dir.file("none") + "', nothrow=1)\n"
                    "if not m: print 'closed'\n");
  ASSERT_FALSE(r.outcome.failed) << r.outcome.errorClass << ": " << r.outcome.errorText << " line " << r.outcome.errorLine;
  EXPECT_EQ(r.output, "one\n[\"two\", \"three\"]\n17 5 5\ne\n\n0 \xEF\xBB\xBF" "one\nclosed\n");
}

// nothrow=1 covers a file that does not exist, as the test above shows, but a value of 2 still
// raises. Nor does nothrow=1 cover a call without a name, which fails while the arguments are
// taken.
TEST(AxoIFileStream, ScriptErrors) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  struct Case {
    std::string script;
    const char* errorClass;
    std::string text;
  } cases[] = {
      {"s = axo.ifilestream.create('" + dir.file("none") + "')\n", "IOError",
       "[Errno 2] No such file or directory: '" + dir.file("none") + "'"},
      {"s = axo.ifilestream.create('" + dir.file("none") + "', nothrow=2)\n", "IOError", "No such file"},
      {"s = axo.ifilestream.create()\n", "RuntimeError", "Null object passed to PyList_SafeCast"},
      {"s = axo.ifilestream.create(nothrow=1)\n", "RuntimeError", "Null object passed to PyList_SafeCast"},
  };
  for (const Case& c : cases) {
    ScriptRun r = RunScript("import axo.ifilestream\n" + c.script);
    EXPECT_TRUE(r.outcome.failed) << c.script;
    EXPECT_EQ(r.outcome.errorClass, c.errorClass) << c.script;
    EXPECT_NE(r.outcome.errorText.find(c.text), std::string::npos) << r.outcome.errorText;
  }
}

// A stream's name is any path value fs takes, converted as fs converts it: lists and tuples of
// components (one separator between them, items that are no text add nothing) and dirty UTF-16
// values alone or as items. Tuples and dirty values were once refused, and items that are no text
// joined in as their text.
TEST(AxoIFileStream, NamesArePathValuesAsFsTakesThem) {
  qvtest::TempDir dir;
  // The byte 0xFF does not occur in valid UTF-8, so this name is not proper text and the dirty
  // UTF-16 value has to carry it through unchanged.
  const std::string odd = "odd\xff.txt";
  std::ofstream(dir.file("f.txt")) << "x\n";
  std::ofstream(dir.file(odd), std::ios::binary) << "y\n";
  AXO_Object dirtyFolder, dirtyFile, dirtyWhole;
  AXO_DirtyUTF16_FromFileName(dirtyFolder, dir.path());
  AXO_DirtyUTF16_FromFileName(dirtyFile, odd);
  AXO_DirtyUTF16_FromFileName(dirtyWhole, dir.file(odd));
  struct Case {
    const char* label;
    AXO_Object name;
    // The line read tells which file was opened: "x" is in f.txt and "y" in the oddly named one.
    // If the 5 were joined in, the path would lead through a folder that does not exist.
    const char* line;
  } const cases[] = {
      {"list", L({S(dir.path()), S("f.txt")}).getObject(), "x"},
      {"tuple", T({S(dir.path()), S("f.txt")}).getObject(), "x"},
      {"separators", L({S(dir.path() + "/"), S("/f.txt")}).getObject(), "x"},
      {"no text item", L({S(dir.path()), I(5), S("f.txt")}).getObject(), "x"},
      {"dirty whole", dirtyWhole, "y"},
      {"dirty items", T({dirtyFolder, dirtyFile}).getObject(), "y"},
      {"string and dirty", L({S(dir.path()), dirtyFile}).getObject(), "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AXO_Object stream;
    Raised raised = Catch([&] { AXO_IFileStream_Create(stream, T({c.name}), AXO_Dictionary()); });
    // Stops before the stream is called, since after a raise there may be no object in it.
    ASSERT_FALSE(raised.raised) << raised.type << ": " << raised.text;
    AXO_Object line;
    stream->__call__(line, T({}), AXO_Dictionary());
    EXPECT_EQ(Str(line), c.line);
  }
  // Another value is the list conversion's TypeError, as fs raises it.
  Raised wrong = Catch([&] {
    // A number is refused as the whole name, though it is skipped as an item of a list.
    AXO_Object stream;
    AXO_IFileStream_Create(stream, T({I(3)}), AXO_Dictionary());
  });
  EXPECT_TRUE(wrong.raised);
  EXPECT_EQ(wrong.type, "TypeError");
}

// The first append is 7 + 2 + 4 = 13 bytes and fits the limit of 16. The comma inside quotes does
// not split and the quotes are kept; getline gives None because "rest" has no line end. The method
// in get comes from a buffer that no variable holds, so it has to keep that buffer alive. The last
// append raises, and what was printed before it is still in the output.
TEST(AxoLineBufferScript, ImportedCreateSplitsLines) {
  QV_REQUIRE_SERVER();
  ScriptRun r = RunScript("import axo.linebuffer\n"
                    "b = axo.linebuffer.create(16)\n"
                    "b.append('a,\"b,c\"\\r\\nrest')\n"
                    "print b.splitcsvline(), b.getline(), b.getbuffer()\n"
                    "get = axo.linebuffer.create().getline\n"
                    "print get()\n"
                    "b.append('0123456789abcdef')\n");
  EXPECT_TRUE(r.outcome.failed);
  EXPECT_EQ(r.outcome.errorClass, "RuntimeError");
  EXPECT_EQ(r.outcome.errorText, "XML Block buffer maximum size exceeded!");
  EXPECT_EQ(r.output, "(\"a\", \"\"b,c\"\") None rest\nNone\n");
}
