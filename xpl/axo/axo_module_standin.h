// xpl/axo/axo_module_standin.h — the script namespace object, reduced to what frames and
// statements need (attributes and a name). The module registry replaces it with the full
// namespace type (instantiation, import, bridges).
#pragma once
#include <string>

#include "xpl/axo/axo_dict.h"

inline constexpr char kAxoModuleSharedType[] = "AXO_ModuleShared";

class AXO_ModuleShared final : public AXO_Type {
 public:
  AXO_ModuleShared() : AXO_Type(kAxoModuleSharedType) {}

  //! The attribute, or an empty result when absent.
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t) override { m_attributes.dict()->find(result, name); }
  void __setattr__(const AXO_Object& name, const AXO_Object& value) override { m_attributes.set(name, value); }
  void __delattr__(const AXO_Object& name) override { m_attributes.remove(name); }
  void __dir__(AXO_Object& result) override;
  //! Copies every attribute into the target namespace.
  void __import__(const AXO_Object& target) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<AXO_ModuleShared>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }
  void __copy__(AXO_Object& result) override { result = this; }
  void getModuleName(AXO_Object& result) override { result = m_name; }
  //! Empties the attribute dictionary, breaking cycles through it.
  void clear() override;

  const AXO_Dictionary& attributes() const { return m_attributes; }
  void setName(const AXO_Object& name) { m_name = name; }
  const AXO_Object& name() const { return m_name; }

 private:
  AXO_Dictionary m_attributes;
  AXO_Object m_name;
};

//! The holder refers to a new namespace.
void AXO_ModuleShared_New(AXO_Object& holder);
