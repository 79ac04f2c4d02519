// xpl/platform/plat_netprovider.cpp — the network neighbourhood over Samba or a fixture file.
#include "xpl/platform/plat_netprovider.h"

#include <netapi.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "xpl/dl/dl_library.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_error.h"
#include "xpl/platform/plat_smb.h"

namespace plat {

// Answers questions about network computers, shares, users and groups with Windows-style codes, 0
// for success. Browsing and share requests go to one of two providers, a parsed fixture text or
// Samba, which netProvider() picks by the QV_NET_FIXTURE environment variable and keeps until that
// value changes. The Samba provider browses and connects through libsmbclient and reads share
// details through libnetapi, whose single process-wide context is given the credentials before
// each request and renewed when its connections have gone stale. User flags and group members come
// from libnetapi directly, whichever provider is chosen.
NetProvider::~NetProvider() = default;

// Cuts off a drive prefix and turns the backslashes round: "C:\srv\data" becomes "/srv/data" and
// "C:" alone becomes "/". Text that does not start with a letter and a colon comes back unchanged,
// so a Unix path passes through as it is.
std::string sambaSharePath(const std::string& windowsPath) {
  if (windowsPath.size() < 2 || windowsPath[1] != ':' ||
      !((windowsPath[0] >= 'A' && windowsPath[0] <= 'Z') || (windowsPath[0] >= 'a' && windowsPath[0] <= 'z')))
    return windowsPath;
  std::string out = windowsPath.substr(2);
  for (char& c : out)
    if (c == '\\') c = '/';
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

namespace {

constexpr size_t kNetFixtureMaxBytes = 4u << 20;
constexpr size_t kNetMaxEntries = 65536;

// Folds A to Z byte by byte, independent of the locale and without touching UTF-8 sequences. Names
// that differ in the case of a non-ASCII letter therefore stay different for netSame.
std::string netLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool netSame(const std::string& a, const std::string& b) { return netLower(a) == netLower(b); }

//! "\\name" or "name" without the leading backslashes.
std::string netServerName(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == '\\' || s[i] == '/')) ++i;
  return s.substr(i);
}

// "\\srv" passes; "\\srv\" and "\\srv\data" fail because of the third backslash. Forward slashes
// are not accepted here, although netServerName strips them.
bool netIsServerName(const std::string& remote) {
  return remote.size() > 2 && remote[0] == '\\' && remote[1] == '\\' && remote.find('\\', 2) == std::string::npos;
}

//! "\\server\share[\...]" split; false for other forms.
bool netSplitShare(const std::string& remote, std::string& server, std::string& share) {
  if (remote.size() < 5 || remote[0] != '\\' || remote[1] != '\\') return false;
  const size_t sep = remote.find('\\', 2);
  // Refuses a form without a share separator, one with an empty server ("\\\data") and one that
  // ends right after the separator ("\\srv\").
  if (sep == std::string::npos || sep == 2 || sep + 1 >= remote.size()) return false;
  server = remote.substr(2, sep - 2);
  // What follows the share is dropped: "\\srv\data\sub" gives "srv" and "data". A doubled
  // separator, as in "\\srv\\x", gives an empty share and so false.
  const size_t end = remote.find('\\', sep + 1);
  share = remote.substr(sep + 1, end == std::string::npos ? std::string::npos : end - sep - 1);
  return !share.empty();
}

// The steps of the browse tree, each listing the one below it: root lists providers, a provider
// its workgroups, a workgroup its servers, a server its shares. A resource at `none` cannot be
// listed, and enumerate answers 1207 for it.
enum class NetLevel { root, provider, workgroup, server, none };

// ---------------------------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------------------------

struct NetFixtureServer {
  std::string workgroup, name, comment;
};
struct NetFixtureShare {
  std::string server;
  NetShare share;
};
struct NetFixtureError {
  std::string operation, remote;
  uint32_t code = 0;
};

// Answers from the records that makeFixtureNetProvider has parsed. Lookups walk the vectors in
// file order and compare names without regard to ASCII case, so the first of several single
// matches wins.
class NetFixtureProvider final : public NetProvider {
 public:
  std::vector<std::string> providers;
  std::vector<std::pair<std::string, std::string>> workgroups;  // provider, name
  std::vector<NetFixtureServer> servers;
  std::vector<NetFixtureShare> shares;
  std::vector<NetFixtureError> errors;

  // Callers ask this before they look anything up, so an error record works for known and unknown
  // names alike. The remote name must be spelled as the caller passes it, apart from case: "srv"
  // and "\\srv" do not match here. 0 means no error, which is why the parser refuses an error
  // record with code 0.
  uint32_t fault(const char* operation, const std::string& remote) const {
    for (const NetFixtureError& e : errors)
      if (e.operation == operation && netSame(e.remote, remote)) return e.code;
    return 0;
  }

