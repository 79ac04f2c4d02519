// xpl/axo/lang/axo_globals.cpp — the global store, its operation table, queues, lock table and gc.
#include "xpl/axo/lang/axo_globals.h"

#include <atomic>
#include <cstring>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_literal_standin.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_memory.h"
#include "xpl/xpk/xpk_threadglobal.h"
#include "xpl/xpk/xpk_win32.h"

namespace {

constexpr const char* kAxoGlobalsSource = "axo_globals";
constexpr char kGlobalsType[] = "GlobalsType";

// Read from any thread without a lock. Callers load each pointer once into a local, so that the
// null test and the later use see the same value.
std::atomic<AXO_GlobalsImpl*> g_process{nullptr};
std::atomic<int64_t (*)()> g_seconds{nullptr};
std::atomic<AXO_GlobalsTextReader> g_reader{nullptr};

int64_t nowSeconds() {
  // One load serves both the test and the call, so a source swapped in between cannot leave a null
  // pointer to call.
  int64_t (*source)() = g_seconds.load();
  int64_t s = source != nullptr ? source() : plat::unixTime();
  return static_cast<int64_t>(static_cast<int32_t>(s));  // a 32-bit count, widened
}

AXO_Object Int(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}


// The later revision's strip: strings and integers pass through, containers are rebuilt with
// the same rule, everything else is not carried over.
void laterStrip(const AXO_Object& v, AXO_Object& out) {
  // The target is emptied before v is read, so v and out must be different holders. A value of a
  // type not handled below leaves out empty, which the container branches take as the sign to drop
  // it.
  out.reset();
  if (v.is(kAxoStringType) || v.is(kAxoIntType)) {
    out = v;
  } else if (v.is(kAxoFloatType)) {
    // Floats are also carried over, through the general copy rather than by sharing the object as
    // strings and integers are.
    AXO_Object_Copy(v, out);
  } else if (v.is(kAxoListType)) {
    AXO_ListType* src = PyList_SafeCast(v);
    AXO_Object list;
    AXO_List_New(list, src->count() > 3 ? src->count() : 3);
    for (int32_t i = 0; i < src->count(); ++i) {
      AXO_Object item;
      laterStrip(AXO_Object(src->itemAt(i)), item);
      // Dropped items leave no gap, so later ones move up: with an item of an unhandled type in
      // the middle, a list of three becomes a list of two.
      if (!item.isEmpty()) PyList_SafeCast(list)->append(item.get());
    }
    out = list;
  } else if (v.is(kAxoDictType)) {
    AXO_DictType* src = PyDict_SafeCast(v);
    AXO_Object dict;
    AXO_Dict_New(dict);
    for (int32_t s = 0; s < src->capacity(); ++s) {
      AXO_Type* k = src->keyAt(s);
      // The loop walks slots, not entries; a slot without a key is unused.
      if (k == nullptr) continue;
      AXO_Object key, item;
      laterStrip(AXO_Object(k), key);
      laterStrip(AXO_Object(src->valueAt(s)), item);
      // An entry needs both halves: if either the key or the value was dropped, the pair goes with
      // it.
      if (!key.isEmpty() && !item.isEmpty()) AXO_Dict_SetItem(dict, key, item);
    }
    out = dict;
  } else if (v.is(kAxoTupleType)) {
    AXO_TupleType* src = PyTuple_SafeCast(v);
    AXO_Object tuple;
    AXO_Tuple_New(tuple);
    for (int32_t i = 0; i < src->count(); ++i) {
      AXO_Object item;
      if (src->itemAt(i) != nullptr) laterStrip(AXO_Object(src->itemAt(i)), item);
      // A tuple cannot shrink the way a list does, because its positions carry meaning (a queue is
      // read by index). One item that cannot be kept, or a null slot, therefore fails the whole
      // write.
      if (item.isEmpty())
        AXO_Raise(kAxoGlobalsSource, __LINE__, "RuntimeError", "", "Tuple contains value that would be removed by ObjectStrip",
                  nullptr);
      PyTuple_SafeCast(tuple)->append(item.get());
    }
    out = tuple;
  }
}

//! The copy every write stores.
void stripCopy(const AXO_Object& v, AXO_Object& out) {
  // Tested here so that both branches reject an empty value alike, before anything is stored in
  // its place.
  if (v.isEmpty()) AXO_RaiseNullObject("AXO_Object_Strip");
  if (XPK_IsServer())
    AXO_Object_Copy(v, out);
  else
    laterStrip(v, out);
}

//! A copy handed out (an empty holder stays empty).
void readCopy(const AXO_Object& v, AXO_Object& out) {
  // As in laterStrip, the target is cleared first, so v must not be the same holder as out.
  out.reset();
  if (!v.isEmpty()) AXO_Object_Copy(v, out);
}

//! Position of the first element of list equal to value (the element compares), else -1.
int32_t indexOfEqual(AXO_ListType* list, const AXO_Object& value) {
  // A linear scan that stops at the first match; of several equal elements, the removing
  // operations take out just the one with the lowest index.
  for (int32_t i = 0; i < list->count(); ++i)
    if (AXO_Object_Equal(value, AXO_Object(list->itemAt(i)))) return i;
  return -1;
}

int64_t counterOf(const AXO_Object& v) {
  // Queue positions and limits must be integers, since they are compared and subtracted natively;
  // anything else stops the operation here.
  XPK_ASSERT(kAxoGlobalsSource, v.is(kAxoIntType));
  return v->__int__();
}

// A thread store as an opaque counted value for the passport.
class AXO_GlobalsValue final : public AXO_Type {
 public:
  AXO_GlobalsValue() : AXO_Type(kGlobalsType) {}
  // A store owns a lock and cannot be duplicated, so copying this value yields an empty holder
  // instead of a second store.
  void __copy__(AXO_Object& result) override { result.reset(); }
  AXO_GlobalsImpl store;
};

void* hookCreateShared() {
  AXO_GlobalsValue* v = new AXO_GlobalsValue;
  // The reference taken here belongs to the caller, who gives it back through hookRelease. The
  // data dictionary below follows the same rule.
  v->incRef();
  return v;
}
void* hookCreateData() {
  AXO_DictType* d = new AXO_DictType;
  d->incRef();
  return d;
}
void hookRelease(void* object) { static_cast<AXO_Type*>(object)->decRef(); }
void* hookLookup(void* shared, const char* name) {
  AXO_GlobalsImpl* s = AXO_Globals::fromShared(shared);
  AXO_Object out;
  if (s == nullptr || !s->getIfExists(AXO_String_New(name), out)) return nullptr;
  // The reference moves to the caller instead of being dropped when out leaves scope. What it
  // refers to is the copy made by getIfExists, so changing it does not touch the store.
  return out.release();
}
bool hookMatches(void* shared, const char* name, void* key, void* expected) {
  AXO_GlobalsImpl* s = AXO_Globals::fromShared(shared);
  AXO_Object value, item;
  // getIfExists hands over a copy, so the item lookup and the comparison below run without holding
  // the store's lock.
  if (s == nullptr || key == nullptr || expected == nullptr || !s->getIfExists(AXO_String_New(name), value)) return false;
  try {
    value->__getitem__(item, AXO_Object(static_cast<AXO_Type*>(key)));
  } catch (const XPK_Exception&) {
    return false;  // a value without items holds no such key
  }
  return !item.isEmpty() && AXO_Object_Equal(AXO_Object(static_cast<AXO_Type*>(expected)), item);
}
void hookStore(void* shared, const char* name, void* value) {
  AXO_GlobalsImpl* s = AXO_Globals::fromShared(shared);
  // A reference that is not a store is ignored silently. Otherwise set makes its own copy, and the
  // caller keeps its value.
  if (s != nullptr) s->set(AXO_String_New(name), AXO_Object(static_cast<AXO_Type*>(value)));
}

// Filled by position, so the order must match the members of EPA_PassportScriptHooks.
const EPA_PassportScriptHooks kHooks = {hookCreateShared, hookCreateData, hookRelease,
                                        hookLookup,       hookMatches,    hookStore};

// Marked texts read the calling thread's store: "language" maps message ids to texts, and
// "language_missing", when it exists, collects the ids no translation was found for. A thread
// without a passport or store translates nothing.
AXO_GlobalsImpl* translationStore() {
  XPK_ThreadGlobal* thread = XPK_ThreadGlobal::current();
  // Tested before the passport holder is built, because asking for a passport on a thread without
  // one raises, and a text lookup must not fail for that reason.
  if (thread == nullptr || thread->userData() == nullptr) return nullptr;
  EPA_ThreadPassport passport;
  return AXO_Globals::fromShared(passport->sharedStorage());
}
void translationLookup(const char* id, AXO_Object& result) {
  result.reset();
  AXO_GlobalsImpl* store = translationStore();
  if (store == nullptr) return;
  // Two kinds of miss look different to the caller: without a store the result stays empty, while
  // a store that has no entry for the id answers None.
  store->dictGet(AXO_String_New("language"), AXO_String_New(id), AXO_Object(AXO_None()), result);
}
void translationRecordMissing(const char* id, const char* defaultText) {
  AXO_GlobalsImpl* store = translationStore();
  const AXO_Object missing = AXO_String_New("language_missing");
  // dictSet would create the dictionary if it were absent, so this test is what keeps collecting
  // switched off until someone stores "language_missing".
  if (store == nullptr || !store->exists(missing)) return;
  store->dictSet(missing, AXO_String_New(id), AXO_String_New(defaultText));
}
const AXO_TranslationHooks kTranslationHooks = {translationLookup, translationRecordMissing};

void setPlatformGlobals(AXO_GlobalsImpl& g) {
  g.set(AXO_String_New("platform"), AXO_String_New("linux"));
  g.set(AXO_String_New("_call_frequency"), Int(1000000000));  // the monotonic clock counts nanoseconds
  g.set(AXO_String_New("_debug"), Int(0));
  std::string exe = plat::executablePath();
  if (exe.empty()) XPK_ThrowWin32Error(2, "GetModuleFileName");
  EPA_Unicode clean;
  clean.setUtf8(exe.c_str());
  clean.sanitize();
  g.set(AXO_String_New("__program_name"), AXO_String_New(clean.getUtf8()));
  AXO_Object args;
  AXO_List_New(args, 3);
  // The list is still private to this function, so it can be filled directly; the set below then
  // stores a copy of the finished list.
  for (const std::string& a : plat::commandLineArguments()) AXO_List_Append(args, AXO_String_New(a.c_str()));
  g.set(AXO_String_New("__program_args"), args);
}

}  // namespace

