// tests/support/qv_slapd.cpp — the loopback slapd of the tests.
#include "tests/support/qv_slapd.h"

#include "tests/support/qv_serverprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_smbd.h"

namespace qvtest {
namespace {

constexpr const char kSlapdPath[] = "/usr/sbin/slapd";
constexpr const char kSlapaddPath[] = "/usr/sbin/slapadd";
constexpr const char kOpensslPath[] = "/usr/bin/openssl";
constexpr auto kSlapdReadyTimeout = std::chrono::seconds(30);
constexpr auto kSlapdStopTimeout = std::chrono::seconds(10);

std::string slapdReadFile(const std::string& path, size_t tail) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (text.size() > tail) text = text.substr(text.size() - tail);
  return text;
}

}  // namespace

std::string slapdUnavailableReason() {
  if (::access(kSlapdPath, X_OK) != 0 || ::access(kSlapaddPath, X_OK) != 0)
    return "slapd is not installed (Debian packages slapd, ldap-utils)";
  if (::access(kOpensslPath, X_OK) != 0) return "openssl is not installed";
  // A confining profile keeps slapd from the test's folder.
  std::ifstream profiles("/sys/kernel/security/apparmor/profiles");
  std::string line;
  while (std::getline(profiles, line))
    if (line.find("slapd") != std::string::npos && line.find("(enforce)") != std::string::npos)
      return "AppArmor confines slapd (" + line + "): it cannot read a test's folder";
  return {};
}

SlapdServer::SlapdServer(const SlapdOptions& options) : m_password(RandomPassword()) {
  m_error = slapdUnavailableReason();
  if (!m_error.empty()) return;
  m_port = freeLoopbackPort();
  m_tlsPort = freeLoopbackPort();
  while (m_tlsPort == m_port) m_tlsPort = freeLoopbackPort();
  if (m_port == 0 || m_tlsPort == 0) {
    m_error = "no free loopback port";
    return;
  }
  if (::mkdir(m_dir.file("db").c_str(), 0700) != 0) {
    m_error = "cannot make the database folder";
    return;
  }
  if (options.tls && !makeCertificates()) {
    m_error = "openssl could not make the test certificates: " + slapdReadFile(m_dir.file("setup.log"), 4000);
    return;
  }
  if (!writeConfig(options)) {
    m_error = "cannot write slapd.conf";
    return;
  }
  if (!seed(options)) {
    m_error = "slapadd refused the entries: " + slapdReadFile(m_dir.file("setup.log"), 4000);
    return;
  }
  if (!start(options.debugLevel) || !waitReady()) {
    if (m_error.empty()) m_error = "slapd did not start: " + slapdLog();
  }
}

SlapdServer::~SlapdServer() { stop(); }

void SlapdServer::stop() { StopProcessGroup(m_pid, kSlapdStopTimeout); }

std::string SlapdServer::uri() const { return "ldap://127.0.0.1:" + std::to_string(m_port); }
std::string SlapdServer::tlsUri() const { return "ldaps://127.0.0.1:" + std::to_string(m_tlsPort); }
std::string SlapdServer::slapdLog() const { return slapdReadFile(m_dir.file("slapd.out"), 64000); }

std::string SlapdServer::ldapsearch(const std::string& args) const {
  return runOracle("LDAPCONF=/dev/null LDAPRC=/dev/null /usr/bin/ldapsearch -x -LLL -o ldif-wrap=no -H " + uri() +
                   " " + args + " 2>&1");
}

bool SlapdServer::makeCertificates() {
  const std::string log = m_dir.file("setup.log");
  const std::string d = m_dir.path();
  std::ofstream ext(m_dir.file("server.ext"));
  ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
      << "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
  ext.close();
  return RunProgram({kOpensslPath, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                     "/CN=qv test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"},
                     "", log) == 0 &&
         RunProgram({kOpensslPath, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                     d + "/server.key", "-out", d + "/server.csr"},
                     "", log) == 0 &&
         RunProgram({kOpensslPath, "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
                     d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/server.ext", "-out",
                     d + "/server.pem"},
                     "", log) == 0 &&
         // A client certificate of the same CA, for servers that demand one.
         RunProgram({kOpensslPath, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                     "/CN=qv test client", "-keyout", d + "/client.key", "-out", d + "/client.csr"},
                     "", log) == 0 &&
         RunProgram({kOpensslPath, "x509", "-req", "-in", d + "/client.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                     "-CAcreateserial", "-days", "2", "-out", d + "/client.pem"},
                     "", log) == 0;
}

bool SlapdServer::writeConfig(const SlapdOptions& options) {
  const std::string& d = m_dir.path();
  std::ofstream conf(m_dir.file("slapd.conf"));
  conf << "include /etc/ldap/schema/core.schema\n"
       << "include /etc/ldap/schema/cosine.schema\n"
       << "include /etc/ldap/schema/inetorgperson.schema\n"
       << "include " << QV_SUPPORT_DIR << "/ldap/qv-ad.schema\n"
       << "pidfile " << d << "/slapd.pid\n"
       << "argsfile " << d << "/slapd.args\n"
       << "modulepath /usr/lib/ldap\n"
       << "moduleload back_mdb\n"
       << "moduleload sssvlv\n";
  if (options.tls)
    conf << "TLSCACertificateFile " << d << "/ca.pem\n"
         << "TLSCertificateFile " << d << "/server.pem\n"
         << "TLSCertificateKeyFile " << d << "/server.key\n";
  if (options.tls && options.requireClientCertificate) conf << "TLSVerifyClient demand\n";
  conf << options.extraConfig;
  conf << "sizelimit unlimited\n"
       << "database mdb\n"
       << "maxsize 67108864\n"
       << "suffix \"" << suffix() << "\"\n"
       << "rootdn \"" << adminDn() << "\"\n"
       << "rootpw " << m_password << "\n"
       << "directory " << d << "/db\n"
       << "overlay sssvlv\n"
       << "access to attrs=userPassword by self write by anonymous auth by * none\n"
       << "access to * by * read\n";
  return static_cast<bool>(conf);
}

bool SlapdServer::seed(const SlapdOptions& options) {
  {
    std::ofstream ldif(m_dir.file("seed.ldif"));
    ldif << "dn: " << suffix() << "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: example\n\n"
         << options.ldif << "\n";
    if (!ldif) return false;
  }
  return RunProgram({kSlapaddPath, "-f", m_dir.file("slapd.conf"), "-l", m_dir.file("seed.ldif")}, "", m_dir.file("setup.log")) ==
         0;
}

bool SlapdServer::start(int debugLevel) {
  const std::string conf = m_dir.file("slapd.conf");
  const std::string logPath = m_dir.file("slapd.out");
  const std::string urls = uri() + "/ " + tlsUri() + "/";
  const std::string level = std::to_string(debugLevel);
  ServerStart how;
  how.dieWithParent = true;  // a test program that dies without its destructors takes its server with it
  const pid_t pid = StartServer({kSlapdPath, "-d", level, "-h", urls, "-f", conf}, logPath, how);
  if (pid < 0) return false;
  m_pid = pid;
  return true;
}

bool SlapdServer::waitReady() {
  bool ended = false;
  if (WaitForLoopbackPort(m_pid, m_port, kSlapdReadyTimeout, &ended)) return true;
  m_error = ended ? "slapd ended at start: " + slapdLog() : "slapd did not answer within 30 s: " + slapdLog();
  return false;
}

}  // namespace qvtest
