// xpl/epa/epa_threadmanager.h — the thread manager and thread passports.
//
// Every thread of the system other than the main thread is started by the one thread manager. It
// gives the thread a passport in a slot (256 in the server, 128 in the agent and the remote
// scanner; slot 0 is the main thread's), holds the thread at a start gate until start-up is
// complete, and at stop wakes every blocked thread through its shutdown handler and waits until
// all have ended — at most the stop time limit, after which the names of the threads still
// running are logged and the process exits.
//
// A managed thread's function receives its passport and must name itself first
// (EPA_ThreadPassportImpl::setName), which releases its starter and waits at the gate.
// EPA_RunManagedThread does the whole pattern.
//
// Lock order: manager, then passport.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "xpl/epa/epa_lifecycle.h"
#include "xpl/xpk/xpk_lock.h"

class EPA_ShutdownHandler;
class EPA_ThreadPassportImpl;

using EPA_ThreadFunction = void (*)(EPA_ThreadPassportImpl* passport);

//! How passports keep their script data (the object model installs these; without them the
//! shared storage and the dictionaries are absent). Objects are opaque counted references.
struct EPA_PassportScriptHooks {
  void* (*createShared)();   //!< a new empty shared storage
  void* (*createData)();     //!< a new empty dictionary
  void (*release)(void* object);
  //! A new reference to the value of `name` in `shared`, or null when absent.
  void* (*lookup)(void* shared, const char* name);
  //! True when `shared` holds `name`, its item under `key` exists and compares equal to `expected`.
  bool (*matches)(void* shared, const char* name, void* key, void* expected);
  //! Stores `value` under `name` in `shared`.
  void (*store)(void* shared, const char* name, void* value);
};

//! Installs the hooks (null removes them); passports made later use them.
void EPA_SetPassportScriptHooks(const EPA_PassportScriptHooks* hooks);

class EPA_ThreadPassportImpl {
 public:
  inline static constexpr size_t kMaxNameChars = 63;

  //! Raises "SystemError" "Unable to CreateSemaphore" when a semaphore cannot be had.
  EPA_ThreadPassportImpl(void* startArgument, int slot);
  virtual ~EPA_ThreadPassportImpl();
  EPA_ThreadPassportImpl(const EPA_ThreadPassportImpl&) = delete;
  EPA_ThreadPassportImpl& operator=(const EPA_ThreadPassportImpl&) = delete;

  int slot() const { return m_slot; }
  void* startArgument() const { return m_startArgument; }
  //! The name given by setName ("" before).
  std::string name();

  //! The new thread's first act: its own lock, the name from `format` ("%i" or "%d" stands for
  //! the slot, "%%" for a percent sign; more than 63 characters raise XPK_AssertException),
  //! stored in the thread record; releases the starter, then waits at the start gate.
  void setName(const char* format);

  //! Registers the thread's one handler; a second raises XPK_AssertException.
  void setShutdownHandler(EPA_ShutdownHandler* handler);
  void removeShutdownHandler();
  //! Calls the registered handler's shutdown, if any.
  void fireShutdownHandler();
  bool hasShutdownHandler();

  //! Replaces the shared storage and the two dictionaries by new empty ones.
  void resetScriptState();
  //! A new reference to the value of `name` in the shared storage into *out; false (out
  //! unchanged) when absent.
  bool getSharedValue(void** out, const char* name);
  void* sharedStorage() const { return m_shared; }
  void* scriptData(int index) const { return m_data[index & 1]; }

  //! The passport's lock: the process-wide default lock until the thread names itself.
  XPK_Lock* lock() const;

  // The manager's side.
  //! The starter's semaphore, released once the thread has named itself. It lives on the
  //! starter's stack: the passport may be deleted by its ending thread while the starter is
  //! still returning from its wait.
  void setStarter(XPK_Semaphore* starter) { m_starter = starter; }
  //! Releases the starter once (later calls do nothing).
  void releaseStarter();
  XPK_Semaphore& goSemaphore() { return m_go; }

 private:
  void dropScriptState();