  // A display type settles the level by itself. Without one the name decides, in a fixed order:
  // server form, provider, workgroup; a name listed as both provider and workgroup counts as a
  // provider.
  NetLevel levelOf(const NetResource& r) const {
    switch (r.displayType) {
      case kDisplayTypeNetwork: return NetLevel::provider;
      case kDisplayTypeDomain: return NetLevel::workgroup;
      case kDisplayTypeServer: return NetLevel::server;
      case kDisplayTypeShare: return NetLevel::none;
      default: break;
    }
    if (netIsServerName(r.remoteName)) return NetLevel::server;
    for (const std::string& p : providers)
      if (netSame(p, r.remoteName)) return NetLevel::provider;
    for (const auto& w : workgroups)
      if (netSame(w.second, r.remoteName)) return NetLevel::workgroup;
    return NetLevel::none;
  }

  // A workgroup without a record falls back to the Windows provider, so a server record alone is
  // enough to be found. providerOfServer keeps the empty result for an unknown server, and its
  // callers turn that into kNetErrorBadNetPath.
  std::string providerOfWorkgroup(const std::string& workgroup) const {
    for (const auto& w : workgroups)
      if (netSame(w.second, workgroup)) return w.first;
    return kNetWindowsProvider;
  }
  std::string providerOfServer(const std::string& server) const {
    for (const NetFixtureServer& s : servers)
      if (netSame(netServerName(s.name), netServerName(server))) return providerOfWorkgroup(s.workgroup);
    return std::string();
  }

  uint32_t enumerate(const NetResource* parent, std::vector<NetResource>& out) override {
    out.clear();
    // "-" stands for the root, which has no name of its own: the record
    // "error<TAB>enum<TAB>-<TAB>5" makes the top listing fail with 5.
    const std::string remote = parent == nullptr ? "-" : parent->remoteName;
    if (uint32_t code = fault("enum", remote)) return code;
    const NetLevel level = parent == nullptr ? NetLevel::root : levelOf(*parent);
    switch (level) {
      case NetLevel::root:
        for (const std::string& p : providers) {
          NetResource r;
          r.displayType = kDisplayTypeNetwork;
          r.usage = kResourceUsageContainer;
          r.remoteName = p;
          r.provider = p;
          out.push_back(r);
        }
        return 0;
      case NetLevel::provider:
        for (const auto& w : workgroups) {
          if (!netSame(w.first, parent->remoteName)) continue;
          NetResource r;
          r.displayType = kDisplayTypeDomain;
          r.usage = kResourceUsageContainer;
          r.remoteName = w.second;
          r.provider = w.first;
          out.push_back(r);
        }
        return 0;
      case NetLevel::workgroup:
        for (const NetFixtureServer& s : servers) {
          if (!netSame(s.workgroup, parent->remoteName)) continue;
          NetResource r;
          r.displayType = kDisplayTypeServer;
          r.usage = kResourceUsageContainer;
          r.remoteName = s.name;
          r.comment = s.comment;
          r.provider = providerOfWorkgroup(s.workgroup);
          out.push_back(r);
        }
        return 0;
      case NetLevel::server: {
        const std::string provider = providerOfServer(parent->remoteName);
        if (provider.empty()) return kNetErrorBadNetPath;
        for (const NetFixtureShare& s : shares) {
          // The neighbourhood shows disk shares without the "$" ones.
          if (!netSame(netServerName(s.server), netServerName(parent->remoteName)) || s.share.type != 0) continue;
          NetResource r;
          r.type = kResourceTypeDisk;
          r.displayType = kDisplayTypeShare;
          r.usage = kResourceUsageConnectable;
          r.remoteName = "\\\\" + netServerName(s.server) + "\\" + s.share.name;
          r.comment = s.share.remark;
          r.provider = provider;
          out.push_back(r);
        }
        return 0;
      }
      case NetLevel::none: break;
    }
    return 1207;  // ERROR_NOT_CONTAINER
  }

  uint32_t shareEnum(const std::string& server, int level, std::vector<NetShare>& out) override {
    out.clear();
    if (uint32_t code = fault("shares", server)) return code;
    if (providerOfServer(server).empty()) return kNetErrorBadNetPath;
    for (const NetFixtureShare& s : shares) {
      if (!netSame(netServerName(s.server), netServerName(server))) continue;
      NetShare share = s.share;
      // Paths belong to level 2 alone. Blanking them at other levels matches the Samba provider,
      // whose level 1 answers carry no path.
      if (level != 2) {
        share.path.clear();
        share.serverPath.clear();
      }
      out.push_back(share);
    }
    return 0;
  }

