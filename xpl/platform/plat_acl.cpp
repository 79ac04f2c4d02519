// xpl/platform/plat_acl.cpp — the security of a path: owner and group from the inode, the DACL
// from and to POSIX ACLs (libacl), the mode bits where the file system has no ACLs.
// The mapping is described in plat_security.h.
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <type_traits>

#include "xpl/dl/dl_library.h"
#include "xpl/platform/plat_ntacl.h"
#include "xpl/platform/plat_security.h"

namespace plat {

namespace {

// libacl is loaded at the first ACL read or write: linked, its mapping and eagerly bound
// relocations cost every program's start. Without it each call fails with ENOSYS: a read falls
// back to the mode bits, as on a file system without ACLs, and a write fails.
#define QV_ACL_FUNCTIONS(X)                                                                                   \
  X(acl_add_perm) X(acl_calc_mask) X(acl_clear_perms) X(acl_create_entry) X(acl_delete_def_file) X(acl_free) \
  X(acl_get_entry) X(acl_get_file) X(acl_get_perm) X(acl_get_permset) X(acl_get_qualifier)                   \
  X(acl_get_tag_type) X(acl_init) X(acl_set_file) X(acl_set_permset) X(acl_set_qualifier)                    \
  X(acl_set_tag_type) X(acl_valid)

template <typename F>
struct AclUnavailable;
template <typename R, typename... A>
struct AclUnavailable<R (*)(A...)> {
  static R call(A...) {
    errno = ENOSYS;
    if constexpr (std::is_pointer_v<R>)
      return nullptr;
    else
      return static_cast<R>(-1);
  }
};

struct AclApi {
#define QV_ACL_MEMBER(name) decltype(&::name) name = &AclUnavailable<decltype(&::name)>::call;
  QV_ACL_FUNCTIONS(QV_ACL_MEMBER)
#undef QV_ACL_MEMBER
};

const AclApi& aclLoad() {
  static AclApi loaded;
  static const AclApi unavailable;
  dl::Library acl("libacl.so.1");
#define QV_ACL_BIND(name) acl.bindPreferringLoaded(loaded.name, #name);
  QV_ACL_FUNCTIONS(QV_ACL_BIND)
#undef QV_ACL_BIND
  return acl.isComplete() ? loaded : unavailable;
}

const AclApi& aclApi() {
  static const AclApi& api = aclLoad();
  return api;
}

constexpr const char* kGetApi = "GetFileSecurity";
constexpr const char* kSetApi = "SetNamedSecurityInfo";
constexpr uint8_t kDefaultEntryFlags = kAceObjectInherit | kAceContainerInherit | kAceInheritOnly;

//! Owns one libacl object.
class AclHandle {
 public:
  explicit AclHandle(acl_t acl = nullptr) : m_acl(acl) {}
  ~AclHandle() {
    if (m_acl) aclApi().acl_free(m_acl);
  }
  AclHandle(const AclHandle&) = delete;
  AclHandle& operator=(const AclHandle&) = delete;
  acl_t get() const { return m_acl; }
  acl_t* address() { return &m_acl; }

