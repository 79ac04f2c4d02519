// tests/xpl/axo/modules/axo_stream_test.cpp — the script face of output streams.
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_stream.h"
#include "xpl/epa/epa_filestream.h"

// Runs a script that writes through a stream object by calling it and by its write method, then
// reads the file back and compares the bytes. The secret must appear only in masked form.
TEST(AxoOStream, WritesTextsAndTheMaskedFormOfSecrets) {
  QV_REQUIRE_SERVER();
  qvtest::TempDir dir;
  const std::string path = dir.file("out.txt");
  AXO_Module_Start();
  AXO_ScriptOutcome outcome;
  {
    // The stream object takes ownership of the file, and both it and the interpreter end with this
    // block. The ';' is written after the flush and may still be buffered, so the file is read
    // only afterwards.
    auto file = std::make_unique<EPA_OFileStream>();
    file->open(path, "wb");
    AXO_Object stream;
    AXO_OStream_New(stream, std::move(file));
    AXO_Interpreter interpreter;
    interpreter.setGlobal("out", stream);
    AXO_RunScript(interpreter,
                  "s = 'hunter2'.secret()\n"
                  "out('user=', 'bob', ' password=', s, 12, flush=1)\n"
                  "out.write(';')\n",
                  "stream.axo", outcome);
  }
  ASSERT_FALSE(outcome.failed) << outcome.errorClass << ": " << outcome.errorText;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Values that are not strings write nothing; a secret never its clear text.
  EXPECT_EQ(text.str(), "user=bob password=---secret---;");
}
