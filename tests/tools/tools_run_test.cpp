// tests/tools/tools_run_test.cpp — axo_run and smfdump as a user runs them: bad input gets a clear
// error and a non-zero status, a stop by signal keeps the output and runs the shutdown path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"

namespace {

struct ToolRun {
  int status = -1;  //!< exit status, 128 + signal when killed by one, -1 when it had to be killed
  std::string out, err;
};

// Runs `args` with both outputs captured; when `sig` is set it is sent once standard output holds
// `marker`. Waits at most `seconds`, then kills the child.
ToolRun RunTool(const std::vector<std::string>& args, int seconds, int sig = 0, const std::string& marker = "") {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ToolRun r;
  bool fired = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    if (!fired && sig != 0 && r.out.find(marker) != std::string::npos) {
      fired = true;
      ::kill(pid, sig);
    }
    if (::poll(fds, 2, 20) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > waitUntil) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return r;  // status stays -1: it hung
    }
    ::usleep(10000);
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string Write(const qvtest::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.file(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(AxoRun, RefusesWhatIsNotAWholeScript) {
  qvtest::TempDir dir;
  const std::string big = Write(dir, "big.axo", std::string(5000, '#') + "\nprint 'ran'\n");
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{QV_AXO_RUN, dir.path()}, "it is a folder"},
      {{QV_AXO_RUN, "/dev/zero"}, "at most 67108864 bytes"},
      {{QV_AXO_RUN, dir.file("missing.axo")}, "cannot open"},
      {{QV_AXO_RUN, "--max-script-bytes", "4096", big}, "at most 4096 bytes"},
      {{QV_AXO_RUN, "--max-script-bytes", "-1", big}, "needs a positive number"},
  };
  for (const Case& c : cases) {
    const ToolRun r = RunTool(c.args, 20);
    EXPECT_NE(r.status, 0) << c.args.back();
    EXPECT_NE(r.status, -1) << c.args.back() << " hung";
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args.back();
  }
  // Within the cap it runs.
  const ToolRun ok = RunTool({QV_AXO_RUN, "--max-script-bytes", "8192", big}, 20);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "ran\r\n");
}

TEST(AxoRun, AnUncaughtErrorExitsNonZero) {
  qvtest::TempDir dir;
  const ToolRun r = RunTool({QV_AXO_RUN, Write(dir, "bad.axo", "print 'a'\nundefined_name\n")}, 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a\r\n");
  EXPECT_NE(r.err.find("NameError"), std::string::npos) << r.err;
}

TEST(AxoRun, AStopBySignalRunsTheShutdownFunctionsAndKeepsTheOutput) {
  qvtest::TempDir dir;
  // Standard output is a pipe here, so it is fully buffered: the long line pushes "started" out,
  // "looping" only the flush at the stop can show. Once stopped every block raises SystemExit.
  const std::string script = Write(dir, "loop.axo",
                                   "print 'started'\n"
                                   "print '" + std::string(6000, 'x') + "'\n"
                                   "print 'looping'\n"
                                   "while 1:\n"
                                   "    x = 1\n");
  for (int sig : {SIGTERM, SIGINT}) {
    const ToolRun r = RunTool({QV_AXO_RUN, script}, 20, sig, "started");
    ASSERT_NE(r.status, -1) << "hung after signal " << sig;
    EXPECT_EQ(r.status, 0) << sig << ": " << r.err;
    EXPECT_TRUE(r.out == "started\r\n" + std::string(6000, 'x') + "\r\nlooping\r\n") << sig << ": " << r.out.size();
    EXPECT_NE(r.err.find("axo_run: stopping\n"), std::string::npos) << r.err;  // the shutdown function
    EXPECT_NE(r.err.find("axo_run: stopped\n"), std::string::npos) << r.err;   // the ordered stop
  }
}

// The libraries a script reaches only through a feature (directory, XML, TLS, PAM, SQLite, volume
// probes) are loaded when it is first used, not at every start; the loader's own report (LD_DEBUG)
// names what it loaded. A Lua script that opens a database loads SQLite then, and it works.
TEST(AxoRun, LoadsFeatureLibrariesAtFirstUse) {
  qvtest::TempDir dir;
  const std::string plain = Write(dir, "plain.axo",
                                  "import axo.lua\nlua = axo.lua.create()\nprint lua.execute('return 40 + 2')\n");
  const std::string sql = Write(dir, "sql.axo",
                                "import axo.lua\nlua = axo.lua.create()\n"
                                "print lua.execute(\"local db = sqlite3.open_memory() local n = 0 "
                                "for row in db:nrows('select 6 * 7 as x') do n = row.x end db:close() return n\")\n");
  const char* lazy[] = {"libldap", "liblber", "libxml2", "libssl", "libcrypto", "libpam", "libsqlite3", "libblkid",
                        "libsmbclient"};
  ::setenv("LD_DEBUG", "files", 1);
  const ToolRun first = RunTool({QV_AXO_RUN, plain}, 30);
  const ToolRun second = RunTool({QV_AXO_RUN, sql}, 30);
  ::unsetenv("LD_DEBUG");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("42"), std::string::npos) << first.out;
  ASSERT_NE(first.err.find("file=libc.so.6"), std::string::npos) << "no loader report: " << first.err;
  for (const char* name : lazy)
    EXPECT_EQ(first.err.find(std::string("file=") + name), std::string::npos) << name << " loaded at start";
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("42"), std::string::npos) << second.out;
  EXPECT_NE(second.err.find("file=libsqlite3.so.0"), std::string::npos) << "SQLite not loaded by its first use";
}

TEST(Smfdump, RefusesABadRowCount) {
  for (const char* rows : {"-1", "abc", "12x", ""}) {
    const ToolRun r = RunTool({QV_SMFDUMP, "--rows", rows, "/dev/null"}, 20);
    EXPECT_EQ(r.status, 2) << rows;
    EXPECT_NE(r.err.find("--rows needs a count"), std::string::npos) << rows << ": " << r.err;
  }
}

}  // namespace
