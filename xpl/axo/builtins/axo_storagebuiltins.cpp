// xpl/axo/builtins/axo_storagebuiltins.cpp — argument checks and store selection for the storage
// builtins; the stores do the copying and their own locking.
#include "xpl/axo/builtins/axo_storagebuiltins.h"

#include <string>
#include <vector>

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/epa/epa_threadmanager.h"

namespace {

// Maps builtin calls onto stores that share the AXO_GlobalsImpl interface. An entry point checks
// its argument tuple first, then picks the store: the process one through AXO_Globals::require(),
// or the calling thread's through onThreadStore. Set, get, delete and execute then run in one
// common helper, so their global_ and thread_ forms differ only in the store and the texts. The
// queue builtins call static AXO_Globals functions instead, and the last two pass raw pointers to
// EPA_ThreadManager.
constexpr const char* kAxoStoragebuiltinsSource = "axo_storagebuiltins";

// An omitted second argument arrives as an empty holder and turns the set into a removal.
void setOrRemove(AXO_GlobalsImpl& store, AXO_Object& result, const AXO_Tuple& args) {
  AXO_Object name = args.get(0), value = args.get(1);
  if (!value.isEmpty()) {
    store.set(name, value);
    // The answer is the caller's own object, not a value read back from the store.
    result = value;
  } else {
    // remove needs a holder for the old value; here it is dropped at the end of the block, whereas
    // deleteValue answers it.
    AXO_Object gone;
    store.remove(gone, name);
    AXO_Object_SetNone(result);
  }
}

void getValue(AXO_GlobalsImpl& store, AXO_Object& result, const AXO_Tuple& args, const char* message,
              const char* laterMessage) {
  // Must come first: the name is optional in the "|so" format, and a call without arguments lists
  // the keys.
  if (args.size() == 0) {
    store.keys(result);
    return;
  }
  AXO_Object name = args.get(0), fallback = args.get(1);
  if (!fallback.isEmpty()) {
    store.getDefault(name, fallback, result);
    return;
  }
  // A missing name is an error only here, where the caller gave no fallback.
  if (!store.getIfExists(name, result)) {
    std::string text = name.cString();
    AXO_Raise(kAxoStoragebuiltinsSource, __LINE__, "RuntimeError", "name", message, laterMessage, {AXO_ErrorValue::ofText("name", text.c_str())});
  }
}

// The removed value wins over the fallback, and the fallback over None. With "a" holding 7,
// deleting ("a", 5) answers 7; a second such call answers 5. A missing name does not raise.
void deleteValue(AXO_GlobalsImpl& store, AXO_Object& result, const AXO_Tuple& args) {
  AXO_Object held;
  store.remove(held, args.get(0));
  if (!held.isEmpty())
    result = held;
  else if (!args.get(1).isEmpty())
    result = args.get(1);
  else
    AXO_Object_SetNone(result);
}

void executeOn(AXO_GlobalsImpl& store, AXO_Object& result, const AXO_Tuple& args) {
  // Cleared first so that a value already in the holder cannot pass for the answer of execute in
  // the check below.
  result.reset();
  store.execute(args, result);
  if (result.isEmpty()) AXO_Object_SetNone(result);
}

//! Runs `body` on the calling thread's store with its passport's lock held, so the storage is
//! not replaced during the call.
template <typename Body>
void onThreadStore(Body body) {
  EPA_ThreadPassport passport;
  // Declared after the passport, so it is destroyed first: the lock is released while the passport
  // object still exists.
  XPK_Locker guard(passport->lock());
  AXO_GlobalsImpl* store = AXO_Globals::fromShared(passport->sharedStorage());
  if (store == nullptr) AXO_Raise(kAxoStoragebuiltinsSource, __LINE__, "RuntimeError", "", "The thread has no shared storage", nullptr);
  // The store is lent for this call only; the body must not keep the pointer, since the lock ends
  // with this function.
  body(*store);
}

}  // namespace

void AXO_Builtin_global_set(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s|o", "global_set");
  setOrRemove(AXO_Globals::require(), result, args);
}

void AXO_Builtin_global_get(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "|so", "global_get");
  getValue(AXO_Globals::require(), result, args, "There is no global variable $name",
           "There is no global variable %(name)s");
}

void AXO_Builtin_global_delete(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s|o", "global_delete");
  deleteValue(AXO_Globals::require(), result, args);
}

void AXO_Builtin_global_execute(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  // The name and up to four more arguments; the whole tuple, name included, goes to execute.
  AXO_Tuple_CheckArgs(args, "s|oooo", "global_execute");
  executeOn(AXO_Globals::require(), result, args);
}

void AXO_Builtin_global_qpush(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "so", "global_qpush");
  AXO_Globals::qpush(args.get(0), args.get(1));
  AXO_Object_SetNone(result);
}

void AXO_Builtin_global_qpop(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "global_qpop");
  AXO_Globals::qpop(args.get(0), result);
}

void AXO_Builtin_global_qempty(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "global_qempty");
  // 1 only says that the queue was empty when counted; another thread may push before the caller
  // acts on it.
  AXO_Int_Set(result, AXO_Globals::qsize(args.get(0)) == 0 ? 1 : 0);
}

void AXO_Builtin_thread_set(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s|o", "thread_set");
  // Capturing by reference works because onThreadStore runs the body before it returns.
  onThreadStore([&](AXO_GlobalsImpl& store) { setOrRemove(store, result, args); });
}

void AXO_Builtin_thread_get(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "|so", "thread_get");
  onThreadStore([&](AXO_GlobalsImpl& store) { 
    getValue(store, result, args, "There is no thread variable $name", "There is no thread variable %(name)s");
  });
}

void AXO_Builtin_thread_delete(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s|o", "thread_delete");
  onThreadStore([&](AXO_GlobalsImpl& store) { deleteValue(store, result, args); });
}

void AXO_Builtin_thread_execute(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s|oooo", "thread_execute");
  onThreadStore([&](AXO_GlobalsImpl& store) { executeOn(store, result, args); });
}

void AXO_Builtin_get_value_from_shared_storage_on_all_passports(AXO_Object& result, const AXO_Tuple& args,
                                                                const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "get_value_from_shared_storage_on_all_passports");
  std::string name = args.get(0).cString();
  std::vector<void*> found;
  AXO_Object list;
  AXO_List_New(list, 3);
  try {
    EPA_ThreadManager::collectSharedValue(found, name.c_str());
  } catch (...) {
    // Each collected pointer owns a reference. Adopting it into a temporary releases it at once,
    // so a failure halfway does not leak the values already gathered.
    for (void* v : found) AXO_Object::adopt(static_cast<AXO_Type*>(v));
    throw;
  }
  for (void* v : found) {
    AXO_Object value = AXO_Object::adopt(static_cast<AXO_Type*>(v));  // collected as new references
    AXO_List_Append(list, value);
  }
  // Assigned last, so a failed collection leaves the caller's holder untouched.
  result = list;
}

void AXO_Builtin_set_value_into_shared_storage_where(AXO_Object& result, const AXO_Tuple& args,
                                                     const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "sssso", "set_value_into_shared_storage_where");
  std::string name = args.get(0).cString(), target = args.get(3).cString();
  // These holders keep the objects alive while their raw pointers are in use below.
  AXO_Object key = args.get(1), expected = args.get(2), value = args.get(4);
  EPA_ThreadManager::setSharedValueWhere(name.c_str(), key.get(), expected.get(), target.c_str(), value.get());
  AXO_Object_SetNone(result);
}