  uint32_t shareInfo(const std::string& server, const std::string& share, NetShare& out) override {
    if (uint32_t code = fault("shares", server)) return code;
    if (providerOfServer(server).empty()) return kNetErrorBadNetPath;
    for (const NetFixtureShare& s : shares) {
      if (netSame(netServerName(s.server), netServerName(server)) && netSame(s.share.name, share)) {
        out = s.share;
        return 0;
      }
    }
    return kNetErrorShareNotFound;
  }

  uint32_t addConnection(const std::string& remoteName) override {
    if (uint32_t code = fault("connect", remoteName)) return code;
    std::string server, share;
    if (!netSplitShare(remoteName, server, share)) return kNetErrorBadNetName;
    NetShare found;
    // shareInfo checks its own "shares" error records as well, with the server spelled "\\srv", so
    // such a record also makes a connection fail.
    const uint32_t code = shareInfo("\\\\" + server, share, found);
    // The same missing share has two codes: share queries report it as not found, while a
    // connection reports a bad network name.
    return code == kNetErrorShareNotFound ? kNetErrorBadNetName : code;
  }

  uint32_t resourceInformation(const std::string& remoteName, NetResource& out) override {
    if (uint32_t code = fault("info", remoteName)) return code;
    std::string server, share;
    // Only the server has to be known here. A share in the name is split off to find that server
    // and is not looked up itself.
    if (!netSplitShare(remoteName, server, share)) server = netServerName(remoteName);
    out = NetResource();
    out.provider = providerOfServer(server);
    if (out.provider.empty()) return kNetErrorBadNetPath;
    out.remoteName = remoteName;
    return 0;
  }
};

// Empty fields are kept, so later fields hold their positions: "a<TAB><TAB>b" gives three. The
// result has at least one field even for an empty line, so f[0] can be read without a check.
std::vector<std::string> netSplitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

// Base 0 reads "16", "0x10" and "020" all as 16. The whole text must be a number that fits 32
// bits, so "4294967296" and "5x" fail, and `out` is written only on success.
bool netParseNumber(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 12) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-') return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Samba
// ---------------------------------------------------------------------------------------------

#define QV_NETAPI_FUNCTIONS(X) \
  X(libnetapi_init) \
  X(libnetapi_free) \
  X(libnetapi_set_username) \
  X(libnetapi_set_password) \
  X(libnetapi_set_workgroup) \
  X(libnetapi_set_debuglevel) \
  X(NetShareEnum) \
  X(NetShareGetInfo) \
  X(NetUserGetInfo) \
  X(NetGroupGetUsers) \
  X(NetApiBufferFree)

// The function pointers take their types from the declarations in netapi.h, so a call that does
// not fit the signature fails to compile. The struct also carries the one libnetapi context and
// the credentials last given to it, which is how a change is noticed.
struct NetapiApi {
#define QV_NETAPI_MEMBER(name) decltype(&::name) name = nullptr;
  QV_NETAPI_FUNCTIONS(QV_NETAPI_MEMBER)
#undef QV_NETAPI_MEMBER
  struct libnetapi_ctx* ctx = nullptr;
  bool credentialsGiven = false;
  std::string user, password, domain;  //!< the credentials the context was given last
};

// libnetapi brings Samba's client libraries with it, as libsmbclient does: loaded at first use.
const NetapiApi* netapiLoad() {
  static NetapiApi api;
  dl::Library netapi("libnetapi.so.1");
// The list above drives both the members and this binding, so a function added there is declared
// and bound together. The library is used only when the whole set is complete.
#define QV_NETAPI_BIND(name) netapi.bind(api.name, #name);
  QV_NETAPI_FUNCTIONS(QV_NETAPI_BIND)
#undef QV_NETAPI_BIND
  if (!netapi.isComplete() || api.libnetapi_init(&api.ctx) != 0 || api.ctx == nullptr) return nullptr;
  api.libnetapi_set_debuglevel(api.ctx, "0");
  return &api;
}

// The static is initialised once, so a failed load is remembered as well: later calls get null
// without trying the library again.
NetapiApi* netapi() {
  static NetapiApi* const api = const_cast<NetapiApi*>(netapiLoad());
  return api;
}

//! Samba declares NET_API_STATUS as an enum whose only value is 0 (NERR_Success): compared as
//! the enum, 234 (more data) or 1332 (none mapped) may be taken for impossible and folded away.
//! Its number is what the calls answer.
uint32_t netapiStatus(NET_API_STATUS status) { return static_cast<uint32_t>(status); }

//! libnetapi keeps its server connections: after a server restart the first call meets the
//! dropped one (ERROR_NETNAME_DELETED, ...). A fresh context drops them all.
bool netapiStale(uint32_t status) { return status == 64 || status == 59 || status == 1722 || status == 1726; }

// The new context starts without credentials, so netapiSetCredentials has to run before the next
// request. A failed renewal can leave `ctx` null, which is why the callers test it before using
// it.
bool netapiRenew(NetapiApi& api) {
  api.libnetapi_free(api.ctx);
  api.ctx = nullptr;
  if (api.libnetapi_init(&api.ctx) != 0 || api.ctx == nullptr) return false;
  api.libnetapi_set_debuglevel(api.ctx, "0");
  return true;
}

//! The process's SMB credentials; a change drops the connections made with the old ones.
void netapiSetCredentials(NetapiApi& api) {
  const SmbCredentials c = smbCredentials();
  if (!api.credentialsGiven || c.user != api.user || c.password != api.password || c.domain != api.domain) {
    // On the first call there are no connections under older credentials to drop, so the context
    // is renewed only for a later change.
    if (api.credentialsGiven) netapiRenew(api);
    api.credentialsGiven = true;
    api.user = c.user;
    api.password = c.password;
    api.domain = c.domain;
  }
  if (api.ctx == nullptr) return;
  // Set on each call, changed or not, because a context fresh from netapiRenew knows none of these
  // values even when the remembered ones still match.
  api.libnetapi_set_username(api.ctx, c.user.c_str());
  api.libnetapi_set_password(api.ctx, c.password.c_str());
  if (!c.domain.empty()) api.libnetapi_set_workgroup(api.ctx, c.domain.c_str());
}

// Has no data of its own. Browsing and connecting use the calling thread's libsmbclient context
// and report errno values through netCode; share details use the shared libnetapi context and pass
// its status on as it comes.
class NetSambaProvider final : public NetProvider {
 public:
  //! libsmbclient's context for the calling thread (it takes the process's SMB credentials).
  SmbContext* context(uint32_t& code) {
    SysError error;
    SmbContext* ctx = SmbContext::forThread(error);
    code = ctx == nullptr ? kNetErrorNoNetwork : 0;
    return ctx;
  }

