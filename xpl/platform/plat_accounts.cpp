// xpl/platform/plat_accounts.cpp — local accounts through NSS and the passwd/group files.
#include "xpl/platform/plat_accounts.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include "xpl/platform/plat_host.h"
#include "xpl/platform/plat_winbind.h"

namespace plat {
namespace {

constexpr size_t kAcctMaxLineBytes = 64 * 1024;
constexpr long kAcctMaxLines = 1000000;
constexpr size_t kAcctFirstBufferBytes = 16 * 1024;
constexpr size_t kAcctMaxBufferBytes = 1024 * 1024;
constexpr uint32_t kAcctWinbindNoMemory = 8;

std::mutex g_acctFilesLock;
AccountFiles g_acctFiles;
// getspnam has no reentrant form that NSS wrappers serve; one caller at a time.
std::mutex g_acctShadowLock;

std::string acctDomain() {
  std::string name;
  return computerName(name) ? name : std::string();
}

//! Calls a reentrant NSS getter with a buffer that grows on ERANGE up to the bound.
template <typename Entry, typename Call>
bool acctNssGet(Entry& entry, std::vector<char>& buffer, Call call) {
  buffer.resize(kAcctFirstBufferBytes);
  for (;;) {
    Entry* result = nullptr;
    int rc = call(&entry, buffer.data(), buffer.size(), &result);
    if (rc == 0) return result != nullptr;
    if (rc != ERANGE || buffer.size() >= kAcctMaxBufferBytes) return false;
    buffer.resize(buffer.size() * 2);
  }
}

//! Splits `line` at ':' into exactly `count` fields; false for any other count.
bool acctSplit(const std::string& line, size_t count, std::vector<std::string>& fields) {
  fields.clear();
  size_t start = 0;
  for (;;) {
    size_t colon = line.find(':', start);
    fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
    if (fields.size() > count) return false;
  }
  return fields.size() == count;
}

//! A decimal id below 2^32; false for anything else.
bool acctParseId(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

//! Reads the lines of a small text file, bounded; false when it cannot be opened.
template <typename Visit>
bool acctForLines(const std::string& path, Visit visit) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  for (long n = 0; n < kAcctMaxLines && std::getline(in, line); ++n) {
    if (line.size() > kAcctMaxLineBytes) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    visit(line);
  }
  return true;
}

bool acctIsBuiltinGroup(const WellKnownSid& w) { return std::strncmp(w.sid, "S-1-5-32-", 9) == 0; }

//! A winbind answer as this layer's: out of memory is std::bad_alloc, the rest found or not.
bool acctWinbindFound(uint32_t code) {
  if (code == kAcctWinbindNoMemory) throw std::bad_alloc();
  return code == 0;
}

bool acctSameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool lookupAccountSid(const Sid& sid, AccountName& out) {
  out.domainAccount = false;
  bool isGroup = false;
  uint32_t id = 0;
  std::vector<char> buffer;
  if (unixIdOfSid(sid, isGroup, id)) {
    if (!isGroup) {
      struct passwd pw;
      if (!acctNssGet(pw, buffer, [&](struct passwd* e, char* b, size_t n, struct passwd** r) {
            return ::getpwuid_r(id, e, b, n, r);
          }))
        return false;
      out.name = pw.pw_name;
      out.use = SidUseKind::kUser;
    } else {
      struct group gr;
      if (!acctNssGet(gr, buffer, [&](struct group* e, char* b, size_t n, struct group** r) {
            return ::getgrgid_r(id, e, b, n, r);
          }))
        return false;
      out.name = gr.gr_name;
      out.use = SidUseKind::kGroup;
    }
    out.domain = acctDomain();
    return true;
  }
  if (const WellKnownSid* w = findWellKnownSid(sid)) {
    out.name = w->name;
    out.domain = w->domain;
    if (acctIsBuiltinGroup(*w)) out.use = SidUseKind::kAlias;
    else if (sid.authority == 16) out.use = SidUseKind::kLabel;
    else out.use = SidUseKind::kWellKnownGroup;
    return true;
  }
  // The built-in domain itself.
  if (sid.authority == 5 && sid.subCount == 1 && sid.sub[0] == 32) {
    out.name = "BUILTIN";
    out.domain = "BUILTIN";
    out.use = SidUseKind::kDomain;
    return true;
  }
  if (isDomainSid(sid)) return acctWinbindFound(winbindLookupSid(sid, out));
  return false;
}

bool builtinGroupSid(const std::string& name, Sid& sid) {
  for (const WellKnownSid& w : wellKnownSids())
    if (acctIsBuiltinGroup(w) && name == w.name && parseSidText(w.sid, sid)) return true;
  return false;
}

bool lookupAccountName(const std::string& name, Sid& sid, AccountName& out) {
  if (name.empty()) return false;
  out.domainAccount = false;
  if (builtinGroupSid(name, sid)) {
    out.name = name;
    out.domain = "BUILTIN";
    out.use = SidUseKind::kAlias;
    return true;
  }
  const size_t slash = name.find('\\');
  if (slash != std::string::npos && !acctSameName(name.substr(0, slash), acctDomain()) &&
      acctWinbindFound(winbindLookupName(name.substr(0, slash), name.substr(slash + 1), sid, out)))
    return true;
  std::vector<char> buffer;
  struct passwd pw;
  if (acctNssGet(pw, buffer, [&](struct passwd* e, char* b, size_t n, struct passwd** r) {
        return ::getpwnam_r(name.c_str(), e, b, n, r);
      })) {
    sid = unixUserSid(pw.pw_uid);
    out.name = pw.pw_name;
    out.domain = acctDomain();
    out.use = SidUseKind::kUser;
    return true;
  }
  struct group gr;
  if (acctNssGet(gr, buffer, [&](struct group* e, char* b, size_t n, struct group** r) {
        return ::getgrnam_r(name.c_str(), e, b, n, r);
      })) {
    sid = unixGroupSid(gr.gr_gid);
    out.name = gr.gr_name;
    out.domain = acctDomain();
    out.use = SidUseKind::kGroup;
    return true;
  }
  if (slash == std::string::npos) return acctWinbindFound(winbindLookupName("", name, sid, out));
  return false;
}

void splitGecos(const std::string& gecos, std::string& fullName, std::string& comment) {
  size_t comma = gecos.find(',');
  fullName = gecos.substr(0, comma);
  comment.clear();
  if (comma == std::string::npos) return;
  comment = gecos.substr(comma + 1);
  while (!comment.empty() && comment.back() == ',') comment.pop_back();
}

bool shadowDisabled(const std::string& passwordField, long expireDays, long today) {
  if (!passwordField.empty() && passwordField[0] == '!') return true;
  return expireDays >= 0 && today >= expireDays;
}

bool userDetails(const std::string& name, UserDetails& out) {
  std::vector<char> buffer;
  struct passwd pw;
  if (!acctNssGet(pw, buffer, [&](struct passwd* e, char* b, size_t n, struct passwd** r) {
        return ::getpwnam_r(name.c_str(), e, b, n, r);
      }))
    return false;
  out = UserDetails();
  splitGecos(pw.pw_gecos != nullptr ? pw.pw_gecos : "", out.fullName, out.comment);
  out.homeDir = pw.pw_dir != nullptr ? pw.pw_dir : "";
  {
    std::lock_guard<std::mutex> guard(g_acctShadowLock);
    errno = 0;
    if (struct spwd* sp = ::getspnam(name.c_str())) {
      long today = static_cast<long>(std::time(nullptr) / 86400);
      out.disabled = shadowDisabled(sp->sp_pwdp != nullptr ? sp->sp_pwdp : "", sp->sp_expire, today);
    }
  }
  return true;
}

bool groupMembersOf(const std::string& name, std::vector<std::string>& members) {
  members.clear();
  std::vector<char> buffer;
  struct group gr;
  if (name.empty() || !acctNssGet(gr, buffer, [&](struct group* e, char* b, size_t n, struct group** r) {
        return ::getgrnam_r(name.c_str(), e, b, n, r);
      }))
    return false;
  const gid_t gid = gr.gr_gid;
  std::unordered_set<std::string> seen;
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
    if (seen.insert(*m).second) members.emplace_back(*m);
  // The user database has no index by group: one walk, under the lock its cursor needs.
  static std::mutex walkLock;
  std::lock_guard<std::mutex> guard(walkLock);
  ::setpwent();
  std::vector<char> entryBuffer(kAcctFirstBufferBytes);
  for (long n = 0; n < kAcctMaxLines; ++n) {
    struct passwd pw;
    struct passwd* got = nullptr;
    int rc = ::getpwent_r(&pw, entryBuffer.data(), entryBuffer.size(), &got);
    if (rc == ERANGE && entryBuffer.size() < kAcctMaxBufferBytes) {
      entryBuffer.resize(entryBuffer.size() * 2);
      continue;
    }
    if (rc != 0 || got == nullptr) break;
    if (pw.pw_gid == gid && pw.pw_name != nullptr && seen.insert(pw.pw_name).second) members.emplace_back(pw.pw_name);
  }
  ::endpwent();
  return true;
}

bool userToken(const std::string& name, UserToken& out) {
  std::vector<char> buffer;
  struct passwd pw;
  if (name.empty() || !acctNssGet(pw, buffer, [&](struct passwd* e, char* b, size_t n, struct passwd** r) {
        return ::getpwnam_r(name.c_str(), e, b, n, r);
      }))
    return false;
  out = UserToken();
  out.uid = pw.pw_uid;
  out.gid = pw.pw_gid;
  out.homeDir = pw.pw_dir != nullptr ? pw.pw_dir : "";
  int count = 64;
  std::vector<gid_t> groups;
  for (;;) {
    groups.resize(static_cast<size_t>(count));
    int asked = count;
    if (::getgrouplist(name.c_str(), pw.pw_gid, groups.data(), &asked) >= 0) {
      groups.resize(static_cast<size_t>(asked));
      break;
    }
    if (asked <= count || asked > 65536) {
      groups.resize(static_cast<size_t>(count));
      break;
    }
    count = asked;
  }
  out.groups.assign(groups.begin(), groups.end());
  return true;
}

bool resolveAccountSid(const Sid& sid, bool& isGroup, uint32_t& id) {
  if (sid == makeSid(5, {18})) {
    isGroup = false;
    id = 0;
    return true;
  }
  if (isDomainSid(sid)) return acctWinbindFound(winbindSidToId(sid, isGroup, id));
  const WellKnownSid* w = findWellKnownSid(sid);
  if (w == nullptr || !acctIsBuiltinGroup(*w)) return false;
  std::vector<char> buffer;
  struct group gr;
  if (!acctNssGet(gr, buffer, [&](struct group* e, char* b, size_t n, struct group** r) {
        return ::getgrnam_r(w->name, e, b, n, r);
      }))
    return false;
  isGroup = true;
  id = gr.gr_gid;
  return true;
}

AccountFiles accountFiles() {
  std::lock_guard<std::mutex> guard(g_acctFilesLock);
  return g_acctFiles;
}

void setAccountFiles(const AccountFiles& files) {
  std::lock_guard<std::mutex> guard(g_acctFilesLock);
  g_acctFiles = files;
}

bool readLocalUsers(const std::string& path, std::vector<LocalUser>& out) {
  out.clear();
  std::vector<std::string> f;
  return acctForLines(path, [&](const std::string& line) {
    LocalUser u;
    if (!acctSplit(line, 7, f) || f[0].empty() || !acctParseId(f[2], u.uid) || !acctParseId(f[3], u.gid)) return;
    u.name = f[0];
    u.gecos = f[4];
    u.homeDir = f[5];
    out.push_back(std::move(u));
  });
}

bool readLocalGroups(const std::string& path, const std::vector<LocalUser>& users, std::vector<LocalGroup>& out) {
  out.clear();
  std::vector<std::string> f;
  bool ok = acctForLines(path, [&](const std::string& line) {
    LocalGroup g;
    if (!acctSplit(line, 4, f) || f[0].empty() || !acctParseId(f[2], g.gid)) return;
    g.name = f[0];
    size_t start = 0;
    const std::string& list = f[3];
    while (start <= list.size() && !list.empty()) {
      size_t comma = list.find(',', start);
      std::string member = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!member.empty()) g.members.push_back(std::move(member));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    out.push_back(std::move(g));
  });
  if (!ok) return false;
  // Users by primary group, so completing the member lists stays linear.
  std::unordered_map<uint32_t, std::vector<const LocalUser*>> byGroup;
  for (const LocalUser& u : users) byGroup[u.gid].push_back(&u);
  for (LocalGroup& g : out) {
    std::unordered_set<std::string> seen(g.members.begin(), g.members.end());
    std::vector<std::string> listed;
    listed.reserve(g.members.size());
    std::unordered_set<std::string> kept;
    for (std::string& m : g.members)
      if (kept.insert(m).second) listed.push_back(std::move(m));
    g.members = std::move(listed);
    auto primary = byGroup.find(g.gid);
    if (primary == byGroup.end()) continue;
    for (const LocalUser* u : primary->second)
      if (seen.insert(u->name).second) g.members.push_back(u->name);
  }
  return true;
}

}  // namespace plat
