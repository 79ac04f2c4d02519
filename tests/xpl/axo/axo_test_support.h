// tests/xpl/axo/axo_test_support.h — small helpers shared by the object model tests.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_type.h"
#include "xpl/xpk/xpk_exception.h"

namespace axotest {

// Short builders turn C++ values into AXO_Object values, so a test can write script arguments and
// containers inline. Repr and Str bring a result back as text to compare, and Call reaches a
// script method by name. For errors, Catch runs a body and copies what the XPK_Exception carried
// into a Raised, which EXPECT_RAISES then compares field by field.
inline AXO_Object I(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}
inline AXO_Object F(double v) {
  AXO_Object o;
  AXO_Float_Set(o, v);
  return o;
}
inline AXO_Object S(std::string_view text) {
  AXO_Object o;
  AXO_String_Set(o, text);
  return o;
}
inline AXO_Object None() { return AXO_Object(AXO_None()); }

//! A tuple of the given items.
inline AXO_Tuple T(std::initializer_list<AXO_Object> items) {
  AXO_Tuple t;
  for (const AXO_Object& i : items) t.append(i);
  return t;
}
inline AXO_List L(std::initializer_list<AXO_Object> items) {
  AXO_List l;
  for (const AXO_Object& i : items) l.append(i);
  return l;
}

inline std::string Repr(const AXO_Object& v, bool json = false) {
  std::string out;
  AXO_Object_ToString(v, out, json);
  return out;
}
inline std::string Str(const AXO_Object& v) { return AXO_Object_AsString(v); }

//! Calls the script method `name` of a value with positional arguments.
inline AXO_Object Call(const AXO_Object& target, const char* name, std::initializer_list<AXO_Object> args = {},
                       const AXO_Dictionary& keywords = AXO_Dictionary()) {
  // The method is looked up first and then called with the arguments packed by T; an exception
  // from either step passes through to the test.
  AXO_Object method;
  target->__getattr__(method, S(name), 0);
  AXO_Tuple t = T(args);
  AXO_Object result;
  method->__call__(result, t, keywords);
  return result;
}

//! What an exception carried: its type, raw template and message with values filled in.
struct Raised {
  bool raised = false;
  std::string type;
  std::string show;
  std::string text;
  XPK_Exception* exception = nullptr;
};

// Only an XPK_Exception is caught; another exception type passes through to gtest. When nothing is
// thrown, raised stays false and the texts stay empty.
inline Raised Catch(const std::function<void()>& body) {
  Raised r;
  try {
    body();
  } catch (const XPK_Exception& e) {
    r.raised = true;
    r.type = e.getType();
    r.show = e.getShow();
    r.text = e.describe();
  }
  return r;
}

// A comma in the body outside parentheses would split the macro's arguments. The body runs in a
// lambda that captures by reference, so it can use the test's locals, but a return in it leaves
// only the lambda.
#define EXPECT_RAISES(body, expectedType, expectedShow)                 \
  do {                                                                  \
    ::axotest::Raised r_ = ::axotest::Catch([&] { body; });             \
    EXPECT_TRUE(r_.raised) << #body;                                    \
    EXPECT_EQ(r_.type, expectedType) << #body;                          \
    EXPECT_EQ(r_.show, expectedShow) << #body;                          \
  } while (0)

}  // namespace axotest
