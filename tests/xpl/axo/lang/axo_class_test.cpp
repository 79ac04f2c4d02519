// tests/xpl/axo/lang/axo_class_test.cpp — class instances: the bounded base chain, names, dir.
#include <gtest/gtest.h>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/lang/axo_class.h"

namespace {
using axotest::I;
using axotest::S;

AXO_Object instance(const char* name) { return AXO_Object(new AXO_OldClassType(S(name))); }

TEST(AxoClass, NameIsSplitAtTheLastDot) {
  QV_REQUIRE_SERVER();  // the agent and the remote scanner have no class instances
  AXO_Object a = instance("pkg.sub.thing"), b = instance("plain");
  AXO_Object v;
  a->__getattr__(v, S("__module__"), 0);
  EXPECT_EQ(axotest::Str(v), "pkg.sub");
  a->__getattr__(v, S("__name__"), 0);
  EXPECT_EQ(axotest::Str(v), "thing");
  EXPECT_EQ(axotest::Repr(a), "\"@class thing\"");
  b->__getattr__(v, S("__module__"), 0);
  EXPECT_EQ(axotest::Str(v), "");
  EXPECT_EQ(axotest::Repr(b), "\"@class plain\"");
}

TEST(AxoClass, BaseChainIsFollowedUpToTenLinks) {
  QV_REQUIRE_SERVER();  // the agent and the remote scanner have no class instances
  // Eleven instances: the last holds the name, ten links below the first.
  std::vector<AXO_Object> chain;
  for (int i = 0; i < 12; ++i) chain.push_back(instance("c"));
  for (int i = 0; i + 1 < 12; ++i) PyClass_SafeCast(chain[i])->setBaseValue(chain[i + 1]);
  chain[10]->__setattr__(S("deep"), I(10));
  chain[11]->__setattr__(S("deeper"), I(11));
  AXO_Object v;
  chain[0]->__getattr__(v, S("deep"), 0);
  EXPECT_EQ(v->__int__(), 10);
  EXPECT_RAISES(chain[0]->__getattr__(v, S("deeper"), 0), "SandboxError", "Reached maximum call depth of $depth");
  for (auto& c : chain) PyClass_SafeCast(c)->setBaseValue(AXO_Object());
}

TEST(AxoClass, ACycleOfInstancesEndsInSandboxError) {
  QV_REQUIRE_SERVER();  // the agent and the remote scanner have no class instances
  AXO_Object a = instance("a"), b = instance("b");
  PyClass_SafeCast(a)->setBaseValue(b);
  PyClass_SafeCast(b)->setBaseValue(a);
  AXO_Object v;
  EXPECT_RAISES(a->__getattr__(v, S("nowhere"), 0), "SandboxError", "Reached maximum call depth of $depth");
  PyClass_SafeCast(a)->setBaseValue(AXO_Object());  // break the cycle
}

TEST(AxoClass, QuietLookupAnswersEmptyAndLoudOneRaises) {
  QV_REQUIRE_SERVER();  // the agent and the remote scanner have no class instances
  AXO_Object a = instance("a");
  AXO_Object v;
  a->__getattr__(v, S("missing"), 1);
  EXPECT_TRUE(v.isEmpty());
  EXPECT_RAISES(a->__getattr__(v, S("missing"), 0), "RuntimeError", "The object does not contain the requested method");
  EXPECT_RAISES(a->__getitem__(v, I(1)), "RuntimeError", "The object does not contain the requested method");
}

TEST(AxoClass, DirAddsBaseAndInterfaceNamesWithoutDunders) {
  QV_REQUIRE_SERVER();  // the agent and the remote scanner have no class instances
  AXO_Object a = instance("a"), base = instance("b"), iface = instance("i");
  a->__setattr__(S("own"), I(1));
  base->__setattr__(S("__init__"), I(0));
  base->__setattr__(S("run"), I(0));
  base->__setattr__(S("own"), I(0));
  iface->__setattr__(S("talk"), I(0));
  iface->__setattr__(S("_x"), I(0));
  PyClass_SafeCast(a)->setBaseValue(base);
  PyClass_SafeCast(a)->setInterfaces(axotest::L({iface}).getObject());
  AXO_Object names;
  a->__dir__(names);
  std::string text = axotest::Repr(names);
  for (const char* want : {"'own'", "'run'", "'talk'", "'_x'", "'__name__'"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  EXPECT_EQ(text.find("__init__"), std::string::npos) << text;
  EXPECT_EQ(text.find("'own'"), text.rfind("'own'")) << text;
  AXO_Object v;
  a->__getattr__(v, S("talk"), 0);
  EXPECT_EQ(v->__int__(), 0);
}
}  // namespace
