// tests/xpl/platform/plat_privilege_test.cpp — privileges raise capabilities, read back from the
// kernel's own report (/proc/self/status) in a forked child whose capabilities the test sets.
#include "xpl/platform/plat_privilege.h"

#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>
#include <string>

namespace {

// The effective capability bits of the calling (only) thread, as the kernel reports them.
uint64_t effectiveCaps() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("CapEff:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return ~0ULL;
}

bool hasPermitted(cap_value_t cap) {
  cap_t caps = cap_get_proc();
  cap_flag_value_t value = CAP_CLEAR;
  cap_get_flag(caps, cap, CAP_PERMITTED, &value);
  cap_free(caps);
  return value == CAP_SET;
}

// Runs `body` in a child with exactly `permitted` permitted and nothing effective; the child's
// exit status is the body's result (0 = success).
int inChild(std::initializer_list<cap_value_t> permitted, int (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    cap_t caps = cap_init();
    std::vector<cap_value_t> list(permitted);
    if (!list.empty()) cap_set_flag(caps, CAP_PERMITTED, static_cast<int>(list.size()), list.data(), CAP_SET);
    int rc = cap_set_proc(caps) == 0 ? body() : 90;
    cap_free(caps);
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

constexpr uint64_t bit(int cap) { return 1ULL << cap; }

TEST(PlatPrivilege, BackupRaisesDacReadSearchWhenPermitted) {
  if (!hasPermitted(CAP_DAC_READ_SEARCH) || !hasPermitted(CAP_CHOWN))
    GTEST_SKIP() << "the test process itself lacks CAP_DAC_READ_SEARCH/CAP_CHOWN to hand to its child";
  int rc = inChild({CAP_DAC_READ_SEARCH}, [] {
    if (effectiveCaps() != 0) return 1;
    bool all = false;
    if (plat::enablePrivilege("SeBackupPrivilege", &all)) return 2;
    if (!all) return 3;
    if (effectiveCaps() != bit(CAP_DAC_READ_SEARCH)) return 4;
    if (!plat::isPrivilegeEnabled("sebackupprivilege")) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  rc = inChild({CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN}, [] {
    bool all = false;
    if (plat::enablePrivilege("SeRestorePrivilege", &all) || !all) return 1;
    if (effectiveCaps() != (bit(CAP_DAC_OVERRIDE) | bit(CAP_FOWNER) | bit(CAP_CHOWN))) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(PlatPrivilege, WithoutTheCapabilityNothingIsRaisedAndNothingFails) {
  int rc = inChild({CAP_CHOWN}, [] {
    bool all = true;
    if (plat::enablePrivilege("SeBackupPrivilege", &all)) return 1;  // not held: no error
    if (all) return 2;
    if (effectiveCaps() != 0) return 3;
    // Partly held: what is permitted is raised, the rest is reported as not assigned.
    if (plat::enablePrivilege("SeTakeOwnershipPrivilege", &all) || all) return 4;
    if (effectiveCaps() != bit(CAP_CHOWN)) return 5;
    if (plat::isPrivilegeEnabled("SeTakeOwnershipPrivilege")) return 6;
    return 0;
  });
  if (rc == 90) GTEST_SKIP() << "cannot set the child's capabilities here";
  EXPECT_EQ(rc, 0);
}

TEST(PlatPrivilege, UnknownNamesAndPrivilegesWithoutCapabilities) {
  bool all = false;
  plat::SysError e = plat::enablePrivilege("SeNoSuchPrivilege", &all);
  EXPECT_STREQ(e.api, "LookupPrivilegeValue");
  EXPECT_EQ(e.code, 1313u);
  EXPECT_FALSE(plat::isKnownPrivilege("SeNoSuchPrivilege"));
  EXPECT_FALSE(plat::enablePrivilege("SeSecurityPrivilege", &all));
  EXPECT_TRUE(all);
  EXPECT_TRUE(plat::isPrivilegeEnabled("SeSecurityPrivilege"));
}

}  // namespace
