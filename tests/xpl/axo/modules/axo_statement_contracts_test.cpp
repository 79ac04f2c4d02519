// tests/xpl/axo/modules/axo_statement_contracts_test.cpp — the later revision's "interpreter"
// statements that reach out of the interpreter (print redirection, thread priority, trace), and
// the path and file contracts of open and source loading.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_stream.h"
#include "xpl/epa/epa_stream.h"
#include "xpl/platform/plat_host.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Runs short scripts through a fresh interpreter and checks what they leave behind: printed text,
// error class and text, stderr, thread priority or files. runWith is the common path; it hands
// back the outcome together with the output freed of carriage returns, so tests compare plain "\n"
// line ends. This stream instead appends the raw bytes to a string, which lets the redirect test
// see exactly what a block sent. File tests build their sources in a temporary directory and put
// its path into the script text.
class CollectingStream final : public EPA_OStream {
 public:
  explicit CollectingStream(std::string& into) : m_into(into) {}
  void seek(int64_t) override {}
  int64_t tell() override { return static_cast<int64_t>(m_into.size()); }
  void write(const void* bytes, size_t count) override { m_into.append(static_cast<const char*>(bytes), count); }

 private:
  // Held by reference, so the string must outlive the stream. The redirect test declares the
  // string before the object that owns the stream, and it is therefore destroyed after it.
  std::string& m_into;
};

struct Ran {
  std::string output;  // line ends as "\n"
  AXO_ScriptOutcome outcome;
};

// The interpreter lives in an inner block and is gone before the output is read, so everything a
// test needs must already be in the outcome. With a null name no global is set and the value is
// ignored.
Ran runWith(const std::string& script, const char* name = nullptr, const AXO_Object& value = AXO_Object()) {
  AXO_Module_Start();
  Ran r;
  {
    AXO_Interpreter interp;
    if (name != nullptr) interp.setGlobal(name, value);
    AXO_RunScript(interp, script, "contracts.axo", r.outcome);
  }
  for (char c : r.outcome.output)
    if (c != '\r') r.output += c;
  return r;
}

// A failed open ends only this helper, because ASSERT returns from the function it stands in; the
// calling test is marked as failed but carries on.
void writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

TEST(AxoStatementContracts, PrintRedirectSendsTheBlocksOutputToTheValue) {
  QV_REQUIRE_LATER();
  std::string sent;
  AXO_Object stream;
  AXO_OStream_New(stream, std::make_unique<CollectingStream>(sent));
  // The comma after 'before' leaves the outer line open across the block, so 'after' has to join
  // it with a space. The comma after 'b' does the same inside the redirected text.
  Ran r = runWith("print 'before',\ninterpreter print redirect out:\n    print 'a', 1\n    print 'b',\nprint 'after'\n",
                  "out", stream);
  ASSERT_FALSE(r.outcome.failed) << r.outcome.errorClass << ": " << r.outcome.errorText;
  // This text did not pass through runWith's filter, hence the "\r\n". Nothing follows the "b"
  // because its print left the line open.
  EXPECT_EQ(sent, "a 1\r\nb");
  // The print target and its open line are back once the block ends.
  EXPECT_EQ(r.output, "before after\n");
}

TEST(AxoStatementContracts, PrintRedirectToAValueWithoutAStreamIsRefused) {
  QV_REQUIRE_LATER();
  Ran r = runWith("interpreter print redirect 5:\n    print 'lost'\nprint 'not reached'\n");
  ASSERT_TRUE(r.outcome.failed);
  EXPECT_EQ(r.outcome.errorClass, "TypeError");
  EXPECT_NE(r.outcome.errorText.find("print redirect is not supported"), std::string::npos) << r.outcome.errorText;
  EXPECT_EQ(r.output, "");
}

TEST(AxoStatementContracts, PriorityStatementsSetTheCallingThreadsPriority) {
  QV_REQUIRE_LATER();
  // On a thread of its own: an unprivileged thread cannot take a lowered priority back.
  int belowNormal = -100, lowest = -100;
  // Carries error text out of the thread; it is read only after the join, as are the two
  // priorities. Their starting value of -100 is no valid nice value, so it cannot pass for a
  // result.
  std::string failure;
  std::thread t([&] {
    XPK_ThreadGlobal record(false, nullptr);
    Ran r = runWith("interpreter priority_below_normal\n");
    belowNormal = plat::threadNice();
    // The order matters: going from 10 to 19 only lowers the priority further, which needs no
    // privilege, while the reverse would.
    Ran r2 = runWith("interpreter priority_lowest\n");
    lowest = plat::threadNice();
    if (r.outcome.failed || r2.outcome.failed) failure = r.outcome.errorText + r2.outcome.errorText;
  });
  t.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(belowNormal, 10);
  EXPECT_EQ(lowest, 19);
}

TEST(AxoStatementContracts, TraceWithAStarWritesTheMessage) {
  QV_REQUIRE_LATER();
  testing::internal::CaptureStderr();
  Ran r = runWith("trace * 'scan', 1 + 1\ntrace 'quiet'\nprint 'done'\n");
  // Capturing ends before the first assertion, so failure messages reach the real stderr.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.outcome.failed) << r.outcome.errorText;
  EXPECT_NE(err.find("Message: scan 2\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("quiet"), std::string::npos) << err;
  EXPECT_EQ(r.output, "done\n");
}

TEST(AxoStatementContracts, ServerOpenAndParseTakeListPaths) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  writeFile(dir.file("mods.axo"), "class listed_mod:\n    x = 'from the list path'\n");
  // The file is written through the directory without a trailing slash and read back through the
  // directory with one; both spellings must reach the same file.
  const std::string script = "f = open(['" + dir.path() + "', 'out.txt'], 'w')\n" +
                             "f.write('written')\nf.close()\n" +
                             "print open(['" + dir.path() + "/', 'out.txt']).readline()\n" +
                             "print interpreter('parse', ['" + dir.path() + "', 'mods.axo'])\n" +
                             "import listed_mod\nprint listed_mod.x\n";
  Ran r = runWith(script);
  ASSERT_FALSE(r.outcome.failed) << r.outcome.errorClass << ": " << r.outcome.errorText;
  EXPECT_EQ(r.output, "written\n[\"listed_mod\"]\nfrom the list path\n");
}

// A source that cannot be read names the system's reason, for each loader.
TEST(AxoStatementContracts, AnUnreadableSourceNamesTheErrnoText) {
  qvtest::TempDir dir;
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {{dir.path(), "Is a directory"}, {dir.file("absent.axo"), "No such file or directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The server takes the function form and other builds the statement form, yet both must raise
    // the same IOError.
    const std::string script = XPK_IsServer() ? "interpreter('parse', '" + c.path + "')\n"
                                              : "interpreter parse '" + c.path + "'\n";
    Ran r = runWith(script);
    ASSERT_TRUE(r.outcome.failed);
    EXPECT_EQ(r.outcome.errorClass, "IOError");
    EXPECT_NE(r.outcome.errorText.find(c.reason), std::string::npos) << r.outcome.errorText;
    EXPECT_NE(r.outcome.errorText.find(c.path), std::string::npos) << r.outcome.errorText;
  }
}

}  // namespace
