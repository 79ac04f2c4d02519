// netkit/nk_host.h — how a component's own threads meet the host program.
//
// netkit knows nothing of the host's thread records; the host installs a hook whose enter runs
// first on every thread a component starts (it answers a token) and whose leave runs last, with
// that token. Without a hook the threads run bare.
#pragma once

namespace netkit {

struct ThreadHost {
  void* (*enter)(const char* name);
  void (*leave)(void* token);
};

//! Installs the hook (null removes it); threads started later use it.
void setThreadHost(const ThreadHost* host);
const ThreadHost* threadHost();

}  // namespace netkit
