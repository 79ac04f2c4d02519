// tests/xpl/axo/modules/axo_lua_test_support.h — helpers for the Lua bridge tests: a bridge, chunks,
// and a native callable that records its calls.
#pragma once
#include <string>
#include <vector>

#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/modules/axo_lua_value.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace axotest {

//! A script callable (type name CodeType) that runs a native body.
class NativeCallable final : public AXO_Type {
 public:
  using Body = std::function<void(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords)>;
  explicit NativeCallable(Body body) : AXO_Type(kAxoCodeType), m_body(std::move(body)) {}
  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override {
    m_body(result, args, keywords);
  }

 private:
  Body m_body;
};

inline AXO_Object Callable(NativeCallable::Body body) { return AXO_Object(new NativeCallable(std::move(body))); }

inline AXO_Object NewLua(bool full = false) {
  AXO_Object bridge;
  AXO_Lua::create(bridge, full);
  return bridge;
}
inline AXO_Lua* AsLua(const AXO_Object& bridge) { return static_cast<AXO_Lua*>(bridge.get()); }

inline AXO_Object Execute(const AXO_Object& bridge, const std::string& chunk) {
  AXO_Object result;
  AsLua(bridge)->execute(result, T({S(chunk)}));
  return result;
}
inline void Compile(const AXO_Object& bridge, const std::string& chunk) {
  AXO_Object result;
  AsLua(bridge)->compile(result, T({S(chunk)}));
}
inline void SetGlobal(const AXO_Object& bridge, const char* name, const AXO_Object& value) {
  AXO_Object result;
  AsLua(bridge)->setglobal(result, T({S(name), value}));
}
inline AXO_Object GetGlobal(const AXO_Object& bridge, const char* name) {
  AXO_Object result;
  AsLua(bridge)->getglobal(result, T({S(name)}));
  return result;
}
//! The named text `name` of the exception `body` raises ("" when absent or nothing raised).
inline std::string NamedText(const std::function<void()>& body, const char* name) {
  try {
    body();
  } catch (const XPK_Exception& e) {
    const char* v = e.findString(name);
    return v != nullptr ? v : "";
  }
  return "";
}

}  // namespace axotest
