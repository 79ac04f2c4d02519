// xpl/epa/epa_namedlock.h — named locks: threads serialise work on resources named by text (one
// scan per volume, say) without sharing lock objects.
//
// A holder (EPA_NamedLock) collects up to 32 names "group:name", each exclusive or shared, and
// acquires them all at once or none through the process-wide table (EPA_NamedLockImpl, created
// by the lifecycle module "EPA_NamedLock"). The table's mutex is held only while nodes are checked
// or changed, never while waiting; a failed attempt waits 50, 100, 150, then 200 ms at a time.
//
// Fairness: an exclusive request that fails keeps its claim (the node's owner) while it retries,
// so later exclusive and shared requests cannot overtake it. A thread that already holds named
// locks keeps no claims while it waits: two threads each holding one name and claiming the
// other's would otherwise wait for ever.
//
// Stop: the module's shutdown function wakes every waiting lock, which then raises SystemExit
// (the caller must not go on as if it held the names). A shared or exclusive request for a name
// the calling thread holds exclusively raises "Recursive Named Locks are not allowed": it could
// never be granted.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct EPA_NamedLockNode;

class EPA_NamedLock {
 public:
  static constexpr int kMaxNames = 32;
  //! The mode of a name: 0 exclusive, any other value shared.
  static constexpr int kExclusive = 0;
  static constexpr int kShared = 1;

  EPA_NamedLock() = default;
  //! Unlocks.
  ~EPA_NamedLock();
  EPA_NamedLock(const EPA_NamedLock&) = delete;
  EPA_NamedLock& operator=(const EPA_NamedLock&) = delete;

  //! Appends the name group + ":" + name with its mode; a 33rd name raises RuntimeError "Too
  //! many named locks".
  void add(const std::string& group, const std::string& name, int mode);
  void addText(const char* group, const char* name, int mode);
  //! Acquires every name (all or none), waiting as long as needed. Raises RuntimeError
  //! "Recursive Named Locks are not allowed" for a name this thread holds exclusively, SystemExit
  //! when the process stops while waiting (nothing is then held), AssertionError before the
  //! module started. Locking a holder that is locked does nothing.
  void lock();
  //! Releases every acquired name and every claim; nothing when nothing is held.
  void unlock();

  bool isLocked() const { return m_locked; }
  int getCount() const { return static_cast<int>(m_names.size()); }
  const std::string& getName(int index) const { return m_names[static_cast<size_t>(index)]; }

 private:
  friend class EPA_NamedLockImpl;
  std::vector<std::string> m_names;   //!< "group:name"
  std::vector<uint8_t> m_modes;        //!< 0 exclusive, else shared
  std::vector<EPA_NamedLockNode*> m_slots;  //!< acquired nodes (null: not held)
  EPA_NamedLockNode* m_claims = nullptr;    //!< head of the chain of nodes whose owner this set
  uint64_t m_thread = 0;                    //!< the thread that acquired the names
  bool m_locked = false;
};

//! The lifecycle module "EPA_NamedLock": start creates the table and adds the shutdown function
//! that wakes waiting locks; stop deletes the table (no holder may be locked then).
void EPA_NamedLock_Lifecycle(bool start, const char* text, void (*function)());
void EPA_NamedLock_RegisterLifecycle();
