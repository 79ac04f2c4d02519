// tests/netkit/nk_prosody.h — a prosody of the test's own on a free loopback port: its
// configuration, data, certificate and log in the test's folder, users registered through
// prosodyctl, ended by its pid. Never the machine's prosody service.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Gives a test its own XMPP server. The constructor picks a port and writes keys, certificates and
// configuration into the folder, addUser registers accounts against that configuration, and
// start() spawns the server and waits until its port answers. stop(), which the destructor also
// calls, ends the process and collects it. The folder has to exist before construction and remain
// until the object is gone, since the commands and the server work on files in it.
extern char** environ;

namespace nktest {

inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
// socket is closed before returning so that the server can bind the number itself.
inline int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool LoopbackPortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class Prosody {
 public:
  //! `dir`: the test's folder. Makes a CA and a certificate for "localhost" there (STARTTLS).
  explicit Prosody(const std::string& dir) : m_dir(dir), m_port(FreeLoopbackPort()) {
    // The keys are made without a passphrase, because the server starts unattended and could not
    // be asked for one.
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The steps are chained, as each needs the files of the one before: the CA signs the request
    // for localhost. The host name goes into subjectAltName, where TLS clients look for it.
    Shell("cd " + dir + " && mkdir -p data && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' 2>/dev/null"
          " && printf 'subjectAltName=DNS:localhost\\n' > san.txt"
          " && openssl req" + ec + "-keyout localhost.key -out localhost.csr -subj '/CN=localhost' 2>/dev/null"
          " && openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out localhost.crt -days 2 -extfile san.txt 2>/dev/null");
    // The stream is a temporary, so the configuration is flushed and closed at the end of this
    // statement, before prosodyctl or the server reads it.
    std::ofstream(dir + "/prosody.cfg.lua")
        << "run_as_root = true\npidfile = \"" << dir << "/prosody.pid\"\ndata_path = \"" << dir << "/data\"\n"
        << "log = { { levels = { min = \"warn\" }, to = \"file\", filename = \"" << dir << "/prosody.log\" } }\n"
        << "c2s_ports = { " << m_port << " }\nc2s_interfaces = { \"127.0.0.1\" }\ns2s_ports = { }\nhttp_ports = { }\nhttps_ports = { }\n"
        << "c2s_require_encryption = false\nallow_unencrypted_plain_auth = true\nallow_registration = true\n"
        << "min_seconds_between_registrations = 0\n"
        << "authentication = \"internal_hashed\"\n"
        << "modules_enabled = { \"roster\"; \"saslauth\"; \"tls\"; \"disco\"; \"register\"; \"ping\"; \"presence\"; \"admin_shell\" }\n"
        << "modules_disabled = { \"s2s\" }\n"
        << "ssl = { certificate = \"" << dir << "/localhost.crt\"; key = \"" << dir << "/localhost.key\" }\n"
        << "VirtualHost \"localhost\"\n";
  }
  ~Prosody() { stop(); }
  Prosody(const Prosody&) = delete;
  Prosody& operator=(const Prosody&) = delete;

  void addUser(const std::string& user, const std::string& password) {
    // Both values go into the shell command without quotes, so they must be plain words free of
    // spaces and shell characters.
    Shell("prosodyctl --config " + m_dir + "/prosody.cfg.lua register " + user + " localhost " + password + " >/dev/null 2>&1");
  }
  bool start() {
    // -F keeps prosody in the foreground, so the spawned pid is the server itself and stop()
    // signals the right process.
    std::vector<std::string> argv = {"prosody", "--config", m_dir + "/prosody.cfg.lua", "-F"};
    std::vector<char*> args;
    // args points into the strings of argv, which must therefore stay unchanged until the spawn
    // has returned.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output is opened before errors because only this action creates the file; the next one
    // appends to it.
    posix_spawn_file_actions_addopen(&actions, 1, (m_dir + "/prosody.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (m_dir + "/prosody.out").c_str(), O_WRONLY | O_APPEND, 0600);
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Waits up to 15 seconds, 300 tries 50 ms apart. After a timeout m_pid stays set, so stop()
    // still ends the process.
    for (int i = 0; i < 300 && m_pid > 0; ++i) {
      if (LoopbackPortOpen(m_port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    // Allows about 5 seconds for an orderly end, 250 tries 20 ms apart. Once the child has been
    // collected here, the next waitpid gives -1 rather than 0, so SIGKILL is sent only to a
    // process that is still running.
    for (int i = 0; i < 250 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(m_pid, &status, WNOHANG) == 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
    // Makes a second stop() do nothing, so the destructor cannot signal a pid that the system has
    // since given to another process.
    m_pid = -1;
  }
  //! The users prosody counts as online (its own view, through prosodyctl's shell).
  std::string onlineUsers() {
    return Shell("prosodyctl --config " + m_dir + "/prosody.cfg.lua shell 'c2s:show()' 2>/dev/null");
  }
  int port() const { return m_port; }
  std::string caFile() const { return m_dir + "/ca.pem"; }

 private:
  std::string m_dir;
  int m_port;
  pid_t m_pid = -1;
};

inline bool HaveProsody() { return Shell("test -x /usr/bin/prosody && test -x /usr/bin/prosodyctl && echo yes") == "yes\n"; }

}  // namespace nktest
