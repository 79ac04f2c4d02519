// xpl/axo/axo_moduletype.cpp — native module base and the namespace object.
#include "xpl/axo/axo_moduletype.h"

#include "xpl/axo/axo_calladapter.h"
#include "xpl/axo/axo_list.h"
#include "xpl/axo/axo_string.h"

void AXO_ModuleType::__dir__(AXO_Object& result) {
  AXO_List keys;
  m_attributes.dict()->keys(keys);
  result = keys.getObject();
}

void AXO_ModuleType::__import__(const AXO_Object& target) {
  AXO_DictType* d = m_attributes.dict();
  for (int32_t i = 0; i < d->capacity(); ++i) {
    AXO_Type* k = d->keyAt(i);
    if (k == nullptr) continue;
    target->__setitem__(AXO_Object(k), AXO_Object(d->valueAt(i)));
  }
}

void AXO_ModuleType::registerMethod(const char* name, int32_t index) {
  // The adapter does not own this object: the module's own table would otherwise be a cycle.
  AXO_Object adapter;
  AXO_CallAdapter_New(this, adapter, index, false);
  AXO_Object key;
  AXO_String_Set(key, name);
  m_attributes.set(key, adapter);
}

void AXO_ModuleShared::clear() {
  // Detach the table first: clearing a function may run code that reads this namespace.
  AXO_Dictionary old = m_attributes;
  m_attributes = AXO_Dictionary();
  AXO_DictType* d = old.dict();
  for (int32_t i = 0; i < d->capacity(); ++i) {
    AXO_Type* v = d->valueAt(i);
    if (v != nullptr && v->typeName() == kAxoCodeType) v->clear();  // functions may hold themselves
  }
  d->clear();
}

void AXO_ModuleShared_New(AXO_Object& holder) { holder = new AXO_ModuleShared(); }
