// xpl/platform/plat_shares.cpp — the Samba configuration reader and sharesec.
#include "xpl/platform/plat_shares.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace plat {

namespace {

constexpr int kSharesMaxIncludeDepth = 16;
constexpr size_t kSharesMaxConfigBytes = 16 << 20;
// Checked before each append, so the kept output can pass this by up to one read buffer less a
// byte.
constexpr size_t kSharesMaxOutputBytes = 1 << 20;

std::string sharesTrim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Removes whitespace inside the text as well as around it, and lowercases the rest, so "Max
// Connections" and "maxconnections" both compare as "maxconnections". Section names and boolean
// values go through it too.
std::string sharesKey(const std::string& s) {
  std::string k;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// Returns false when the file cannot be opened or holds more than kSharesMaxConfigBytes. In the
// second case `out` already contains part of the text, so callers must use it only on success.
bool sharesReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.clear();
  char buf[65536];
  // The last, short block makes read() fail while gcount() is still positive; without the second
  // test the tail of the file would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (out.size() > kSharesMaxConfigBytes) return false;
  }
  return true;
}

bool sharesTrue(const std::string& v) {
  const std::string k = sharesKey(v);
  return k == "yes" || k == "true" || k == "1";
}

// The section being collected. Whether it is a share is only known once all its keys have been
// seen, so the decision waits for sharesFlush.
struct SharesSection {
  std::string name;
  ShareEntry entry;
  bool printable = false;
  bool hasPath = false;
};

// Ends the open section: appends it to `out` if it is named, has a path, is not printable and is
// neither "global" nor "homes". The reset stops values leaking into the next section, and makes a
// flush with nothing open harmless.
void sharesFlush(SharesSection& s, std::vector<ShareEntry>& out) {
  const std::string k = sharesKey(s.name);
  if (!s.name.empty() && k != "global" && k != "homes" && !s.printable && s.hasPath) {
    s.entry.name = s.name;
    out.push_back(s.entry);
  }
  s = SharesSection{};
}

// `current` and `out` are shared with recursive calls, so an included file continues the section
// open at its include line, and a section it opens stays open after it returns. The caller must
// flush the final section.
void sharesParse(const std::string& text, const std::string& baseFolder, int depth, SharesSection& current,
                 std::vector<ShareEntry>& out) {
  std::istringstream in(text);
  std::string line, joined;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A trailing backslash joins lines before anything is interpreted: "path = /srv\" followed by
    // "/data" becomes "path = /srv/data". Comment lines are joined in the same way.
    if (!line.empty() && line.back() == '\\') {
      joined += line.substr(0, line.size() - 1);
      continue;
    }
    joined += line;
    std::string l = sharesTrim(joined);
    joined.clear();
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l[0] == '[') {
      const size_t close = l.find(']');
      if (close == std::string::npos) continue;  // not a section header: ignored, as testparm does
      sharesFlush(current, out);
      current.name = sharesTrim(l.substr(1, close - 1));
      continue;
    }
    const size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = sharesKey(l.substr(0, eq));
    const std::string value = sharesTrim(l.substr(eq + 1));
    if (key == "include") {
      // The depth limit ends include cycles. Values containing '%' are skipped, since no
      // substitution is done here.
      if (depth >= kSharesMaxIncludeDepth || value.empty() || value.find('%') != std::string::npos) continue;
      // Relative names resolve against the folder of the file containing the include, which is why
      // the recursive call passes the included file's own folder.
      std::string file = value[0] == '/' ? value : baseFolder + "/" + value;
      std::string body;
      if (sharesReadFile(file, body)) {
        const size_t slash = file.rfind('/');
        sharesParse(body, slash == std::string::npos ? "." : file.substr(0, slash), depth + 1, current, out);
      }
      continue;
    }
    // Keys before the first header have no section to belong to. Includes are handled above this
    // test, so they work there as well.
    if (current.name.empty()) continue;
    if (key == "path" || key == "directory") {
      current.entry.path = value;
      // The last path in a section wins, and a later empty one withdraws the share from the
      // result.
      current.hasPath = !value.empty();
    } else if (key == "comment") {
      current.entry.comment = value;
    } else if (key == "printable" || key == "printok") {
      current.printable = sharesTrue(value);
    } else if (key == "maxconnections") {
      char* end = nullptr;
      errno = 0;
      // Only a complete decimal number that fits 32 bits changes the entry. Zero is stored as
      // 0xFFFFFFFF, while 25 stays 25; "25 users" is ignored.
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (errno == 0 && end != value.c_str() && *end == 0 && n <= 0xFFFFFFFFULL)
        current.entry.maxUses = n == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
    }
  }
}

