// netkit/nk_host.cpp — the installed thread hook.
#include "netkit/nk_host.h"

#include <atomic>

namespace netkit {

namespace {
std::atomic<const ThreadHost*> g_threadHost{nullptr};
}

// The release store pairs with the acquire in threadHost, so a thread that sees the pointer sees
// its contents.
void setThreadHost(const ThreadHost* host) { g_threadHost.store(host, std::memory_order_release); }
const ThreadHost* threadHost() { return g_threadHost.load(std::memory_order_acquire); }

}  // namespace netkit