// ---- Store --------------------------------------------------------------------------------------

AXO_GlobalsImpl::AXO_GlobalsImpl() : m_stampSeconds(nowSeconds()) { AXO_Dict_New(m_values); }

AXO_GlobalsImpl::~AXO_GlobalsImpl() = default;

// Shared by all stores, since the source is one process-wide pointer. The next stamp taken uses
// it.
void AXO_GlobalsImpl::setSecondsSource(int64_t (*source)()) { g_seconds.store(source); }

// Gives the held object itself, not a copy, and leaves out empty when the name is absent. Callers
// must hold m_lock and must pass the value through readCopy before handing it out if it stays in
// the store.
void AXO_GlobalsImpl::find(const AXO_Object& name, AXO_Object& out) { AXO_Dict_Find(m_values, name, out); }

void AXO_GlobalsImpl::store(const AXO_Object& name, const AXO_Object& value) { AXO_Dict_SetItem(m_values, name, value); }

void AXO_GlobalsImpl::storeCopy(const AXO_Object& name, const AXO_Object& value) {
  // The copy is complete before the entry is touched, so a value that cannot be copied raises and
  // leaves the old one in place.
  AXO_Object copy;
  stripCopy(value, copy);
  store(name, copy);
}

void AXO_GlobalsImpl::dictUnder(const AXO_Object& name, AXO_Object& dict, bool create) {
  // The caller gets the dictionary that the store holds, so changes made through it are changes to
  // the store and need no second store call. The lock must be held for as long as it is used.
  find(name, dict);
  if (dict.isEmpty()) {
    // Reading and deleting operations pass create as false, so asking about a missing name does
    // not leave an empty dictionary behind.
    if (!create) return;
    AXO_Dict_New(dict);
    store(name, dict);
  }
  // The result is not needed; the cast is here to check the type, so that callers can treat
  // whatever was stored under the name as a dictionary.
  PyDict_SafeCast(dict);
}