  static NetLevel levelOf(const NetResource& r) {
    switch (r.displayType) {
      case kDisplayTypeNetwork: return NetLevel::provider;
      case kDisplayTypeDomain: return NetLevel::workgroup;
      case kDisplayTypeServer: return NetLevel::server;
      case kDisplayTypeShare: return NetLevel::none;
      default: break;
    }
    if (netIsServerName(r.remoteName)) return NetLevel::server;
    if (r.remoteName == kNetWindowsProvider) return NetLevel::provider;
    // There is no list to check a name against, as the fixture has, so a plain non-empty name such
    // as "OFFICE" is taken for a workgroup.
    if (r.remoteName.find('\\') == std::string::npos && !r.remoteName.empty()) return NetLevel::workgroup;
    return NetLevel::none;
  }

  uint32_t enumerate(const NetResource* parent, std::vector<NetResource>& out) override {
    out.clear();
    const NetLevel level = parent == nullptr ? NetLevel::root : levelOf(*parent);
    // The root is answered without asking for a context, so the provider is listed even when the
    // network or the library is unavailable.
    if (level == NetLevel::root) {
      NetResource r;
      r.displayType = kDisplayTypeNetwork;
      r.usage = kResourceUsageContainer;
      r.remoteName = kNetWindowsProvider;
      r.provider = kNetWindowsProvider;
      out.push_back(r);
      return 0;
    }
    if (level == NetLevel::none) return 1207;
    uint32_t code = 0;
    SmbContext* ctx = context(code);
    if (ctx == nullptr) return code;
    // An empty target asks browse for the top of the network, the workgroups; otherwise it is the
    // bare name of the workgroup or server to open.
    const std::string target = level == NetLevel::provider ? std::string() : netServerName(parent->remoteName);
    std::vector<SmbBrowseEntry> entries;
    // The Windows code is turned back into an errno so that netCode can sort it by cause; the code
    // itself is the fallback for an errno netCode does not list.
    if (SysError e = ctx->browse(target, entries)) return netCode(errnoFromWinError(e.code), e.code);
    for (const SmbBrowseEntry& e : entries) {
      // One overlong name or comment refuses the whole answer instead of passing on a shortened
      // name that would match no real resource.
      if (e.name.size() > kNetMaxNameBytes || e.comment.size() > kNetMaxNameBytes) return kNetErrorInvalidData;
      NetResource r;
      r.provider = kNetWindowsProvider;
      r.comment = e.comment;
      // An entry is taken only when its kind belongs one level below the parent; others are
      // skipped. Under a server that means disk shares whose names do not end in "$", so "data" is
      // listed and "C$" is not.
      if (level == NetLevel::provider && e.kind == SmbBrowseEntry::kWorkgroup) {
        r.displayType = kDisplayTypeDomain;
        r.usage = kResourceUsageContainer;
        r.remoteName = e.name;
      } else if (level == NetLevel::workgroup && e.kind == SmbBrowseEntry::kServer) {
        r.displayType = kDisplayTypeServer;
        r.usage = kResourceUsageContainer;
        r.remoteName = "\\\\" + e.name;
      } else if (level == NetLevel::server && e.kind == SmbBrowseEntry::kDiskShare && e.name.back() != '$') {
        r.type = kResourceTypeDisk;
        r.displayType = kDisplayTypeShare;
        r.usage = kResourceUsageConnectable;
        r.remoteName = "\\\\" + target + "\\" + e.name;
      } else {
        continue;
      }
      out.push_back(std::move(r));
    }
    return 0;
  }

