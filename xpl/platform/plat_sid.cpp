// xpl/platform/plat_sid.cpp — SID codec and the well-known SID table.
#include "xpl/platform/plat_sid.h"

#include <cstdio>
#include <cstring>

namespace plat {

namespace {

constexpr uint64_t kMaxAuthority = (1ULL << 48) - 1;
constexpr uint32_t kUnixAuthority = 22;
constexpr uint32_t kUnixUserKind = 1;
constexpr uint32_t kUnixGroupKind = 2;

// ORDER: aliases are looked up and printed from this table; a SID appears once.
constexpr WellKnownSid kWellKnown[] = {
    {"S-1-0-0", nullptr, "", "NULL SID"},
    {"S-1-1-0", "WD", "", "Everyone"},
    {"S-1-2-0", nullptr, "", "LOCAL"},
    {"S-1-2-1", nullptr, "", "CONSOLE LOGON"},
    {"S-1-3-0", "CO", "", "CREATOR OWNER"},
    {"S-1-3-1", "CG", "", "CREATOR GROUP"},
    {"S-1-3-4", "OW", "", "OWNER RIGHTS"},
    {"S-1-5-1", nullptr, "NT AUTHORITY", "DIALUP"},
    {"S-1-5-2", "NU", "NT AUTHORITY", "NETWORK"},
    {"S-1-5-3", nullptr, "NT AUTHORITY", "BATCH"},
    {"S-1-5-4", "IU", "NT AUTHORITY", "INTERACTIVE"},
    {"S-1-5-6", "SU", "NT AUTHORITY", "SERVICE"},
    {"S-1-5-7", "AN", "NT AUTHORITY", "ANONYMOUS LOGON"},
    {"S-1-5-9", "ED", "NT AUTHORITY", "ENTERPRISE DOMAIN CONTROLLERS"},
    {"S-1-5-10", "PS", "NT AUTHORITY", "SELF"},
    {"S-1-5-11", "AU", "NT AUTHORITY", "Authenticated Users"},
    {"S-1-5-12", "RC", "NT AUTHORITY", "RESTRICTED"},
    {"S-1-5-13", nullptr, "NT AUTHORITY", "TERMINAL SERVER USER"},
    {"S-1-5-14", nullptr, "NT AUTHORITY", "REMOTE INTERACTIVE LOGON"},
    {"S-1-5-15", nullptr, "NT AUTHORITY", "This Organization"},
    {"S-1-5-17", nullptr, "NT AUTHORITY", "IUSR"},
    {"S-1-5-18", "SY", "NT AUTHORITY", "SYSTEM"},
    {"S-1-5-19", "LS", "NT AUTHORITY", "LOCAL SERVICE"},
    {"S-1-5-20", "NS", "NT AUTHORITY", "NETWORK SERVICE"},
    {"S-1-5-32-544", "BA", "BUILTIN", "Administrators"},
    {"S-1-5-32-545", "BU", "BUILTIN", "Users"},
    {"S-1-5-32-546", "BG", "BUILTIN", "Guests"},
    {"S-1-5-32-547", "PU", "BUILTIN", "Power Users"},
    {"S-1-5-32-548", "AO", "BUILTIN", "Account Operators"},
    {"S-1-5-32-549", "SO", "BUILTIN", "Server Operators"},
    {"S-1-5-32-550", "PO", "BUILTIN", "Print Operators"},
    {"S-1-5-32-551", "BO", "BUILTIN", "Backup Operators"},
    {"S-1-5-32-552", "RE", "BUILTIN", "Replicator"},
    {"S-1-5-32-554", "RU", "BUILTIN", "Pre-Windows 2000 Compatible Access"},
    {"S-1-5-32-555", "RD", "BUILTIN", "Remote Desktop Users"},
    {"S-1-5-32-556", "NO", "BUILTIN", "Network Configuration Operators"},
    {"S-1-5-32-558", "MU", "BUILTIN", "Performance Monitor Users"},
    {"S-1-5-32-559", "LU", "BUILTIN", "Performance Log Users"},
    {"S-1-5-32-568", "IS", "BUILTIN", "IIS_IUSRS"},
    {"S-1-5-32-569", "CY", "BUILTIN", "Cryptographic Operators"},
    {"S-1-5-32-573", "ER", "BUILTIN", "Event Log Readers"},
    {"S-1-5-32-574", "CD", "BUILTIN", "Certificate Service DCOM Access"},
    {"S-1-5-32-575", "RA", "BUILTIN", "RDS Remote Access Servers"},
    {"S-1-5-32-576", "ES", "BUILTIN", "RDS Endpoint Servers"},
    {"S-1-5-32-577", "MS", "BUILTIN", "RDS Management Servers"},
    {"S-1-5-32-578", "HA", "BUILTIN", "Hyper-V Administrators"},
    {"S-1-5-32-579", "AA", "BUILTIN", "Access Control Assistance Operators"},
    {"S-1-5-32-580", "RM", "BUILTIN", "Remote Management Users"},
    {"S-1-5-33", "WR", "NT AUTHORITY", "WRITE RESTRICTED"},
    {"S-1-15-2-1", "AC", "APPLICATION PACKAGE AUTHORITY", "ALL APPLICATION PACKAGES"},
    {"S-1-16-4096", "LW", "Mandatory Label", "Low Mandatory Level"},
    {"S-1-16-8192", "ME", "Mandatory Label", "Medium Mandatory Level"},
    {"S-1-16-8448", "MP", "Mandatory Label", "Medium Plus Mandatory Level"},
    {"S-1-16-12288", "HI", "Mandatory Label", "High Mandatory Level"},
    {"S-1-16-16384", "SI", "Mandatory Label", "System Mandatory Level"},
};

// Parses decimal or "0x" hexadecimal digits of the whole of `text` into at most `max`.
bool parseNumber(std::string_view text, uint64_t max, uint64_t& out) {
  if (text.empty()) return false;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    if (value > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  out = value;
  return true;
}

bool platSidEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool Sid::operator==(const Sid& other) const {
  if (subCount != other.subCount || authority != other.authority) return false;
  for (int i = 0; i < subCount; ++i)
    if (sub[i] != other.sub[i]) return false;
  return true;
}

bool parseSidText(std::string_view text, Sid& out) {
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
  text.remove_prefix(2);
  Sid sid;
  int part = 0;  // 0: revision, 1: authority, then sub-authorities
  for (;;) {
    size_t dash = text.find('-');
    std::string_view chunk = text.substr(0, dash);
    uint64_t value;
    if (part == 0) {
      if (!parseNumber(chunk, 255, value) || value != 1) return false;
    } else if (part == 1) {
      if (!parseNumber(chunk, kMaxAuthority, value)) return false;
      sid.authority = value;
    } else {
      if (sid.subCount >= Sid::kMaxSubAuthorities || !parseNumber(chunk, 0xFFFFFFFFu, value)) return false;
      sid.sub[sid.subCount++] = static_cast<uint32_t>(value);
    }
    ++part;
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  if (part < 2) return false;
  out = sid;
  return true;
}

std::string sidToText(const Sid& sid) {
  char buffer[32];
  std::string out = "S-1-";
  if (sid.authority >= (1ULL << 32))
    std::snprintf(buffer, sizeof buffer, "0x%012llX", static_cast<unsigned long long>(sid.authority));
  else
    std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(sid.authority));
  out += buffer;
  for (int i = 0; i < sid.subCount; ++i) {
    std::snprintf(buffer, sizeof buffer, "-%u", sid.sub[i]);
    out += buffer;
  }
  return out;
}

void appendSidBinary(const Sid& sid, std::string& out) {
  out += static_cast<char>(1);
  out += static_cast<char>(sid.subCount);
  for (int shift = 40; shift >= 0; shift -= 8) out += static_cast<char>((sid.authority >> shift) & 0xFF);
  for (int i = 0; i < sid.subCount; ++i)
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((sid.sub[i] >> shift) & 0xFF);
}

bool parseSidBinary(const uint8_t* data, size_t size, Sid& out, size_t& used) {
  if (size < 8 || data[0] != 1 || data[1] > Sid::kMaxSubAuthorities) return false;
  Sid sid;
  sid.subCount = data[1];
  if (size < sid.binarySize()) return false;
  for (int i = 0; i < 6; ++i) sid.authority = (sid.authority << 8) | data[2 + i];
  for (int i = 0; i < sid.subCount; ++i) {
    const uint8_t* p = data + 8 + 4 * i;
    sid.sub[i] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  used = sid.binarySize();
  out = sid;
  return true;
}

Sid makeSid(uint64_t authority, std::initializer_list<uint32_t> subs) {
  Sid sid;
  sid.authority = authority;
  for (uint32_t s : subs)
    if (sid.subCount < Sid::kMaxSubAuthorities) sid.sub[sid.subCount++] = s;
  return sid;
}

Sid unixUserSid(uint32_t uid) { return makeSid(kUnixAuthority, {kUnixUserKind, uid}); }
Sid unixGroupSid(uint32_t gid) { return makeSid(kUnixAuthority, {kUnixGroupKind, gid}); }

bool unixIdOfSid(const Sid& sid, bool& isGroup, uint32_t& id) {
  if (sid.authority != kUnixAuthority || sid.subCount != 2) return false;
  if (sid.sub[0] != kUnixUserKind && sid.sub[0] != kUnixGroupKind) return false;
  isGroup = sid.sub[0] == kUnixGroupKind;
  id = sid.sub[1];
  return true;
}

std::span<const WellKnownSid> wellKnownSids() { return kWellKnown; }

const WellKnownSid* findWellKnownSid(const Sid& sid) {
  // The table is small; comparing parsed forms keeps one source of truth (the text column).
  std::string text = sidToText(sid);
  for (const auto& w : kWellKnown)
    if (text == w.sid) return &w;
  return nullptr;
}

const WellKnownSid* findSidAlias(std::string_view alias) {
  for (const auto& w : kWellKnown)
    if (w.alias != nullptr && alias == w.alias) return &w;
  return nullptr;
}

const WellKnownSid* findWellKnownName(std::string_view name) {
  for (const auto& w : kWellKnown)
    if (platSidEqualsIgnoreCase(name, w.name)) return &w;
  return nullptr;
}

Sid everyoneSid() { return makeSid(1, {0}); }
Sid creatorOwnerSid() { return makeSid(3, {0}); }
Sid creatorGroupSid() { return makeSid(3, {1}); }

}  // namespace plat
