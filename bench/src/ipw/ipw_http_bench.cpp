// bench/src/ipw/ipw_http_bench.cpp — "ipw.http" GETs of one file from nginx, into LocalFile and
// into memory, beside `curl -o`, all against one nginx on loopback in one run.
//
//   ipw_http_bench [MiB]     (default 100)
//
// Three rounds, each side in turn; prints the best MB/s of each and the ratios script / curl
// (0.9 or more is the aim). The copies are compared with the source by size.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "src/ipw/ipw_http.h"
#include "src/ipw/ipw_modules.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/modules/axo_scripthost.h"
#include "xpl/epa/epa_program.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

// Times an HTTP GET of one random file in three ways against a private nginx child: a script that
// writes to LocalFile, a script that holds the body in memory, and the curl command. main starts
// the script host, fills a temporary folder with the file and an nginx configuration, and waits
// until a curl fetch succeeds. It then runs the three transfers in each of three rounds and keeps
// the smallest time for each. The exit code reports whether the transfers were correct, not how
// fast they were.
extern char** environ;

namespace {
// Measures on the steady clock, so a change of the system time cannot distort a result. The time
// covers everything the callable does, including building an interpreter or starting a shell.
double seconds(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
long long fileSize(const std::string& name) {
  struct stat st {};
  // A file that cannot be examined gives -1, which can never equal the byte count of a complete
  // copy.
  return ::stat(name.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}
}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 100;
  XPK_SetEdition(XPK_EditionKind::server);
  XPK_ThreadGlobal mainRecord(true, nullptr);
  // EPA_Program_Start gets just a pointer and a count, so both ipw registrars must be in the
  // vector before that call.
  std::vector<EPA_LifeCycleRegistrar> modules = AXO_ScriptHost_Modules();
  modules.push_back(IPW_Install);
  modules.push_back(IPW_HTTP_Register);
  EPA_Program_Start(modules.data(), modules.size());

  char dirTemplate[] = "/tmp/ipw_http_bench.XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string d = dirTemplate;
  // Derives the port from the process id, so it lies in 20000..39999 and runs side by side rarely
  // collide: pid 43210 gives 3210 + 20000 = 23210.
  const int port = 20000 + static_cast<int>(getpid() % 20000);
  mkdir((d + "/www").c_str(), 0755);
  mkdir((d + "/logs").c_str(), 0755);
  std::system(("head -c " + std::to_string(mib * 1048576) + " /dev/urandom > " + d + "/www/big.bin").c_str());
  {
    std::ofstream conf(d + "/nginx.conf");
    // Under root, nginx would switch its worker to an unprivileged account, which cannot enter the
    // 0700 folder that mkdtemp makes; "user root" keeps the file readable.
    conf << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d
         << "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
         << "  client_body_temp_path " << d << "/logs/b;\n  proxy_temp_path " << d << "/logs/p;\n  fastcgi_temp_path " << d
         << "/logs/f;\n  uwsgi_temp_path " << d << "/logs/u;\n  scgi_temp_path " << d << "/logs/s;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << d << "/www;\n  }\n}\n";
  }
  std::string c = d + "/nginx.conf", e = d + "/logs/error.log";
  // "daemon off;" keeps nginx in the foreground, so the spawned pid is the process that kill and
  // waitpid address at the end.
  const char* args[] = {"/usr/sbin/nginx", "-p", d.c_str(), "-e", e.c_str(), "-c", c.c_str(), "-g", "daemon off;", nullptr};
  pid_t nginx = -1;
  if (posix_spawn(&nginx, args[0], nullptr, nullptr, const_cast<char* const*>(args), environ) != 0) {
    std::fprintf(stderr, "cannot start nginx\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
  // nginx needs a moment before it listens, so failed fetches are repeated up to 100 times with 50
  // ms pauses.
  for (int i = 0; i < 100 && std::system(("curl -s -o /dev/null " + url).c_str()) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Converts MiB to decimal megabytes for the MB/s figures: 100 MiB is 104.8576 MB.
  const double mb = static_cast<double>(mib) * 1048576 / 1e6;
  double toFile = 1e30, toMemory = 1e30, curl = 1e30;
  bool ok = true;
  for (int round = 0; round < 3; ++round) {
    AXO_ScriptOutcome a, b;
    toFile = std::min(toFile, seconds([&] {
      AXO_Interpreter interpreter;
      AXO_RunScript(interpreter, "import ipw.http\nh = ipw.http.create()\nh.LocalFile = '" + d + "/file.copy'\nprint h.Get('" + url + "')\n",
                    "ipw_http_bench.axo", a);
    }));
    // The limit is one byte above the file size, 104857601 for 100 MiB, so the whole body stays
    // below it.
    toMemory = std::min(toMemory, seconds([&] {
      AXO_Interpreter interpreter;
      AXO_RunScript(interpreter, "import ipw.http\nh = ipw.http.create()\nh.TransferredDataLimit = " + std::to_string(mib * 1048576 + 1) +
                                     "\nprint h.Get('" + url + "'), h.TransferredData[2]\n",
                    "ipw_http_bench.axo", b);
    }));
    curl = std::min(curl, seconds([&] { std::system(("curl -s -o " + d + "/curl.copy " + url).c_str()); }));
    // The memory script must print exactly the result 0 and the full length, "0 104857600" for 100
    // MiB. Once ok is false it stays false, so one bad round decides the exit code.
    ok = ok && !a.failed && !b.failed && a.output.rfind("0", 0) == 0 && b.output == "0 " + std::to_string(mib * 1048576) + "\r\n" &&
         fileSize(d + "/file.copy") == mib * 1048576 && fileSize(d + "/curl.copy") == mib * 1048576;
    if (!ok) std::fprintf(stderr, "round %d: a transfer failed: %s %s\n", round + 1, a.output.c_str(), b.output.c_str());
  }
  std::string version;
  if (FILE* v = popen("curl --version | head -1", "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, v) != nullptr) version += buffer;
    pclose(v);
  }
  std::printf("%ld MiB GET from nginx, best of 3 (%s", mib, version.c_str());
  std::printf("  LocalFile  %8.1f MB/s\n  memory     %8.1f MB/s\n  curl -o    %8.1f MB/s\n", mb / toFile, mb / toMemory, mb / curl);
  // These are ratios of times with curl on top, which equals script speed over curl speed: curl
  // 0.10 s and LocalFile 0.125 s print 0.80.
  std::printf("  ratio LocalFile / curl %.2f, memory / curl %.2f\n", curl / toFile, curl / toMemory);
  // nginx has to be gone before the folder is removed, because its logs and pid file live there.
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  EPA_Program_Stop();
  std::system(("rm -rf '" + d + "'").c_str());
  return ok ? 0 : 1;
}
