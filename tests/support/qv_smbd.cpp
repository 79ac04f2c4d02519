// tests/support/qv_smbd.cpp — the loopback smbd of the tests.
#include "tests/support/qv_smbd.h"

#include "tests/support/qv_serverprocess.h"
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace qvtest {
namespace {

constexpr const char* kSmbdPaths[] = {"/usr/sbin/smbd", "/usr/bin/smbd"};
constexpr const char* kSmbpasswdPaths[] = {"/usr/bin/smbpasswd", "/usr/sbin/smbpasswd"};
constexpr auto kSmbdReadyTimeout = std::chrono::seconds(30);
constexpr auto kSmbdStopTimeout = std::chrono::seconds(10);
constexpr int kSmbdStandardPort = 445;

std::string smbdFind(const char* const* paths, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (::access(paths[i], X_OK) == 0) return paths[i];
  return {};
}

std::string smbdEffectiveUser() {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[16384];
  if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
  return pw.pw_name;
}

//! Runs `argv` with `input` on its standard input, output to `logPath`; its exit status.

}  // namespace

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

SmbServer::SmbServer(const std::string& sharePath, const std::string& shareName, const std::string& extraConfig)
    : m_share(shareName) {
  if (smbdFind(kSmbdPaths, 2).empty() || smbdFind(kSmbpasswdPaths, 2).empty()) {
    m_error = "smbd is not installed (Debian package samba)";
    return;
  }
  if (::geteuid() != 0) {
    m_error = "smbd needs root to serve a share as its users";
    return;
  }
  m_user = smbdEffectiveUser();
  m_password = RandomPassword();
  // In a namespace of our own the standard port is free, and libsmbclient's helper connections
  // (the descriptor attributes) only ever dial it.
  m_privateNetwork = EnterPrivateNetwork(m_savedNetwork);
  m_port = m_privateNetwork ? kSmbdStandardPort : freeLoopbackPort();
  if (m_user.empty() || m_port == 0) {
    m_error = "no user name or free port";
    return;
  }
  if (!writeConfig(sharePath, extraConfig)) {
    m_error = "cannot write the smbd configuration";
    return;
  }
  if (!addUser()) {
    m_error = "smbpasswd failed: " + log();
    return;
  }
  if (!start() || !waitReady()) {
    if (m_error.empty()) m_error = "smbd did not start: " + log();
  }
}

SmbServer::~SmbServer() {
  stop();
  if (m_savedNetwork >= 0) {
    ::setns(m_savedNetwork, CLONE_NEWNET);
    ::close(m_savedNetwork);
  }
}

void SmbServer::stop() {
  StopProcessGroup(m_pid, kSmbdStopTimeout);
  // smbd starts samba-dcerpcd and its rpcd_* workers in a session of their own: they outlive the
  // group, and each names this server's configuration.
  StopProcessesNaming(m_dir.file("smb.conf"), kSmbdStopTimeout);
}

std::string SmbServer::unc(const std::string& sub) const {
  std::string out = "//127.0.0.1/" + m_share;
  if (!sub.empty()) out += "/" + sub;
  return out;
}

std::string SmbServer::log() const {
  std::ifstream in(m_dir.file("log/smbd.out"));
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (text.size() > 4000) text = text.substr(text.size() - 4000);
  return text;
}

bool SmbServer::writeConfig(const std::string& sharePath, const std::string& extraConfig) {
  const std::string& t = m_dir.path();
  for (const char* sub : {"private", "lock", "state", "cache", "pid", "log", "ncalrpc", "client-lock", "client-state",
                          "client-cache", "client-private"})
    if (::mkdir(m_dir.file(sub).c_str(), 0700) != 0) return false;
  std::ofstream conf(m_dir.file("smb.conf"));
  conf << "[global]\n"
       << "  netbios name = QVTEST\n"
       << "  workgroup = QVTESTGROUP\n"
       << "  server role = standalone server\n"
       << "  interfaces = 127.0.0.1\n"
       << "  bind interfaces only = yes\n"
       << "  smb ports = " << m_port << "\n"
       << "  disable netbios = yes\n"
       << "  server min protocol = SMB2\n"
       << "  private dir = " << t << "/private\n"
       << "  lock directory = " << t << "/lock\n"
       << "  state directory = " << t << "/state\n"
       << "  cache directory = " << t << "/cache\n"
       << "  pid directory = " << t << "/pid\n"
       << "  ncalrpc dir = " << t << "/ncalrpc\n"
       << "  log file = " << t << "/log/log.%m\n"
       << "  passdb backend = tdbsam:" << t << "/private/passdb.tdb\n"
       << "  map to guest = never\n"
       << "  load printers = no\n"
       << "  printing = bsd\n"
       << "  printcap name = /dev/null\n"
       << "  disable spoolss = yes\n"
       << "  usershare max shares = 0\n"
       << "  kernel oplocks = no\n"
       << "\n[" << m_share << "]\n"
       << "  path = " << sharePath << "\n"
       << "  read only = no\n"
       << extraConfig;
  std::ofstream client(m_dir.file("client.conf"));
  client << "[global]\n"
         << "  workgroup = QVTESTGROUP\n"
         << "  client min protocol = SMB2\n"
         // libsmbclient's helper connection for descriptors (IPC$) takes its port from here.
         << "  smb ports = " << m_port << "\n"
         << "  disable netbios = yes\n"
         << "  lock directory = " << t << "/client-lock\n"
         << "  state directory = " << t << "/client-state\n"
         << "  cache directory = " << t << "/client-cache\n"
         << "  private dir = " << t << "/client-private\n";
  return static_cast<bool>(conf) && static_cast<bool>(client);
}

bool SmbServer::addUser() {
  const std::string tool = smbdFind(kSmbpasswdPaths, 2);
  return RunProgram({tool, "-c", m_dir.file("smb.conf"), "-a", "-s", m_user}, m_password + "\n" + m_password + "\n",
                          m_dir.file("log/smbd.out")) == 0;
}

bool SmbServer::start() {
  const std::string smbd = smbdFind(kSmbdPaths, 2);
  const std::string conf = m_dir.file("smb.conf");
  const std::string logPath = m_dir.file("log/smbd.out");
  ServerStart how;  // one group to end, the children with it
  how.resetSignals = false;
  const pid_t pid = StartServer({smbd, "--foreground", "--no-process-group", "--debug-stdout", "-s", conf}, logPath, how);
  if (pid < 0) return false;
  m_pid = pid;
  return true;
}

bool SmbServer::waitReady() {
  bool ended = false;
  if (WaitForLoopbackPort(m_pid, m_port, kSmbdReadyTimeout, &ended)) return true;
  m_error = ended ? "smbd ended at start: " + log() : "smbd did not answer within 30 s: " + log();
  return false;
}

}  // namespace qvtest
