// xpl/platform/plat_impersonate.cpp — thread identities by raw system calls; programs started
// through the bottom layers' runner (xpl/spawn).
#include "xpl/platform/plat_impersonate.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "xpl/spawn/spawn_child.h"

namespace plat {
namespace {

// Limit for both the list to install and the list read back from the system. 65536 groups are
// accepted; one more is refused.
constexpr size_t kImpMaxGroups = 65536;

// What impRestore needs to undo an impersonation. The ids and groups mean something only while
// active is true.
struct ImpSaved {
  bool active = false;
  uint32_t euid = 0;
  uint32_t egid = 0;
  std::vector<gid_t> groups;
};
// One record per thread, matching the per-thread identity: a thread can neither see nor undo what
// another has taken on.
thread_local ImpSaved t_impSaved;

// An empty list is passed as a count of 0, which removes all supplementary groups. Failure is -1
// with errno set.
long impSetGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

uint32_t impError(int error) { return error == EPERM ? kErrorPrivilegeNotHeld : 1359u; }  // ERROR_INTERNAL_ERROR

//! Back to the saved identity: uid first, since only the saved root may set groups and gid.
bool impRestore(const ImpSaved& saved) {
  // Each call stands to the left of "&& ok", so a failed step does not skip the later ones and as
  // much as possible is restored. The -1 arguments leave the real and saved ids alone.
  bool ok = ::syscall(SYS_setresuid, -1, saved.euid, -1) == 0;
  ok = impSetGroups(saved.groups) == 0 && ok;
  ok = ::syscall(SYS_setresgid, -1, saved.egid, -1) == 0 && ok;
  return ok;
}

}  // namespace

uint32_t impersonateThread(const ThreadIdentity& who) {
  if (who.groups.size() > kImpMaxGroups) return impError(EINVAL);
  // An earlier identity is dropped first, so what is saved below is the thread's own identity and
  // not that of the user it was acting as. The size check above runs before this, so a list that
  // is too long leaves the current identity in place.
  if (uint32_t rc = revertThread(); rc != 0) return rc;
  ImpSaved saved;
  saved.euid = static_cast<uint32_t>(::syscall(SYS_geteuid));
  saved.egid = static_cast<uint32_t>(::syscall(SYS_getegid));
  // A size of 0 asks just for the count; the second call then fills a vector of exactly that
  // length.
  const long n = ::syscall(SYS_getgroups, 0, nullptr);
  if (n < 0 || static_cast<size_t>(n) > kImpMaxGroups) return impError(errno);
  saved.groups.resize(static_cast<size_t>(n));
  if (n > 0 && ::syscall(SYS_getgroups, n, saved.groups.data()) != n) return impError(errno);
  std::vector<gid_t> groups(who.groups.begin(), who.groups.end());
  // Groups, then gid, then uid: once the effective uid is no longer 0, the thread has lost the
  // right to change the other two.
  if (impSetGroups(groups) != 0) return impError(errno);
  if (::syscall(SYS_setresgid, -1, who.gid, -1) != 0 || ::syscall(SYS_setresuid, -1, who.uid, -1) != 0) {
    // Kept now because the system calls in impRestore may overwrite errno.
    const int error = errno;
    impRestore(saved);
    return impError(error);
  }
  // The record becomes active after all three changes have succeeded, so revertThread does not act
  // on a half-made switch.
  saved.active = true;
  t_impSaved = std::move(saved);
  return 0;
}

uint32_t revertThread() {
  if (!t_impSaved.active) return 0;
  // On failure the record stays active, so threadImpersonating still answers true and a later call
  // can try again.
  if (!impRestore(t_impSaved)) return impError(errno);
  t_impSaved = ImpSaved();
  return 0;
}

bool threadImpersonating() { return t_impSaved.active; }

std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // The program name: quotes group, nothing escapes.
  while (i < n && space(line[i])) ++i;
  // A blank line has no program name and gives an empty list.
  if (i >= n) return args;
  {
    std::string word;
    bool quoted = false;
    for (; i < n; ++i) {
      // Quotes vanish and may open or close inside the word: "C:\a b"\c gives the one word C:\a
      // b\c. An unclosed quote runs to the end of the line.
      if (line[i] == '"') quoted = !quoted;
      else if (!quoted && space(line[i])) break;
      else word += line[i];
    }
    args.push_back(std::move(word));
  }
  for (;;) {
    while (i < n && space(line[i])) ++i;
    if (i >= n) break;
    std::string word;
    bool quoted = false;
    while (i < n && (quoted || !space(line[i]))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') ++slashes, ++i;
        // Backslashes are special only before a quote, where each pair becomes one. Three and a
        // quote give one backslash and a literal quote; two and a quote give one backslash, and
        // the quote is left for the next pass to toggle grouping.
        if (i < n && line[i] == '"') {
          word.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            word += '"';
            ++i;
          }
        } else {
          word.append(slashes, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          word += '"';  // "" inside quotes is one literal quote
          // Both quotes are skipped and quoted stays true, so "a""b c" is the single argument a"b
          // c.
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      word += line[i++];
    }
    // Pushed even when empty, so "" on the line is kept as an empty argument.
    args.push_back(std::move(word));
  }
  return args;
}

int spawnProgram(const std::vector<std::string>& argv, const std::string& directory, int64_t& pid) {
  spawn::Options options;
  options.directory = directory.c_str();
  pid_t child = 0;
  if (int rc = spawn::start(argv, options, child); rc != 0) return rc;
  // Written on success only. The child then has to be reaped, by waitProgram or reapInBackground.
  pid = child;
  return 0;
}

bool waitProgram(int64_t pid, const std::function<bool()>& stop, int64_t killAfterMs) {
  using Clock = std::chrono::steady_clock;
  bool stopped = false;
  Clock::time_point killAt{};
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    // An error other than EINTR, such as ECHILD for a child already reaped, also ends the wait;
    // otherwise the loop would never finish. The program's exit status is not reported.
    if (got == static_cast<pid_t>(pid) || (got < 0 && errno != EINTR)) return !stopped;
    if (!stopped && stop && stop()) {
      // From here on stop is not asked again, and the answer is false even if the program exits by
      // itself on SIGTERM.
      stopped = true;
      ::kill(static_cast<pid_t>(pid), SIGTERM);
      killAt = Clock::now() + std::chrono::milliseconds(killAfterMs);
    } else if (stopped && Clock::now() >= killAt) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ::waitpid(static_cast<pid_t>(pid), &status, 0);
      return false;
    }
    // The poll is quicker after SIGTERM, so the end of the program or the kill time is noticed
    // soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(stopped ? 20 : 100));
  }
}

