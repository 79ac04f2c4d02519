// xpl/platform/plat_ntacl.cpp — the NDR NT ACL and XDR NFSv4 ACL decoders (layouts in
// plat_ntacl.h), and the settings that name their attributes.
#include "xpl/platform/plat_ntacl.h"

#include <grp.h>
#include <pwd.h>

#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace plat {

namespace {

// Turns two stored ACL layouts into a SecurityDescriptor and holds the process-wide attribute
// names behind one mutex. Each decoder bounds the blob's size first, walks it with an offset
// checked against the bytes left, and moves a local descriptor into the result as its last step,
// so a refused blob leaves the caller's object untouched. Neither decoder reads the settings.
std::mutex g_sourceLock;
SecuritySourceSettings g_sources;

constexpr size_t kNtAclDescriptorHeaderBytes = 20;

uint16_t ntaclLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is cast before its shift, since as an int a value of 0x80 or more would be shifted
// into the sign bit.
uint32_t ntaclLe32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t ntaclBe32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
// Rounds up to a multiple of 4: 78 becomes 80, and 80 stays 80.
size_t ntaclAlign4(size_t at) { return (at + 3) & ~static_cast<size_t>(3); }

// NFSv4 ACE and ACL flag bits.
constexpr uint32_t kNfs4Allow = 0, kNfs4Deny = 1;
constexpr uint32_t kNfs4FileInherit = 0x1, kNfs4DirectoryInherit = 0x2, kNfs4NoPropagate = 0x4,
                   kNfs4InheritOnly = 0x8, kNfs4SuccessfulAccess = 0x10, kNfs4FailedAccess = 0x20,
                   kNfs4IdentifierGroup = 0x40, kNfs4Inherited = 0x80;
constexpr uint32_t kNfs4AclAutoInherit = 0x1, kNfs4AclProtected = 0x2, kNfs4AclDefaulted = 0x4;
constexpr size_t kNfs4MaxWhoBytes = 1024;

//! The Unix account an NFSv4 trustee names; false when there is none.
bool nfs4Trustee(std::string_view who, bool isGroup, uint32_t uid, uint32_t gid, Sid& out) {
  if (who == "OWNER@") {
    out = unixUserSid(uid);
    return true;
  }
  if (who == "GROUP@") {
    out = unixGroupSid(gid);
    return true;
  }
  if (who == "EVERYONE@") {
    out = everyoneSid();
    return true;
  }
  // The domain is dropped without a check; a name with no "@" is taken whole, and "@domain" leaves
  // an empty name, which is refused.
  std::string name(who.substr(0, who.find('@')));
  if (name.empty()) return false;
  // Ten digits hold every 32-bit id and keep stoull from overflowing; 4294967296 passes here but
  // is refused below, not looked up as a name.
  bool numeric = name.size() <= 10 && name.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    unsigned long long id = std::stoull(name);
    if (id > 0xFFFFFFFFull) return false;
    out = isGroup ? unixGroupSid(static_cast<uint32_t>(id)) : unixUserSid(static_cast<uint32_t>(id));
    return true;
  }
  std::vector<char> buffer(16384);
  if (isGroup) {
    struct group gr, *found = nullptr;
    // A missing entry is reported as 0 with a null result, so both are tested.
    if (getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    out = unixGroupSid(found->gr_gid);
  } else {
    struct passwd pw, *found = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    out = unixUserSid(found->pw_uid);
  }
  return true;
}

//! Parses `count` ACEs from `at`; true when they end exactly at `size`.
bool nfs4Aces(const uint8_t* data, size_t size, size_t at, uint32_t uid, uint32_t gid, Acl& out) {
  // Callers pass an offset no greater than the size, or this unsigned subtraction would wrap.
  if (size - at < 4) return false;
  uint32_t count = ntaclBe32(data + at);
  at += 4;
  // Each ACE takes at least 16 bytes: a count beyond that cannot be true.
  if (count > kMaxNfs4Aces || count > (size - at) / 16) return false;
  // The same Acl serves both attempts of decodeNfs4AclBlob, so entries left by a failed first one
  // must go.
  out.aces.clear();
  out.aces.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < 16) return false;
    uint32_t type = ntaclBe32(data + at), flags = ntaclBe32(data + at + 4), mask = ntaclBe32(data + at + 8);
    uint32_t length = ntaclBe32(data + at + 12);
    at += 16;
    if (length > kNfs4MaxWhoBytes || length > size - at) return false;
    size_t padded = ntaclAlign4(length);
    // The padding must be present too: a 5-byte name takes 8 bytes and is refused when only 6
    // remain.
    if (padded > size - at) return false;
    std::string_view who(reinterpret_cast<const char*>(data + at), length);
    at += padded;
    if (type != kNfs4Allow && type != kNfs4Deny) continue;  // audit and alarm entries are no DACL's
    Ace ace;
    ace.type = type == kNfs4Allow ? kAceAccessAllowed : kAceAccessDenied;
    // Flags are translated one by one because the two sets part ways from 0x10 up: here that bit
    // is successful access, in a Windows ACE it means inherited.
    if (flags & kNfs4FileInherit) ace.flags |= kAceObjectInherit;
    if (flags & kNfs4DirectoryInherit) ace.flags |= kAceContainerInherit;
    if (flags & kNfs4NoPropagate) ace.flags |= kAceNoPropagate;
    if (flags & kNfs4InheritOnly) ace.flags |= kAceInheritOnly;
    if (flags & kNfs4Inherited) ace.flags |= kAceInherited;
    if (flags & kNfs4SuccessfulAccess) ace.flags |= kAceSuccessfulAccess;
    if (flags & kNfs4FailedAccess) ace.flags |= kAceFailedAccess;
    ace.mask = mask;
    if (!nfs4Trustee(who, (flags & kNfs4IdentifierGroup) != 0, uid, gid, ace.trustee)) continue;
    out.aces.push_back(std::move(ace));
  }
  // Leftover bytes count as failure, which is what lets the caller tell the two forms apart.
  return at == size;
}

}  // namespace

