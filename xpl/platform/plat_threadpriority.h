// xpl/platform/plat_threadpriority.h — the scheduling priority of the calling thread.
//
// Windows mapping: SetThreadPriority with the four levels the system uses becomes the thread's
// nice value relative to the process's own (Linux keeps one nice value per thread):
// above normal -5, normal 0, below normal +5, lowest +10. An unprivileged thread cannot lower
// its nice value again; such a request fails and the thread keeps the priority it had, as a
// refused SetThreadPriority does.
#pragma once

namespace plat {

enum class ThreadPriority { lowest = -2, belowNormal = -1, normal = 0, aboveNormal = 1 };

//! Applies the level to the calling thread; false when the system refused it.
bool setCurrentThreadPriority(ThreadPriority level);

//! The calling thread's nice value minus the process's (its main thread's).
int currentThreadNiceOffset();

//! The process's nice value (its main thread's). Offsets that would pass 19 stop there.
int processNiceValue();

//! Schedules the calling thread as a batch thread (Linux's SCHED_BATCH, its nice value kept): when
//! it is woken it waits for its turn instead of taking the core of the thread that woke it, so a
//! thread that hands out work is not held up by every thread it wakes. False when refused.
bool setCurrentThreadBatch();

//! The cores the calling thread may run on (its affinity mask, as taskset or a cgroup's cpuset
//! leave it), at least 1: what a pool of threads is sized by, not the machine's count.
int schedulableCores();

//! True when a thread of this process may lower its nice value back to the process's own after
//! raising it: CAP_SYS_NICE in the effective set, or an RLIMIT_NICE whose ceiling reaches it.
bool threadNiceReversible();

}  // namespace plat