 private:
  acl_t m_acl;
};

bool isNotSupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

unsigned permsOf(acl_entry_t entry) {
  acl_permset_t set;
  if (aclApi().acl_get_permset(entry, &set) != 0) return 0;
  unsigned perms = 0;
  if (aclApi().acl_get_perm(set, ACL_READ) == 1) perms |= 4;
  if (aclApi().acl_get_perm(set, ACL_WRITE) == 1) perms |= 2;
  if (aclApi().acl_get_perm(set, ACL_EXECUTE) == 1) perms |= 1;
  return perms;
}

void addAce(Acl& acl, const Sid& trustee, unsigned perms, uint8_t flags) {
  if (perms == 0) return;  // an entry without rights grants nothing
  Ace ace;
  ace.type = kAceAccessAllowed;
  ace.flags = flags;
  ace.mask = rightsFromPosixPerms(perms);
  ace.trustee = trustee;
  acl.aces.push_back(std::move(ace));
}

// Appends the ACEs of one POSIX ACL. In a default ACL the owner and owning group are the
// creator's, so they become CREATOR OWNER and CREATOR GROUP.
void appendPosixAcl(acl_t posix, bool isDefault, const struct stat& st, Acl& out) {
  struct Entry {
    acl_tag_t tag;
    uint32_t id;
    unsigned perms;
  };
  std::vector<Entry> entries;
  unsigned mask = 7;
  bool hasMask = false;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; aclApi().acl_get_entry(posix, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (aclApi().acl_get_tag_type(entry, &tag) != 0) continue;
    unsigned perms = permsOf(entry);
    if (tag == ACL_MASK) {
      mask = perms;
      hasMask = true;
      continue;
    }
    uint32_t id = 0;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void* q = aclApi().acl_get_qualifier(entry);
      if (q == nullptr) continue;
      id = tag == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
      aclApi().acl_free(q);
    }
    entries.push_back({tag, id, perms});
  }
  uint8_t flags = isDefault ? kDefaultEntryFlags : 0;
  // Entries in the order of the ACL's canonical form: owner, users, group, groups, others.
  const acl_tag_t order[] = {ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_OTHER};
  for (acl_tag_t tag : order)
    for (const auto& e : entries) {
      if (e.tag != tag) continue;
      // The mask limits every entry of the group class.
      unsigned effective = (hasMask && tag != ACL_USER_OBJ && tag != ACL_OTHER) ? (e.perms & mask) : e.perms;
      switch (tag) {
        case ACL_USER_OBJ:
          addAce(out, isDefault ? creatorOwnerSid() : unixUserSid(st.st_uid), effective, flags);
          break;
        case ACL_USER:
          addAce(out, unixUserSid(e.id), effective, flags);
          break;
        case ACL_GROUP_OBJ:
          addAce(out, isDefault ? creatorGroupSid() : unixGroupSid(st.st_gid), effective, flags);
          break;
        case ACL_GROUP:
          addAce(out, unixGroupSid(e.id), effective, flags);
          break;
        default:
          addAce(out, everyoneSid(), effective, flags);
          break;
      }
    }
}

void appendModeBits(const struct stat& st, Acl& out) {
  addAce(out, unixUserSid(st.st_uid), (st.st_mode >> 6) & 7, 0);
  addAce(out, unixGroupSid(st.st_gid), (st.st_mode >> 3) & 7, 0);
  addAce(out, everyoneSid(), st.st_mode & 7, 0);
}

//! Permissions of one POSIX ACL being built from ACEs.
struct PosixPlan {
  bool used = false;
  unsigned owner = 0, group = 0, other = 0;
  std::map<uint32_t, unsigned> users, groups;
  bool hasNamed() const { return !users.empty() || !groups.empty(); }
};

// Resolves a trustee to the entry of `plan` it grants; false with `error` set when it cannot.
bool grant(PosixPlan& plan, bool isDefault, const Sid& trustee, unsigned perms, const struct stat& st,
           const SidResolver& resolver, SysError& error) {
  plan.used = true;
  if (trustee == everyoneSid()) {
    plan.other |= perms;
    return true;
  }
  if (trustee == creatorOwnerSid() || trustee == creatorGroupSid()) {
    // On the object itself these stand for nobody; inherited, they are the new owner and group.
    if (isDefault) (trustee == creatorOwnerSid() ? plan.owner : plan.group) |= perms;
    return true;
  }
  bool isGroup = false;
  uint32_t id = 0;
  if (!unixIdOfSid(trustee, isGroup, id) && !(resolver && resolver(trustee, isGroup, id))) {
    error = SysError{kSetApi, kErrorNoneMapped};
    return false;
  }
  if (!isGroup) {
    if (!isDefault && id == st.st_uid) plan.owner |= perms;
    else plan.users[id] |= perms;
  } else {
    if (!isDefault && id == st.st_gid) plan.group |= perms;
    else plan.groups[id] |= perms;
  }
  return true;
}

bool addEntry(acl_t* acl, acl_tag_t tag, const uint32_t* id, unsigned perms) {
  acl_entry_t entry;
  if (aclApi().acl_create_entry(acl, &entry) != 0 || aclApi().acl_set_tag_type(entry, tag) != 0) return false;
  if (id != nullptr && aclApi().acl_set_qualifier(entry, id) != 0) return false;
  acl_permset_t set;
  if (aclApi().acl_get_permset(entry, &set) != 0 || aclApi().acl_clear_perms(set) != 0) return false;
  if ((perms & 4) && aclApi().acl_add_perm(set, ACL_READ) != 0) return false;
  if ((perms & 2) && aclApi().acl_add_perm(set, ACL_WRITE) != 0) return false;
  if ((perms & 1) && aclApi().acl_add_perm(set, ACL_EXECUTE) != 0) return false;
  return aclApi().acl_set_permset(entry, set) == 0;
}

// A libacl ACL of the plan; errno set when it fails.
bool buildPosixAcl(const PosixPlan& plan, AclHandle& out) {
  *out.address() = aclApi().acl_init(static_cast<int>(4 + plan.users.size() + plan.groups.size()));
  if (out.get() == nullptr) return false;
  acl_t* acl = out.address();
  if (!addEntry(acl, ACL_USER_OBJ, nullptr, plan.owner)) return false;
  for (const auto& [uid, perms] : plan.users)
    if (!addEntry(acl, ACL_USER, &uid, perms)) return false;
  if (!addEntry(acl, ACL_GROUP_OBJ, nullptr, plan.group)) return false;
  for (const auto& [gid, perms] : plan.groups)
    if (!addEntry(acl, ACL_GROUP, &gid, perms)) return false;
  if (!addEntry(acl, ACL_OTHER, nullptr, plan.other)) return false;
  if (plan.hasNamed() && aclApi().acl_calc_mask(acl) != 0) return false;
  if (aclApi().acl_valid(*acl) != 0) return false;
  return true;
}

//! The value of attribute `name` of `path` (at most kMaxStoredAclBytes); false when absent.
bool readStoredAcl(const std::string& path, const std::string& name, std::vector<uint8_t>& out) {
  if (name.empty()) return false;
  ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (size <= 0 || static_cast<size_t>(size) > kMaxStoredAclBytes) return false;
  out.resize(static_cast<size_t>(size));
  size = ::getxattr(path.c_str(), name.c_str(), out.data(), out.size());
  if (size <= 0) return false;  // gone or grown since: the next source answers
  out.resize(static_cast<size_t>(size));
  return true;
}

// The first stored descriptor of the chain: Samba's NT ACL, then the NFSv4 ACL.
// The NFSv4 ACL only adds a DACL to what the inode says: it is read only when one is asked for.
DaclSourceKind readStoredDescriptor(const std::string& path, const struct stat& st, bool wantDacl,
                                    SecurityDescriptor& out) {
  const SecuritySourceSettings names = securitySourceSettings();
  std::vector<uint8_t> blob;
  if (readStoredAcl(path, names.ntAclName, blob) && decodeNtAclBlob(blob.data(), blob.size(), out))
    return DaclSourceKind::kNtAcl;
  if (wantDacl && readStoredAcl(path, names.nfs4AclName, blob) &&
      decodeNfs4AclBlob(blob.data(), blob.size(), st.st_uid, st.st_gid, out))
    return DaclSourceKind::kNfs4Acl;
  return DaclSourceKind::kNone;
}

}  // namespace

