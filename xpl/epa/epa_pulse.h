// xpl/epa/epa_pulse.h — pulse timers: one managed thread calls registered callbacks every tick
// (about a second), every 8th tick and every 32nd tick.
//
// The lists run under the pulse lock, one callback after another, each with fresh per-thread
// script state; an exception from a callback is ignored. The tick itself is a separate
// operation so that tests can drive the beats without waiting for real seconds.
#pragma once
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/xpk/xpk_lock.h"

class EPA_ThreadPassportImpl;

class EPA_Pulse {
 public:
  using Callback = void (*)();
  inline static constexpr int kListEntries = 8;
  inline static constexpr int64_t kTickMs = 1000;

  EPA_Pulse() = default;
  EPA_Pulse(const EPA_Pulse&) = delete;
  EPA_Pulse& operator=(const EPA_Pulse&) = delete;

  //! The pulse object, or null outside the module's life.
  static EPA_Pulse* instance();
  //! Init function of the lifecycle module "EPA_Pulse": at start creates the pulse and starts its
  //! thread (no thread manager: XPK_AssertException); at stop deletes it.
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  //! Registers the module (depends on "EPA_ThreadManager").
  static void registerLifecycle();

  //! Store the callback in the first free entry of its list. No pulse object raises
  //! XPK_AssertException (epa_pulse); a full list raises "RuntimeError" "Too many functions on
  //! the 1 second list" (7, 31 likewise). Callbacks stay registered for the process's life.
  static void add1Second(Callback callback);
  static void add7Second(Callback callback);
  static void add31Second(Callback callback);

  //! Later revision: releases the pulse thread, which waits for this after naming itself.
  static void start();

  //! One beat: the 1-second list, on every 8th beat the 7-second list (then the thread's pool
  //! caches go back), on every 32nd the 31-second list; then the counters advance. The pulse
  //! thread calls it between its waits; tests call it directly.
  void tick();

 private:
  static void threadEntry(EPA_ThreadPassportImpl* passport);
  static void threadMain(EPA_ThreadPassportImpl* passport, void* pulse);
  void tickLoop();
  void runList(Callback* list);
  static void add(Callback* list, Callback callback, const char* message, int line);

  XPK_Lock m_lock;
  int m_tick7 = 0;   //!< 0..7; the 7-second list runs at 0
  int m_tick31 = 0;  //!< 0..31; the 31-second list runs at 0
  Callback m_list1[kListEntries] = {};
  Callback m_list7[kListEntries] = {};
  Callback m_list31[kListEntries] = {};
  XPK_Semaphore m_started{1000};  //!< later revision: released by start()
};
