// tests/xpl/axo/lang/axo_tokenstream_test.cpp — compiled token streams, their compiler and bundles.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/lang/axo_tokenstream.h"

using namespace axotest;

// Written by the build's script compiler from res/common/common_demo.axs.
void registerScripts_common_demo(bool starting, const char* text, EPA_LifeCycleFunction function);

namespace {

std::string Unix(const std::string& text) {
  std::string s;
  for (char c : text)
    if (c != '\r') s += c;
  return s;
}

// Runs a main script in a new interpreter. Modules are registered apart from interpreters, so the
// script can import what a test registered before this call.
AXO_ScriptOutcome RunMain(const std::string& script) {
  AXO_Module_Start();
  AXO_Interpreter interp;
  AXO_ScriptOutcome out;
  AXO_RunScript(interp, script, "main.axo", out);
  return out;
}

void Register(const char* dotted, const AXO_TokenStreamWriter& w, const char* file = "demo.cxx") {
  AXO_Module_Start();
  // Registered nodes keep their own copy: the writer may go away.
  AXO_Module::registerModule(dotted, AXO_Object(new AXO_ModuleInternal(file, w.bytes(), w.tokenCount())));
}

// Takes ints so that zero and values above 127 can be written plainly. Appending one by one keeps
// zero bytes, which would end a C string.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// The three-line module: a def header with one parameter and two prints of one string each.
const std::vector<std::string> kGreet = {"def greet(who):", "    print 'hi'", "    print 'bye'"};

// Builds the expected stream by hand, without the writer under test. The def line has the number
// first and the prints have first + 1 and first + 2. Just one byte of the number varies here, so
// first must not exceed 253.
std::string GreetBytes(int first = 1) {
  // The hash goes out low byte first: 0x672, the value for "ab", would give 72 06 00 00.
  auto hash = [](const char* t) {
    uint32_t h = AXO_TokenStream_Hash(t);
    return Bytes({int(h & 0xFF), int((h >> 8) & 0xFF), int((h >> 16) & 0xFF), int(h >> 24)});
  };
  std::string s;
  s += Bytes({first, 0, 0, 51, 5, 5}) + "greet" + Bytes({0}) + hash("greet");
  s += Bytes({30, 5, 3}) + "who" + Bytes({0}) + hash("who") + Bytes({31, 37, 1});
  // A string's length takes two bytes, high byte first, where a name's length takes one. This is
  // where the limits of 65535 and 255 in the compiler test come from.
  s += Bytes({first + 1, 0, 2, 70, 6, 0, 2}) + "hi" + Bytes({0}) + hash("hi") + Bytes({1});
  s += Bytes({first + 2, 0, 2, 70, 6, 0, 3}) + "bye" + Bytes({0}) + hash("bye") + Bytes({1});
  return s;
}

// The temporary stream closes at the end of its statement, so the file is complete before its path
// is returned. Binary mode keeps bytes such as 0x0A and 0x1A unchanged.
std::string WriteFile(const qvtest::TempDir& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir.file(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Has a Python script encode the description, as a second opinion on our writer, and sets count to
// the token count it reports. The description passes through the shell in single quotes, so it
// must not contain one; callers give string contents as hex.
std::string PythonEncode(const std::string& description, uint32_t& count) {
  std::string out = qvtest::runOracle("printf '%s' '" + description + "' | /usr/bin/python3 " QV_AXO_TOKENSTREAM_DIR
                                      "/encode_stream.py");
  // The output is the count, a blank, then hex digits. On empty output std::stoul throws, so a
  // failed run is not taken for an empty stream.
  size_t blank = out.find(' ');
  count = static_cast<uint32_t>(std::stoul(out.substr(0, blank)));
  std::string hex = out.substr(blank + 1);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace

TEST(AxoTokenStream, HashIsTheElfHash) {
  // Values of the classic ELF hash (System V ABI), computed by hand for short texts.
  EXPECT_EQ(AXO_TokenStream_Hash(""), 0u);
  EXPECT_EQ(AXO_TokenStream_Hash("a"), 0x61u);
  // A step shifts by four bits and adds the next character: (0x61 << 4) + 0x62 = 0x672.
  EXPECT_EQ(AXO_TokenStream_Hash("ab"), 0x672u);
  // Long enough for the high nibble to fold back.
  uint32_t count = 0;
  // After "abcdefg" the value is 0x6789ABC7, the first with its top four bits not zero, so folding
  // starts at the seventh letter. The hash is compared as part of the name's bytes.
  std::string py = PythonEncode("1 0 n:abcdefghijklmnopqrstuvwxyz", count);
  AXO_TokenStreamWriter w;
  w.beginLine(1, 0);
  w.name("abcdefghijklmnopqrstuvwxyz");
  w.endLine();
  EXPECT_EQ(w.bytes(), py);
}

TEST(AxoTokenStream, CompilerWritesTheThirteenTokenExampleAndItRuns) {
  QV_REQUIRE_LATER();  // module bodies print to the print target
  AXO_TokenStreamWriter w;
  AXO_TokenStream_Compile(kGreet, 1, "demo.axs", w);
  // A line end counts as a token, the line's number and indent do not: 7 for the def line and 3
  // for each print make 13.
  EXPECT_EQ(w.tokenCount(), 13u);
  EXPECT_EQ(qvtest::hexOf(w.bytes()), qvtest::hexOf(GreetBytes()));
  Register("ts.greet", w);
  AXO_ScriptOutcome out = RunMain("import ts.greet\nts.greet.greet(1)\n");
  ASSERT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(Unix(out.output), "hi\nbye\n");
}

TEST(AxoTokenStream, PythonEncodedStreamLoadsAndRuns) {
  QV_REQUIRE_LATER();  // module bodies print to the print target
  // 621 is 2 * 256 + 109, so both length bytes are in use. The script prints the text from offset
  // 618, and "end" there shows that the string arrived up to its last byte.
  std::string longText(621, 'q');
  longText.replace(618, 3, "end");
  std::string description = "1 0 n:x c:101 i:-5\n2 0 N:s c:101 S:" + qvtest::hexOf(longText) +
                            "\n4 0 c:70 n:x c:102 i:7 c:38 s:" + qvtest::hexOf("tail") +
                            "\n5 0 c:70 n:s c:34 i:618 c:37 c:35\n6 0 c:60 n:x c:128 i:0 c:37\n7 2 c:70 S:" +
                            qvtest::hexOf("negative") + "\n";
  uint32_t count = 0;
  std::string bytes = PythonEncode(description, count);
  // The six lines hold 4, 4, 7, 7, 6 and 3 tokens, line ends included. Their numbers skip 3, so a
  // stream may have gaps in its numbering.
  EXPECT_EQ(count, 31u);
  // A string of 621 bytes carries its length as 0x02 0x6D.
  EXPECT_NE(qvtest::hexOf(bytes).find("06026d"), std::string::npos);
  AXO_Module_Start();
  AXO_Module::registerModule("ts.python", AXO_Object(new AXO_ModuleInternal("py.cxx", bytes, count)));
  AXO_ScriptOutcome out = RunMain("import ts.python\n");
  ASSERT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(Unix(out.output), "2 tail\nend\nnegative\n");

  // Our writer gives the same bytes for the same program (hashes included).
  AXO_TokenStreamWriter w;
  w.beginLine(1, 0);
  w.name("x");
  w.code(101);
  w.integer(-5);
  w.beginLine(2, 0);
  w.name("s", false);
  w.code(101);
  w.string(longText, false);
  w.endLine();
  std::string firstTwo = w.bytes();
  EXPECT_EQ(qvtest::hexOf(bytes.substr(0, firstTwo.size())), qvtest::hexOf(firstTwo));
}

TEST(AxoTokenStream, ImportIntoTwoInterpretersAppendsToEach) {
  AXO_TokenStreamWriter w;
  AXO_TokenStream_Compile(kGreet, 1, "demo.axs", w);
  Register("ts.twice", w);
  AXO_Interpreter a, b;
  int32_t before = b.lineCount();
  AXO_ScriptOutcome oa, ob;
  AXO_RunScript(a, "import ts.twice\n", "a.axo", oa);
  AXO_RunScript(b, "import ts.twice\n", "b.axo", ob);
  ASSERT_FALSE(oa.failed || ob.failed) << oa.errorText << ob.errorText;
  // One registered node serves both interpreters, and each gets the module's lines appended to its
  // own, so the counts agree.
  EXPECT_EQ(a.lineCount(), b.lineCount());
  EXPECT_GE(b.lineCount() - before, 4 + 1);  // three module lines and its closing line, after the script
  std::string file;
  int32_t number = 0;
  // Line indexes start at 0, so the last is lineCount() - 1. The closing line is numbered one past
  // the module's last line, 3 + 1 = 4.
  b.getSourceLocation(file, b.lineCount() - 1, number);  // the module's closing line
  EXPECT_EQ(file, "demo.cxx");
  EXPECT_EQ(number, 4);
}

TEST(AxoTokenStream, TruncatedOrCorruptStreamsRaiseAndAppendNothing) {
  const std::string good = GreetBytes();
  AXO_Interpreter interp;
  // The cuts run from an empty stream to one byte short, with the count left at 13. They share one
  // interpreter, and a failed load must leave its line count as it was, so lines appended before
  // an error is found would break the test.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    int32_t lines = interp.lineCount();
    try {
      AXO_TokenStream_Load(interp, "cut.cxx", reinterpret_cast<const uint8_t*>(good.data()), n, 13);
      ADD_FAILURE() << "a stream cut at " << n << " loaded";
    } catch (const XPK_Exception& e) {
      EXPECT_STREQ(e.getType(), "RuntimeError");
      EXPECT_NE(e.describe().find("cut.cxx"), std::string::npos) << e.describe();
    }
    EXPECT_EQ(interp.lineCount(), lines);
  }
  std::string badTerminator = good;
  // Six bytes stand before the name and it has 5 letters, so its closing zero is at index 11.
  badTerminator[6 + 5] = 'X';  // the byte after "greet"
  EXPECT_THROW(AXO_TokenStream_Load(interp, "bad.cxx", reinterpret_cast<const uint8_t*>(badTerminator.data()),
                                    badTerminator.size(), 13),
               XPK_Exception);
  // A count smaller than the stream stops at the first line end after it is used up.
  int32_t first = AXO_TokenStream_Load(interp, "short.cxx", reinterpret_cast<const uint8_t*>(good.data()), good.size(), 1);
  // The first token uses up the count of 1, but the def line is still finished; with the closing
  // line that makes two.
  EXPECT_EQ(interp.lineCount() - first, 2);
}

TEST(AxoTokenStream, CompilerRefusesWhatTheFormatCannotCarry) {
  struct Case {
    std::vector<std::string> lines;
    const char* reason;
  };
  const Case cases[] = {
      {{"x = 1", "y = 2.5"}, "lib.axs:11: float literals"},
      {{"x = 1", std::string(256, 'n') + " = 1"}, "lib.axs:11: name longer than 255"},
      {{"s = '" + std::string(65536, 'z') + "'"}, "lib.axs:10: string longer than 65535"},
      {{"if x:", "        y = 1", "    z = 2"}, "lib.axs:12: inconsistent indent"},
      {{"x = 'open"}, "lib.axs:10: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    AXO_TokenStreamWriter w;
    try {
      AXO_TokenStream_Compile(c.lines, 10, "lib.axs", w);
      ADD_FAILURE() << "compiled";
    } catch (const XPK_Exception& e) {
      EXPECT_STREQ(e.getType(), "CompileError");
      EXPECT_NE(e.describe().find(c.reason), std::string::npos) << e.describe();
    }
  }
  AXO_TokenStreamWriter w;
  std::vector<std::string> late = {"x = 1"};
  // The stream has two bytes for a line number, and 70000 is above 65535.
  EXPECT_THROW(AXO_TokenStream_Compile(late, 70000, "lib.axs", w), XPK_Exception);
}

TEST(AxoTokenStream, TextBundleRegistersAndImportsEachModule) {
  QV_REQUIRE_LATER();  // module bodies print to the print target
  qvtest::TempDir dir;
  std::string path = WriteFile(dir, "three.cxx",
                               "[tb.one]\n"
                               "def hello():\n"
                               "    print 'one'\n"
                               "[ tb.two ] trailing words\n"
                               "value = 2\n"
                               "\n"
                               "[tb.three]\n"
                               "print 'three runs'\n");
  AXO_Module_Start();
  AXO_Object names;
  // An empty selection registers each module of the file, and names lists them in file order.
  // Blanks inside the brackets and words after them do not become part of a module's name.
  AXO_Bundle_Load(path, AXO_Object(), names);
  EXPECT_EQ(Repr(names), "['tb.one', 'tb.two', 'tb.three']");
  EXPECT_TRUE(AXO_Bundle_IsLoaded(path));
  // "three runs" is printed first because a module's body runs at its import, before the main
  // script reaches its own prints.
  AXO_ScriptOutcome out = RunMain("import tb.one\nimport tb.two\nimport tb.three\ntb.one.hello()\nprint tb.two.value\n");
  ASSERT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(Unix(out.output), "three runs\none\n2\n");

  // A selection registers only the modules it names.
  std::string other = WriteFile(dir, "pick.cxx", "[tp.a]\nx = 1\n[tp.b]\nx = 2\n");
  AXO_Object picked;
  AXO_Bundle_Load(other, L({S("tp.b")}).getObject(), picked);
  EXPECT_EQ(Repr(picked), "['tp.b']");
  EXPECT_EQ(RunMain("import tp.a\n").errorClass, "ImportError");
}

TEST(AxoTokenStream, TextBundleSyntaxErrorNamesFileAndLine) {
  qvtest::TempDir dir;
  std::string path = WriteFile(dir, "broken.cxx", "[tx.ok]\nx = 1\n[tx.bad]\nx = 1\ny = 'open\n");
  AXO_Module_Start();
  AXO_Object names;
  AXO_Bundle_Load(path, AXO_Object(), names);
  AXO_ScriptOutcome out = RunMain("import tx.bad\n");
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.errorLine, 5);
}

TEST(AxoTokenStream, BinaryBundleRoundTrips) {
  QV_REQUIRE_LATER();  // module bodies print to the print target
  std::vector<AXO_BundleEntry> entries(2);
  AXO_TokenStreamWriter a, b;
  AXO_TokenStream_Compile(kGreet, 1, "greet.axs", a);
  AXO_TokenStream_Compile({"answer = 42", "print 'loaded', answer"}, 7, "answer.axs", b);
  entries[0] = {"greet.cxx", "bb.greet", a.bytes(), a.tokenCount()};
  entries[1] = {"answer.cxx", "bb.deep.answer", b.bytes(), b.tokenCount()};
  std::string bytes = AXO_Bundle_Encode(entries);
  EXPECT_EQ(bytes.substr(0, 4), std::string("AXK\x1A", 4));
  EXPECT_EQ(bytes.find("bb.greet"), std::string::npos);  // names are stored scrambled
  // The file name greet.cxx and the function name inside the stream also contain "greet", so this
  // checks more than the module name.
  EXPECT_EQ(bytes.find("greet"), std::string::npos);
  std::vector<AXO_BundleEntry> back;
  AXO_Bundle_Decode(bytes, back);
  ASSERT_EQ(back.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back[i].file, entries[i].file);
    EXPECT_EQ(back[i].module, entries[i].module);
    EXPECT_EQ(back[i].stream, entries[i].stream);
    EXPECT_EQ(back[i].tokenCount, entries[i].tokenCount);
  }
  qvtest::TempDir dir;
  std::string path = WriteFile(dir, "mods.axk", bytes);
  AXO_Module_Start();
  AXO_Object names;
  AXO_Bundle_Load(path, AXO_Object(), names);
  EXPECT_EQ(Repr(names), "['bb.greet', 'bb.deep.answer']");
  AXO_ScriptOutcome out = RunMain("import bb.deep.answer\nimport bb.greet\nbb.greet.greet(0)\n");
  ASSERT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(Unix(out.output), "loaded 42\nhi\nbye\n");
}

TEST(AxoTokenStream, CorruptBinaryBundlesRaise) {
  AXO_TokenStreamWriter w;
  AXO_TokenStream_Compile(kGreet, 1, "greet.axs", w);
  const std::string good = AXO_Bundle_Encode({{"greet.cxx", "cb.greet", w.bytes(), w.tokenCount()}});
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<AXO_BundleEntry> out;
    EXPECT_THROW(AXO_Bundle_Decode(std::string_view(good.data(), n), out), XPK_Exception) << n;
  }
  std::string magic = good;
  magic[2] = 'Q';
  std::vector<AXO_BundleEntry> out;
  try {
    AXO_Bundle_Decode(magic, out);
    ADD_FAILURE();
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "AssertionError");
  }
  std::string count = good;
  count[8] = '\xFF';
  count[9] = '\xFF';
  count[10] = '\xFF';
  EXPECT_THROW(AXO_Bundle_Decode(count, out), XPK_Exception);
  // A flipped data byte is found when the bundle is read, not when the module later runs.
  std::string data = good;
  // XOR with 0x40 flips one bit, so the byte differs from before whatever it held.
  data[data.size() - 1] ^= 0x40;  // the last line end
  EXPECT_THROW(AXO_Bundle_Decode(data, out), XPK_Exception);
}

