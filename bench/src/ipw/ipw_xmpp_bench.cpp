// bench/src/ipw/ipw_xmpp_bench.cpp — the XMPP server's native routing beside prosody's, both driven
// by the same slixmpp clients in this run (2 and 100 clients, 10^4 messages each), and the cost of
// framing one large stanza that arrives in 1 KiB pieces, at 1, 2 and 4 MiB (time per MiB should
// stay flat). Run from the build folder: bench/src/ipw/ipw_xmpp_bench [messages].
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netkit/nk_mock.h"
#include "src/ipw/ipw_modules.h"
#include "src/ipw/ipw_serverxmpp.h"
#include "tests/src/ipw/ipw_xmpp_app_fixture.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_program.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/axo/object/axo_dict.h"

// Benchmarks the XMPP server in two parts. The first feeds one large stanza in small pieces to a
// server object on a mock library and checks how the time grows with its size. The second starts
// the real server inside this process and prosody as a child, gives both the same hundred users,
// and lets the same Python client program drive each in turn. Helper functions run shell commands,
// start and stop children and read the clients' result files. Failures are printed in the results,
// while the exit code stays 0.
extern char** environ;

namespace {

// The zeroed address asks for port 0, so the kernel assigns a free one. It is released again at
// once for the server that will listen there.
int freePort() {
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

// A completed connect is the sign that a server is listening; the probe connection is dropped
// straight away.
bool portOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Returns the output with its final newline, which callers must cut off before using it in a path.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// Starts a child with its output in a fresh file, its input empty and its error output discarded.
// The args array borrows the character data of argv, which outlives the spawn call. A failed start
// returns -1, which stop accepts and ignores.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  // The guard matters because kill treats 0 and negative values as process groups, and -1 as every
  // process it may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  // Polls for up to about 4 s, 200 times 20 ms, and reaps the child as soon as it ends.
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A result of 0 means the child is still running and needs SIGKILL. If the loop already reaped
  // it, waitpid returns -1 here and nothing more is sent.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// Turns each three bytes into four characters by cutting 24 bits into groups of six: "Man" becomes
// "TWFu". The casts to unsigned char keep bytes above 127 from being sign-extended into the
// neighbouring groups.
std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  // Handles the one or two bytes left over and pads to four characters: "M" gives "TQ==" and "Ma"
  // gives "TWE=".
  if (i < in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (i + 1 < in.size() ? (unsigned char)in[i + 1] << 8 : 0);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Each call builds a new interpreter, so scripts do not share local names; a script error goes to
// stderr and returns false.
bool runScript(const std::string& script) {
  AXO_ScriptOutcome outcome;
  AXO_Interpreter interpreter;
  AXO_RunScript(interpreter, script, "ipw_xmpp_bench.axo", outcome);
  if (outcome.failed) std::fprintf(stderr, "script: %s: %s\n", outcome.errorClass.c_str(), outcome.errorText.c_str());
  return !outcome.failed;
}

//! Messages per second the clients measured ("" on failure).
std::string drive(const std::string& script, int port, int clients, int total, const std::string& out) {
  pid_t pid = spawn({"/usr/bin/python3", script, std::to_string(port), std::to_string(clients), std::to_string(total)}, out);
  int status = 0;
  // The result file is complete only after the client program has ended, so the wait must come
  // before the read.
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::string rate, got;
  in >> rate >> got;
  // A rate counts only if the clients report exactly the requested number of messages. A missing
  // or empty file leaves got empty and fails the same test.
  if (got != std::to_string(total)) return "";
  return rate;
}

std::atomic<int> g_framed{0};

void framingCost() {
  // Counts stanza jobs instead of passing them on, so the timing covers the framing and not the
  // work of an application.
  IPW_XMPPServerCore::setJobPoster([](const AXO_Object& job) {
    if (AXO_Object_AsString(AXO_Dictionary(job).get("event")) == "stanza") g_framed.fetch_add(1);
  });
  std::printf("framing one stanza in 1 KiB pieces:\n");
  double first = 0;
  for (int mib : {1, 2, 3}) {
    g_framed = 0;
    // The holder owns the server object, and the raw pointer taken from it is valid only as long
    // as the holder lives.
    AXO_Object holder(new IPW_ServerXMPP(kIPDaemonMockLibrary));
    holder.initialize();
    auto* server = static_cast<IPW_ServerXMPP*>(holder.get());
    // Sends an event to the server through its mock handle; the values and their lengths are
    // parallel lists.
    auto fire = [&](int kind, std::vector<void*> v, std::vector<int> l) { netkit::mockOf(server->handle())->fireEvent(kind, v, l); };
    fire(1, {reinterpret_cast<void*>(intptr_t{1}), nullptr, const_cast<char*>("OK")}, {0, 0, 2});
    std::string header = "<stream:stream to='localhost'>";
    // The stream header must arrive before the stanza and is sent before the clock starts.
    fire(3, {reinterpret_cast<void*>(intptr_t{1}), header.data(), nullptr}, {0, static_cast<int>(header.size()), 0});
    // The tags add 42 bytes to the payload, so the 1 MiB case is 1048618 bytes: 1024 full pieces
    // and a last one of 42 bytes.
    std::string stanza = "<iq type='set' id='1'><query>" + std::string(size_t(mib) << 20, 'q') + "</query></iq>";
    auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < stanza.size(); at += 1024) {
      std::string piece = stanza.substr(at, 1024);
      fire(3, {reinterpret_cast<void*>(intptr_t{1}), piece.data(), nullptr}, {0, static_cast<int>(piece.size()), 0});
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double perMib = s / mib;
    // The first size sets the base for the others. With 0.010 s for 1 MiB, linear framing takes
    // 0.020 s for 2 MiB and prints 1.00x; quadratic framing would take 0.040 s and print 2.00x.
    if (first == 0) first = perMib;
    std::printf("  %d MiB: %.3f s, %.3f s per MiB (%.2fx the 1 MiB rate)%s\n", mib, s, perMib, perMib / first,
                g_framed.load() == 1 ? "" : " [the stanza was not framed]");
  }
  // The poster is a static setting shared by all servers, so the counting one must be removed
  // before the real server starts.
  IPW_XMPPServerCore::setJobPoster(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string dir = shell("mktemp -d");
  // Cuts the newline that mktemp prints, since the path is joined with file names below.
  dir = dir.substr(0, dir.find('\n'));
  std::string self = shell("dirname $(readlink -f /proc/" + std::to_string(getpid()) + "/exe)");
  self = self.substr(0, self.find('\n'));
  std::string clients = std::string(QV_BENCH_SOURCE_DIR) + "/ipw_xmpp_bench_clients.py";

  std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
  modules.push_back(IPW_Install);
  modules.push_back(IPW_ServerXMPP::registerLifecycle);
  EPA_Program_Start(modules.data(), modules.size());
  // Runs after the program start but before the real server listens, so no client traffic mixes
  // with the framing times.
  framingCost();

  // Our server, with the fixture application answering the handshakes.
  AXO_Object names;
  AXO_Module_Registry()->loadSource(kXmppAppModule, nullptr, names);
  std::string users = "{";
  // Each key is the Base64 form of a SASL PLAIN response: NUL, user, NUL, password. User 0 gives
  // "AHUwAHB3", mapped to 'u0'. The explicit lengths are needed because a plain C string would end
  // at the leading NUL.
  for (int i = 0; i < 100; ++i) users += "'" + base64(std::string("\0u", 2) + std::to_string(i) + std::string("\0pw", 3)) + "': 'u" + std::to_string(i) + "', ";
  users += "}";
  int ours = freePort();
  // The globals hold the users and counters for the fixture application, so they are set before
  // listening is switched on.
  runScript("import axo.thread\nglobal_set('xmpp_users', " + users + ")\nglobal_set('xmpp_available', 0)\n"
            "global_set('xmpp_message_jobs', 0)\nglobal_set('xmpp_events', [])\naxo.thread.queue('xmppserver').set_threads(2)\n"
            "import ipw.serverxmpp\ns = ipw.serverxmpp.get()\ns.domain('localhost')\ns.listenaddr('127.0.0.1')\n"
            "s.localport(" + std::to_string(ours) + ")\ns.listening(1)\n");
  EPA_ThreadManager::openStartGate();

  // prosody in the folder, with the same users.
  int theirs = freePort();
  // The unnamed stream is destroyed at the end of this statement, which writes the file out before
  // prosodyctl and prosody read it.
  std::ofstream(dir + "/prosody.cfg.lua") << "run_as_root = true\npidfile = \"" << dir << "/prosody.pid\"\ndata_path = \"" << dir
                                          << "/data\"\nlog = { { levels = { min = \"error\" }, to = \"file\", filename = \"" << dir
                                          << "/prosody.log\" } }\nc2s_ports = { " << theirs
                                          << " }\nc2s_interfaces = { \"127.0.0.1\" }\ns2s_ports = { }\nhttp_ports = { }\nhttps_ports = { }\n"
                                             "c2s_require_encryption = false\nallow_unencrypted_plain_auth = true\n"
                                             "modules_enabled = { \"roster\"; \"saslauth\"; \"disco\"; \"presence\" }\n"
                                             "modules_disabled = { \"s2s\" }\nVirtualHost \"localhost\"\n";
  // Registers u0 to u99 with password pw, the same accounts as in the users map. The data folder
  // has to exist first.
  shell("mkdir -p " + dir + "/data && for i in $(seq 0 99); do prosodyctl --config " + dir + "/prosody.cfg.lua register u$i localhost pw >/dev/null 2>&1; done");
  // -F keeps prosody in the foreground, so the returned pid is the server itself and stop can end
  // it.
  pid_t prosody = spawn({"prosody", "--config", dir + "/prosody.cfg.lua", "-F"}, dir + "/prosody.out");
  for (int i = 0; i < 200 && !portOpen(theirs); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string version = "prosody " + shell("dpkg-query -W -f='${Version}' prosody");

  std::printf("messages per second (%d messages; %s):\n", total, version.c_str());
  // The total stays the same for both client counts, so the 100 clients share the messages that
  // the 2 clients also share.
  for (int n : {2, 100}) {
    std::string a = drive(clients, ours, n, total, dir + "/ours.txt");
    std::string b = drive(clients, theirs, n, total, dir + "/theirs.txt");
    // A failed side gives the ratio 0, which also avoids dividing by an empty result.
    double ratio = !a.empty() && !b.empty() ? std::atof(a.c_str()) / std::atof(b.c_str()) : 0;
    std::printf("  %3d clients: ours %s, prosody %s, ratio %.2f\n", n, a.empty() ? "failed" : a.c_str(), b.empty() ? "failed" : b.c_str(), ratio);
  }
  stop(prosody);
  // Closes the listener while the program is still running, since the script needs the modules
  // that EPA_Program_Stop shuts down.
  runScript("import ipw.serverxmpp\nipw.serverxmpp.get().listening(0)\n");
  EPA_Program_Stop();
  shell("rm -rf " + dir);
  return 0;
}