void AXO_GlobalsImpl::get(const AXO_Object& name, AXO_Object& result) {
  XPK_Locker guard(m_lock);
  AXO_Object v;
  AXO_Dict_GetItem(m_values, name, v);
  readCopy(v, result);
}

void AXO_GlobalsImpl::getDefault(const AXO_Object& name, const AXO_Object& fallback, AXO_Object& result) {
  XPK_Locker guard(m_lock);
  AXO_Object v;
  find(name, v);
  if (v.isEmpty())
    result = fallback;
  else
    readCopy(v, result);
}

bool AXO_GlobalsImpl::getIfExists(const AXO_Object& name, AXO_Object& out) {
  XPK_Locker guard(m_lock);
  AXO_Object v;
  find(name, v);
  if (v.isEmpty()) return false;
  readCopy(v, out);
  return true;
}

bool AXO_GlobalsImpl::exists(const AXO_Object& name) {
  XPK_Locker guard(m_lock);
  AXO_Object v;
  find(name, v);
  return !v.isEmpty();
}

void AXO_GlobalsImpl::set(const AXO_Object& name, const AXO_Object& value) {
  AXO_Object copy;
  stripCopy(value, copy);  // copied before the lock: the store is held only to swap the entry
  AXO_Object old;          // and the replaced value is released after it
  XPK_Locker guard(m_lock);
  find(name, old);
  store(name, copy);
}

