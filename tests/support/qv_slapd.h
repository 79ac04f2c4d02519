// tests/support/qv_slapd.h — a throw-away slapd on loopback for the tests that need a real
// directory server.
//
// Everything lives in a temporary folder: a test CA and a server certificate for 127.0.0.1 made
// by openssl, slapd.conf (mdb, the sssvlv overlay for sorted and paged results, core, cosine,
// inetorgperson and the small account schema of tests/support/ldap), the database seeded from
// the caller's LDIF by slapadd. slapd runs as `slapd -d 0 -h "ldap://127.0.0.1:P/
// ldaps://127.0.0.1:Q/" -f slapd.conf` in a process group of its own and is ended by that pid.
// The machine's own slapd configuration and service are never touched.
//
// The suffix is "dc=example,dc=test"; the manager "cn=admin,dc=example,dc=test" has a random
// password (adminPassword()). Anonymous users read everything but userPassword.
#pragma once
#include <sys/types.h>

#include <string>

#include "tests/support/qv_test.h"

namespace qvtest {

struct SlapdOptions {
  std::string ldif;       //!< entries below the suffix entry (which the harness adds)
  bool tls = true;        //!< false: no certificate, so StartTLS and ldaps fail
  bool requireClientCertificate = false;  //!< TLS clients must present a certificate of the test CA
  int debugLevel = 0;     //!< slapd -d; 256 logs each operation to slapdLog()
  std::string extraConfig;  //!< more lines of slapd.conf's global part ("sasl-host localhost\n")
};

class SlapdServer {
 public:
  explicit SlapdServer(const SlapdOptions& options);
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  bool ok() const { return m_pid > 0 && m_error.empty(); }
  //! Why the server is not running (missing slapd, AppArmor, start failure), or "".
  const std::string& skipReason() const { return m_error; }

  int port() const { return m_port; }
  int tlsPort() const { return m_tlsPort; }
  static const char* suffix() { return "dc=example,dc=test"; }
  static const char* adminDn() { return "cn=admin,dc=example,dc=test"; }
  const std::string& adminPassword() const { return m_password; }
  //! The test CA's certificate (PEM file) and the server's certificate (PEM file).
  std::string caFile() const { return m_dir.file("ca.pem"); }
  std::string serverCertFile() const { return m_dir.file("server.pem"); }
  //! A client certificate of the test CA ("/CN=qv test client") and its key, PEM files.
  std::string clientCertFile() const { return m_dir.file("client.pem"); }
  std::string clientKeyFile() const { return m_dir.file("client.key"); }
  //! "ldap://127.0.0.1:P" and "ldaps://127.0.0.1:Q".
  std::string uri() const;
  std::string tlsUri() const;
  //! The server's output so far (with debugLevel 256: one line per operation).
  std::string slapdLog() const;
  //! Runs ldapsearch against the plain port (anonymous, -LLL, no line wrapping) with `args`
  //! appended as given (already quoted for the shell); its output.
  std::string ldapsearch(const std::string& args) const;
  void stop();

 private:
  bool makeCertificates();
  bool writeConfig(const SlapdOptions& options);
  bool seed(const SlapdOptions& options);
  bool start(int debugLevel);
  bool waitReady();

  TempDir m_dir;
  std::string m_password;
  int m_port = 0;
  int m_tlsPort = 0;
  pid_t m_pid = -1;
  std::string m_error;
};

//! Why slapd cannot run here (not installed, a confining AppArmor profile), or "".
std::string slapdUnavailableReason();

}  // namespace qvtest
