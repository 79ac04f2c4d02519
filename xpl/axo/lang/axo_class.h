// xpl/axo/lang/axo_class.h — instances of script classes ("ClassType").
//
// Calling a namespace (AXO_ModuleShared) makes an instance: its own attribute dictionary, the
// value its "__new__" returned as base ("__extends__") and the interfaces of that "__new__"
// ("__implements__"). Reading an attribute searches the instance, the base, the interfaces, then
// the instance's "__getattr__" method; the chain of bases is bounded at ten links, which also
// ends a cycle of instances. Operators map onto the methods "__call__", "__getitem__",
// "__setitem__", "__delitem__", "__str__", "__enter__" and "__exit__".
//
// Instances compare by identity and cannot be copied (copying answers the same instance).
#pragma once
#include <atomic>
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_type.h"

class AXO_OldClassType final : public AXO_Type {
 public:
  //! Deepest base/interface chain a lookup follows.
  static constexpr int32_t kMaxLookupDepth = 10;

  //! An instance of the class named `className` ("a.b": "__module__" a, "__name__" b).
  explicit AXO_OldClassType(const AXO_Object& className);

  const AXO_Object& baseValue() const { return m_base; }
  void setBaseValue(const AXO_Object& value) { m_base = value; }
  const AXO_Object& interfaces() const { return m_interfaces; }
  void setInterfaces(const AXO_Object& list) { m_interfaces = list; }
  const AXO_Dictionary& attributes() const { return m_attributes; }

  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __delattr__(const AXO_Object& name) override { m_attributes.remove(name); }
  void __delitem__(const AXO_Object& key) override;
  void __dir__(AXO_Object& result) override;
  //! depth 0 raises RuntimeError "The object does not contain the requested method" for a name
  //! found nowhere; a greater depth answers empty. Depth 11 or more: SandboxError.
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  void __getitem__(AXO_Object& result, const AXO_Object& key) override;
  void repr(AXO_TextSink& out, AXO_StackList& stack) override;
  void __setattr__(const AXO_Object& name, const AXO_Object& value) override { m_attributes.set(name, value); }
  void __setitem__(const AXO_Object& key, const AXO_Object& value) override;
  void str(AXO_TextSink& out, AXO_StackList& stack) override;
  void __enter__(AXO_Object& result) override;
  void __exit__() override;
  bool stopRequested(void*) override { return m_stop != 0; }
  void __copy__(AXO_Object& result) override { result = this; }

 private:
  //! The method or empty (quiet lookup).
  void method(AXO_Object& result, const char* name);
  //! The method; missing raises the lookup's RuntimeError.
  void requiredMethod(AXO_Object& result, const char* name);

  AXO_Object m_base;
  AXO_Object m_interfaces;
  unsigned char m_stop = 0;
  AXO_Dictionary m_attributes;
};

//! The instance's __getattr__ at depth 0 for a name token with its slot hint (kept up to date;
//! null: none): a plain name found in the instance's own table is read from the hinted slot.
void AXO_Class_GetHinted(AXO_OldClassType* object, AXO_Object& result, const AXO_Object& name,
                         std::atomic<int32_t>* hint);

//! Typed pointer; empty: RuntimeError; another type: TypeError need/have.
AXO_OldClassType* PyClass_SafeCast(const AXO_Object& holder);
