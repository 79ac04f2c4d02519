// tests/xpl/axo/modules/axo_lua_script_test.cpp — the Lua bridge as scripts use it: print into the
// script's "__stdout__", script exceptions through Lua and back, "tls_luacode" in the passport,
// and the modules offered by the lifecycle start.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/qv_test.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/modules/axo_re.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

std::string unixLines(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

AXO_ScriptOutcome run(const char* script) {
  AXO_Module_Start();
  AXO_Lua_Register(true, nullptr, nullptr);
  AXO_ScriptOutcome outcome;
  AXO_Interpreter interpreter;
  AXO_RunScript(interpreter, script, "lua.axo", outcome);
  return outcome;
}

TEST(AxoLuaScripts, LuaPrintWritesToTheScriptsStdout) {
  QV_REQUIRE_SERVER();
  AXO_ScriptOutcome out = run(
      "import axo.lua\n"
      "lua = axo.lua.create()\n"
      "print 'before'\n"
      "lua.execute('print(1, nil, \"x\")')\n"
      "lua.execute('print()')\n"
      "def inner():\n"
      "    lua.execute('print(\"from a function\")')\n"
      "inner()\n"
      "print 'after'\n");
  ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
  // Every print line ends CR LF, as the script's own print writes it.
  EXPECT_EQ(out.output, "before\r\n1\tnil\tx\r\n\r\nfrom a function\r\nafter\r\n");
}

TEST(AxoLuaScripts, ScriptExceptionsCrossLuaUnchanged) {
  QV_REQUIRE_SERVER();
  AXO_ScriptOutcome out = run(
      "import axo.lua\n"
      "lua = axo.lua.create()\n"
      "def fail(x):\n"
      "    raise KeyError, 'no such key'\n"
      "lua.setglobal('fail', fail)\n"
      "lua.compile('function viaLua(v) return fail(v) end')\n"
      "try:\n"
      "    lua.call('viaLua', 1, 5)\n"
      "except KeyError, e:\n"
      "    print 'caught', e\n"
      "lua.compile('function caught() local ok, e = pcall(fail, 1) return string.sub(e, 1, 1) end')\n"
      "print lua.call('caught', 1)\n"
      "lua.compile('function plain() error(\"{not a value\") end')\n"
      "try:\n"
      "    lua.call('plain', 1)\n"
      "except LuaInterpreterException, e:\n"
      "    print 'plain'\n");
  ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
  EXPECT_EQ(unixLines(out.output), "caught no such key\n{\nplain\n");
}

TEST(AxoLuaScripts, ChunkSourcesGoToThePassportsLuaCode) {
  QV_REQUIRE_SERVER();
  AXO_Globals::lifecycle(true, nullptr, nullptr);  // passports get script dictionaries from here
  AXO_ScriptOutcome out;
  AXO_Object code;
  bool same = false;
  // A thread of its own: its record carries the passport.
  std::thread worker([&] {
    EPA_ThreadPassportImpl passport(nullptr, 3);
    XPK_ThreadGlobal record(false, &passport);
    out = run(
        "import axo.lua\n"
        "lua = axo.lua.create()\n"
        "lua.compile('y = 41')\n"
        "print tls_luacode\n");
    AXO_Lua_ThreadCode(code);
    same = code.get() == static_cast<AXO_Type*>(passport.scriptData(1));
    AXO_Object copy;
    AXO_Object_Copy(code, copy);
    code = copy;  // the passport's own dictionary goes with the passport
  });
  worker.join();
  ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
  EXPECT_TRUE(same);
  AXO_Dictionary dict(code);
  ASSERT_EQ(dict.size(), 1);
  // The one entry: a GUID name and the chunk's text, as the script printed it.
  EXPECT_NE(out.output.find("\": \"y = 41\"}"), std::string::npos) << out.output;
  EXPECT_EQ(out.output.size(), std::string("{\"01234567-89AB-CDEF-0123-456789ABCDEF\": \"y = 41\"}\r\n").size());
  AXO_Globals::lifecycle(false, nullptr, nullptr);
}

TEST(AxoLuaScripts, LifecycleStartOffersTheReAndLuaModules) {
  QV_REQUIRE_SERVER();
  EPA_LifeCycle_Testing_Reset();
  AXO_Globals::registerLifecycle();
  EPA_LifeCycle_Register(AXO_Module_LifeCycle, nullptr, "AXO_Module");
  AXO_RE_RegisterLifecycle();
  AXO_Lua_RegisterLifecycle();
  EPA_LifeCycle_Run(true);
  AXO_ScriptOutcome out;
  {
    AXO_Interpreter interpreter;
    AXO_RunScript(interpreter,
                  "import axo.re\nimport axo.lua\n"
                  "print axo.re.compile('a+b').search('xaab'), axo.lua.create().execute('return 6 * 7')\n",
                  "lc.axo", out);
  }
  EPA_LifeCycle_Run(false);
  EPA_LifeCycle_Testing_Reset();
  ASSERT_FALSE(out.failed) << out.errorClass << ": " << out.errorText;
  EXPECT_EQ(unixLines(out.output), "1 42\n");
}

}  // namespace