  // The listed errno values win over the fallback: EACCES gives access denied whatever the caller
  // passes. For the rest a nonzero fallback is returned as it is, and 0 means there is none, so
  // the errno is translated.
  static uint32_t netCode(int err, uint32_t fallback) {
    switch (err) {
      case EACCES: return kNetErrorAccessDenied;
      case EPERM: return kNetErrorLogonFailure;
      case ENOENT:
      case ENODEV: return kNetErrorBadNetName;
      case ECONNREFUSED:
      case EHOSTUNREACH:
      case ENETUNREACH:
      case EHOSTDOWN:
      case ETIMEDOUT:
      case ECONNRESET: return kNetErrorBadNetPath;
      case ENOSYS: return kNetErrorNoNetwork;
      default: return fallback != 0 ? fallback : winErrorFromErrno(err);
    }
  }

  // strnlen stops one byte past the limit, so an overlong string is noticed without being read to
  // its end. A null pointer counts as empty text. `s` is written only after the checks have
  // passed, and `withPath` must be false for level 1 data, which has no path to check.
  static bool shareOf(const SHARE_INFO_2& info, NetShare& s, bool withPath) {
    const char* name = info.shi2_netname != nullptr ? info.shi2_netname : "";
    const char* remark = info.shi2_remark != nullptr ? info.shi2_remark : "";
    const char* path = info.shi2_path != nullptr ? info.shi2_path : "";
    if (::strnlen(name, kNetMaxNameBytes + 1) > kNetMaxNameBytes || ::strnlen(remark, kNetMaxNameBytes + 1) > kNetMaxNameBytes ||
        (withPath && ::strnlen(path, kNetMaxNameBytes + 1) > kNetMaxNameBytes))
      return false;
    s.name = name;
    s.type = info.shi2_type;
    s.remark = remark;
    if (withPath) {
      s.serverPath = path;
      s.path = sambaSharePath(path);
    }
    return true;
  }

  // A stale connection is tried once more on a renewed context. shareEnumOnce clears the list and
  // starts its resume value at 0, so the second attempt leaves no duplicates from the first.
  uint32_t shareEnum(const std::string& server, int level, std::vector<NetShare>& out) override {
    uint32_t status = shareEnumOnce(server, level, out);
    NetapiApi* api = netapi();
    if (api != nullptr && netapiStale(status) && netapiRenew(*api)) status = shareEnumOnce(server, level, out);
    return status;
  }

  uint32_t shareInfo(const std::string& server, const std::string& share, NetShare& out) override {
    uint32_t status = shareInfoOnce(server, share, out);
    NetapiApi* api = netapi();
    if (api != nullptr && netapiStale(status) && netapiRenew(*api)) status = shareInfoOnce(server, share, out);
    return status;
  }