void AXO_GlobalsImpl::remove(AXO_Object& out, const AXO_Object& name) {
  XPK_Locker guard(m_lock);
  out.reset();
  find(name, out);
  // Once its name is deleted the store no longer refers to the value, which is why it can be
  // handed out without a copy.
  if (!out.isEmpty()) AXO_Dict_DelItem(m_values, name);
}

void AXO_GlobalsImpl::keys(AXO_Object& result) {
  XPK_Locker guard(m_lock);
  AXO_Object names;
  AXO_Dict_Keys(m_values, names);
  readCopy(names, result);
}

int32_t AXO_GlobalsImpl::count() {
  XPK_Locker guard(m_lock);
  return PyDict_SafeCast(m_values)->count();
}

void AXO_GlobalsImpl::dictGet(const AXO_Object& name, const AXO_Object& key, const AXO_Object& fallback,
                              AXO_Object& result) {
  XPK_Locker guard(m_lock);
  AXO_Object dict, v;
  dictUnder(name, dict, false);
  // A missing dictionary and a missing key end the same way: v stays empty and the fallback is
  // answered.
  if (!dict.isEmpty()) AXO_Dict_Find(dict, key, v);
  if (v.isEmpty())
    result = fallback;
  else
    readCopy(v, result);
}

void AXO_GlobalsImpl::dictSet(const AXO_Object& name, const AXO_Object& key, const AXO_Object& value) {
  XPK_Locker guard(m_lock);
  AXO_Object dict, copy;
  // Fetched before the value is copied, so a value that fails to copy still leaves a newly
  // created, empty dictionary under the name.
  dictUnder(name, dict, true);
  stripCopy(value, copy);
  AXO_Dict_SetItem(dict, key, copy);
}

int64_t AXO_GlobalsImpl::inc(const AXO_Object& name, int64_t amount) {
  AXO_Object held, sum;  // the replaced value is released after the lock
  XPK_Locker guard(m_lock);
  find(name, held);
  // Both the type check and the addition come before the store, so a failure in either leaves the
  // old value in place. With 5 held and an amount of -2, the sum 3 is stored and answered.
  const int64_t total = AXO_Int_CheckedAdd(held.isEmpty() ? 0 : AXO_Object_GetInt64(held), amount);
  AXO_Int_Set64(sum, total);
  store(name, sum);
  return total;
}

void AXO_GlobalsImpl::listAppend(const AXO_Object& name, const AXO_Object& value) {
  XPK_Locker guard(m_lock);
  AXO_Object list, copy;
  find(name, list);
  if (list.isEmpty()) {
    AXO_List_New(list, 3);
    // The new list goes into the store empty and is filled afterwards through the shared
    // reference; the append below therefore reaches the stored list.
    store(name, list);
  }
  stripCopy(value, copy);
  AXO_List_Append(list, copy);
}

// ---- Operation table ----------------------------------------------------------------------------

