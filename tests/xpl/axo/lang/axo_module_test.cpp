// tests/xpl/axo/lang/axo_module_test.cpp — the module registry, source modules, bridges and import.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/lang/axo_frame.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/axo/modules/axo_re.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/epa/epa_lifecycle.h"

using namespace axotest;

namespace {

AXO_ModuleImpl& Registry() {
  AXO_Module_Start();
  return *AXO_Module_Registry();
}

std::string Repr(const AXO_Object& value) {
  std::string s;
  AXO_Object_ToString(value, s);
  return s;
}

AXO_ScriptOutcome RunText(AXO_Interpreter& interp, const char* script) {
  AXO_ScriptOutcome out;
  AXO_RunScript(interp, script, "main.axo", out);
  return out;
}

std::string Output(const AXO_ScriptOutcome& out) {
  std::string s;
  for (char c : out.output)
    if (c != '\r') s += c;
  return s;
}

TEST(AxoModule, SourceFileDeclaresSeveralModulesInOrder) {
  QV_REQUIRE_SERVER();
  AXO_Object names;
  Registry().loadSource("ignored = 1\n"
                        "class ms1__first:\n"
                        "    x = 1\n"
                        "class ms1.second(base):\n"
                        "    y = 2\n"
                        "class __ms1top:\n"
                        "    z = 3\n",
                        nullptr, names);
  EXPECT_EQ(Repr(names), "['ms1.first', 'ms1.second', 'ms1top']");
  AXO_Object children;
  Registry().listModules("ms1", children);
  EXPECT_EQ(Repr(children), "['first', 'second']");
  AXO_Object packages;
  AXO_Module::listPackages(packages);
  EXPECT_TRUE(AXO_Object_Contains(packages, S("ms1")));
  EXPECT_TRUE(AXO_Object_Contains(packages, S("")));
  AXO_Object node;
  Registry().findModule("ms1.first", node);
  EXPECT_TRUE(node.is(kAxoModuleSourceType));
}

TEST(AxoModule, HeaderNamesAreCutFromUnderscores) {
  QV_REQUIRE_SERVER();
  struct Case {
    const char* header;
    const char* name;
  } cases[] = {
      {"class hn1__b:", "hn1.b"},
      {"class hn1.c:", "hn1.c"},
      {"class \t__hn2:", "hn2"},
      {"class _hn3__b__c_d(x):", "hn3.b.c_d"},
      {"class hn4___e:", "hn4.e"},
  };
  for (const Case& c : cases) {
    AXO_Object names;
    Registry().loadSource(std::string(c.header) + "\n    pass\n", nullptr, names);
    EXPECT_EQ(Repr(names), std::string("['") + c.name + "']") << c.header;
  }
  AXO_Object names;
  try {
    Registry().loadSource("class hn5 + 1:\n", nullptr, names);
    ADD_FAILURE() << "no error";
  } catch (const XPK_Exception& e) {
    EXPECT_STREQ(e.getType(), "AXOSyntaxException");
  }
}

TEST(AxoModule, SourceModuleKeepsTokensAndTrueLineNumbers) {
  QV_REQUIRE_SERVER();
  AXO_Object names;
  Registry().loadSource("a = 1\n"
                        "class tl1:\n"
                        "    b = 2\n"
                        "\n"
                        "    # note\n"
                        "    c = '''x\n"
                        "y\n"
                        "z'''\n"
                        "    d = 4\n",
                        nullptr, names);
  AXO_Object node;
  Registry().findModule("tl1", node);
  const auto* src = static_cast<AXO_ModuleSource*>(node.get());
  // Line entries: (indent + 1, source line, tokens); the blank line is only counted.
  std::string r = Repr(node);
  EXPECT_NE(r.find("'module': 'tl1'"), std::string::npos) << r;
  EXPECT_NE(r.find("'line': 2"), std::string::npos) << r;
  EXPECT_NE(r.find("(5, 3, [5, 'b', 101, 7, 2, 1, ''])"), std::string::npos) << r;
  EXPECT_NE(r.find("(5, 5, [1, ' note'])"), std::string::npos) << r;
  EXPECT_NE(r.find("(5, 9, [5, 'd', 101, 7, 4, 1, ''])"), std::string::npos) << r;
  EXPECT_EQ(src->tokens().size(), 4);
  EXPECT_EQ(src->count(), 7);
}

int g_ticks = 0;
void Tick(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  ++g_ticks;
  result.reset();
}

TEST(AxoModule, ImportRunsEachModuleOncePerInterpreter) {
  QV_REQUIRE_SERVER();
  g_ticks = 0;
  AXO_Module::registerModule("oncetick", AXO_Object(new AXO_ModuleBridge("tick", Tick)));
  AXO_Object names;
  Registry().loadSource("class once__counted:\n"
                        "    from oncetick import tick\n"
                        "    tick()\n"
                        "    value = [1, 2]\n"
                        "    def twice(n):\n"
                        "        return n * 2\n",
                        nullptr, names);
  {
    AXO_Interpreter interp;
    AXO_ScriptOutcome out = RunText(interp,
                                "import once.counted\n"
                                "import once.counted\n"
                                "print once.counted.value, once.counted.twice(21)\n");
    ASSERT_FALSE(out.failed) << out.errorText;
    EXPECT_EQ(Output(out), "[1, 2] 42\n");
    EXPECT_EQ(g_ticks, 1);
  }
  AXO_Interpreter second;
  AXO_ScriptOutcome out = RunText(second, "import once.counted\nprint once.counted.value\n");
  ASSERT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(Output(out), "[1, 2]\n");
  EXPECT_EQ(g_ticks, 2);
}

TEST(AxoModule, FromImportStarAndNames) {
  QV_REQUIRE_SERVER();
  AXO_Object names;
  Registry().loadSource("class fi__lib:\n"
                        "    'The library.'\n"
                        "    alpha = 'a'\n"
                        "    def beta():\n"
                        "        return 'b'\n"
                        "class fi__user:\n"
                        "    from fi.lib import alpha\n"
                        "    gamma = alpha + 'g'\n",
                        nullptr, names);
  AXO_Interpreter interp;
  AXO_ScriptOutcome out = RunText(interp,
                              "from fi.lib import *\n"
                              "print alpha, beta(), __doc__\n"
                              "from fi.user import gamma\n"
                              "print gamma\n");
  ASSERT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(Output(out), "a b The library.\nag\n");

  AXO_Interpreter other;
  out = RunText(other, "from fi.lib import missing\n");
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.errorClass, "AttributeError");
}

