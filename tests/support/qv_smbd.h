// tests/support/qv_smbd.h — a throw-away smbd on loopback for the tests that need a real SMB
// server.
//
// Everything lives in a temporary folder: smb.conf (127.0.0.1 only, a free port, no NetBIOS),
// the private, lock, state, cache, pid and log folders, the passdb with one user (the effective
// user, a random password, added with `smbpasswd -c conf -a -s`) and a client configuration for
// libsmbclient with folders of its own. smbd runs as `smbd --foreground --no-process-group -s
// conf` in a process group of its own; the destructor ends that group by the pid it started and
// waits for it. The machine's own Samba configuration and services are never touched.
//
// Where the system allows it (root), the calling thread first enters a network namespace of its
// own with only a loopback, and smbd listens there on the standard port 445: libsmbclient's
// helper connection for descriptor attributes dials that port whatever the context says. The
// destructor returns the thread to its namespace; drop libsmbclient contexts made meanwhile
// (plat::SmbContext::releaseThread) before. Elsewhere smbd takes a free port on 127.0.0.1 and
// `descriptorsReachable()` is false.
#pragma once
#include <sys/types.h>

#include <string>

#include "tests/support/qv_test.h"

namespace qvtest {

class SmbServer {
 public:
  //! Starts smbd sharing `sharePath` as `shareName`; check `ok()` (or `skipReason()`) after.
  //! `extraConfig` is appended to smb.conf after the share's lines: more options of the share
  //! ("  vfs objects = acl_xattr\n"), then further sections.
  explicit SmbServer(const std::string& sharePath, const std::string& shareName = "data",
                     const std::string& extraConfig = "");
  ~SmbServer();
  SmbServer(const SmbServer&) = delete;
  SmbServer& operator=(const SmbServer&) = delete;

  //! True once smbd answers on its port.
  bool ok() const { return m_pid > 0 && m_error.empty(); }
  //! Why the server is not running (missing smbd, not root, start failure), or "".
  const std::string& skipReason() const { return m_error; }

  int port() const { return m_port; }
  //! True when descriptor attributes can be read from this server (see above).
  bool descriptorsReachable() const { return ok() && m_privateNetwork; }
  //! Ends smbd now (the destructor does it otherwise).
  void stop();
  const std::string& user() const { return m_user; }
  const std::string& password() const { return m_password; }
  const std::string& shareName() const { return m_share; }
  //! The server's configuration (for smbcacls and the other tools run against it).
  std::string serverConfig() const { return m_dir.file("smb.conf"); }
  //! The libsmbclient configuration for clients of this server.
  std::string clientConfig() const { return m_dir.file("client.conf"); }
  //! "//127.0.0.1/<share>" followed by "/" + `sub` when given.
  std::string unc(const std::string& sub = "") const;
  //! The server's log (for failure messages).
  std::string log() const;

 private:
  bool writeConfig(const std::string& sharePath, const std::string& extraConfig);
  bool addUser();
  bool start();
  bool waitReady();

  TempDir m_dir;
  std::string m_share;
  std::string m_user;
  std::string m_password;
  int m_port = 0;
  pid_t m_pid = -1;
  std::string m_error;
  bool m_privateNetwork = false;
  int m_savedNetwork = -1;  //!< the calling thread's namespace before, or -1
};

//! A free TCP port on 127.0.0.1 (bound and released; the caller binds it soon after).
int freeLoopbackPort();

}  // namespace qvtest