void AXO_GlobalsImpl::execute(const AXO_Tuple& arguments, AXO_Object& result) {
  result.reset();
  std::string op;
  AXO_Object_AsString(arguments.get(0), op);
  const AXO_Object a1 = arguments.get(1), a2 = arguments.get(2), a3 = arguments.get(3);
  const bool server = XPK_IsServer();

  // These two run before the lock is taken here, as each manages the lock itself; timestamp also
  // reads its clock outside it.
  if (op == "timestamp") {
    result = Int(timestamp());
    return;
  }
  if (op == "gc") {
    gc();
    return;
  }
  // Held for the whole operation, so that its read and its write cannot be split by another
  // thread. Some branches call methods that lock again, so m_lock has to allow re-entry by the
  // thread that holds it.
  XPK_Locker guard(m_lock);
  if (op == "inc" || op == "dec") {
    AXO_Object v, next;
    find(a1, v);
    if (v.isEmpty()) v = Int(0);
    // Adds through the value's own operator, so unlike the inc method this is not limited to
    // integers; the type decides what adding 1 means.
    if (op == "inc")
      v->__add__(next, Int(1));
    else
      v->__sub__(next, Int(1));
    store(a1, next);
    result = next;
  } else if (server && op == "inc_less_than") {
    AXO_Object v, limit;
    find(a1, v);
    // The second argument names the global that holds the limit; it is not the limit itself.
    find(a2, limit);
    if (v.isEmpty()) v = Int(0);
    if (limit.isEmpty()) limit = Int(0);
    int64_t n = counterOf(v), max = counterOf(limit);
    // Test and increment happen under one lock, so the counter cannot pass the limit through this
    // operation. With 4 held and a limit of 5, it stores 5 and answers 1; the next call finds 5 <
    // 5 false, stores nothing and answers 0. A missing limit counts as 0.
    bool done = n < max;
    if (done) store(a1, Int(n + 1));
    result = Int(done ? 1 : 0);
  } else if (server && op == "set_if_exists") {
    AXO_Object v;
    find(a1, v);
    if (!v.isEmpty()) storeCopy(a1, a2);
  } else if (op == "list_append") {
    listAppend(a1, a2);
  } else if (op == "list_remove") {
    AXO_Object list;
    find(a1, list);
    // A missing name gains an empty list here and the answer is 0, whereas dict_list_remove
    // creates nothing and leaves the result empty.
    if (list.isEmpty()) {
      AXO_List_New(list, 3);
      store(a1, list);
    }
    AXO_ListType* l = PyList_SafeCast(list);
    int32_t at = indexOfEqual(l, a2);
    if (at >= 0) l->__delitem__(Int(at));
    result = Int(at >= 0 ? 1 : 0);
  } else if (op == "dict_list_append") {
    AXO_Object dict, list, copy;
    dictUnder(a1, dict, true);
    AXO_Dict_Find(dict, a2, list);
    if (list.isEmpty()) {
      AXO_List_New(list, 3);
      AXO_Dict_SetItem(dict, a2, list);
    }
    // Checks what was already stored under the key before the value is copied and appended.
    PyList_SafeCast(list);
    stripCopy(a3, copy);
    AXO_List_Append(list, copy);
  } else if (op == "dict_list_remove") {
    AXO_Object dict, list;
    dictUnder(a1, dict, false);
    if (dict.isEmpty()) return;
    AXO_Dict_Find(dict, a2, list);
    if (list.isEmpty()) return;
    AXO_ListType* l = PyList_SafeCast(list);
    int32_t at = indexOfEqual(l, a3);
    if (at >= 0) l->__delitem__(Int(at));
    result = Int(at >= 0 ? 1 : 0);
  } else if (op == "dict_get") {
    dictGet(a1, a2, a3, result);
  } else if (op == "dict_set") {
    dictSet(a1, a2, a3);
  } else if (op == "dict_del") {
    AXO_Object dict, v;
    dictUnder(a1, dict, false);
    if (dict.isEmpty()) return;
    AXO_Dict_Find(dict, a2, v);
    // An absent key leaves the result empty and skips the deletion, so deleting twice is harmless.
    // A found value is handed out uncopied because the store gives it up.
    if (v.isEmpty()) return;
    AXO_Dict_DelItem(dict, a2);
    result = v;
  } else if (server && op == "dict_item_add") {
    AXO_Object dict, v, sum;
    dictUnder(a1, dict, true);
    AXO_Dict_Find(dict, a2, v);
    if (v.isEmpty()) {
      AXO_Dict_SetItem(dict, a2, a3);
    } else {
      v->__add__(sum, a3);
      AXO_Dict_SetItem(dict, a2, sum);
    }
  } else if (op == "dict_keys") {
    AXO_Object dict, names;
    dictUnder(a1, dict, false);
    if (dict.isEmpty()) {
      // A missing dictionary answers a fresh empty list, so the caller can iterate over the result
      // without testing it first.
      AXO_List_New(result, 3);
      return;
    }
    AXO_Dict_Keys(dict, names);
    readCopy(names, result);
  } else if (op == "bulk_set") {
    AXO_ListType* pairs = PyList_SafeCast(a1);
    // Pairs are stored in order under one hold of the lock, so a name given twice ends with its
    // last value. If a pair raises, those before it stay stored.
    for (int32_t i = 0; i < pairs->count(); ++i) {
      AXO_Object pair(pairs->itemAt(i)), name, value;
      pair->__getitem__(name, Int(0));
      if (name.isEmpty()) AXO_Raise(kAxoGlobalsSource, __LINE__, "IndexError", "", "list index out of range", nullptr);
      pair->__getitem__(value, Int(1));
      storeCopy(name, value);
    }
  }
}

