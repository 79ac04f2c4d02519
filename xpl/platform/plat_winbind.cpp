// xpl/platform/plat_winbind.cpp — domain accounts through libwbclient, loaded at first use.
#include "xpl/platform/plat_winbind.h"

#include <cstdint>
#include <cstring>

#include <wbclient.h>

#include "xpl/dl/dl_library.h"
#include "xpl/platform/plat_syserror.h"

namespace plat {
namespace {

constexpr uint32_t kWinbindNoMemory = 8;  // ERROR_NOT_ENOUGH_MEMORY
constexpr size_t kWinbindMaxName = 1024;
constexpr uint32_t kWinbindNtAuthority = 5;
constexpr uint32_t kWinbindNonUnique = 21;  // SECURITY_NT_NON_UNIQUE: the domains' SIDs

// libwbclient comes with winbind, which a machine outside a domain need not have: loaded at the
// first domain SID, and without it a domain's accounts are simply not mapped.
#define QV_WBC_FUNCTIONS(X) \
  X(wbcFreeMemory) \
  X(wbcInterfaceDetails) \
  X(wbcLookupName) \
  X(wbcLookupSid) \
  X(wbcSidToGid) \
  X(wbcSidToUid)

struct WbcApi {
#define QV_WBC_MEMBER(name) decltype(&::name) name = nullptr;
  QV_WBC_FUNCTIONS(QV_WBC_MEMBER)
#undef QV_WBC_MEMBER
  bool loaded = false;
};

const WbcApi& wbcApi() {
  static const WbcApi api = [] {
    WbcApi found;
    dl::Library wbc("libwbclient.so.0");
#define QV_WBC_BIND(name) wbc.bind(found.name, #name);
    QV_WBC_FUNCTIONS(QV_WBC_BIND)
#undef QV_WBC_BIND
    found.loaded = wbc.isComplete();
    return found;
  }();
  return api;
}

#undef QV_WBC_FUNCTIONS

//! winbind's answer as a Windows code: what winbind cannot answer is not mapped, as the LSA of
//! a domain member answers when the domain is out of reach.
uint32_t winbindCode(wbcErr rc) {
  if (rc == WBC_ERR_SUCCESS) return 0;
  if (rc == WBC_ERR_NO_MEMORY) return kWinbindNoMemory;
  return kErrorNoneMapped;
}

void winbindToWbc(const Sid& sid, wbcDomainSid& out) {
  std::memset(&out, 0, sizeof out);
  out.sid_rev_num = 1;
  out.num_auths = sid.subCount;
  for (int i = 0; i < 6; ++i) out.id_auth[i] = static_cast<uint8_t>(sid.authority >> (8 * (5 - i)));
  for (int i = 0; i < sid.subCount && i < WBC_MAXSUBAUTHS; ++i) out.sub_auths[i] = sid.sub[i];
}

bool winbindFromWbc(const wbcDomainSid& in, Sid& out) {
  if (in.sid_rev_num != 1 || in.num_auths > Sid::kMaxSubAuthorities || in.num_auths > WBC_MAXSUBAUTHS) return false;
  out = Sid();
  out.subCount = in.num_auths;
  for (int i = 0; i < 6; ++i) out.authority = (out.authority << 8) | in.id_auth[i];
  for (int i = 0; i < in.num_auths; ++i) out.sub[i] = in.sub_auths[i];
  return true;
}

SidUseKind winbindUse(wbcSidType type) {
  const int v = static_cast<int>(type);
  if (v < static_cast<int>(SidUseKind::kUser) || v > static_cast<int>(SidUseKind::kLabel)) return SidUseKind::kUnknown;
  return static_cast<SidUseKind>(v);
}

//! A name winbind gave, copied when it is a sensible one; the library's string is freed.
bool winbindTakeText(const WbcApi& wbc, char* text, std::string& out) {
  const size_t n = text != nullptr ? ::strnlen(text, kWinbindMaxName + 1) : 0;
  if (n <= kWinbindMaxName) out.assign(text != nullptr ? text : "", n);
  if (text != nullptr) wbc.wbcFreeMemory(text);
  return n <= kWinbindMaxName;
}

}  // namespace

bool isDomainSid(const Sid& sid) {
  return sid.authority == kWinbindNtAuthority && sid.subCount >= 4 && sid.sub[0] == kWinbindNonUnique;
}

uint32_t winbindLookupSid(const Sid& sid, AccountName& out) {
  if (!isDomainSid(sid)) return kErrorInvalidSid;
  const WbcApi& wbc = wbcApi();
  if (!wbc.loaded) return kErrorNoneMapped;
  wbcDomainSid query;
  winbindToWbc(sid, query);
  char* domain = nullptr;
  char* name = nullptr;
  wbcSidType type = WBC_SID_NAME_USE_NONE;
  const uint32_t code = winbindCode(wbc.wbcLookupSid(&query, &domain, &name, &type));
  AccountName found;
  const bool domainFits = winbindTakeText(wbc, domain, found.domain);
  const bool nameFits = winbindTakeText(wbc, name, found.name);
  if (code != 0) return code;
  if (!domainFits || !nameFits || found.name.empty()) return kErrorNoneMapped;
  found.use = winbindUse(type);
  found.domainAccount = true;
  out = std::move(found);
  return 0;
}

uint32_t winbindLookupName(const std::string& domain, const std::string& name, Sid& sid, AccountName& out) {
  if (name.empty() || name.size() > kWinbindMaxName || domain.size() > kWinbindMaxName ||
      name.find('\0') != std::string::npos || domain.find('\0') != std::string::npos)
    return kErrorNoneMapped;
  const WbcApi& wbc = wbcApi();
  if (!wbc.loaded) return kErrorNoneMapped;
  std::string where = domain;
  if (where.empty()) {
    // winbindd takes no empty domain: a bare name is one of its own domain's, as wbinfo asks.
    struct wbcInterfaceDetails* details = nullptr;
    const uint32_t code = winbindCode(wbc.wbcInterfaceDetails(&details));
    const bool fits = code == 0 && details != nullptr && details->netbios_domain != nullptr &&
                      ::strnlen(details->netbios_domain, kWinbindMaxName + 1) <= kWinbindMaxName;
    if (fits) where = details->netbios_domain;
    if (details != nullptr) wbc.wbcFreeMemory(details);
    if (code != 0) return code;
    if (!fits || where.empty()) return kErrorNoneMapped;
  }
  wbcDomainSid found;
  wbcSidType type = WBC_SID_NAME_USE_NONE;
  const uint32_t code = winbindCode(wbc.wbcLookupName(where.c_str(), name.c_str(), &found, &type));
  if (code != 0) return code;
  Sid answer;
  if (!winbindFromWbc(found, answer)) return kErrorNoneMapped;
  // The names as the domain spells them (and its flat name where "" or a DNS name was given).
  AccountName account;
  if (isDomainSid(answer) && winbindLookupSid(answer, account) == 0) {
    out = std::move(account);
  } else {
    out = AccountName();
    out.name = name;
    out.domain = where;
    out.use = winbindUse(type);
    out.domainAccount = true;
  }
  sid = answer;
  return 0;
}

uint32_t winbindSidToId(const Sid& sid, bool& isGroup, uint32_t& id) {
  AccountName account;
  if (const uint32_t code = winbindLookupSid(sid, account); code != 0) return code;
  const WbcApi& wbc = wbcApi();
  wbcDomainSid query;
  winbindToWbc(sid, query);
  if (account.use == SidUseKind::kUser || account.use == SidUseKind::kComputer) {
    uid_t uid = 0;
    if (const uint32_t code = winbindCode(wbc.wbcSidToUid(&query, &uid)); code != 0) return code;
    isGroup = false;
    id = uid;
    return 0;
  }
  gid_t gid = 0;
  if (const uint32_t code = winbindCode(wbc.wbcSidToGid(&query, &gid)); code != 0) return code;
  isGroup = true;
  id = gid;
  return 0;
}

}  // namespace plat
