// xpl/platform/plat_privilege.cpp — privilege names to capabilities.
#include "xpl/platform/plat_privilege.h"

#include <sys/capability.h>

#include <cerrno>

namespace plat {

namespace {

// Turns Windows privilege names into Linux capabilities and raises or tests them for the calling
// thread. A name is first resolved in a constant table, then the thread's capability state is read
// afresh into a CapState, which frees it on return. Enabling edits that copy, and the kernel sees
// the change only when cap_set_proc writes it back.
constexpr int kMaxCapsPerPrivilege = 3;

struct Privilege {
  const char* name;
  int capCount;
  // Entries past capCount are zero, which is the number of CAP_CHOWN, so loops must stop at
  // capCount.
  cap_value_t caps[kMaxCapsPerPrivilege];
};

constexpr Privilege kPrivileges[] = {
    {"SeBackupPrivilege", 1, {CAP_DAC_READ_SEARCH}},
    {"SeRestorePrivilege", 3, {CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN}},
    {"SeTakeOwnershipPrivilege", 2, {CAP_CHOWN, CAP_FOWNER}},
    {"SeSecurityPrivilege", 0, {}},
    {"SeChangeNotifyPrivilege", 0, {}},
    {"SeShutdownPrivilege", 1, {CAP_SYS_BOOT}},
    {"SeSystemtimePrivilege", 1, {CAP_SYS_TIME}},
    {"SeDebugPrivilege", 1, {CAP_SYS_PTRACE}},
    {"SeLoadDriverPrivilege", 1, {CAP_SYS_MODULE}},
    {"SeIncreaseQuotaPrivilege", 1, {CAP_SYS_RESOURCE}},
    {"SeIncreaseBasePriorityPrivilege", 1, {CAP_SYS_NICE}},
    {"SeAuditPrivilege", 1, {CAP_AUDIT_WRITE}},
    {"SeTcbPrivilege", 0, {}},
    {"SeImpersonatePrivilege", 2, {CAP_SETUID, CAP_SETGID}},
    {"SeAssignPrimaryTokenPrivilege", 2, {CAP_SETUID, CAP_SETGID}},
    {"SeCreateSymbolicLinkPrivilege", 0, {}},
    {"SeManageVolumePrivilege", 1, {CAP_SYS_ADMIN}},
};

bool platPrivilegeEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only, independent of the locale: 'S' (83) becomes 's' (115).
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

const Privilege* findPrivilege(std::string_view name) {
  for (const auto& p : kPrivileges)
    if (platPrivilegeEqualsIgnoreCase(name, p.name)) return &p;
  return nullptr;
}

//! Owns the capability state read from the kernel.
class CapState {
 public:
  CapState() : m_caps(cap_get_proc()) {}
  ~CapState() {
    if (m_caps) cap_free(m_caps);
  }
  CapState(const CapState&) = delete;
  CapState& operator=(const CapState&) = delete;
  cap_t get() const { return m_caps; }

 private:
  cap_t m_caps;
};

bool hasFlag(cap_t caps, cap_value_t cap, cap_flag_t which) {
  cap_flag_value_t value = CAP_CLEAR;
  // A failed query counts as a flag that is not set.
  return cap_get_flag(caps, cap, which, &value) == 0 && value == CAP_SET;
}

}  // namespace

bool isKnownPrivilege(std::string_view name) { return findPrivilege(name) != nullptr; }

SysError enablePrivilege(std::string_view name, bool* allAssigned) {
  // Set before the lookup, so it also stays true when the call fails early; check the returned
  // error first.
  if (allAssigned) *allAssigned = true;
  const Privilege* privilege = findPrivilege(name);
  if (privilege == nullptr) return SysError{"LookupPrivilegeValue", kErrorNoSuchPrivilege};
  if (privilege->capCount == 0) return {};
  CapState state;
  if (state.get() == nullptr) return sysErrorFromErrno("OpenProcessToken");
  cap_value_t raise[kMaxCapsPerPrivilege];
  int count = 0;
  bool all = true;
  for (int i = 0; i < privilege->capCount; ++i) {
    cap_value_t cap = privilege->caps[i];
    // A capability outside the permitted set cannot be made effective, and asking for it would
    // make the kernel refuse the whole change. With just CAP_CHOWN permitted, SeRestorePrivilege
    // raises that one and reports false.
    if (!hasFlag(state.get(), cap, CAP_PERMITTED)) {
      all = false;
      continue;
    }
    if (!hasFlag(state.get(), cap, CAP_EFFECTIVE)) raise[count++] = cap;
  }
  if (allAssigned) *allAssigned = all;
  // Nothing to raise: what is permitted is already effective, so the kernel write is skipped.
  if (count == 0) return {};
  if (cap_set_flag(state.get(), CAP_EFFECTIVE, count, raise, CAP_SET) != 0 || cap_set_proc(state.get()) != 0)
    return sysErrorFromErrno("AdjustTokenPrivileges");
  return {};
}

bool isPrivilegeEnabled(std::string_view name) {
  const Privilege* privilege = findPrivilege(name);
  if (privilege == nullptr) return false;
  // Matches enablePrivilege, which succeeds for such a name without raising anything.
  if (privilege->capCount == 0) return true;
  CapState state;
  if (state.get() == nullptr) return false;
  for (int i = 0; i < privilege->capCount; ++i)
    if (!hasFlag(state.get(), privilege->caps[i], CAP_EFFECTIVE)) return false;
  return true;
}

}  // namespace plat