TEST(AxoModule, AReturnInAModuleBodyEndsThatBodyOnly) {
  Registry();
  // The body stops at its return; whoever imported it goes on.
  AXO_Module::registerModule("early.end", AXO_Object(new AXO_ModuleSource("early.end", "early.axs", 1,
                                                                          {"before = 1", "if before:", "    return", "after = 1"})));
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"import early.end\nprint 'on', early.end.before\n", "on 1\n"},
      {"def f():\n    import early.end\n    return 'f went on'\nprint f()\n", "f went on\n"},
      {"def g():\n    for i in [1, 2]:\n        import early.end\n    return i\nprint g()\n", "2\n"},
  };
  for (const Case& c : cases) {
    AXO_Interpreter interp;
    AXO_ScriptOutcome out = RunText(interp, c.script);
    EXPECT_FALSE(out.failed) << c.script << out.errorText;
    EXPECT_EQ(Output(out), c.want) << c.script;
  }
}

TEST(AxoModule, ErrorsInModuleBodyReachTheImporter) {
  QV_REQUIRE_SERVER();
  AXO_Object names;
  Registry().loadSource("class el1:\n"
                        "    s = '''one\n"
                        "two'''\n"
                        "\n"
                        "    x = 1 / 0\n",
                        nullptr, names);
  AXO_Interpreter interp;
  AXO_ScriptOutcome out = RunText(interp, "import el1\n");
  ASSERT_TRUE(out.failed);
  EXPECT_EQ(out.errorClass, "SafeIntDivideByZero");
}