SysError getPathSecurity(const std::string& path, uint32_t parts, SecurityDescriptor& out, DaclSourceKind* source) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sysErrorFromErrno(kGetApi);
  SecurityDescriptor sd;
  SecurityDescriptor stored;
  DaclSourceKind kind = readStoredDescriptor(path, st, (parts & kSecurityDacl) != 0, stored);
  if (kind != DaclSourceKind::kNone) {
    // A stored descriptor answers every part it has; the inode fills an absent owner or group.
    if (parts & kSecurityOwner) sd.owner = stored.owner ? *stored.owner : unixUserSid(st.st_uid);
    if (parts & kSecurityGroup) sd.group = stored.group ? *stored.group : unixGroupSid(st.st_gid);
    if (parts & kSecurityDacl) {
      sd.control = stored.control;
      sd.daclPresent = stored.daclPresent;
      sd.dacl = std::move(stored.dacl);
    }
    if (source) *source = kind;
    out = std::move(sd);
    return {};
  }
  if (parts & kSecurityOwner) sd.owner = unixUserSid(st.st_uid);
  if (parts & kSecurityGroup) sd.group = unixGroupSid(st.st_gid);
  if (parts & kSecurityDacl) {
    Acl dacl;
    AclHandle access(aclApi().acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
    if (access.get() != nullptr) {
      kind = DaclSourceKind::kPosixAcl;
      appendPosixAcl(access.get(), false, st, dacl);
      if (S_ISDIR(st.st_mode)) {
        AclHandle defaults(aclApi().acl_get_file(path.c_str(), ACL_TYPE_DEFAULT));
        if (defaults.get() != nullptr) appendPosixAcl(defaults.get(), true, st, dacl);
      }
    } else if (isNotSupported(errno)) {
      kind = DaclSourceKind::kModeBits;
      appendModeBits(st, dacl);
    } else {
      return sysErrorFromErrno(kGetApi);
    }
    sd.daclPresent = true;
    sd.dacl = std::move(dacl);
  }
  if (source) *source = kind;
  out = std::move(sd);
  return {};
}

