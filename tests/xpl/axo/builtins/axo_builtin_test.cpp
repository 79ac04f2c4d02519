// tests/xpl/axo/builtins/axo_builtin_test.cpp — the builtins module: names at their indexes, dispatch,
// lazy names, the not-available placeholder.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/lang/axo_builtin.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_scriptrun.h"

namespace {
using axotest::S;

// The server's names by index, written out independently of the table.
const std::map<int, std::string> kServerNames = {
    {0, "chr"}, {1, "eval"}, {2, "len"}, {3, "long"}, {4, "bits"}, {6, "open"}, {7, "ord"}, {8, "range"},
    {9, "repr"}, {10, "system_gc"}, {11, "str"}, {12, "type"}, {13, "rchoice"}, {14, "lower"}, {15, "upper"},
    {16, "split"}, {17, "join"}, {18, "rtoken8"}, {19, "threadid"}, {20, "localtime"}, {21, "maketime"},
    {22, "objectstrip"}, {23, "drive_list"}, {24, "drive_size"}, {25, "fs"}, {26, "strftime"}, {27, "float"},
    {28, "localeinfo"}, {29, "list"}, {30, "tuple"}, {31, "find"}, {32, "interpreter"}, {33, "pyxparser"},
    {36, "md5"}, {37, "uudecode"}, {38, "hostos"}, {45, "timeout"}, {46, "timer"}, {47, "rsa"},
    {48, "global_set"}, {49, "global_get"}, {50, "global_delete"}, {51, "global_execute"}, {52, "wildmatch"},
    {53, "weekday"}, {54, "messagebox"}, {55, "abs"}, {56, "_system"}, {57, "byteswap_U32"}, {58, "sqrt"},
    {59, "clone"}, {60, "global_qpush"}, {61, "global_qpop"}, {62, "global_qempty"}, {64, "unicode_sanitize"},
    {65, "unicode_utf8"}, {66, "unicode_utf16"}, {67, "unicode_utf32"}, {68, "unicode_native"}, {69, "uep"},
    {70, "udp"}, {71, "metaphone"}, {72, "sys_exit"}, {73, "xep"}, {74, "xdp"}, {80, "unicode_flags"},
    {82, "lang"}, {83, "tag"}, {84, "sha1"}, {85, "super"}, {86, "setattr"}, {87, "getattr"}, {88, "delattr"},
    {89, "get_value_from_shared_storage_on_all_passports"}, {90, "thread_set"}, {91, "thread_get"},
    {92, "thread_delete"}, {93, "thread_execute"}, {94, "set_value_into_shared_storage_where"}, {95, "translate"},
    {96, "base64_encode"}, {97, "base64_decode"}, {98, "url_encode"}, {99, "url_decode"}, {100, "smart_inspect"}};

TEST(AxoBuiltin, EveryServerNameIsBoundToItsIndex) {
  QV_REQUIRE_SERVER();
  ASSERT_EQ(kServerNames.size(), 85u);
  AXO_Interpreter interp;
  const AXO_Object& b = interp.builtins();
  ASSERT_STREQ(b.typeName(), "AXO_ModuleBuitin");
  for (const auto& [index, name] : kServerNames) {
    SCOPED_TRACE(name);
    AXO_Object adapter;
    b->__getattr__(adapter, S(name), 0);
    ASSERT_TRUE(adapter.is(kAxoCallAdapterType));
    EXPECT_EQ(static_cast<AXO_CallAdapter*>(adapter.get())->method(), index);
  }
  AXO_Object keys;
  b->__dir__(keys);
  EXPECT_EQ(keys->__len__(), 85);
}

TEST(AxoBuiltin, UnnamedAndOutOfRangeIndexesDoNothing) {
  QV_REQUIRE_SERVER();
  AXO_Interpreter interp;
  for (int index : {5, 34, 35, 39, 44, 63, 75, 79, 81, 101, 5000, -1}) {
    AXO_Object result;
    interp.builtins()->callMethod(result, index, AXO_Tuple(), AXO_Dictionary());
    EXPECT_TRUE(result.isEmpty()) << index;
  }
}

TEST(AxoBuiltin, LaterEditionsHaveNoServerNames) {
  QV_REQUIRE_LATER();
  AXO_Interpreter interp;
  AXO_Object v;
  interp.builtins()->__getattr__(v, S("rtoken8"), 0);
  EXPECT_TRUE(v.isEmpty());
}

// A native hook that records each name it is offered and defines names starting with "def_".
std::multiset<std::string> g_offered;
void lazyHook(AXO_Object&, const AXO_Tuple& args, const AXO_Dictionary&) {
  std::string name = axotest::Str(args.get(0));
  g_offered.insert(name);
  if (name.rfind("def_", 0) == 0) {
    AXO_ModuleBuiltin* b = AXO_Builtin_Calling();
    ASSERT_NE(b, nullptr);
    b->__setattr__(S(name), axotest::I(42));
  }
}

TEST(AxoBuiltin, LazyLoadHookIsConsultedOncePerName) {
  QV_REQUIRE_SERVER();
  g_offered.clear();
  AXO_Interpreter interp;
  interp.builtins()->__setattr__(S("__lazy_load__"), AXO_Object(new AXO_BridgeType(lazyHook)));
  AXO_ScriptOutcome out;
  AXO_RunScript(interp,
                "print def_x, def_x\n"
                "for i in [1, 2]:\n"
                "    try:\n"
                "        print nothing_here\n"
                "    except NameError:\n"
                "        print 'missing', i\n",
                "lazy", out);
  EXPECT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(out.output, "42 42\r\nmissing 1\r\nmissing 2\r\n");
  EXPECT_EQ(g_offered.count("def_x"), 1u);
  EXPECT_EQ(g_offered.count("nothing_here"), 1u);
  EXPECT_TRUE(static_cast<AXO_ModuleBuiltin*>(interp.builtins().get())->wasTried(S("nothing_here")));

  // The record is per interpreter: a second one asks again.
  AXO_Interpreter other;
  other.builtins()->__setattr__(S("__lazy_load__"), AXO_Object(new AXO_BridgeType(lazyHook)));
  AXO_RunScript(other, "try:\n    print nothing_here\nexcept NameError:\n    pass\n", "lazy2", out);
  EXPECT_EQ(g_offered.count("nothing_here"), 2u);
}

TEST(AxoBuiltin, ScriptHookThatReadsTheMissingNameEnds) {
  QV_REQUIRE_SERVER();
  AXO_Interpreter interp;
  AXO_ScriptOutcome out;
  AXO_RunScript(interp,
                "calls = []\n"
                "def hook(name):\n"
                "    calls.append(name)\n"
                "    try:\n"
                "        print zz\n"
                "    except NameError:\n"
                "        pass\n",
                "hookdef", out);
  ASSERT_FALSE(out.failed) << out.errorText;
  AXO_Object hook;
  interp.globals()->__getattr__(hook, S("hook"), 0);
  ASSERT_FALSE(hook.isEmpty());
  interp.builtins()->__setattr__(S("__lazy_load__"), hook);
  AXO_RunScript(interp, "try:\n    print zz\nexcept NameError:\n    pass\nprint calls\n", "hookrun", out);
  EXPECT_FALSE(out.failed) << out.errorText;
  // Other names a statement reads on its way (e.g. "tls") may be offered too; zz only once.
  EXPECT_NE(out.output.find("\"zz\"]"), std::string::npos) << out.output;
  EXPECT_EQ(out.output.find("\"zz\""), out.output.rfind("\"zz\"")) << out.output;
}

TEST(AxoBuiltin, PendingBuiltinsRaiseNotAvailableByName) {
  QV_REQUIRE_SERVER();
  // Whichever builtin is still pending raises under its own name.
  const AXO_BuiltinTable& table = AXO_Builtin_ServerTable();
  const char* pending = nullptr;
  for (int32_t i = 0; i < table.count && pending == nullptr; ++i)
    if (table.entries[i].function == AXO_Builtin_NotAvailable) pending = table.entries[i].name;
  if (pending == nullptr) QV_SKIP_NOT_FOR_THIS_RUN() << "every builtin is implemented";
  AXO_Interpreter interp;
  AXO_ScriptOutcome out;
  AXO_RunScript(interp, std::string(pending) + "('abc')\n", "na", out);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.errorClass, "RuntimeError");
  EXPECT_EQ(out.errorText, std::string(pending) + " is not available in this build");
}
TEST(AxoBuiltin, StorageBuiltinsAreWired) {
  QV_REQUIRE_SERVER();
  AXO_Globals::lifecycle(true, nullptr, nullptr);
  {
    AXO_Interpreter interp;
    AXO_ScriptOutcome out;
    AXO_RunScript(interp,
                  "global_set('builtin_test_key', [1, 2])\n"
                  "print global_get('builtin_test_key')\n"
                  "global_delete('builtin_test_key')\n"
                  "print global_get('builtin_test_key', 'gone')\n",
                  "store", out);
    EXPECT_FALSE(out.failed) << out.errorText;
    EXPECT_EQ(out.output, "[1, 2]\r\ngone\r\n");
  }
  AXO_Globals::lifecycle(false, nullptr, nullptr);
}
}  // namespace