TEST(AxoModule, LaterRegistrationWinsAndMissingNamesRaise) {
  QV_REQUIRE_SERVER();
  AXO_Object names;
  Registry().loadSource("class rw1__m:\n    which = 'first'\n", nullptr, names);
  Registry().loadSource("class rw1__m:\n    which = 'second'\n", nullptr, names);
  Registry().loadSource("class rw2__x__y:\n    pass\n", nullptr, names);
  AXO_Interpreter interp;
  AXO_ScriptOutcome out = RunText(interp, "import rw1.m\nprint rw1.m.which\n");
  ASSERT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(Output(out), "second\n");

  // a.b.c registered does not make a.b importable.
  AXO_Frame root(interp.builtins(), interp.globals(), &interp);
  EXPECT_FALSE(Registry().tryImportModule(root, "rw2.x", false));
  EXPECT_FALSE(Registry().tryImportModule(root, "nowhere.at.all", false));
  struct Case {
    std::function<void()> call;
    const char* type;
    const char* text;
  } cases[] = {
      {[&] { Registry().importModule(root, "rw2.x"); }, "ImportError", "No module named 'rw2.x'"},
      {[&] { Registry().tryImportModule(root, "rw2.x", true); }, "ImportError", "rw2.x"},
      {[&] { AXO_Object n; Registry().findModule("nopkg.m", n); }, "ImportError", "No module named 'nopkg.m'"},
      {[&] { AXO_Object n; Registry().findModule("rw1.none", n); }, "KeyError", nullptr},
      {[&] { AXO_Object n; Registry().listModules("no.such.parent", n); }, "KeyError", nullptr},
      {[&] { AXO_ModuleNode().import(root); }, "NotImplementedError", "AXO_ModuleNode::import"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error: " << c.type;
    } catch (const XPK_Exception& e) {
      EXPECT_STREQ(e.getType(), c.type);
      if (c.text != nullptr) { EXPECT_EQ(e.describe(), c.text); }
    }
  }
  out = RunText(interp, "import rw2.x\n");
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.errorClass, "ImportError");
}

TEST(AxoModule, PreTokenisedModuleRunsLikeItsSource) {
  QV_REQUIRE_SERVER();
  AXO_Object names;
  Registry().loadSource("class rt1__src:\n    v = 'from tokens'\n    w = v + '!'\n", nullptr, names);
  AXO_Object node;
  Registry().findModule("rt1.src", node);
  AXO_Dictionary description;
  description.set("module", S("rt1.copy"));
  description.set("file", S("rt.axo"));
  description.set("tokens", static_cast<AXO_ModuleSource*>(node.get())->tokens().getObject());
  Registry().registerInternal(description.getObject());
  AXO_Interpreter interp;
  AXO_ScriptOutcome out = RunText(interp, "from rt1.copy import v, w\nprint v, w\n");
  ASSERT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(Output(out), "from tokens from tokens!\n");

  AXO_Dictionary bad;
  bad.set("module", S("rt1.bad"));
  AXO_List tokens;
  tokens.append(T({S("one"), I(1), L({I(5), S("x"), I(1), S("")}).getObject()}).getObject());
  bad.set("tokens", tokens.getObject());
  Registry().registerInternal(bad.getObject());
  out = RunText(interp, "import rt1.bad\n");
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.errorClass, "AssertionError");
}

TEST(AxoModule, ImportsRunOneProgramOfTheModuleThatItsFunctionsKeep) {
  QV_REQUIRE_SERVER();
  AXO_Object names;
  Registry().loadSource("class sp1__lib:\n"
                        "    'The library.'\n"
                        "    def twice(n, m=2):\n"
                        "        if n < 0:\n"
                        "            raise ValueError\n"
                        "        return n * m\n",
                        nullptr, names);
  const char* script = "import sp1.lib\n"
                       "keep = sp1.lib.twice\n"
                       "print keep(4), keep.source, keep.signature, keep.raises, sp1.lib.__doc__\n";
  const std::string expected = "8 (\"\", 3) ([(\"n\", None, [], None), (\"m\", None, [2], None)], None) [\"ValueError\"] "
                               "The library.\n";
  AXO_Interpreter first, second;
  for (AXO_Interpreter* interp : {&first, &second}) {
    AXO_ScriptOutcome out = RunText(*interp, script);
    ASSERT_FALSE(out.failed) << out.errorText;
    EXPECT_EQ(Output(out), expected);
    // The interpreter's own program holds the main script alone: three lines and the end.
    EXPECT_EQ(interp->lineCount(), 4);
  }
  // A new version of the module replaces the node: the functions made from the old one run on
  // from the program they keep; a new import runs the new version.
  Registry().loadSource("class sp1__lib:\n    def twice(n):\n        return n * 3\n", nullptr, names);
  AXO_ScriptOutcome out = RunText(first, "print keep(5), keep.source, sp1.lib.twice(5)\n");
  ASSERT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(Output(out), "10 (\"\", 3) 10\n");
  AXO_Interpreter third;
  out = RunText(third, "import sp1.lib\nprint sp1.lib.twice(5), sp1.lib.twice.source\n");
  ASSERT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(Output(out), "15 (\"\", 2)\n");
}

