// xpl/platform/plat_security.h — security descriptors: the model, the self-relative binary form,
// and the security of a path on Linux.
//
// Self-relative layout: revision (1), padding (1), control (2), then the offsets of owner,
// group, SACL and DACL (4 each, 0 = absent), all little-endian, from the descriptor's start.
// An ACL: revision (2, or 4 with object ACEs), padding, size (2), ACE count (2), padding (2),
// then its ACEs; an ACE: type, flags, size (2), access mask (4), for object ACEs a flags word and
// the GUIDs it announces, then the trustee SID and any trailing application data.
// Every offset and length read is checked against the buffer before it is used.
//
// A path's security on Linux (plat_acl.cpp):
//   owner → S-1-22-1-<uid>, group → S-1-22-2-<gid> (chown on set);
//   DACL ← the POSIX access ACL (libacl; the mode bits where the file system has no ACLs):
//     owner, named users, owning group, named groups (each limited by the ACL mask) and others
//     (S-1-1-0) as allow ACEs, with r→0x120089, w→0x120116, x→0x1200A0 and rwx→0x1F01FF;
//     a folder's default ACL as inherit-only ACEs (OI|CI|IO) for CREATOR OWNER (S-1-3-0),
//     named users, CREATOR GROUP (S-1-3-1), named groups and Everyone.
//   DACL → POSIX ACL: allow ACEs only; a right maps to r when it holds FILE_READ_DATA or a
//     generic read/all bit, to w for FILE_WRITE_DATA/FILE_APPEND_DATA or generic write/all, to x
//     for FILE_EXECUTE or generic execute/all; ACEs not inherit-only go to the access ACL, ACEs
//     with OI or CI on a folder to its default ACL. Deny ACEs, object and audit ACEs, and any
//     SACL cannot be stored: ERROR_NOT_SUPPORTED (50). A trustee that is neither a Unix-account
//     SID, Everyone nor (for inherited entries) CREATOR OWNER/GROUP is ERROR_NONE_MAPPED (1332)
//     unless the caller's SID resolver maps it.
//   The DACL source chain, first present wins: Samba's stored NT ACL ("security.NTACL"), the
//     NFSv4 ACL ("system.nfs4_acl"; both names are settings, plat_ntacl.h), the POSIX ACL, the
//     mode bits. A stored descriptor also gives the owner, the group and the control flags
//     (P, AI, AR); its hashes are not checked. Writes go to the POSIX ACL only.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xpl/platform/plat_sid.h"
#include "xpl/platform/plat_syserror.h"

