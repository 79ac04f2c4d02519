// xpl/axo/lang/axo_globals.h — the global store: named script values that outlive one interpreter.
//
// One process store, seen by every interpreter and thread, and one thread store per passport
// (its shared storage, readable by other threads). A store is a locked dictionary: everything
// written is a private copy and everything handed out is a copy, so no two threads share a
// mutable value through it. Each operation takes only its own store's lock; none holds two store
// locks, so there is no order to keep between stores. The queue and lock-table operations of
// AXO_Globals always use the process store.
#pragma once
#include <cstdint>
#include <string>

#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/xpk/xpk_lock.h"

class AXO_Tuple;

//! Reads one value from its plain literal text (what repr writes).
using AXO_GlobalsTextReader = void (*)(const std::string& text, AXO_Object& result);

class AXO_GlobalsImpl {
 public:
  AXO_GlobalsImpl();
  ~AXO_GlobalsImpl();
  AXO_GlobalsImpl(const AXO_GlobalsImpl&) = delete;
  AXO_GlobalsImpl& operator=(const AXO_GlobalsImpl&) = delete;

  //! A copy of the value; absent: KeyError with the name's text.
  void get(const AXO_Object& name, AXO_Object& result);
  //! A copy of the value, or `fallback` itself when absent.
  void getDefault(const AXO_Object& name, const AXO_Object& fallback, AXO_Object& result);
  //! A copy into out when present (true); out untouched otherwise.
  bool getIfExists(const AXO_Object& name, AXO_Object& out);
  bool exists(const AXO_Object& name);
  //! Stores a copy; an empty value: RuntimeError "Null object passed to AXO_Object_Strip".
  void set(const AXO_Object& name, const AXO_Object& value);
  //! The held value (not a copy) into out, which stays empty when absent; deletes the name.
  void remove(AXO_Object& out, const AXO_Object& name);
  //! A new list of copies of every name.
  void keys(AXO_Object& result);
  void dictGet(const AXO_Object& name, const AXO_Object& key, const AXO_Object& fallback, AXO_Object& result);
  void dictSet(const AXO_Object& name, const AXO_Object& key, const AXO_Object& value);
  void listAppend(const AXO_Object& name, const AXO_Object& value);
  //! Adds `amount` to the integer under the name (absent counts as 0), stores the sum and
  //! answers it; a value that is not an integer raises AssertionError.
  int64_t inc(const AXO_Object& name, int64_t amount);

  //! Runs the operation named by item 0 with items 1 to 4 as its arguments (missing ones empty);
  //! result stays empty for an operation without a result and for an unknown name.
  void execute(const AXO_Tuple& arguments, AXO_Object& result);

  //! Unique increasing stamps: second × 1,000,000,000 + sequence within the second.
  int64_t timestamp();
  //! Rebuilds every value from its literal text, breaking cycles and sharing. The new values are
  //! built completely before they replace the old ones: a value that does not read back (or a
  //! text that reads back as something else) raises and leaves the store as it was.
  void gc();

  //! Queue operations (a tuple of entries dict, head, tail[, maximum length]).
  void qpush(const AXO_Object& name, const AXO_Object& value);
  //! The removed value, or None when absent or empty.
  void qpop(const AXO_Object& name, AXO_Object& result);
  //! tail - head; absent: KeyError.
  int64_t qsize(const AXO_Object& name);
  //! Every queued value from head to tail as a new list; resets a queue it took values from.
  void qpopAll(const AXO_Object& name, AXO_Object& result);

  //! The lock table "__locks" of this store.
  void tryLock(const AXO_Object& name, AXO_Object& result);
  void setLock(const AXO_Object& name, const AXO_Object& record);
  void getLock(const AXO_Object& name, AXO_Object& result);
  void unlock(const AXO_Object& name);

  int32_t count();

  //! Where the stamp seconds come from (null: the system clock). For tests.
  static void setSecondsSource(int64_t (*source)());

 private:
  void find(const AXO_Object& name, AXO_Object& out);
  void store(const AXO_Object& name, const AXO_Object& value);
  void storeCopy(const AXO_Object& name, const AXO_Object& value);
  void dictUnder(const AXO_Object& name, AXO_Object& dict, bool create);
  void locks(AXO_Object& table);

  XPK_Lock m_lock;
  AXO_Object m_values;
  int64_t m_sequence = 0;
  int64_t m_stampSeconds;
};

//! Static operations over the process store. Without a store (before the module "AXO_Globals"
//! started or after it stopped) they raise AssertionError.
class AXO_Globals {
 public:
  static void get(const AXO_Object& name, AXO_Object& result);
  static void get(const char* name, AXO_Object& result);
  static bool getIfExists(const char* name, AXO_Object& out);
  static bool exists(const AXO_Object& name);
  static bool exists(const char* name);
  static void set(const AXO_Object& name, const AXO_Object& value);
  static void set(const char* name, const AXO_Object& value);
  static void dictSet(const AXO_Object& name, const AXO_Object& key, const AXO_Object& value);
  static void listAppend(const AXO_Object& name, const AXO_Object& value);
  static int64_t inc(const AXO_Object& name, int64_t amount);
  static void tryLock(const AXO_Object& name, AXO_Object& result);
  static void setLock(const AXO_Object& name, const AXO_Object& record);
  static void getLock(const AXO_Object& name, AXO_Object& result);
  static void unlock(const AXO_Object& name);
  static void qpush(const AXO_Object& name, const AXO_Object& value);
  static void qpop(const AXO_Object& name, AXO_Object& result);
  static int64_t qsize(const AXO_Object& name);
  static void qpopAll(const AXO_Object& name, AXO_Object& result);

  //! The process store, or null.
  static AXO_GlobalsImpl* instance();
  //! The process store; AssertionError without one.
  static AXO_GlobalsImpl& require();

  //! The calling thread's store (its passport's shared storage); DevelopmentError without a
  //! passport, RuntimeError when the passport holds no store.
  static AXO_GlobalsImpl& threadStore();
  //! The store held by a passport's shared-storage reference (null when it is not one).
  static AXO_GlobalsImpl* fromShared(void* shared);

  //! The literal reader gc uses (null: the built-in one).
  static void setTextReader(AXO_GlobalsTextReader reader);

  //! Init function of the lifecycle module "AXO_Globals": creates the process store, sets the
  //! platform globals (server) and lets passports keep their storage here; stop deletes it.
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  //! Registers the module (no dependencies).
  static void registerLifecycle();
};