TEST(AxoModule, NativeBridgeModuleIsImportableAndCallable) {
  QV_REQUIRE_SERVER();
  Registry();
  AXO_RE_Register(true, nullptr, nullptr);  // offers "axo.re"
  AXO_Interpreter interp;
  AXO_ScriptOutcome out = RunText(interp,
                              "import axo.re\n"
                              "r = axo.re.compile('b+')\n"
                              "print r.findall('abbc'), r.search('xyz')\n");
  ASSERT_FALSE(out.failed) << out.errorText;
  EXPECT_EQ(Output(out), "[\"bb\"] 0\n");
}

class Counter final : public AXO_ModuleType {
 public:
  Counter() : AXO_ModuleType("CounterType") {}
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) override {
    AXO_Int_Set64(result, method * 100 + args.size());
  }
};

TEST(AxoModule, ModuleTypeMethodsAreBoundToIndexes) {
  QV_REQUIRE_SERVER();
  AXO_Object obj(new Counter());
  auto* c = static_cast<Counter*>(obj.get());
  AXO_Object dir;
  c->__dir__(dir);
  EXPECT_EQ(Repr(dir), "[]");
  c->registerMethod("first", 1);
  c->registerMethod("second", 2);
  AXO_Object adapter, result;
  c->__getattr__(adapter, S("second"), 0);
  ASSERT_FALSE(adapter.isEmpty());
  adapter->__call__(result, T({I(7), I(8)}), AXO_Dictionary());
  EXPECT_EQ(AXO_Object_GetInt64(result), 202);
  AXO_Object ns;
  AXO_ModuleShared_New(ns);
  c->__import__(ns);
  ns->__dir__(dir);
  EXPECT_EQ(Repr(dir), "['first', 'second']");
  c->__setname__(S("counter"));
  AXO_Object name;
  c->getModuleName(name);
  EXPECT_EQ(AXO_Object_AsString(name), "counter");
  c->__delattr__(S("first"));
  c->__getitem__(result, S("first"));
  EXPECT_TRUE(result.isEmpty());
}

}  // namespace

namespace {
// A lifecycle module that registers script modules at its start, as the start-up code does.
void registersScripts(bool start, const char*, EPA_LifeCycleFunction) {
  if (!start) return;
  AXO_Object names;
  AXO_Module_Registry()->loadSource("class lc__mod:\n    answer = 42\n", nullptr, names);
}

TEST(AxoModuleLifecycle, TheRegistryLivesFromStartToStop) {
  QV_REQUIRE_SERVER();
  AXO_Module_Stop();
  EPA_LifeCycle_Testing_Reset();
  // Registered in the wrong order on purpose: the dependency decides.
  EPA_LifeCycle_Register(registersScripts, "AXO_Module", "lc_scripts");
  AXO_Module::registerLifecycle();
  EPA_LifeCycle_Run(true);
  EXPECT_EQ(EPA_LifeCycle_StartedNames(), (std::vector<std::string>{"AXO_Module", "lc_scripts"}));
  ASSERT_NE(AXO_Module_Registry(), nullptr);
  {
    AXO_Interpreter interp;
    AXO_ScriptOutcome out = RunText(interp, "import lc.mod\nprint lc.mod.answer\n");
    ASSERT_FALSE(out.failed) << out.errorText;
    EXPECT_EQ(Output(out), "42\n");
  }
  EPA_LifeCycle_Run(false);
  EXPECT_EQ(AXO_Module_Registry(), nullptr);
  EPA_LifeCycle_Testing_Reset();
}
}  // namespace
