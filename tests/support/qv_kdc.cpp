// tests/support/qv_kdc.cpp — the tests' own Kerberos realm on loopback.
#include "tests/support/qv_kdc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/qv_serverprocess.h"
#include "tests/support/qv_smbd.h"
#include "xpl/platform/plat_env.h"

namespace qvtest {
namespace {
constexpr const char* kKrb5kdc = "/usr/sbin/krb5kdc";
constexpr const char* kKdb5Util = "/usr/sbin/kdb5_util";
constexpr const char* kKadminLocal = "/usr/sbin/kadmin.local";
constexpr const char* kKinit = "/usr/bin/kinit";
constexpr const char* kKdestroy = "/usr/bin/kdestroy";
constexpr auto kKdcReadyTimeout = std::chrono::seconds(20);
constexpr auto kKdcStopTimeout = std::chrono::seconds(10);
}  // namespace

KdcRealm::KdcRealm() {
  for (const char* tool : {kKrb5kdc, kKdb5Util, kKadminLocal, kKinit, kKdestroy})
    if (::access(tool, X_OK) != 0) {
      m_error = std::string(tool) + " is missing (Debian packages krb5-kdc, krb5-admin-server, krb5-user)";
      return;
    }
  m_port = freeLoopbackPort();
  const std::string d = m_dir.path();
  const std::string kdc = "127.0.0.1:" + std::to_string(m_port);
  std::ofstream(m_dir.file("krb5.conf")) << "[libdefaults]\n  default_realm = " << realm()
                                          << "\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n  rdns = false\n"
                                             "  dns_canonicalize_hostname = false\n  udp_preference_limit = 1\n"
                                             "[realms]\n  "
                                          << realm() << " = {\n    kdc = " << kdc << "\n  }\n[domain_realm]\n  localhost = " << realm()
                                          << "\n";
  std::ofstream(m_dir.file("kdc.conf")) << "[kdcdefaults]\n  kdc_listen = " << kdc << "\n  kdc_tcp_listen = " << kdc
                                         << "\n[realms]\n  " << realm() << " = {\n    database_name = " << d
                                         << "/principal\n    key_stash_file = " << d << "/stash\n    acl_file = " << d
                                         << "/kadm5.acl\n    kdc_listen = " << kdc << "\n    kdc_tcp_listen = " << kdc
                                         << "\n  }\n[logging]\n  kdc = FILE:" << d << "/kdc.log\n";
  std::ofstream(m_dir.file("kadm5.acl")) << "";
  m_savedConfig = plat::getEnv("KRB5_CONFIG");
  m_savedProfile = plat::getEnv("KRB5_KDC_PROFILE");
  m_savedCache = plat::getEnv("KRB5CCNAME");
  m_savedReplayCache = plat::getEnv("KRB5RCACHEDIR");
  plat::setEnv("KRB5_CONFIG", m_dir.file("krb5.conf"));
  plat::setEnv("KRB5_KDC_PROFILE", m_dir.file("kdc.conf"));
  plat::setEnv("KRB5CCNAME", "FILE:" + m_dir.file("ccache"));
  // The services' replay caches (slapd's, as the acceptor) in the realm's folder, not /var/tmp.
  plat::setEnv("KRB5RCACHEDIR", d);
  if (!run({kKdb5Util, "-r", realm(), "create", "-s", "-P", RandomPassword()}, "")) {
    m_error = "kdb5_util could not make the realm: " + log();
    return;
  }
  const std::string out = m_dir.file("kdc.out");
  const pid_t pid = StartServer({kKrb5kdc, "-n", "-r", realm()}, out);
  if (pid < 0) {
    m_error = "fork failed";
    return;
  }
  m_pid = pid;
  bool ended = false;
  if (!WaitForLoopbackPort(m_pid, m_port, kKdcReadyTimeout, &ended))
    m_error = std::string(ended ? "krb5kdc ended at start: " : "krb5kdc did not answer: ") + log();
}

KdcRealm::~KdcRealm() {
  if (m_pid > 0) {
    kdestroy();
    StopProcessGroup(m_pid, kKdcStopTimeout);
  }
  plat::setEnv("KRB5_CONFIG", m_savedConfig);
  plat::setEnv("KRB5_KDC_PROFILE", m_savedProfile);
  plat::setEnv("KRB5CCNAME", m_savedCache);
  plat::setEnv("KRB5RCACHEDIR", m_savedReplayCache);
}

bool KdcRealm::run(const std::vector<std::string>& argv, const std::string& input) {
  return RunProgram(argv, input, m_dir.file("setup.log")) == 0;
}

bool KdcRealm::addPrincipal(const std::string& name, const std::string& password) {
  return run({kKadminLocal, "-r", realm(), "-q", "addprinc -pw " + password + " " + name}, "");
}

bool KdcRealm::addService(const std::string& name, const std::string& keytab) {
  return run({kKadminLocal, "-r", realm(), "-q", "addprinc -randkey " + name}, "") &&
         run({kKadminLocal, "-r", realm(), "-q", "ktadd -k " + keytab + " " + name}, "");
}

bool KdcRealm::kinit(const std::string& name, const std::string& password) {
  return run({kKinit, name + "@" + realm()}, password + "\n");
}

void KdcRealm::kdestroy() { run({kKdestroy}, ""); }

std::string KdcRealm::log() const {
  std::stringstream s;
  for (const char* f : {"setup.log", "kdc.out", "kdc.log"}) {
    std::ifstream in(m_dir.file(f));
    s << in.rdbuf();
  }
  std::string text = s.str();
  if (text.size() > 4000) text = text.substr(text.size() - 4000);
  return text;
}

}  // namespace qvtest