TEST(AxoTokenStream, BuildCompiledScriptsAreRegisteredAndRun) {
  AXO_Module_Start();
  registerScripts_common_demo(true, nullptr, nullptr);
  AXO_Object node;
  AXO_Module_Registry()->findModule("demo.greet", node);
  // The static_cast that follows does not check the type, so the test has to stop here if the
  // lookup gave something else.
  ASSERT_TRUE(node.is(kAxoModuleTokensType));
  auto* greet = static_cast<AXO_ModuleInternal*>(node.get());
  EXPECT_STREQ(greet->fileName(), "common_demo.axs");
  EXPECT_EQ(greet->tokenCount(), 13u);
  // The build's compiler wrote the example stream byte for byte (its lines start at line 3).
  EXPECT_EQ(qvtest::hexOf(std::string(reinterpret_cast<const char*>(greet->stream()), greet->streamLength())),
            qvtest::hexOf(GreetBytes(3)));
  // The byte comparison above needs no print target and so runs in both configurations; just the
  // part that prints is left out.
  if (XPK_IsServer()) return;  // module bodies print to the later revision's print target
  AXO_ScriptOutcome out = RunMain("import demo.greet\nimport demo.counter\ndemo.greet.greet(0)\ndemo.counter.report()\n");
  ASSERT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(Unix(out.output), "hi\nbye\ntotal 6\n");
}
