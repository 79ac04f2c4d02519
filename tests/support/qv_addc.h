// tests/support/qv_addc.h — a throw-away Samba AD domain controller for the tests of domain
// accounts: its samba runs its own winbindd, which libwbclient then asks.
//
// The calling thread (the test program's main thread: the tests' look-ups run there, and every
// program it starts inherits its namespaces) first enters a mount namespace and a network
// namespace of its own: a tmpfs lies over /run/samba there (over /run where the machine has no
// /run/samba), so the controller's winbindd socket is /run/samba/winbindd/pipe, where
// libwbclient looks, and never the machine's; the network has only a loopback, so the
// controller's ports clash with nothing. The domain is provisioned with `samba-tool domain
// provision --targetdir` into a temporary folder (no DNS, realm and password given), and samba
// runs as `samba --foreground --no-process-group -s <its smb.conf>` in a process group of its
// own with the services "rpc" and "winbindd" only; the destructor ends that group by the pid it
// started and waits for it. The namespaces stay the program's: run the controller's tests in a
// program of their own.
#pragma once
#include <sys/types.h>

#include <string>

#include "tests/support/qv_test.h"

namespace qvtest {

//! Moves the calling thread into a mount namespace of its own with an empty tmpfs over
//! /run/samba (over /run where the machine has none), where libwbclient looks for winbindd: ""
//! when done, else why not.
std::string PrivateSambaRuntime();

class DomainController {
 public:
  //! Provisions and starts the domain `flatName` (realm `realm`); check `ok()` (or
  //! `skipReason()`) after. Takes some 15 s (the provisioning).
  DomainController(const std::string& realm, const std::string& flatName);
  ~DomainController();
  DomainController(const DomainController&) = delete;
  DomainController& operator=(const DomainController&) = delete;

  bool ok() const { return m_pid > 0 && m_error.empty(); }
  //! Why the controller is not running (a missing program or package, not root, a namespace
  //! refused, provisioning or start failure, with the log's end), or "".
  const std::string& skipReason() const { return m_error; }

  const std::string& realm() const { return m_realm; }
  const std::string& flatName() const { return m_flat; }
  const std::string& adminPassword() const { return m_password; }
  //! The domain's SID, as the provisioning reported it.
  const std::string& domainSid() const { return m_domainSid; }
  //! The controller's smb.conf and its sam.ldb (for samba-tool run against it).
  std::string config() const { return m_dir.file("dc/etc/smb.conf"); }
  std::string samDatabase() const { return m_dir.file("dc/private/sam.ldb"); }
  //! The end of the provisioning's and the server's logs (for failure messages).
  std::string log() const;

  //! Ends samba now (the destructor does it otherwise).
  void stop();
  //! Starts samba again after `stop()`, the domain as it was; false (and `skipReason()` says
  //! why) when winbindd does not answer.
  bool restart();

 private:
  bool enterNamespaces();
  bool provision();
  bool start();

  TempDir m_dir;
  std::string m_realm;
  std::string m_flat;
  std::string m_password;
  std::string m_domainSid;
  pid_t m_pid = -1;
  std::string m_error;
  int m_savedNetwork = -1;
};

}  // namespace qvtest