SysError setPathSecurity(const std::string& path, uint32_t parts, const SecurityDescriptor& sd,
                         const SidResolver& resolver) {
  if (parts & kSecuritySacl) return SysError{kSetApi, kErrorNotSupported};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sysErrorFromErrno(kSetApi);

  // Check everything before changing anything.
  uid_t newUid = static_cast<uid_t>(-1);
  gid_t newGid = static_cast<gid_t>(-1);
  auto idOf = [&](const Sid& sid, bool wantGroup, uint32_t& id) {
    bool isGroup = false;
    if (unixIdOfSid(sid, isGroup, id) || (resolver && resolver(sid, isGroup, id))) return isGroup == wantGroup;
    return false;
  };
  if ((parts & kSecurityOwner) && sd.owner) {
    uint32_t id;
    if (!idOf(*sd.owner, false, id)) return SysError{kSetApi, kErrorNoneMapped};
    newUid = id;
  }
  if ((parts & kSecurityGroup) && sd.group) {
    uint32_t id;
    if (!idOf(*sd.group, true, id)) return SysError{kSetApi, kErrorNoneMapped};
    newGid = id;
  }
  struct stat after = st;
  if (newUid != static_cast<uid_t>(-1)) after.st_uid = newUid;
  if (newGid != static_cast<gid_t>(-1)) after.st_gid = newGid;

  PosixPlan access, defaults;
  bool setDacl = (parts & kSecurityDacl) && sd.daclPresent;
  bool isFolder = S_ISDIR(st.st_mode);
  if (setDacl) {
    if (!sd.dacl) {
      // The NULL DACL grants everyone everything.
      access.used = true;
      access.owner = access.group = access.other = 7;
    } else {
      access.used = true;  // an empty DACL grants nobody anything
      for (const auto& ace : sd.dacl->aces) {
        if (ace.type != kAceAccessAllowed) return SysError{kSetApi, kErrorNotSupported};
        unsigned perms = posixPermsFromRights(ace.mask);
        SysError error;
        if (!(ace.flags & kAceInheritOnly) && !grant(access, false, ace.trustee, perms, after, resolver, error))
          return error;
        if (isFolder && (ace.flags & (kAceObjectInherit | kAceContainerInherit)) &&
            !grant(defaults, true, ace.trustee, perms, after, resolver, error))
          return error;
      }
    }
  }

  if (newUid != static_cast<uid_t>(-1) || newGid != static_cast<gid_t>(-1)) {
    if (::chown(path.c_str(), newUid, newGid) != 0) return sysErrorFromErrno(kSetApi);
  }
  if (!setDacl) return {};
  // Samba's stored NT ACL would otherwise hide the DACL written here from the next read (and
  // from smbd, which checks its hash against the POSIX ACL and would rebuild it anyway).
  const std::string ntAclName = securitySourceSettings().ntAclName;
  if (!ntAclName.empty() && ::removexattr(path.c_str(), ntAclName.c_str()) != 0 && errno != ENODATA &&
      !isNotSupported(errno))
    return sysErrorFromErrno(kSetApi);
  AclHandle posix;
  if (!buildPosixAcl(access, posix)) return sysErrorFromErrno(kSetApi);
  if (aclApi().acl_set_file(path.c_str(), ACL_TYPE_ACCESS, posix.get()) != 0) {
    int err = errno;
    if (!isNotSupported(err)) return sysErrorFromErrno(kSetApi, err);
    if (access.hasNamed() || defaults.used) return SysError{kSetApi, kErrorNotSupported};
    // No ACLs on this file system: the mode bits carry the three classes.
    mode_t mode = (st.st_mode & 07000) | access.owner << 6 | access.group << 3 | access.other;
    if (::chmod(path.c_str(), mode) != 0) return sysErrorFromErrno(kSetApi);
    return {};
  }
  if (isFolder) {
    if (defaults.used) {
      AclHandle inherited;
      if (!buildPosixAcl(defaults, inherited)) return sysErrorFromErrno(kSetApi);
      if (aclApi().acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, inherited.get()) != 0) return sysErrorFromErrno(kSetApi);
    } else if (aclApi().acl_delete_def_file(path.c_str()) != 0 && !isNotSupported(errno)) {
      return sysErrorFromErrno(kSetApi);
    }
  }
  return {};
}

}  // namespace plat