SecuritySourceSettings securitySourceSettings() {
  std::lock_guard<std::mutex> hold(g_sourceLock);
  return g_sources;
}

void setSecuritySourceSettings(const SecuritySourceSettings& settings) {
  std::lock_guard<std::mutex> hold(g_sourceLock);
  g_sources = settings;
}

bool decodeNtAclBlob(const uint8_t* data, size_t size, SecurityDescriptor& out) {
  if (data == nullptr || size < 8 || size > kMaxStoredAclBytes) return false;
  uint16_t version = ntaclLe16(data);
  if (ntaclLe16(data + 2) != version || ntaclLe32(data + 4) == 0) return false;
  size_t at = 8;
  switch (version) {
    case 1:
      break;
    case 2:
      if (size < 28 || ntaclLe32(data + 8) == 0) return false;
      at = 28;
      break;
    case 3:
      if (size < 78 || ntaclLe32(data + 8) == 0) return false;
      // A blob of 78 or 79 bytes passes the test above, but the common check after the switch
      // refuses it.
      at = ntaclAlign4(78);
      break;
    case 4: {
      if (size < 78 || ntaclLe32(data + 8) == 0) return false;
      const void* nul = std::memchr(data + 78, 0, size - 78);
      if (nul == nullptr) return false;
      // With the description "abc" the NUL is at 81, the time starts at 84 and the descriptor at
      // 84 + 72 = 156.
      at = ntaclAlign4(static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) + 1) + 8 + 64;
      at = ntaclAlign4(at);
      break;
    }
    default:
      return false;
  }
  // Testing the offset first keeps the subtraction from wrapping.
  if (at > size || size - at < kNtAclDescriptorHeaderBytes) return false;
  // The descriptor's offsets count from the attribute's start: give the codec the whole
  // attribute with the descriptor's header moved to the front (what lies there is not referenced,
  // every part sits after the header at `at`).
  std::vector<uint8_t> rebased(data, data + size);
  // Copied from the original data, because in version 1 the source (8 to 27) and the target (0 to
  // 19) overlap within one buffer.
  std::memcpy(rebased.data(), data + at, kNtAclDescriptorHeaderBytes);
  for (int part = 0; part < 4; ++part) {
    uint32_t offset = ntaclLe32(rebased.data() + 4 + 4 * part);
    // Zero marks an absent part; any other offset must lie past the header, from 28 on in version
    // 1, as the front bytes were overwritten.
    if (offset != 0 && offset < at + kNtAclDescriptorHeaderBytes) return false;
  }
  SecurityDescriptor sd;
  if (parseSecurityDescriptor(rebased.data(), rebased.size(), sd)) return false;
  out = std::move(sd);
  return true;
}

bool decodeNfs4AclBlob(const uint8_t* data, size_t size, uint32_t uid, uint32_t gid, SecurityDescriptor& out) {
  if (data == nullptr || size < 4 || size > kMaxStoredAclBytes) return false;
  Acl acl;
  uint16_t control = 0;
  // An empty 4.1 ACL is 8 zero bytes: read as 4.0 it has count 0 and ends at 4, not 8, so the
  // second attempt takes it.
  if (!nfs4Aces(data, size, 0, uid, gid, acl)) {
    if (size < 8 || !nfs4Aces(data, size, 4, uid, gid, acl)) return false;
    uint32_t flags = ntaclBe32(data);
    if (flags & kNfs4AclAutoInherit) control |= kSeDaclAutoInherited;
    if (flags & kNfs4AclProtected) control |= kSeDaclProtected;
    if (flags & kNfs4AclDefaulted) control |= kSeDaclDefaulted;
  }
  SecurityDescriptor sd;
  sd.control = control;
  sd.owner = unixUserSid(uid);
  sd.group = unixGroupSid(gid);
  // Set even when no ACE was kept: an empty DACL grants nothing, while an absent one would
  // restrict nothing.
  sd.daclPresent = true;
  sd.dacl = std::move(acl);
  out = std::move(sd);
  return true;
}

}  // namespace plat
