// xpl/platform/plat_ntacl.h — descriptors stored beside a file: Samba's NT ACL attribute and the
// NFSv4 ACL attribute, decoded into the descriptor model of plat_security.h.
//
// Samba's "security.NTACL" holds an NDR `xattr_NTACL` (little-endian):
//   OFFSET  SIZE  MEANING
//        0     2  version (1 to 4)
//        2     2  union switch, equal to the version
//        4     4  referent of the version's structure (0: none)
//   v1:  8        the descriptor
//   v2:  8     4  referent of the descriptor; 12: 16-byte hash; 28: the descriptor
//   v3:  8     4  referent; 12: hash type (2); 14: 64-byte hash; descriptor at 80 (4-aligned)
//   v4:  8     4  referent; 12: hash type; 14: 64-byte hash; 78: description, UTF-8 up to its
//                 NUL; then (4-aligned) an 8-byte time and the 64-byte hash of the POSIX ACL;
//                 then (4-aligned) the descriptor
// The descriptor has the self-relative header; its owner, group, SACL and DACL offsets count
// from the start of the attribute, not of the descriptor. Hashes are not checked: the stored
// descriptor is taken as it is.
//
// The NFSv4 ACL ("system.nfs4_acl", the Linux NFS client's form, and what Samba's nfs4acl_xattr
// writes with "encoding = nfs"): XDR, big-endian, every item 4-aligned.
//   nfsacl40: count (4), then count ACEs
//   nfsacl41: ACL flags (4: 0x1 auto-inherited, 0x2 protected, 0x4 defaulted), count, ACEs
//   ACE: type (4: 0 allow, 1 deny, 2 audit, 3 alarm), flags (4), access mask (4), who: length (4)
//        and that many bytes, padded to 4
// The form is the one that takes the whole attribute (4.0 first). ACE flags map to OI (0x1),
// CI (0x2), NP (0x4), IO (0x8), SA (0x10), FA (0x20), ID (0x80); 0x40 marks a group trustee.
// The access bits are the Windows file rights. Trustees: "OWNER@" and "GROUP@" are the file's
// owner and group (S-1-22-1-uid, S-1-22-2-gid), "EVERYONE@" is S-1-1-0, "name@domain" (or a
// decimal id before the "@") is the Unix account of that name; an ACE whose trustee names no
// account, and audit or alarm ACEs, are left out of the DACL.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "xpl/platform/plat_security.h"

namespace plat {

//! Bounds every attribute read for a descriptor.
inline constexpr size_t kMaxStoredAclBytes = 256 * 1024;
//! Bounds the ACE count of an NFSv4 ACL.
inline constexpr uint32_t kMaxNfs4Aces = 4096;

//! The names of the attributes the DACL source chain reads; "" leaves a source out.
struct SecuritySourceSettings {
  std::string ntAclName = "security.NTACL";
  std::string nfs4AclName = "system.nfs4_acl";
};
SecuritySourceSettings securitySourceSettings();
void setSecuritySourceSettings(const SecuritySourceSettings& settings);

//! Decodes an `xattr_NTACL` blob; false when it is malformed or holds no descriptor.
bool decodeNtAclBlob(const uint8_t* data, size_t size, SecurityDescriptor& out);

//! Decodes an NFSv4 ACL blob of a file owned by uid/gid; false when it is malformed. The
//! descriptor gets the owner, the group, the DACL and the 4.1 form's control flags.
bool decodeNfs4AclBlob(const uint8_t* data, size_t size, uint32_t uid, uint32_t gid, SecurityDescriptor& out);

}  // namespace plat