  uint32_t shareEnumOnce(const std::string& server, int level, std::vector<NetShare>& out) {
    out.clear();
    NetapiApi* api = netapi();
    if (api != nullptr && api->ctx == nullptr) api = nullptr;
    if (api == nullptr) return kNetErrorNoNetwork;
    netapiSetCredentials(*api);
    if (api->ctx == nullptr) return kNetErrorNoNetwork;
    const std::string host = netServerName(server);
    // Holds the server's place in a listing that comes in several parts, so it has to outlive each
    // turn of the loop.
    uint32_t resume = 0;
    for (;;) {
      uint8_t* buffer = nullptr;
      uint32_t read = 0, total = 0;
      const uint32_t status = netapiStatus(
          api->NetShareEnum(host.c_str(), level == 2 ? 2 : 1, &buffer, 0xFFFFFFFFu, &read, &total, &resume));
      // 234 means that more data follows: this part is valid and is read before the next is asked
      // for. Other nonzero values end the listing.
      if (status != 0 && status != 234) {
        if (buffer != nullptr) api->NetApiBufferFree(buffer);
        return status;
      }
      bool ok = true;
      for (uint32_t i = 0; i < read && buffer != nullptr && ok; ++i) {
        NetShare s;
        if (level == 2) {
          ok = shareOf(reinterpret_cast<const SHARE_INFO_2*>(buffer)[i], s, true);
        } else {
          const SHARE_INFO_1& one = reinterpret_cast<const SHARE_INFO_1*>(buffer)[i];
          // Level 1 entries are dressed as level 2 so that shareOf checks both kinds. `two` only
          // borrows pointers into the buffer, so it must be used before the buffer is freed.
          SHARE_INFO_2 two{};
          two.shi2_netname = one.shi1_netname;
          two.shi2_type = one.shi1_type;
          two.shi2_remark = one.shi1_remark;
          ok = shareOf(two, s, false);
        }
        if (ok) out.push_back(std::move(s));
      }
      if (buffer != nullptr) api->NetApiBufferFree(buffer);
      if (!ok) {
        out.clear();
        return kNetErrorInvalidData;
      }
      // An empty part ends the loop even with status 234, since asking again might go on forever.
      // The entry limit is tested after a whole part, so the list can end somewhat above it.
      if (status == 0 || read == 0 || out.size() >= kNetMaxEntries) return 0;
    }
  }

  uint32_t shareInfoOnce(const std::string& server, const std::string& share, NetShare& out) {
    NetapiApi* api = netapi();
    if (api != nullptr && api->ctx == nullptr) api = nullptr;
    if (api == nullptr) return kNetErrorNoNetwork;
    netapiSetCredentials(*api);
    if (api->ctx == nullptr) return kNetErrorNoNetwork;
    const std::string host = netServerName(server);
    uint8_t* buffer = nullptr;
    const uint32_t status = netapiStatus(api->NetShareGetInfo(host.c_str(), share.c_str(), 2, &buffer));
    if (status != 0 || buffer == nullptr) {
      if (buffer != nullptr) api->NetApiBufferFree(buffer);
      // Success without a buffer holds no share to read, so it is reported as invalid data.
      return status != 0 ? status : kNetErrorInvalidData;
    }
    const bool ok = shareOf(*reinterpret_cast<const SHARE_INFO_2*>(buffer), out, true);
    api->NetApiBufferFree(buffer);
    return ok ? 0 : kNetErrorInvalidData;
  }

  uint32_t addConnection(const std::string& remoteName) override {
    std::string server, share;
    if (!netSplitShare(remoteName, server, share)) return kNetErrorBadNetName;
    uint32_t code = 0;
    SmbContext* ctx = context(code);
    if (ctx == nullptr) return code;
    // The probe goes to the share itself, in libsmbclient's slash form: "\\srv\data\sub" is tried
    // as "//srv/data". Its errno comes without a Windows code, hence the fallback of 0.
    const int err = ctx->probe("//" + server + "/" + share);
    return err == 0 ? 0 : netCode(err, 0);
  }

  uint32_t resourceInformation(const std::string& remoteName, NetResource& out) override {
    out = NetResource();
    std::string server, share;
    if (netSplitShare(remoteName, server, share)) {
      // A share path must answer a connection attempt before it is described. A bare "\\srv" is
      // accepted by its form alone, without asking the server.
      if (uint32_t code = addConnection("\\\\" + server + "\\" + share)) return code;
    } else if (!netIsServerName(remoteName)) {
      return kNetErrorBadNetPath;
    }
    out.provider = kNetWindowsProvider;
    out.remoteName = remoteName;
    return 0;
  }
};

// Two locks, because netProvider takes the slot lock itself: a caller can hold the lock from
// netProviderLock() around the choice and use of a provider without blocking on its own lock.
std::mutex g_netLock;
std::mutex g_netProviderSlotLock;
std::unique_ptr<NetProvider> g_netProvider;
std::string g_netProviderSource = "\x01";  // nothing chosen yet

}  // namespace