bool pathPresent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // euidaccess: the thread's effective ids (an impersonating thread's), not the real ones.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::euidaccess(path.c_str(), X_OK) == 0;
}

int programOutput(const std::vector<std::string>& argv, std::string& out, size_t maxBytes) {
  return programOutput(argv, ProgramRun(), out, maxBytes);
}

int programOutput(const std::vector<std::string>& argv, const ProgramRun& run, std::string& out, size_t maxBytes) {
  out.clear();
  if (argv.empty()) return ENOENT;
  int fds[2];
  // Close-on-exec keeps the pipe out of programs that other threads start meanwhile; a copy of the
  // write end there would delay the end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  std::vector<char*> envList;
  if (run.environment != nullptr) {
    // The list borrows the caller's strings, which must stay unchanged until start returns.
    for (const std::string& e : *run.environment) envList.push_back(const_cast<char*>(e.c_str()));
    envList.push_back(nullptr);
  }
  spawn::Options options;
  options.environment = run.environment != nullptr ? envList.data() : nullptr;
  options.output = fds[1];
  options.errors = run.withErrors ? fds[1] : spawn::kNull;
  pid_t child = 0;
  // Our copy of the write end is closed right after the start. While it stayed open, the read loop
  // would never see the end of the output.
  const int rc = spawn::start(argv, options, child);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return rc;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Once the limit is reached room is 0, but reading goes on, so the child does not block on a
    // full pipe. With a limit of 10000 and two reads of 8192, the second adds 1808 bytes.
    const size_t room = maxBytes > out.size() ? maxBytes - out.size() : 0;
    out.append(buffer, std::min(room, static_cast<size_t>(n)));
  }
  ::close(fds[0]);
  const int status = spawn::reap(child);
  // Death by a signal gives -1 too. The text collected so far stays in out whatever the result.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

void reapInBackground(int64_t pid) {
  // The detached thread sits in reap until the program ends, so no zombie is left and the caller
  // goes on at once. It holds its own copy of the pid.
  std::thread([pid] {
    spawn::reap(static_cast<pid_t>(pid));
  }).detach();
}

}  // namespace plat
