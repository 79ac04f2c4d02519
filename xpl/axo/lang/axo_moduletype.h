// xpl/axo/lang/axo_moduletype.h — the base of native modules and classes, and the script namespace.
//
// A native module or class is an attribute dictionary plus a name; its methods are call
// adapters bound to method indexes. The namespace object (globals, imported script modules)
// is the same thing with a few more operations.
#pragma once
#include <atomic>
#include <string>

#include "xpl/axo/object/axo_dict.h"

inline constexpr char kAxoModuleSharedType[] = "AXO_ModuleShared";

class AXO_ModuleType : public AXO_Type {
 public:
  explicit AXO_ModuleType(const char* typeName) : AXO_Type(typeName) {}

  //! The attribute, or an empty result when absent. A method of the table comes out holding
  //! this object, so it stays callable wherever it is kept.
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t) override;
  void __getitem__(AXO_Object& result, const AXO_Object& key) override;
  //! A method of this object stored here holds no reference to it (no cycle).
  void __setattr__(const AXO_Object& name, const AXO_Object& value) override;
  void __setitem__(const AXO_Object& key, const AXO_Object& value) override;
  void __delattr__(const AXO_Object& name) override { m_attributes.remove(name); }
  void __delitem__(const AXO_Object& key) override { m_attributes.remove(key); }
  void __dir__(AXO_Object& result) override;
  void __getname__(AXO_Object& result) override { result = m_name; }
  void __setname__(const AXO_Object& name) override { m_name = name; }
  void getModuleName(AXO_Object& result) override { result = m_name; }
  //! Stores every attribute into the target (through its __setitem__), in slot order.
  void __import__(const AXO_Object& target) override;

  //! Offers method `index` as attribute `name`: calling it runs this object's callMethod.
  void registerMethod(const char* name, int32_t index);

  const AXO_Dictionary& attributes() const { return m_attributes; }
  void setName(const AXO_Object& name) { m_name = name; }
  const AXO_Object& name() const { return m_name; }

 protected:
  AXO_Dictionary m_attributes;
  AXO_Object m_name;
};

class AXO_ModuleShared final : public AXO_ModuleType {
 public:
  AXO_ModuleShared() : AXO_ModuleType(kAxoModuleSharedType) {}

  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<AXO_ModuleShared>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }
  void __copy__(AXO_Object& result) override { result = this; }
  //! Makes an instance of this namespace as a class: "__new__" (its result is the base value,
  //! its "__implements__" the interfaces), copies of the data attributes, shared functions and
  //! classes, then "__init__". The agent and the remote scanner refuse the call.
  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  //! Empties the attribute dictionary, breaking cycles through it.
  void clear() override;
  //! Empties a nameless namespace only its holder refers to, whose table never grew; false
  //! (left as it is) otherwise.
  bool emptyForReuse();
};

//! The holder refers to a new namespace.
void AXO_ModuleShared_New(AXO_Object& holder);
//! The namespace's __getattr__ for a name token with its slot hint (kept up to date; null: none).
void AXO_ModuleShared_GetHinted(AXO_ModuleShared* ns, AXO_Object& result, const AXO_Object& name,
                                std::atomic<int32_t>* hint);
//! A new, empty namespace for a call's locals.
void AXO_ModuleShared_NewLocals(AXO_Object& holder);
//! Drops the holder's namespace. The holder becomes empty.
void AXO_ModuleShared_Recycle(AXO_Object& holder);

//! A few emptied locals namespaces kept by their owner (an interpreter) for its next calls: a
//! call per few microseconds otherwise makes and frees a namespace and its table each time. The
//! owner frees them when it ends, so they never outlive the memory pools as thread-locals could.
//! Only the thread that made the store uses it; others get new namespaces.
class AXO_SpareNamespaces {
 public:
  AXO_SpareNamespaces();
  ~AXO_SpareNamespaces() { freeAll(); }
  AXO_SpareNamespaces(const AXO_SpareNamespaces&) = delete;
  AXO_SpareNamespaces& operator=(const AXO_SpareNamespaces&) = delete;

  //! A kept namespace, or a new one.
  void take(AXO_Object& holder);
  //! Keeps the holder's namespace when nothing else refers to it and it never grew (emptied
  //! first), else drops it. The holder becomes empty.
  void giveBack(AXO_Object& holder);
  void freeAll() noexcept;

 private:
  bool ownThread() const;
  static constexpr int kKept = 16;
  AXO_Type* m_items[kKept];
  int m_count = 0;
  const void* m_thread;
};