// Builds the provider line by line and gives up at the first bad line, with `error` naming the
// text, the line and the reason. Records refer to one another by name and are matched only when a
// query comes, so a share may stand before its server.
std::unique_ptr<NetProvider> makeFixtureNetProvider(const std::string& text, const std::string& name, std::string& error) {
  auto p = std::make_unique<NetFixtureProvider>();
  if (text.size() > kNetFixtureMaxBytes) {
    error = name + ": larger than 4 MiB";
    return nullptr;
  }
  size_t lineNo = 0, at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline ends at the end of the text; `at` then passes the size and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // Counted before blank and "#" lines are skipped, so the number in a message is the one an
    // editor shows.
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Returning nullptr lets `return bad(...)` set the message and end the parse in one step, as
    // an empty unique_ptr.
    auto bad = [&](const std::string& why) {
      error = name + ": line " + std::to_string(lineNo) + ": " + why;
      return nullptr;
    };
    const std::vector<std::string> f = netSplitTabs(line);
    for (const std::string& field : f)
      if (field.size() > kNetMaxNameBytes) return bad("a field longer than 1024 bytes");
    const std::string& kind = f[0];
    if (p->providers.size() + p->workgroups.size() + p->servers.size() + p->shares.size() >= kNetMaxEntries)
      return bad("more than 65536 records");
    if (kind == "provider") {
      if (f.size() != 2 || f[1].empty()) return bad("expected \"provider<TAB>name\"");
      p->providers.push_back(f[1]);
    } else if (kind == "workgroup") {
      if (f.size() != 3 || f[1].empty() || f[2].empty()) return bad("expected \"workgroup<TAB>provider<TAB>name\"");
      p->workgroups.emplace_back(f[1], f[2]);
    } else if (kind == "server") {
      if (f.size() < 3 || f.size() > 4 || !netIsServerName(f[2])) return bad("expected \"server<TAB>workgroup<TAB>\\\\name[<TAB>comment]\"");
      p->servers.push_back({f[1], f[2], f.size() > 3 ? f[3] : std::string()});
    } else if (kind == "share") {
      NetFixtureShare s;
      // The size tests come first so that f[1] to f[3] exist, and the last test also stores the
      // share's type.
      if (f.size() < 4 || f.size() > 6 || !netIsServerName(f[1]) || f[2].empty() || !netParseNumber(f[3], s.share.type))
        return bad("expected \"share<TAB>\\\\server<TAB>name<TAB>type[<TAB>path[<TAB>remark]]\"");
      s.server = f[1];
      s.share.name = f[2];
      if (f.size() > 4) {
        // The path is kept twice: "C:\srv\data" stays as written in `serverPath` and becomes
        // "/srv/data" in `path`.
        s.share.serverPath = f[4];
        s.share.path = sambaSharePath(f[4]);
      }
      if (f.size() > 5) s.share.remark = f[5];
      p->shares.push_back(std::move(s));
    } else if (kind == "error") {
      NetFixtureError e;
      if (f.size() != 4 || !netParseNumber(f[3], e.code) || e.code == 0 ||
          (f[1] != "enum" && f[1] != "shares" && f[1] != "connect" && f[1] != "info"))
        return bad("expected \"error<TAB>enum|shares|connect|info<TAB>remote name<TAB>code\"");
      e.operation = f[1];
      e.remote = f[2];
      p->errors.push_back(std::move(e));
    } else {
      // Only the first 64 bytes of the unknown word are quoted, which keeps the message short.
      return bad("unknown record \"" + kind.substr(0, 64) + "\"");
    }
  }
  return p;
}

std::unique_ptr<NetProvider> makeSambaNetProvider() { return std::make_unique<NetSambaProvider>(); }

// Reduces "\\srv" to "srv" and accepts only a name that cannot be read as something else: a
// leading "-" could pass for a command option, and "srv\data" is a path. `host` is filled even
// when the answer is false, so it may be used only after true.
bool netComputerHost(const std::string& server, std::string& host) {
  size_t at = 0;
  while (at < server.size() && (server[at] == '\\' || server[at] == '/')) ++at;
  host = server.substr(at);
  if (host.empty() || host.size() > 255 || host[0] == '-') return false;
  // As unsigned char, bytes from 0x80 up count as large values and pass; as signed char they would
  // be negative and fall under the `c <= ' '` test.
  for (unsigned char c : host)
    if (c <= ' ' || c == '\\' || c == '/' || c == '%' || c == '"' || c == ';' || c == 0x7f) return false;
  return true;
}