namespace plat {

// ACE types.
inline constexpr uint8_t kAceAccessAllowed = 0x00;
inline constexpr uint8_t kAceAccessDenied = 0x01;
inline constexpr uint8_t kAceSystemAudit = 0x02;
inline constexpr uint8_t kAceSystemAlarm = 0x03;
inline constexpr uint8_t kAceAccessAllowedObject = 0x05;
inline constexpr uint8_t kAceAccessDeniedObject = 0x06;
inline constexpr uint8_t kAceSystemAuditObject = 0x07;
inline constexpr uint8_t kAceSystemAlarmObject = 0x08;
inline constexpr uint8_t kAceMandatoryLabel = 0x11;

// ACE flags.
inline constexpr uint8_t kAceObjectInherit = 0x01;     //!< OI
inline constexpr uint8_t kAceContainerInherit = 0x02;  //!< CI
inline constexpr uint8_t kAceNoPropagate = 0x04;       //!< NP
inline constexpr uint8_t kAceInheritOnly = 0x08;       //!< IO
inline constexpr uint8_t kAceInherited = 0x10;         //!< ID
inline constexpr uint8_t kAceSuccessfulAccess = 0x40;  //!< SA
inline constexpr uint8_t kAceFailedAccess = 0x80;      //!< FA

// Object ACE flags word.
inline constexpr uint32_t kAceObjectTypePresent = 0x1;
inline constexpr uint32_t kAceInheritedObjectTypePresent = 0x2;

// Descriptor control bits.
inline constexpr uint16_t kSeOwnerDefaulted = 0x0001;
inline constexpr uint16_t kSeGroupDefaulted = 0x0002;
inline constexpr uint16_t kSeDaclPresent = 0x0004;
inline constexpr uint16_t kSeDaclDefaulted = 0x0008;
inline constexpr uint16_t kSeSaclPresent = 0x0010;
inline constexpr uint16_t kSeSaclDefaulted = 0x0020;
inline constexpr uint16_t kSeDaclAutoInheritReq = 0x0100;  //!< DACL "AR"
inline constexpr uint16_t kSeSaclAutoInheritReq = 0x0200;  //!< SACL "AR"
inline constexpr uint16_t kSeDaclAutoInherited = 0x0400;   //!< DACL "AI"
inline constexpr uint16_t kSeSaclAutoInherited = 0x0800;   //!< SACL "AI"
inline constexpr uint16_t kSeDaclProtected = 0x1000;       //!< DACL "P"
inline constexpr uint16_t kSeSaclProtected = 0x2000;       //!< SACL "P"
inline constexpr uint16_t kSeSelfRelative = 0x8000;

// Security information bits: which parts of a descriptor an operation reads or writes.
inline constexpr uint32_t kSecurityOwner = 0x1;
inline constexpr uint32_t kSecurityGroup = 0x2;
inline constexpr uint32_t kSecurityDacl = 0x4;
inline constexpr uint32_t kSecuritySacl = 0x8;
inline constexpr uint32_t kSecurityAllParts = 0xF;

//! The bit of a part name ("owner", "group", "dacl", "sacl"); 0 for any other name.
uint32_t securityPartBit(std::string_view name);

// Access rights the POSIX mapping uses.
inline constexpr uint32_t kPosixReadRights = 0x120089;
inline constexpr uint32_t kPosixWriteRights = 0x120116;
inline constexpr uint32_t kPosixExecuteRights = 0x1200A0;
inline constexpr uint32_t kPosixAllRights = 0x1F01FF;  //!< rwx is FILE_ALL_ACCESS

struct Guid {
  uint8_t bytes[16] = {};  //!< binary order (Data1..Data3 little-endian)
  bool operator==(const Guid&) const = default;
};

struct Ace {
  uint8_t type = kAceAccessAllowed;
  uint8_t flags = 0;             //!< kAce* flag bits
  uint32_t mask = 0;             //!< access rights
  uint32_t objectFlags = 0;      //!< object ACEs: which GUIDs are present
  Guid objectType;               //!< valid with kAceObjectTypePresent
  Guid inheritedObjectType;      //!< valid with kAceInheritedObjectTypePresent
  Sid trustee;
  std::string extra;             //!< trailing application data, kept as read
  bool operator==(const Ace&) const = default;
};

//! True for the object ACE types (5 to 8).
bool isObjectAce(uint8_t type);

struct Acl {
  uint8_t revision = 2;          //!< 2, or 4 when object ACEs are present
  std::vector<Ace> aces;
  bool operator==(const Acl&) const = default;
};

struct SecurityDescriptor {
  uint16_t control = 0;          //!< control bits other than the present and self-relative bits
  std::optional<Sid> owner;
  std::optional<Sid> group;
  bool daclPresent = false;      //!< a DACL is part of the descriptor
  std::optional<Acl> dacl;       //!< empty while daclPresent: the NULL DACL (no access control)
  bool saclPresent = false;
  std::optional<Acl> sacl;
  bool operator==(const SecurityDescriptor&) const = default;
};

//! Bounds the entries a descriptor may carry, so that hostile input cannot drive allocations.
inline constexpr size_t kMaxSecurityDescriptorBytes = 64 * 1024;

//! Parses a self-relative descriptor. Malformed input is ERROR_INVALID_SECURITY_DESCR (1338)
//! under `api`; nothing is read outside [data, data + size).
SysError parseSecurityDescriptor(const uint8_t* data, size_t size, SecurityDescriptor& out,
                                 const char* api = "IsValidSecurityDescriptor");

//! Writes the self-relative form. An ACL or ACE too long for its 16-bit size fails with
//! ERROR_INVALID_ACL (1336).
SysError buildSecurityDescriptor(const SecurityDescriptor& sd, std::string& out,
                                 const char* api = "MakeSelfRelativeSD");

//! Maps a SID that is not a Unix-account SID to a Linux uid or gid; false when it cannot.
using SidResolver = std::function<bool(const Sid& sid, bool& isGroup, uint32_t& id)>;

//! Where a path's DACL came from.
enum class DaclSourceKind : uint8_t { kNone, kPosixAcl, kModeBits, kNtAcl, kNfs4Acl };

//! Reads the asked parts of the security of `path` (following links). A SACL is never present
//! (Linux keeps none). Failures are "GetFileSecurity".
SysError getPathSecurity(const std::string& path, uint32_t parts, SecurityDescriptor& out,
                         DaclSourceKind* source = nullptr);

//! Writes the asked parts of `sd` to `path`: owner and group first, then the DACL. Failures are
//! "SetNamedSecurityInfo"; see the header comment for what cannot be stored.
SysError setPathSecurity(const std::string& path, uint32_t parts, const SecurityDescriptor& sd,
                         const SidResolver& resolver = nullptr);

//! The rights of POSIX permission bits (4 read, 2 write, 1 execute); 0 for none.
uint32_t rightsFromPosixPerms(unsigned perms);

//! The POSIX permission bits that `mask` grants.
unsigned posixPermsFromRights(uint32_t mask);

}  // namespace plat