int64_t AXO_GlobalsImpl::timestamp() {
  int64_t now = nowSeconds();
  XPK_Locker guard(m_lock);
  // A changed second restarts the sequence. In second 100 the first stamp is 100000000000 and the
  // next 100000000001; the first one in second 101 is 101000000000. The sequence has to stay below
  // 1,000,000,000 to keep out of the next second's range.
  if (now != m_stampSeconds) {
    m_sequence = 0;
    m_stampSeconds = now;
  }
  return m_stampSeconds * 1000000000 + m_sequence++;
}

void AXO_GlobalsImpl::gc() {
  XPK_Locker guard(m_lock);
  std::string text;
  AXO_Object_ToExactString(m_values, text);
  AXO_Object fresh;
  AXO_GlobalsTextReader reader = g_reader.load();
  // The reader runs with the store's lock held, so it must not wait for another thread that needs
  // this store.
  if (reader != nullptr)
    reader(text, fresh);
  else
    AXO_LiteralStandin_Read(text, fresh);
  // A text that reads back as something else (a float printed with too few digits, keys that
  // collide) would lose data just as surely as one that does not read back.
  if (!fresh.is(kAxoDictType) || !AXO_Object_Equal(m_values, fresh))
    AXO_Raise(kAxoGlobalsSource, __LINE__, "RuntimeError", "", "The global store does not read back from its text; it was kept",
              nullptr);
  // The extra reference keeps the old values alive until m_values points to the new ones, so their
  // release does not happen while the store still refers to them.
  AXO_Object old = m_values;
  m_values = fresh;
  old.reset();
  XPK_Memory_ReleaseThreadCache();
}

// ---- Queues -------------------------------------------------------------------------------------

void AXO_GlobalsImpl::qpush(const AXO_Object& name, const AXO_Object& value) {
  XPK_Locker guard(m_lock);
  AXO_Object queue;
  find(name, queue);
  if (queue.isEmpty()) {
    // A queue is a tuple of a dictionary keyed by position, the head (the next position to take)
    // and the tail (the next position to fill). Head equal to tail means empty, and tail minus
    // head is the length.
    AXO_Object entries;
    AXO_Dict_New(entries);
    AXO_Tuple_New(queue);
    AXO_TupleType* t = PyTuple_SafeCast(queue);
    t->append(entries.get());
    t->append(Int(0).get());
    t->append(Int(0).get());
    store(name, queue);
  }
  AXO_TupleType* t = PyTuple_SafeCast(queue);
  AXO_Object entries, head, tail, copy, next;
  AXO_Tuple_GetItem(queue, 0, entries);
  AXO_Tuple_GetItem(queue, 1, head);
  AXO_Tuple_GetItem(queue, 2, tail);
  // Called for the type check alone, before anything changes, so a tuple with wrong counters is
  // rejected with its entries untouched.
  counterOf(head);
  counterOf(tail);
  stripCopy(value, copy);
  // The entry is written before the tail moves past it. A value that fails to copy has already
  // raised above, leaving both counters as they were.
  AXO_Dict_SetItem(entries, tail, copy);
  tail->__add__(next, Int(1));
  AXO_Tuple_SetItem(2, queue, next);
  // Queues created here have three items and no limit. A fourth item comes from storing such a
  // tuple under the name by other means, such as set.
  if (t->count() == 4) {
    AXO_Object limitValue;
    AXO_Tuple_GetItem(queue, 3, limitValue);
    int64_t limit = counterOf(limitValue);
    int64_t h = counterOf(head), end = counterOf(next);
    // The oldest entries make room for the new one. With head 0, limit 3 and a tail just moved to
    // 4, 4 - 0 > 3 drops position 0 and the head becomes 1, leaving positions 1 to 3.
    while (end - h > limit) {
      AXO_Dict_DelItem(entries, Int(h));
      ++h;
    }
    AXO_Tuple_SetItem(1, queue, Int(h));
  }
}

