// xpl/platform/plat_security.cpp — the self-relative security descriptor codec.
#include "xpl/platform/plat_security.h"

#include <cstring>

namespace plat {

namespace {

// Converts a security descriptor between its self-relative bytes and the in-memory model, and maps
// POSIX permission bits to access masks and back. Parsing checks the fixed header, follows the
// four offsets into parseSidAt and parseAcl, and hands the model to the caller only after every
// part has passed. Building appends the parts after a zeroed header and patches each offset and
// size once it is known. Numbers are read and written byte by byte, so neither the host's byte
// order nor the buffer's alignment matters.
constexpr size_t kHeaderBytes = 20;
constexpr size_t kAclHeaderBytes = 8;
constexpr size_t kAceHeaderBytes = 4;
constexpr size_t kMaxSixteenBit = 0xFFFF;

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened before its shift, because as a promoted int a value of 0x80 or more
// would run into the sign bit.
uint32_t read32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Overwrites two bytes that must already be in the string. Higher bits are dropped, so counts and
// sizes are tested against kMaxSixteenBit first.
void put16(std::string& out, size_t at, uint32_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void append32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool parseAcl(const uint8_t* base, size_t size, uint32_t offset, Acl& acl) {
  // The offset is compared before the subtraction, since size - offset is unsigned and would wrap
  // to a huge value.
  if (offset < kHeaderBytes || offset > size || size - offset < kAclHeaderBytes) return false;
  const uint8_t* p = base + offset;
  uint8_t revision = p[0];
  if (revision < 2 || revision > 4) return false;
  size_t aclSize = read16(p + 2);
  size_t count = read16(p + 4);
  if (aclSize < kAclHeaderBytes || aclSize > size - offset) return false;
  // Every ACE takes at least a header and a mask: the count cannot exceed what fits.
  if (count > (aclSize - kAclHeaderBytes) / (kAceHeaderBytes + 4)) return false;
  acl.revision = revision;
  acl.aces.clear();
  // The count is bounded by now: an ACL of 65535 bytes has room for at most (65535 - 8) / 8 = 8190
  // entries.
  acl.aces.reserve(count);
  size_t pos = kAclHeaderBytes;
  for (size_t i = 0; i < count; ++i) {
    if (aclSize - pos < kAceHeaderBytes + 4) return false;
    const uint8_t* a = p + pos;
    size_t aceSize = read16(a + 2);
    // An ACE must cover its own header and mask and end inside the ACL, which also keeps aclSize -
    // pos from wrapping on the next round.
    if (aceSize < kAceHeaderBytes + 4 || aceSize > aclSize - pos) return false;
    Ace ace;
    ace.type = a[0];
    ace.flags = a[1];
    ace.mask = read32(a + 4);
    // Counts the bytes of this ACE consumed so far and never passes aceSize, so aceSize - body is
    // always the room left.
    size_t body = kAceHeaderBytes + 4;
    if (isObjectAce(ace.type)) {
      if (aceSize - body < 4) return false;
      ace.objectFlags = read32(a + body);
      body += 4;
      if (ace.objectFlags & kAceObjectTypePresent) {
        if (aceSize - body < 16) return false;
        std::memcpy(ace.objectType.bytes, a + body, 16);
        body += 16;
      }
      if (ace.objectFlags & kAceInheritedObjectTypePresent) {
        if (aceSize - body < 16) return false;
        std::memcpy(ace.inheritedObjectType.bytes, a + body, 16);
        body += 16;
      }
    }
    size_t used = 0;
    // The SID may use only what is left of this ACE; whatever follows it becomes the trailing
    // data.
    if (!parseSidBinary(a + body, aceSize - body, ace.trustee, used)) return false;
    body += used;
    ace.extra.assign(reinterpret_cast<const char*>(a + body), aceSize - body);
    acl.aces.push_back(std::move(ace));
    pos += aceSize;
  }
  return true;
}

bool parseSidAt(const uint8_t* base, size_t size, uint32_t offset, Sid& sid) {
  if (offset < kHeaderBytes || offset >= size) return false;
  size_t used = 0;
  return parseSidBinary(base + offset, size - offset, sid, used);
}

// Sizes are known only after the content is written, so both size fields start as zeros and are
// patched. On false, `out` keeps a partial ACL and the caller must drop it.
bool appendAcl(const Acl& acl, std::string& out) {
  size_t start = out.size();
  uint8_t revision = acl.revision < 2 ? 2 : acl.revision;
  for (const auto& ace : acl.aces)
    if (isObjectAce(ace.type)) revision = 4;
  if (acl.aces.size() > kMaxSixteenBit) return false;
  out.append(kAclHeaderBytes, '\0');
  out[start] = static_cast<char>(revision);
  put16(out, start + 4, static_cast<uint32_t>(acl.aces.size()));
  for (const auto& ace : acl.aces) {
    size_t aceStart = out.size();
    out += static_cast<char>(ace.type);
    out += static_cast<char>(ace.flags);
    out.append(2, '\0');
    append32(out, ace.mask);
    if (isObjectAce(ace.type)) {
      append32(out, ace.objectFlags);
      if (ace.objectFlags & kAceObjectTypePresent) out.append(reinterpret_cast<const char*>(ace.objectType.bytes), 16);
      if (ace.objectFlags & kAceInheritedObjectTypePresent)
        out.append(reinterpret_cast<const char*>(ace.inheritedObjectType.bytes), 16);
    }
    appendSidBinary(ace.trustee, out);
    out += ace.extra;
    size_t aceSize = out.size() - aceStart;
    if (aceSize > kMaxSixteenBit) return false;
    put16(out, aceStart + 2, static_cast<uint32_t>(aceSize));
  }
  size_t aclSize = out.size() - start;
  if (aclSize > kMaxSixteenBit) return false;
  put16(out, start + 2, static_cast<uint32_t>(aclSize));
  return true;
}

}  // namespace

uint32_t securityPartBit(std::string_view name) {
  if (name == "owner") return kSecurityOwner;
  if (name == "group") return kSecurityGroup;
  if (name == "dacl") return kSecurityDacl;
  if (name == "sacl") return kSecuritySacl;
  return 0;
}

bool isObjectAce(uint8_t type) { return type >= kAceAccessAllowedObject && type <= kAceSystemAlarmObject; }

SysError parseSecurityDescriptor(const uint8_t* data, size_t size, SecurityDescriptor& out, const char* api) {
  const SysError invalid{api, kErrorInvalidSecurityDescr};
  if (data == nullptr || size < kHeaderBytes || size > kMaxSecurityDescriptorBytes) return invalid;
  if (data[0] != 1) return invalid;
  uint16_t control = read16(data + 2);
  if (!(control & kSeSelfRelative)) return invalid;
  uint32_t ownerOffset = read32(data + 4), groupOffset = read32(data + 8);
  uint32_t saclOffset = read32(data + 12), daclOffset = read32(data + 16);
  SecurityDescriptor sd;
  // Presence lives in daclPresent and saclPresent, and buildSecurityDescriptor sets these bits
  // again. Control 0x9004 is thus kept as 0x1000.
  sd.control = control & static_cast<uint16_t>(~(kSeSelfRelative | kSeDaclPresent | kSeSaclPresent));
  if (ownerOffset != 0) {
    Sid sid;
    if (!parseSidAt(data, size, ownerOffset, sid)) return invalid;
    sd.owner = sid;
  }
  if (groupOffset != 0) {
    Sid sid;
    if (!parseSidAt(data, size, groupOffset, sid)) return invalid;
    sd.group = sid;
  }
  // Without the present bit the offset is not looked at, even when it is not zero.
  if (control & kSeDaclPresent) {
    sd.daclPresent = true;
    // A zero offset leaves dacl empty, which is the NULL DACL and not the same as an ACL without
    // ACEs.
    if (daclOffset != 0) {
      Acl acl;
      if (!parseAcl(data, size, daclOffset, acl)) return invalid;
      sd.dacl = std::move(acl);
    }
  }
  if (control & kSeSaclPresent) {
    sd.saclPresent = true;
    if (saclOffset != 0) {
      Acl acl;
      if (!parseAcl(data, size, saclOffset, acl)) return invalid;
      sd.sacl = std::move(acl);
    }
  }
  out = std::move(sd);
  return {};
}

SysError buildSecurityDescriptor(const SecurityDescriptor& sd, std::string& out, const char* api) {
  std::string buffer(kHeaderBytes, '\0');
  buffer[0] = 1;
  uint16_t control = static_cast<uint16_t>(sd.control | kSeSelfRelative);
  if (sd.daclPresent) control |= kSeDaclPresent;
  if (sd.saclPresent) control |= kSeSaclPresent;
  put16(buffer, 2, control);
  // Windows' own order: SACL, DACL, owner, group.
  if (sd.saclPresent && sd.sacl) {
    // The buffer's current length is the offset of the part about to be appended; the first part
    // lands at 20, right behind the header.
    put32(buffer, 12, static_cast<uint32_t>(buffer.size()));
    if (!appendAcl(*sd.sacl, buffer)) return SysError{api, kErrorInvalidAcl};
  }
  if (sd.daclPresent && sd.dacl) {
    put32(buffer, 16, static_cast<uint32_t>(buffer.size()));
    if (!appendAcl(*sd.dacl, buffer)) return SysError{api, kErrorInvalidAcl};
  }
  if (sd.owner) {
    put32(buffer, 4, static_cast<uint32_t>(buffer.size()));
    appendSidBinary(*sd.owner, buffer);
  }
  if (sd.group) {
    put32(buffer, 8, static_cast<uint32_t>(buffer.size()));
    appendSidBinary(*sd.group, buffer);
  }
  // The parser refuses anything longer, so the same limit here keeps the output readable by it.
  if (buffer.size() > kMaxSecurityDescriptorBytes) return SysError{api, kErrorInvalidAcl};
  out = std::move(buffer);
  return {};
}

uint32_t rightsFromPosixPerms(unsigned perms) {
  perms &= 7;
  // Full access is more than the three masks together: 0x120089 | 0x120116 | 0x1200A0 gives only
  // 0x1201BF, not 0x1F01FF.
  if (perms == 7) return kPosixAllRights;
  uint32_t mask = 0;
  if (perms & 4) mask |= kPosixReadRights;
  if (perms & 2) mask |= kPosixWriteRights;
  if (perms & 1) mask |= kPosixExecuteRights;
  return mask;
}

// One matching bit is enough for a permission, and the other rights are ignored: 0x120089 holds
// 0x1 and gives 4, 0x1F01FF gives 7, and 0x120000 gives 0.
unsigned posixPermsFromRights(uint32_t mask) {
  constexpr uint32_t kGenericAll = 0x10000000, kGenericExecute = 0x20000000, kGenericWrite = 0x40000000,
                     kGenericRead = 0x80000000;
  constexpr uint32_t kReadData = 0x1, kWriteData = 0x2, kAppendData = 0x4, kExecute = 0x20;
  unsigned perms = 0;
  if (mask & (kReadData | kGenericRead | kGenericAll)) perms |= 4;
  if (mask & (kWriteData | kAppendData | kGenericWrite | kGenericAll)) perms |= 2;
  if (mask & (kExecute | kGenericExecute | kGenericAll)) perms |= 1;
  return perms;
}

}  // namespace plat
