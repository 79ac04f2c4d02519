// xpl/axo/lang/axo_moduletype.cpp — native module base and the namespace object.
#include "xpl/axo/lang/axo_moduletype.h"

#include <utility>
#include <vector>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/lang/axo_class.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"

void AXO_ModuleType::__dir__(AXO_Object& result) {
  AXO_List keys;
  m_attributes.dict()->keys(keys);
  result = keys.getObject();
}

void AXO_ModuleType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t) {
  m_attributes.dict()->find(result, name);
  AXO_CallAdapter_Hold(this, result);
}

void AXO_ModuleType::__getitem__(AXO_Object& result, const AXO_Object& key) {
  m_attributes.dict()->find(result, key);
  AXO_CallAdapter_Hold(this, result);
}

void AXO_ModuleType::__setattr__(const AXO_Object& name, const AXO_Object& value) {
  if (!value.is(kAxoCallAdapterType)) {
    m_attributes.set(name, value);
    return;
  }
  AXO_Object stored = value;
  AXO_CallAdapter_Release(this, stored);
  m_attributes.set(name, stored);
}

void AXO_ModuleType::__setitem__(const AXO_Object& key, const AXO_Object& value) { __setattr__(key, value); }

void AXO_ModuleType::__import__(const AXO_Object& target) {
  AXO_DictType* d = m_attributes.dict();
  for (int32_t i = 0; i < d->capacity(); ++i) {
    AXO_Type* k = d->keyAt(i);
    if (k == nullptr) continue;
    AXO_Object value(d->valueAt(i));
    AXO_CallAdapter_Hold(this, value);
    target->__setitem__(AXO_Object(k), value);
  }
}

void AXO_ModuleType::registerMethod(const char* name, int32_t index) {
  AXO_Object key;
  AXO_String_Set(key, name);
  // A value is initialised again at every assignment, and a process-wide one on every thread that
  // assigns it: an entry that offers this method already is kept, so those repeats only read the
  // table. Rewriting it from two threads at once released the replaced adapter twice.
  AXO_Object present;
  m_attributes.dict()->find(present, key);
  if (present.is(kAxoCallAdapterType)) {
    const auto* offered = static_cast<const AXO_CallAdapter*>(present.get());
    if (offered->target() == this && offered->method() == index && !offered->ownsTarget() && !offered->refusesUntrusted())
      return;
  }
  // The adapter does not own this object: the module's own table would otherwise be a cycle.
  AXO_Object adapter;
  AXO_CallAdapter_New(this, adapter, index, false);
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

void AXO_ModuleShared_GetHinted(AXO_ModuleShared* ns, AXO_Object& result, const AXO_Object& name,
                                std::atomic<int32_t>* hint) {
  AXO_DictType* table = ns->attributes().dict();
  const int32_t slot = hint != nullptr ? table->slotOf(name.get(), hint->load(std::memory_order_relaxed)) : -2;
  if (slot >= 0) {
    hint->store(slot, std::memory_order_relaxed);
    result = table->valueAt(slot);
    AXO_CallAdapter_Hold(ns, result);
  } else if (slot == -1) {
    result.reset();  // what find answers for an absent name
  } else {
    ns->__getattr__(result, name, 0);
  }
}

// A fresh namespace per call: keeping the last ones per thread for the next call was faster, but a
// thread's own thread-locals can end after the pools they live in are freed at a stop.
void AXO_ModuleShared_NewLocals(AXO_Object& holder) { holder = new AXO_ModuleShared(); }

bool AXO_ModuleShared::emptyForReuse() {
  if (refCount() != 1 || !m_name.isEmpty()) return false;
  AXO_DictType* d = m_attributes.dict();
  return d != nullptr && d->emptyForReuse();
}

void AXO_ModuleShared_Recycle(AXO_Object& holder) { holder.reset(); }

namespace {
// Its address names the running thread; trivial, so nothing runs at the thread's end.
thread_local char t_spareThreadMark;
}  // namespace

AXO_SpareNamespaces::AXO_SpareNamespaces() : m_thread(&t_spareThreadMark) {}

bool AXO_SpareNamespaces::ownThread() const { return m_thread == &t_spareThreadMark; }

void AXO_SpareNamespaces::take(AXO_Object& holder) {
  if (m_count == 0 || !ownThread()) {
    holder = new AXO_ModuleShared();
    return;
  }
  holder = AXO_Object::adopt(m_items[--m_count]);
}

void AXO_SpareNamespaces::giveBack(AXO_Object& holder) {
  if (m_count < kKept && holder.is(kAxoModuleSharedType) && ownThread() &&
      static_cast<AXO_ModuleShared*>(holder.get())->emptyForReuse() && holder->refCount() == 1 &&
      m_count < kKept) {  // again: the emptying may have run a nested call that gave one back
    m_items[m_count++] = holder.release();
    return;
  }
  holder.reset();
}

void AXO_SpareNamespaces::freeAll() noexcept {
  while (m_count > 0) m_items[--m_count]->decRef();
}

void AXO_ModuleShared::__call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  if (!XPK_IsServer()) {
    AXO_Type::__call__(result, args, keywords);
    return;
  }
  AXO_Object self(this);  // "__new__" or "__init__" may drop the caller's reference
  AXO_Object holder(new AXO_OldClassType(m_name));
  auto* instance = static_cast<AXO_OldClassType*>(holder.get());
  AXO_Object newKey, initKey, newFn, initFn;
  AXO_String_Set(newKey, "__new__");
  AXO_String_Set(initKey, "__init__");
  m_attributes.dict()->find(newFn, newKey);
  m_attributes.dict()->find(initFn, initKey);

  auto withInstance = [&](AXO_Tuple& out) {
    out.appendPointer(instance);
    for (int32_t i = 0; i < args.size(); ++i) {
      AXO_Object a = args.get(i);
      if (a) out.append(a);
    }
  };
  if (newFn) {
    instance->__setattr__(newKey, newFn);
    AXO_Tuple callArgs;
    withInstance(callArgs);
    AXO_Object base;
    newFn->__call__(base, callArgs, keywords);
    if (base && !base.is(kAxoNoneType)) instance->setBaseValue(base);
    AXO_Object implements, name;
    AXO_String_Set(name, "__implements__");
    newFn->__getattr__(implements, name, 1);
    if (implements && !implements.is(kAxoNoneType)) instance->setInterfaces(implements);
  }
  // A snapshot of the table: copying a value may run code that changes this namespace.
  std::vector<std::pair<AXO_Object, AXO_Object>> entries;
  AXO_DictType* d = m_attributes.dict();
  entries.reserve(static_cast<size_t>(d->count()));
  for (int32_t i = 0; i < d->capacity(); ++i) {
    AXO_Type* k = d->keyAt(i);
    AXO_Type* v = d->valueAt(i);
    if (k != nullptr && v != nullptr) entries.emplace_back(AXO_Object(k), AXO_Object(v));
  }
  for (const auto& [key, value] : entries) {
    if (AXO_Object_Equal(key, newKey) || AXO_Object_Equal(key, initKey)) continue;
    if (value.is(kAxoModuleSharedType)) continue;
    if (value.is(kAxoCodeType) || value.is(kAxoClassType)) {
      instance->__setattr__(key, value);
    } else {
      AXO_Object copy;
      AXO_Object_Copy(value, copy);
      instance->__setattr__(key, copy);
    }
  }
  if (initFn) {
    instance->__setattr__(initKey, initFn);
    AXO_Tuple callArgs;
    withInstance(callArgs);
    AXO_Object ignored;
    initFn->__call__(ignored, callArgs, keywords);
  }
  result = std::move(holder);
}
