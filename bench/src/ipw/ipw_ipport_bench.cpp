// bench/src/ipw/ipw_ipport_bench.cpp — "ipw.ipport" lines from a script beside a python socket
// loop, both against one socat echo, in one run.
//
//   ipw_ipport_bench [lines]     (default 100000)
//
// Each side sends a line and reads it back, lines times, over one connection. Both count the
// lines they got back and must agree with the lines sent. Three rounds in turn; prints the best
// time of each side and the ratio python / script (1.0 or more: the script is at least as fast).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "src/ipw/ipw_ipport.h"
#include "src/ipw/ipw_modules.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_program.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

// Measures line-by-line round trips through one socat echo server, once from a script using
// ipw.ipport and once from a Python socket loop. main picks a free port, starts socat on it and
// waits until it accepts connections. Three rounds then run the script inside this process and
// Python as a child, keeping the best time of each side. The result counts only if both sides got
// back as many matching lines as were sent; otherwise the exit code is 1.
extern char** environ;

namespace {

// Binds to port 0, which the zeroed address supplies, so the kernel picks an unused port, and
// getsockname then reads it back. The socket is closed again so that socat can bind the same
// number.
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

// Probes with a real connection, so socat accepts each successful probe and forks a child for it,
// which ends when the probe closes.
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

// The text is passed to the shell inside single quotes, so it must not contain a single quote
// itself. The raw literal leaves \r\n for Python to interpret. The clock starts once the
// connection is made and TCP_NODELAY is set, so interpreter start-up is not part of the time.
const char* const kPython = R"PY(
import socket, sys, time
n, port = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
f = s.makefile("rb")
t = time.perf_counter()
got = 0
for i in range(n):
    s.sendall(b"line %d\r\n" % i)
    if f.readline().rstrip(b"\r\n") == b"line %d" % i:
        got += 1
print("%.6f %d" % (time.perf_counter() - t, got))
)PY";

}  // namespace

int main(int argc, char** argv) {
  long lines = argc > 1 ? std::atol(argv[1]) : 100000;
  XPK_SetEdition(XPK_EditionKind::server);
  XPK_ThreadGlobal mainRecord(true, nullptr);
  std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
  modules.push_back(IPW_Install);
  modules.push_back(IPW_IPPort_Register);
  EPA_Program_Start(modules.data(), modules.size());

  int port = freePort();
  // "fork" lets the one listener outlive each connection; without it socat would end after the
  // first probe, and no timed run could connect.
  std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
  const char* socatArgs[] = {"socat", listen.c_str(), "EXEC:cat", nullptr};
  pid_t socat = -1;
  if (posix_spawnp(&socat, "socat", nullptr, nullptr, const_cast<char* const*>(socatArgs), environ) != 0) {
    std::fprintf(stderr, "cannot start socat\n");
    return 1;
  }
  // Gives socat up to 200 tries with 50 ms between them, about 10 s, to start listening.
  for (int i = 0; i < 200 && !portOpen(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string version;
  if (FILE* v = popen("socat -V 2>/dev/null | head -2 | tail -1; /usr/bin/python3 --version", "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, v) != nullptr) version += buffer;
    pclose(v);
  }

  // Each pass waits for the echo before sending the next line, so the time measures round trips
  // and not bulk throughput. The count is the script's sole output, which lets atol read it
  // directly.
  std::string script =
      "import ipw.ipport\n"
      "p = ipw.ipport.create()\n"
      "p.Connect('127.0.0.1', " + std::to_string(port) + ")\n"
      "got = 0\n"
      "for i in range(0, " + std::to_string(lines) + "):\n"
      "    p.SendLine('line ' + str(i))\n"
      "    if p.GetLine() == 'line ' + str(i):\n"
      "        got = got + 1\n"
      "print got\n";
  // Three rounds, each side in turn; the best time of each side counts (the machine is shared).
  double ours = 1e30, theirs = 1e30;
  long ourGot = 0, theirGot = 0;
  std::string command = "/usr/bin/python3 -c '" + std::string(kPython) + "' " + std::to_string(lines) + " " + std::to_string(port);
  for (int round = 0; round < 3; ++round) {
    AXO_ScriptOutcome outcome;
    rusage before{};
    // RUSAGE_SELF covers all threads of this process but not socat or Python, so the difference is
    // the CPU cost of the script side alone.
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    {
      // The inner block destroys the interpreter before the clock is read, so its teardown is part
      // of the measured time.
      AXO_Interpreter interpreter;
      AXO_RunScript(interpreter, script, "ipw_ipport_bench.axo", outcome);
    }
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // Adds user and system time in seconds. If the sum grows by 2.0 s over 100000 lines, the round
    // prints 20.0 us/line.
    auto cpu = [](const rusage& u) { return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6; };
    std::printf("round %d: script %.3f s wall, %.1f us/line of its own CPU\n", round + 1, t, (cpu(after) - cpu(before)) * 1e6 / lines);
    if (outcome.failed) {
      std::fprintf(stderr, "script failed: %s: %s\n", outcome.errorClass.c_str(), outcome.errorText.c_str());
      kill(socat, SIGTERM);
      return 1;
    }
    ourGot = std::atol(outcome.output.c_str());
    if (t < ours) ours = t;
    double pt = 0;
    if (FILE* p = popen(command.c_str(), "r")) {
      // Python prints its seconds and its count. If either cannot be read, pt becomes 0 and the
      // round is left out of the best time.
      if (std::fscanf(p, "%lf %ld", &pt, &theirGot) != 2) pt = 0;
      pclose(p);
    }
    if (pt > 0 && pt < theirs) theirs = pt;
  }
  kill(socat, SIGTERM);
  waitpid(socat, nullptr, 0);
  EPA_Program_Stop();
  // theirs still at its starting value means that no Python round gave a usable time, and a ratio
  // built on it would be meaningless.
  if (ourGot != lines || theirGot != lines || theirs >= 1e30) {
    std::fprintf(stderr, "line counts differ: script %ld, python %ld of %ld\n", ourGot, theirGot, lines);
    return 1;
  }
  std::printf("peers: %s", version.c_str());
  // Python's time is on top, so a value above 1 favours the script: 2.0 s against 1.6 s gives
  // 1.25.
  std::printf("%ld lines: script %.3f s (%.1f us/line), python %.3f s (%.1f us/line), ratio python/script %.2f\n", lines, ours,
              ours * 1e6 / lines, theirs, theirs * 1e6 / lines, theirs / ours);
  return 0;
}