void AXO_GlobalsImpl::qpop(const AXO_Object& name, AXO_Object& result) {
  XPK_Locker guard(m_lock);
  AXO_Object queue, entries, head, tail, value;
  find(name, queue);
  // Set up front so that both early returns, for no queue and for an empty one, answer None.
  AXO_Object_SetNone(result);
  if (queue.isEmpty()) return;
  AXO_Tuple_GetItem(queue, 0, entries);
  AXO_Tuple_GetItem(queue, 1, head);
  AXO_Tuple_GetItem(queue, 2, tail);
  int64_t h = counterOf(head);
  if (h == counterOf(tail)) return;
  AXO_Dict_GetItem(entries, head, value);
  AXO_Dict_DelItem(entries, head);
  // The tuple is changed in place, so the stored queue moves on without another store call. The
  // counters keep growing as values pass through; qpopAll is what sets them back to 0.
  AXO_Tuple_SetItem(1, queue, Int(h + 1));
  result = value;
}

int64_t AXO_GlobalsImpl::qsize(const AXO_Object& name) {
  XPK_Locker guard(m_lock);
  AXO_Object queue, head, tail;
  AXO_Dict_GetItem(m_values, name, queue);
  AXO_Tuple_GetItem(queue, 1, head);
  AXO_Tuple_GetItem(queue, 2, tail);
  // Computed from the counters alone; the entries are not looked at.
  return counterOf(tail) - counterOf(head);
}

void AXO_GlobalsImpl::qpopAll(const AXO_Object& name, AXO_Object& result) {
  XPK_Locker guard(m_lock);
  AXO_Object list, queue, entries, head, tail;
  AXO_List_New(list, 3);
  // result and list now share one list, so the early returns answer it empty and the appends below
  // show up in result.
  result = list;
  find(name, queue);
  if (queue.isEmpty()) return;
  AXO_Tuple_GetItem(queue, 0, entries);
  AXO_Tuple_GetItem(queue, 1, head);
  AXO_Tuple_GetItem(queue, 2, tail);
  int64_t h = counterOf(head), end = counterOf(tail);
  if (h == end) return;
  for (int64_t i = h; i < end; ++i) {
    AXO_Object v;
    AXO_Dict_Find(entries, Int(i), v);
    // A position without an entry is skipped. With head 2 and tail 5, positions 2, 3 and 4 are
    // read in that order.
    if (!v.isEmpty()) AXO_List_Append(list, v);
  }
  AXO_Object fresh;
  AXO_Dict_New(fresh);
  // The entries and both counters are reset together, since old positions would not fit a new
  // dictionary. A fourth item, the limit, is left alone.
  AXO_Tuple_SetItem(0, queue, fresh);
  AXO_Tuple_SetItem(1, queue, Int(0));
  AXO_Tuple_SetItem(2, queue, Int(0));
}

// ---- Lock table ---------------------------------------------------------------------------------

void AXO_GlobalsImpl::locks(AXO_Object& table) { dictUnder(AXO_String_New("__locks"), table, true); }

void AXO_GlobalsImpl::tryLock(const AXO_Object& name, AXO_Object& result) {
  XPK_Locker guard(m_lock);
  AXO_Object table, held;
  // Finding and adding the name happen under one lock, so of several threads trying the same name
  // one gets the record. The others get None at once: nothing here waits.
  locks(table);
  AXO_Dict_Find(table, name, held);
  if (!held.isEmpty()) {
    AXO_Object_SetNone(result);
    return;
  }
  AXO_Object record;
  AXO_Dict_New(record);
  AXO_Dict_SetItem(table, name, record);
  // The table and the caller share this record, so what the holder writes into it is visible to
  // whoever fetches it with getLock.
  result = record;
}

void AXO_GlobalsImpl::setLock(const AXO_Object& name, const AXO_Object& record) {
  XPK_Locker guard(m_lock);
  AXO_Object table;
  locks(table);
  // Replaces the record under the name whether or not one is there; unlike tryLock it does not
  // test first.
  AXO_Dict_SetItem(table, name, record);
}

void AXO_GlobalsImpl::getLock(const AXO_Object& name, AXO_Object& result) {
  XPK_Locker guard(m_lock);
  AXO_Object table;
  result.reset();
  // Looked up without creating, so asking for a lock does not make the table. A missing table and
  // a missing name both leave result empty.
  dictUnder(AXO_String_New("__locks"), table, false);
  if (!table.isEmpty()) AXO_Dict_Find(table, name, result);
}

void AXO_GlobalsImpl::unlock(const AXO_Object& name) {
  XPK_Locker guard(m_lock);
  AXO_Object table;
  dictUnder(AXO_String_New("__locks"), table, false);
  if (!table.isEmpty()) AXO_Dict_DelItem(table, name);
}

// ---- Process store ------------------------------------------------------------------------------

AXO_GlobalsImpl* AXO_Globals::instance() { return g_process.load(); }