namespace {
constexpr uint32_t kNetErrorInvalidComputer = 2351;
constexpr uint32_t kNetErrorGroupNotFound = 2220;

//! One libnetapi call with the process's credentials, once more on a fresh context when the
//! first met a connection the server dropped. `call` answers a status and frees what it got.
template <class Call>
uint32_t netapiAccountCall(Call call) {
  for (int attempt = 0;; ++attempt) {
    NetapiApi* api = netapi();
    if (api == nullptr || api->ctx == nullptr) return kNetErrorNoNetwork;
    netapiSetCredentials(*api);
    if (api->ctx == nullptr) return kNetErrorNoNetwork;
    const uint32_t status = call(*api);
    // The attempt count is tested first, so a second stale status is returned without another
    // renewal. After a renewal the loop goes back to set the credentials before calling again.
    if (attempt > 0 || !netapiStale(status) || !netapiRenew(*api)) return status;
  }
}

// Unlike shareOf, this refuses a null pointer, because a group member without a name is no usable
// entry.
bool netapiName(const char* text, std::string& out) {
  if (text == nullptr || ::strnlen(text, kNetMaxNameBytes + 1) > kNetMaxNameBytes) return false;
  out = text;
  return true;
}
}  // namespace

uint32_t netUserFlags(const std::string& server, const std::string& user, uint32_t& flags) {
  std::string host;
  if (!netComputerHost(server, host)) return kNetErrorInvalidComputer;
  // Level 1 is the request that fills a USER_INFO_1 with the flags. They are copied out before the
  // buffer is freed, and `flags` keeps its old value when the call fails.
  return netapiAccountCall([&](NetapiApi& api) -> uint32_t {
    uint8_t* buffer = nullptr;
    const uint32_t status = netapiStatus(api.NetUserGetInfo(host.c_str(), user.c_str(), 1, &buffer));
    if (status == 0 && buffer != nullptr) flags = reinterpret_cast<const USER_INFO_1*>(buffer)->usri1_flags;
    if (buffer != nullptr) api.NetApiBufferFree(buffer);
    return status == 0 && buffer == nullptr ? kNetErrorInvalidData : status;
  });
}

uint32_t netGroupUsers(const std::string& server, const std::string& group, std::vector<std::string>& names) {
  std::string host;
  if (!netComputerHost(server, host)) return kNetErrorInvalidComputer;
  return netapiAccountCall([&](NetapiApi& api) -> uint32_t {
    // Cleared inside the call because netapiAccountCall may run it twice; names from a broken
    // first attempt would otherwise appear double.
    names.clear();
    uint32_t resume = 0;
    for (;;) {
      uint8_t* buffer = nullptr;
      uint32_t read = 0, total = 0;
      const uint32_t status = netapiStatus(
          api.NetGroupGetUsers(host.c_str(), group.c_str(), 0, &buffer, 0xFFFFFFFFu, &read, &total, &resume));
      bool ok = status == 0 || status == 234;
      for (uint32_t i = 0; ok && buffer != nullptr && i < read; ++i) {
        std::string name;
        ok = netapiName(reinterpret_cast<const GROUP_USERS_INFO_0*>(buffer)[i].grui0_name, name);
        if (ok) names.push_back(std::move(name));
      }
      // Freed ahead of the returns below, so each way out of the loop has released this part; the
      // names were copied above.
      if (buffer != nullptr) api.NetApiBufferFree(buffer);
      // Samba answers an unknown group as an unknown name or no such group.
      if (status == 1319 || status == 1332) return kNetErrorGroupNotFound;
      if (status != 0 && status != 234) return status;
      if (!ok) return kNetErrorInvalidData;
      if (status == 0 || read == 0 || names.size() >= kNetMaxEntries) return 0;
    }
  });
}

std::mutex& netProviderLock() { return g_netLock; }

// The variable is read on each call, so a new value takes effect at the next one. The returned
// pointer stays owned by the slot and lasts until a call finds a different value. On null, `error`
// tells why.
NetProvider* netProvider(std::string& error) {
  std::lock_guard<std::mutex> guard(g_netProviderSlotLock);
  const std::string source = getEnv("QV_NET_FIXTURE").value_or("");
  if (source == g_netProviderSource && g_netProvider) return g_netProvider.get();
  g_netProvider.reset();
  // The source is recorded only after a provider has been built, so a fixture that failed to load
  // is read again on the next call.
  g_netProviderSource = "\x01";
  if (source.empty()) {
    g_netProvider = makeSambaNetProvider();
  } else {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
      error = source + ": cannot be read";
      return nullptr;
    }
    std::string text;
    char chunk[65536];
    // read() fails on a short last chunk although gcount() still holds its bytes, so the second
    // test keeps them: a file of 70000 bytes arrives as 65536 and then 4464.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      text.append(chunk, static_cast<size_t>(in.gcount()));
      // Stops soon after the limit, so a huge file is not read whole; the parser then refuses the
      // text by the same limit.
      if (text.size() > kNetFixtureMaxBytes) break;
    }
    g_netProvider = makeFixtureNetProvider(text, source, error);
    if (!g_netProvider) return nullptr;
  }
  g_netProviderSource = source;
  return g_netProvider.get();
}

}  // namespace plat