//! Runs `argv` without a shell; its standard output (bounded) and exit status.
bool sharesRun(const std::vector<std::string>& argv, std::string& output, int& status) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // The pointers borrow from `argv`, which must outlive the fork. execv needs the closing null.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  // The child sends stdout to the pipe and the other standard streams to /dev/null. dup2 clears
  // close-on-exec on the copy, so descriptor 1 survives execv. A failed exec appears to the parent
  // as exit status 127.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  output.clear();
  char buf[8192];
  // End of file arrives only once no write end is open, hence the parent closes its own first.
  // Reading goes on past the size limit, discarding data, so the child cannot block on a full
  // pipe.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kSharesMaxOutputBytes) output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Reaps the child, retrying after signals. `status` is the raw wait status and needs the
  // WIFEXITED family to decode.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

// Appends to `out` without clearing it.
void parseSambaShares(const std::string& text, const std::string& baseFolder, std::vector<ShareEntry>& out) {
  SharesSection current;
  sharesParse(text, baseFolder, 0, current, out);
  // No header follows the last section, so it has to be flushed here.
  sharesFlush(current, out);
}

SysError readSambaShares(const std::string& confPath, std::vector<ShareEntry>& out) {
  out.clear();
  std::string text;
  if (!sharesReadFile(confPath, text)) return sysErrorFromErrno("NetShareEnum", errno != 0 ? errno : EIO);
  // For "/smb.conf" the folder is the empty string, and an include of "a.conf" still resolves to
  // "/a.conf".
  const size_t slash = confPath.rfind('/');
  parseSambaShares(text, slash == std::string::npos ? "." : confPath.substr(0, slash), out);
  return SysError{};
}

// Turns "ACL:S-1-1-0:ALLOWED/0x0/FULL" into "D:(A;;0x1f01ff;;;S-1-1-0)", keeping the order of
// entries. Lines without the ACL: prefix are skipped, but one malformed entry fails the whole
// conversion and leaves `sddl` partly built.
bool sharesecToSddl(const std::string& output, std::string& sddl) {
  sddl = "D:";
  bool any = false;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    line = sharesTrim(line);
    if (line.compare(0, 4, "ACL:") != 0) continue;
    // ACL:<sid>:<type>/<flags>/<mask>; the SID has no ':' of its own.
    const size_t sidEnd = line.find(':', 4);
    if (sidEnd == std::string::npos) return false;
    const std::string sid = line.substr(4, sidEnd - 4);
    const std::string rest = line.substr(sidEnd + 1);
    // A missing first slash makes s2 npos too, so the single test below covers both.
    const size_t s1 = rest.find('/'), s2 = s1 == std::string::npos ? s1 : rest.find('/', s1 + 1);
    if (s2 == std::string::npos || sid.compare(0, 2, "S-") != 0) return false;
    // Restricting the characters keeps SDDL delimiters such as ';' and ')' out of the string built
    // below.
    for (char c : sid)
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == 'S')) return false;
    const std::string type = rest.substr(0, s1), flags = rest.substr(s1 + 1, s2 - s1 - 1), mask = rest.substr(s2 + 1);
    const char* t = type == "ALLOWED" ? "A" : type == "DENIED" ? "D" : nullptr;
    if (t == nullptr) return false;
    char* end = nullptr;
    // Base 0 accepts decimal, 0x-prefixed hexadecimal and 0-prefixed octal; the mask is read
    // likewise.
    const unsigned long f = std::strtoul(flags.c_str(), &end, 0);
    if (end == flags.c_str() || *end != 0 || f > 0xFF) return false;
    uint32_t m = 0;
    if (mask == "FULL") m = 0x1F01FF;
    else if (mask == "CHANGE") m = 0x1301BF;
    else if (mask == "READ") m = 0x1200A9;
    else {
      const unsigned long long v = std::strtoull(mask.c_str(), &end, 0);
      if (end == mask.c_str() || *end != 0 || v > 0xFFFFFFFFULL) return false;
      m = static_cast<uint32_t>(v);
    }
    char ace[160];
    // Flag value 1 gives OI, 2 gives CI, 3 gives OICI, and 0 leaves the field empty.
    std::snprintf(ace, sizeof ace, "(%s;%s;0x%x;;;%s)", t, f & 0x3 ? (f & 0x3) == 3 ? "OICI" : (f & 1) ? "OI" : "CI" : "",
                  m, sid.c_str());
    sddl += ace;
    any = true;
  }
  // No stored ACL: Samba grants Everyone full control.
  if (!any) sddl += "(A;;0x1f01ff;;;S-1-1-0)";
  return true;
}

SysError shareAclSddl(const std::string& confPath, const std::string& name, std::string& sddl) {
  std::string output;
  int status = 0;
  const char* tool = ::access("/usr/bin/sharesec", X_OK) == 0 ? "/usr/bin/sharesec" : "/usr/sbin/sharesec";
  if (!sharesRun({tool, "-s", confPath, name, "--view"}, output, status)) return sysErrorFromErrno("NetShareGetInfo");
  // Any abnormal end or nonzero exit gives this result, including the 127 from a failed exec.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return SysError{"NetShareGetInfo", 2310};  // NERR_NetNameNotFound
  if (!sharesecToSddl(output, sddl)) return SysError{"NetShareGetInfo", 13};
  return SysError{};
}

}  // namespace plat