  int m_slot;
  void* m_startArgument;
  EPA_ShutdownHandler* m_handler = nullptr;
  std::atomic<XPK_Semaphore*> m_starter{nullptr};
  XPK_Semaphore m_go;
  XPK_Lock* m_lock = nullptr;  // null: the default lock
  void* m_shared = nullptr;
  void* m_data[2] = {};
  char m_name[kMaxNameChars + 1] = {};
};

//! The calling thread's passport; "DevelopmentError" "Thread passport is not available." on a
//! thread that has none.
class EPA_ThreadPassport {
 public:
  EPA_ThreadPassport();
  EPA_ThreadPassportImpl* get() const { return m_impl; }
  EPA_ThreadPassportImpl* operator->() const { return m_impl; }

 private:
  EPA_ThreadPassportImpl* m_impl;
};

class EPA_ThreadManager {
 public:
  inline static constexpr int kServerSlots = 256;
  inline static constexpr int kLaterSlots = 128;
  inline static constexpr int64_t kDefaultStopLimitMs = 30000;

  EPA_ThreadManager();
  virtual ~EPA_ThreadManager();
  EPA_ThreadManager(const EPA_ThreadManager&) = delete;
  EPA_ThreadManager& operator=(const EPA_ThreadManager&) = delete;

  //! The manager, or null.
  static EPA_ThreadManager* instance();
  //! Init function of the lifecycle module "EPA_ThreadManager": creates or deletes the manager.
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  //! Registers the module (depends on "EPA_ThreadShutdown").
  static void registerLifecycle();

  // Every operation below raises XPK_AssertException (epa_threadmanager) without a manager.

  //! Starts `fn` on a new thread with its passport; returns once the thread has named itself.
  //! "ApplicationError" "Too many threads" when no slot is free; XPK_AssertException
  //! (xpk_threading_win32) when the system refuses the thread (its slot is freed again).
  static void startThread(EPA_ThreadFunction fn, void* startArgument);
  //! The same on a thread with a stack of `stackBytes` (0: the system's default).
  static void startThread(EPA_ThreadFunction fn, void* startArgument, size_t stackBytes);
  //! Deletes an ending thread's passport and frees its slot (null does nothing).
  static void threadEnded(EPA_ThreadPassportImpl* passport);
  //! Releases every waiting thread, once.
  static void openStartGate();
  //! Opens the gate, then fires every managed thread's handler until all have ended.
  static void stopAll();
  //! Occupied slots (slot 0 included) and the limit.
  static void getThreadCount(int* count, int* limit);
  //! New references to the value of `name` in every thread's shared storage, in slot order.
  static void collectSharedValue(std::vector<void*>& out, const char* name);
  //! Stores `value` under `target` in the shared storage of every thread whose entry `name`
  //! has an item under `key` equal to `expected`.
  static void setSharedValueWhere(const char* name, void* key, void* expected, const char* target, void* value);

  //! How long stopAll waits for the threads (default 30 s).
  static void setStopTimeLimit(int64_t ms);
  static int64_t stopTimeLimit();
  //! What happens when the limit passes, given the names of the threads still running. The
  //! default logs them and ends the process.
  static void setStopTimeoutAction(void (*action)(const std::vector<std::string>& running));

  //! True once the gate is open.
  bool gateOpen();

 private:
  static EPA_ThreadManager* require();
  int slotCount() const { return m_slotCount; }

  XPK_Lock m_lock;
  EPA_ThreadPassportImpl* m_slots[kServerSlots] = {};
  int m_slotCount;
  bool m_gateOpen = false;
  int m_cursor = 0;
  XPK_Semaphore m_ended;
};

//! The pattern of every managed thread: record with the passport as user data, the name, the
//! work (every exception caught and logged), then script data reset, pool caches returned, the
//! passport given back and the record destroyed.
void EPA_RunManagedThread(EPA_ThreadPassportImpl* passport, const char* nameFormat,
                          void (*work)(EPA_ThreadPassportImpl* passport, void* argument), void* argument);
