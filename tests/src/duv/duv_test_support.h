// tests/src/duv/duv_test_support.h — shared set-up of the scanner tests: the started global
// store, script values and raised exceptions.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/xpk/xpk_exception.h"

namespace duvtest {

inline AXO_Object Int(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}
inline AXO_Object Str(const std::string& text) { return AXO_String_New(text); }
inline AXO_Object Dict(std::initializer_list<std::pair<const char*, AXO_Object>> items) {
  AXO_Object o;
  AXO_Dict_New(o);
  for (const auto& [k, v] : items) AXO_Dict_SetItem(o, AXO_String_New(k), v);
  return o;
}

struct Raised {
  bool raised = false;
  std::string type;
  std::string message;
};

//! What `body` raised: the type and the expanded message.
inline Raised Catch(const std::function<void()>& body) {
  Raised r;
  try {
    body();
  } catch (const XPK_Exception& e) {
    r.raised = true;
    r.type = e.getType();
    r.message = e.describe();
  }
  return r;
}

//! The global store (and what it needs) for the whole program.
class GlobalsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

//! Standard output of a shell command without its final newline; "" when it fails.
std::string Shell(const std::string& command);

}  // namespace duvtest
