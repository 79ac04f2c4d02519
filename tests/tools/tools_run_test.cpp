// tests/tools/tools_run_test.cpp — axo_run and smfdump as a user runs them: bad input gets a clear
// error and a non-zero status, a stop by signal keeps the output and runs the shutdown path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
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
// `cwd` (when given) is the folder the tool starts in.
ToolRun RunTool(const std::vector<std::string>& args, int seconds, int sig = 0, const std::string& marker = "",
                const std::string& cwd = "") {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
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

//! Standard output of a shell command (sh -c) without its final newline.
std::string Sh(const std::string& command) {
  const ToolRun r = RunTool({"/bin/sh", "-c", command}, 60);
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

//! The "row" lines of one table in smfdump's text of a file.
std::vector<std::string> DumpRows(const std::string& dump, const std::string& table) {
  std::vector<std::string> rows;
  bool in = false;
  size_t at = 0;
  while (at < dump.size()) {
    size_t end = dump.find('\n', at);
    if (end == std::string::npos) end = dump.size();
    const std::string line = dump.substr(at, end - at);
    at = end + 1;
    if (line.rfind("table ", 0) == 0) in = line.rfind("table '" + table + "' ", 0) == 0;
    else if (in && line.rfind("  row ", 0) == 0) rows.push_back(line.substr(line.find(": ") + 2));
  }
  return rows;
}

bool HasRow(const std::vector<std::string>& rows, const std::string& row) {
  return std::find(rows.begin(), rows.end(), row) != rows.end();
}

// Scans through "cpp.scanner" in the server's edition (axo_run), read back by smfdump: a tree with
// folder links and a folder whose stored NT ACL holds an object entry, a root that is gone, and a
// skipped scan. Each scan file is Gen A; a failed scan raises to the script after the file closed.
TEST(AxoRun, ScansOfLinksObjectEntriesAMissingRootAndASkip) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing security.* attributes needs root";
  qvtest::TempDir dir;
  const std::string root = dir.file("tree");
  const std::string made = Sh(
      "set -e; cd '" + dir.path() + "'; mkdir -p tree/target tree/obj ok missing skip; echo x > tree/target/in.txt; "
      "echo y > tree/file.txt; ln -s target tree/lf; ln -s file.txt tree/lfile; ln -s nowhere tree/dangling; "
      "/usr/bin/python3 -c \"import os; from samba.dcerpc import xattr, security; from samba.ndr import ndr_pack\n"
      "n = xattr.NTACL(); n.version = 1\n"
      "n.info = security.descriptor.from_sddl('O:S-1-5-21-1-2-3-500G:S-1-22-2-0D:P(A;;0x1f01ff;;;WD)"
      "(OA;;CR;ab721a53-1e2f-11d0-9819-00aa0040529b;;WD)', security.dom_sid('S-1-5-21-1-2-3'))\n"
      "os.setxattr('tree/obj', 'security.NTACL', ndr_pack(n))\" 2>&1 && echo made");
  if (made != "made") GTEST_SKIP() << "no stored NT ACL here (python3-samba, security.* attributes): " << made;
  const std::string script = Write(dir, "scans.axo",
      "from cpp.scanner import Scanner\n"
      "global_set('ui_version', '7.1.2')\n"
      "s = Scanner()\n"
      "print 'ok', s.scan('" + dir.file("ok") + "/', 'NTFS', '" + root + "', {})\n"
      "try:\n"
      "    s.scan('" + dir.file("missing") + "/', 'NTFS', '" + dir.file("gone") + "', {})\n"
      "    print 'missing scanned'\n"
      "except Exception, e:\n"
      "    print 'missing raised'\n"
      "global_set('scan_skip', 1)\n"
      "try:\n"
      "    s.scan('" + dir.file("skip") + "/', 'NTFS', '" + root + "', {})\n"
      "    print 'skip scanned'\n"
      "except ScanSkipError, e:\n"
      "    print 'skip raised [' + str(e) + ']', global_get('scan_skip', 'removed')\n");
  const ToolRun run = RunTool({QV_AXO_RUN, script}, 60);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("missing raised"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("skip raised [] removed"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("scanned"), std::string::npos) << run.out;
  auto dumpOf = [&](const std::string& folder) {
    const std::string file = Sh("ls '" + dir.file(folder) + "'/*.fsi");
    const ToolRun d = RunTool({QV_SMFDUMP, file}, 30);
    EXPECT_EQ(d.status, 0) << folder << ": " << d.err;
    return d.out;
  };

  const std::string ok = dumpOf("ok");
  EXPECT_NE(ok.find(" generation A\n"), std::string::npos) << ok.substr(0, 200);
  const std::vector<std::string> paths = DumpRows(ok, "Path");
  std::string lfRow, objRow, targetRow;
  for (const std::string& row : paths) {
    if (row.find("| 'lf' |") != std::string::npos) lfRow = row;
    if (row.find("| 'obj' |") != std::string::npos) objRow = row;
    if (row.find("| 'target' |") != std::string::npos) targetRow = row;
  }
  EXPECT_EQ(paths.size(), 3u) << ok;
  EXPECT_NE(lfRow.find("| 1 | 'lf' | 'Re' |"), std::string::npos) << lfRow;  // parent 1, a reparse point
  ASSERT_FALSE(objRow.empty()) << ok;
  const std::string objNumber = objRow.substr(0, objRow.find(' '));
  std::set<std::string> files;
  for (const std::string& row : DumpRows(ok, "File")) files.insert(row.substr(row.find("| '") + 3, row.find("' |") - row.find("| '") - 3));
  EXPECT_EQ(files, (std::set<std::string>{"file.txt", "lfile", "dangling", "in.txt"})) << ok;
  EXPECT_TRUE(HasRow(DumpRows(ok, "Error"), "'PathDACL' | '" + root + "/obj' | 'Unexpected AceType'")) << ok;
  EXPECT_EQ(DumpRows(ok, "Error").size(), 1u) << ok;
  for (const std::string& row : DumpRows(ok, "PathDACL"))
    EXPECT_NE(row.rfind(objNumber + " |", 0), 0u) << "object entry's folder has DACL rows: " << row;
  EXPECT_NE(DumpRows(ok, "PathDACL").size(), 0u);
  EXPECT_TRUE(HasRow(DumpRows(ok, "Image"), "'Features' | ''")) << ok;

  // A failed scan's file is set aside in bad/, none is left for a sweep.
  EXPECT_EQ(Sh("ls '" + dir.file("missing") + "' '" + dir.file("skip") + "' | grep -ci 'fsi$'; true"), "0");
  const std::string missing = dumpOf("missing/bad");
  EXPECT_NE(missing.find(" generation A\n"), std::string::npos);
  const std::vector<std::string> failed = DumpRows(missing, "Image");
  EXPECT_TRUE(HasRow(failed, "'xType' | 'RuntimeError'")) << missing;
  EXPECT_TRUE(HasRow(failed, "'xString api' | 'GetFileSecurity'")) << missing;
  EXPECT_TRUE(HasRow(failed, "'xString decode' | 'No such file or directory'")) << missing;
  EXPECT_TRUE(HasRow(failed, "'xResource' | '" + dir.file("gone") + "'")) << missing;
  EXPECT_TRUE(DumpRows(missing, "Error").empty()) << missing;
  EXPECT_TRUE(DumpRows(missing, "Path").empty()) << missing;
  for (const std::string& row : failed) EXPECT_NE(row.rfind("'TStop'", 0), 0u) << row;

  const std::string skip = dumpOf("skip/bad");
  EXPECT_NE(skip.find(" generation A\n"), std::string::npos);
  EXPECT_TRUE(HasRow(DumpRows(skip, "Image"), "'xType' | 'ScanSkipError'")) << skip;
  EXPECT_TRUE(HasRow(DumpRows(skip, "Image"), "'xDecode' | ''")) << skip;
}

}  // namespace

namespace {

TEST(FsiSynth, RelativePathsAndItsErrorsInBothGenerations) {
  qvtest::TempDir dir;
  const ToolRun generated = RunTool({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/fsi/gen_manifest.py",
                                     "--out", dir.file("csv"), "--files", "30"},
                                    60);
  ASSERT_EQ(generated.status, 0) << generated.err;
  // A row with a field too few, after the good ones: its number is the records' count (the
  // header line is not counted).
  ::mkdir(dir.file("bad").c_str(), 0755);
  for (const char* name : {"folders.csv", "files.csv", "entities.csv", "aces.csv"})
    ASSERT_EQ(RunTool({"/bin/cp", dir.file("csv/") + name, dir.file("bad/") + name}, 10).status, 0) << name;
  std::string folders;
  {
    std::ifstream in(dir.file("bad/folders.csv"));
    folders.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t lines = static_cast<size_t>(std::count(folders.begin(), folders.end(), '\n'));
  std::ofstream(dir.file("bad/folders.csv"), std::ios::app) << "x\n";
  for (const std::string generation : {"", "--gen-b"}) {
    std::vector<std::string> base{QV_FSI_SYNTH};
    if (!generation.empty()) base.push_back(generation);
    auto with = [&](std::vector<std::string> more) {
      std::vector<std::string> a = base;
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
    // Paths relative to where the tool was started.
    ToolRun ok = RunTool(with({"csv", "out" + generation + ".fsi"}), 60, 0, "", dir.path());
    EXPECT_EQ(ok.status, 0) << generation << ok.err;
    EXPECT_EQ(ok.out.rfind(dir.file("out" + generation + ".fsi") + ": ", 0), 0u) << ok.out;
    EXPECT_EQ(::access(dir.file("out" + generation + ".fsi").c_str(), R_OK), 0) << generation;
    // The errors name the file and line, filled in.
    ToolRun missing = RunTool(with({"nothere", "x.fsi"}), 60, 0, "", dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "fsi_synth: IOError: " + dir.file("nothere/folders.csv") + " line 0: cannot be opened\n")
        << generation;
    ToolRun bad = RunTool(with({dir.file("bad"), dir.file("x.fsi")}), 60);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "fsi_synth: IOError: " + dir.file("bad/folders.csv") + " line " + std::to_string(lines) +
                           ": wrong number of fields\n")
        << generation;
  }
}

}  // namespace