AXO_GlobalsImpl& AXO_Globals::require() {
  AXO_GlobalsImpl* g = g_process.load();
  XPK_ASSERT(kAxoGlobalsSource, g != nullptr);
  return *g;
}

void AXO_Globals::get(const AXO_Object& name, AXO_Object& result) { require().get(name, result); }
void AXO_Globals::get(const char* name, AXO_Object& result) { require().get(AXO_String_New(name), result); }
bool AXO_Globals::getIfExists(const char* name, AXO_Object& out) { return require().getIfExists(AXO_String_New(name), out); }
bool AXO_Globals::exists(const AXO_Object& name) { return require().exists(name); }
bool AXO_Globals::exists(const char* name) { return require().exists(AXO_String_New(name)); }
void AXO_Globals::set(const AXO_Object& name, const AXO_Object& value) { require().set(name, value); }
void AXO_Globals::set(const char* name, const AXO_Object& value) { require().set(AXO_String_New(name), value); }
void AXO_Globals::dictSet(const AXO_Object& name, const AXO_Object& key, const AXO_Object& value) {
  require().dictSet(name, key, value);
}
void AXO_Globals::listAppend(const AXO_Object& name, const AXO_Object& value) { require().listAppend(name, value); }
int64_t AXO_Globals::inc(const AXO_Object& name, int64_t amount) { return require().inc(name, amount); }
void AXO_Globals::tryLock(const AXO_Object& name, AXO_Object& result) { require().tryLock(name, result); }
void AXO_Globals::setLock(const AXO_Object& name, const AXO_Object& record) { require().setLock(name, record); }
void AXO_Globals::getLock(const AXO_Object& name, AXO_Object& result) { require().getLock(name, result); }
void AXO_Globals::unlock(const AXO_Object& name) { require().unlock(name); }
void AXO_Globals::qpush(const AXO_Object& name, const AXO_Object& value) { require().qpush(name, value); }
void AXO_Globals::qpop(const AXO_Object& name, AXO_Object& result) { require().qpop(name, result); }
int64_t AXO_Globals::qsize(const AXO_Object& name) { return require().qsize(name); }
void AXO_Globals::qpopAll(const AXO_Object& name, AXO_Object& result) { require().qpopAll(name, result); }

AXO_GlobalsImpl* AXO_Globals::fromShared(void* shared) {
  if (shared == nullptr) return nullptr;
  AXO_Type* t = static_cast<AXO_Type*>(shared);
  // The type name is checked before the downcast, because a passport's storage reference is
  // untyped and could be some other counted value. The pointer returned is borrowed; no reference
  // is taken.
  if (t->typeName() != kGlobalsType) return nullptr;
  return &static_cast<AXO_GlobalsValue*>(t)->store;
}

AXO_GlobalsImpl& AXO_Globals::threadStore() {
  EPA_ThreadPassport passport;
  AXO_GlobalsImpl* s = fromShared(passport->sharedStorage());
  if (s == nullptr)
    AXO_Raise(kAxoGlobalsSource, __LINE__, "RuntimeError", "", "The thread has no shared storage", nullptr);
  // The reference lives inside the passport's storage object, so it must not be kept beyond the
  // time the passport holds that storage.
  return *s;
}

void AXO_Globals::setTextReader(AXO_GlobalsTextReader reader) { g_reader.store(reader); }

void AXO_Globals::lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) {
    // A second start keeps the running store and its contents.
    if (g_process.load() != nullptr) return;
    AXO_GlobalsImpl* g = new AXO_GlobalsImpl;
    try {
      // Filled while still unpublished, so no other thread sees a store with half of its platform
      // values. If one of them raises, the store is deleted and the process pointer stays null.
      if (XPK_IsServer()) setPlatformGlobals(*g);
    } catch (...) {
      delete g;
      throw;
    }
    g_process.store(g);
    // The hooks need no process store, so they stay installed after the stop: a passport
    // that outlives the module still releases its storage.
    EPA_SetPassportScriptHooks(&kHooks);
    AXO_String_SetTranslationHooks(&kTranslationHooks);
  } else {
    // The pointer is cleared before the store is destroyed, so later calls find null instead of a
    // dying store, and a stop without a start deletes nothing. Callers of require hold plain
    // references, so the stop has to come after their last use.
    delete g_process.exchange(nullptr);
  }
}

void AXO_Globals::registerLifecycle() { EPA_LifeCycle_Register(AXO_Globals::lifecycle, nullptr, "AXO_Globals"); }
