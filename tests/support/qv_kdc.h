// tests/support/qv_kdc.h — a throw-away Kerberos realm for the tests that bind with a ticket.
//
// Everything lives in a temporary folder: krb5.conf and kdc.conf (realm "QV.TEST", no DNS, no
// reverse lookups, the KDC on a free port of 127.0.0.1), the database made by `kdb5_util
// create`, principals and keytabs by `kadmin.local`. krb5kdc runs as `krb5kdc -n` in a process
// group of its own and is ended by that pid. The process environment is pointed at the realm
// (KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME for a credential cache in the folder) while the
// object lives and given back after; the machine's own Kerberos files are never touched.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

#include "tests/support/qv_test.h"

namespace qvtest {

class KdcRealm {
 public:
  KdcRealm();
  ~KdcRealm();
  KdcRealm(const KdcRealm&) = delete;
  KdcRealm& operator=(const KdcRealm&) = delete;

  bool ok() const { return m_pid > 0 && m_error.empty(); }
  //! Why the realm is not there (missing krb5-kdc, a failed step), or "".
  const std::string& skipReason() const { return m_error; }
  static const char* realm() { return "QV.TEST"; }

  //! A principal with a password ("alice"), or a random key ("ldap/localhost") written to the
  //! keytab `keytab` when that is given. False with the reason in the log.
  bool addPrincipal(const std::string& name, const std::string& password);
  bool addService(const std::string& name, const std::string& keytab);
  //! kinit of `name` with `password` into the realm's credential cache (KRB5CCNAME).
  bool kinit(const std::string& name, const std::string& password);
  //! Empties the credential cache (kdestroy).
  void kdestroy();
  std::string file(const std::string& name) const { return m_dir.file(name); }
  std::string log() const;

 private:
  bool run(const std::vector<std::string>& argv, const std::string& input);

  TempDir m_dir;
  int m_port = 0;
  pid_t m_pid = -1;
  std::string m_error;
  std::optional<std::string> m_savedConfig, m_savedProfile, m_savedCache, m_savedReplayCache;
};

}  // namespace qvtest
