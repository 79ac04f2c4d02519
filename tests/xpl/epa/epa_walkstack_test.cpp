// tests/xpl/epa/epa_walkstack_test.cpp — the pointer and wide-text stacks of the walks, and string
// bodies built before they are shared.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/qv_test.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_vstack.h"
#include "xpl/xpk/xpk_exception.h"

namespace {

// Checks how the stacks keep values by depth, and when string bodies may be written. epaWalkType
// runs a call and returns the type name of the XPK_Exception it throws, or "none"; any other
// exception passes through. It takes a plain function pointer with a void*, so the lambdas capture
// nothing and cast their argument back. Each test carries one object through a sequence of calls,
// so the order of its steps matters.
std::string epaWalkType(void (*f)(void*), void* arg) {
  try {
    f(arg);
  } catch (const XPK_Exception& e) {
    return e.getType();
  }
  return "none";
}

TEST(EpaWalkStacks, PointerStackLevels) {
  EPA_VStackVoid stack;
  int a = 1, b = 2;
  EXPECT_EQ(stack.get(), nullptr);
  stack.set(&a);
  stack.push();
  EXPECT_EQ(stack.get(), nullptr);  // a pushed level starts empty
  stack.set(&b);
  stack.pop();
  EXPECT_EQ(stack.get(), &a);
  EXPECT_EQ(epaWalkType([](void* s) { static_cast<EPA_VStackVoid*>(s)->pop(); }, &stack), "AssertionError");
  // The refused pop left the depth at 0, so 255 pushes reach level 255, the last one. The next
  // push throws and must leave the depth unchanged.
  for (int i = 0; i < 255; ++i) stack.push();
  EXPECT_EQ(stack.getDepth(), 255);
  EXPECT_EQ(epaWalkType([](void* s) { static_cast<EPA_VStackVoid*>(s)->push(); }, &stack), "AssertionError");
  EXPECT_EQ(stack.getDepth(), 255);
}

TEST(EpaWalkStacks, WideTextStackLevels) {
  EPA_VStackWChar stack;
  EXPECT_EQ(std::u16string(stack.get(0)), u"");
  stack.set(u"C:");
  stack.push();
  stack.set(u"Users");
  EXPECT_EQ(std::u16string(stack.get(0)), u"C:");
  EXPECT_EQ(std::u16string(stack.get(1)), u"Users");
  stack.set(u"Replaced \u00e4");
  EXPECT_EQ(std::u16string(stack.get(1)), u"Replaced \u00e4");
  stack.pop();
  EXPECT_EQ(std::u16string(stack.get(1)), u"Replaced \u00e4");  // kept until pushed again
  stack.push();
  EXPECT_EQ(std::u16string(stack.get(1)), u"");
  stack.set(nullptr);
  EXPECT_EQ(std::u16string(stack.get(1)), u"");
  // Levels outside 0 to 255 read as empty text instead of throwing.
  for (int level : {-1, 256, 300}) EXPECT_EQ(std::u16string(stack.get(level)), u"") << level;
  // The depth is already 1 here, so 254 pushes (i from 1 to 254) reach 255.
  for (int i = 1; i < 255; ++i) stack.push();
  EXPECT_EQ(stack.getDepth(), 255);
  EXPECT_EQ(epaWalkType([](void* s) { static_cast<EPA_VStackWChar*>(s)->push(); }, &stack), "AssertionError");
  EPA_VStackWChar fresh;
  EXPECT_EQ(epaWalkType([](void* s) { static_cast<EPA_VStackWChar*>(s)->pop(); }, &fresh), "AssertionError");
}

TEST(EpaWalkStacks, MembersOfAGang) {
  EPA_VStackGang gang;
  EPA_VStackVoid pointers;
  EPA_VStackWChar names;
  gang.add(&pointers);
  gang.add(&names);
  int x = 0;
  pointers.set(&x);
  names.set(u"root");
  gang.push();
  EXPECT_EQ(pointers.getDepth(), 1);
  EXPECT_EQ(names.getDepth(), 1);
  EXPECT_EQ(pointers.get(), nullptr);
  gang.pop();
  EXPECT_EQ(pointers.get(), &x);
  // The names stack is back at depth 0, so this reads the text set before the gang was pushed.
  EXPECT_EQ(std::u16string(names.get(names.getDepth())), u"root");
}

TEST(EpaStringData, CreateAndAssign) {
  EPA_StringData* body = nullptr;
  EPA_StringData::create(body);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->refs.load(), 0);
  EXPECT_EQ(body->length, 0);
  EXPECT_STREQ(body->text, "");
  EPA_StringData::assign(body, "abcdef", 3);
  EXPECT_EQ(body->length, 3);
  EXPECT_STREQ(body->text, "abc");
  EPA_StringData::assign(body, "ignored", 0);
  EXPECT_EQ(body->length, 0);
  EXPECT_EQ(body->text[0], 0);
  body->refs.store(2);  // shared bodies never change
  EXPECT_EQ(epaWalkType([](void* b) { EPA_StringData::assign(*static_cast<EPA_StringData**>(b), "x", 1); }, &body),
            "AssertionError");
  // The count returns to 0 so that the negative length is the only reason left for the refusal.
  body->refs.store(0);
  EXPECT_EQ(epaWalkType([](void* b) { EPA_StringData::assign(*static_cast<EPA_StringData**>(b), "x", -1); }, &body),
            "AssertionError");
  EPA_StringData::destroy(body);
}

}  // namespace
