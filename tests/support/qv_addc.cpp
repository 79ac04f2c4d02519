// tests/support/qv_addc.cpp — the throw-away AD domain controller of the domain account tests.
#include "tests/support/qv_addc.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/qv_serverprocess.h"

namespace qvtest {
namespace {

constexpr char kSambaTool[] = "/usr/bin/samba-tool";
constexpr char kSamba[] = "/usr/sbin/samba";
constexpr char kWbinfo[] = "/usr/bin/wbinfo";
// samba-ad-provision's schema files: without them the provisioning fails at once.
constexpr char kSchemaFolder[] = "/usr/share/samba/setup/ad-schema";
// Letters of both cases, digits and a sign: what the domain's password policy asks for.
constexpr char kAdminPassword[] = "Qv-Adm1n-Pass";
constexpr auto kReadyTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(10);

std::string addcTail(const std::string& path, size_t bytes) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

bool addcIsFolder(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string PrivateSambaRuntime() {
  if (const std::string why = privateMountNamespace(); !why.empty()) return why;
  // winbindd's socket folder is compiled into libwbclient: the namespace's own /run/samba.
  const bool present = addcIsFolder("/run/samba");
  const char* over = present ? "/run/samba" : "/run";
  if (::mount("qvsamba", over, "tmpfs", 0, "mode=0755,size=16m") != 0)
    return std::string("cannot mount a tmpfs over ") + over + " in the test's own mount namespace";
  if (!present && ::mkdir("/run/samba", 0755) != 0) return "cannot make /run/samba in the test's own mount namespace";
  return "";
}

DomainController::DomainController(const std::string& realm, const std::string& flatName)
    : m_realm(realm), m_flat(flatName), m_password(kAdminPassword) {
  for (const char* tool : {kSambaTool, kSamba, kWbinfo}) {
    if (::access(tool, X_OK) != 0) {
      m_error = std::string(tool) + " is not installed (Debian packages samba, samba-ad-dc, winbind)";
      return;
    }
  }
  if (!addcIsFolder(kSchemaFolder)) {
    m_error = std::string(kSchemaFolder) + " is missing (Debian package samba-ad-provision)";
    return;
  }
  if (::geteuid() != 0) {
    m_error = "a domain controller needs root (its own mount and network namespaces)";
    return;
  }
  if (!enterNamespaces() || !provision() || !start()) {
    if (m_error.empty()) m_error = "the domain controller did not start: " + log();
  }
}

DomainController::~DomainController() {
  stop();
  if (m_savedNetwork >= 0) {
    ::setns(m_savedNetwork, CLONE_NEWNET);
    ::close(m_savedNetwork);
  }
}

void DomainController::stop() {
  StopProcessGroup(m_pid, kStopTimeout);
  // Whatever samba started in a session of its own names the configuration.
  StopProcessesNaming(config(), kStopTimeout);
}

std::string DomainController::log() const {
  return addcTail(m_dir.file("provision.log"), 1500) + "\n" + addcTail(m_dir.file("samba.out"), 1500) + "\n" +
         addcTail(m_dir.file("dc/log.samba"), 1500) + "\n" + addcTail(m_dir.file("dc/log.winbindd"), 1500);
}

bool DomainController::enterNamespaces() {
  if (const std::string why = PrivateSambaRuntime(); !why.empty()) {
    m_error = why;
    return false;
  }
  if (!EnterPrivateNetwork(m_savedNetwork)) {
    m_error = "no network namespace of its own with a loopback for the domain controller";
    return false;
  }
  return true;
}

bool DomainController::provision() {
  const std::string dc = m_dir.file("dc");
  const std::vector<std::string> argv = {
      kSambaTool, "domain", "provision", "--targetdir=" + dc, "--realm=" + m_realm, "--domain=" + m_flat,
      "--server-role=dc", "--dns-backend=NONE", "--adminpass=" + m_password, "--host-name=dc1",
      "--host-ip=127.0.0.1", "--option=interfaces = lo", "--option=bind interfaces only = yes",
      "--option=log file = " + dc + "/log.%m", "--option=pid directory = " + dc + "/run",
      "--option=ncalrpc dir = " + dc + "/ncalrpc",
      // winbindd and the RPC server it asks for the domain's accounts; nothing else listens.
      "--option=server services = rpc winbindd"};
  const std::string logPath = m_dir.file("provision.log");
  if (RunProgram(argv, "", logPath) != 0) {
    m_error = "samba-tool domain provision failed: " + addcTail(logPath, 2000);
    return false;
  }
  // "DOMAIN SID:            S-1-5-21-..."
  std::ifstream in(logPath);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("DOMAIN SID:");
    if (at == std::string::npos) continue;
    const size_t sid = line.find("S-1-5-21-", at);
    if (sid != std::string::npos) m_domainSid = line.substr(sid, line.find_first_of(" \r", sid) - sid);
  }
  if (m_domainSid.empty()) {
    m_error = "the provisioning named no domain SID: " + addcTail(logPath, 2000);
    return false;
  }
  return ::mkdir((dc + "/run").c_str(), 0755) == 0;
}

bool DomainController::restart() {
  stop();
  m_error.clear();
  if (start()) return true;
  if (m_error.empty()) m_error = "the domain controller did not start again: " + log();
  return false;
}

bool DomainController::start() {
  m_pid = StartServer({kSamba, "--foreground", "--no-process-group", "-s", config()}, m_dir.file("samba.out"));
  if (m_pid < 0) return false;
  // Up once winbindd answers for the domain (its connection to the controller's own RPC server).
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  const std::string probeLog = m_dir.file("probe.log");
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      m_error = "samba ended at start: " + log();
      return false;
    }
    if (RunProgram({kWbinfo, "--ping-dc"}, "", probeLog) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  m_error = "winbindd did not answer for the domain within 60 s: " + log();
  return false;
}

}  // namespace qvtest
