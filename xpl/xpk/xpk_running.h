// xpl/xpk/xpk_running.h — the running flag read in line.
//
// XPK_IsRunning (xpk_threadglobal.h) reads the same flag; evaluators that ask at every block
// read it here without the call.
#pragma once

#include <atomic>

namespace xpk_running {
//! True from load until the first run of the shutdown functions.
extern std::atomic<bool> flag;
}  // namespace xpk_running

inline bool XPK_IsRunningInline() { return xpk_running::flag.load(std::memory_order_acquire); }
