// xpl/platform/plat_accounts.h — accounts and groups of the local system, as the Windows
// account calls present them.
//
// Windows mapping:
//   LookupAccountSid → S-1-22-1-<uid>: getpwuid_r (SidTypeUser), S-1-22-2-<gid>: getgrgid_r
//     (SidTypeGroup), both with the computer name as domain; the well-known SIDs of plat_sid.h
//     with their own domain (S-1-5-32-* SidTypeAlias, S-1-5-32 SidTypeDomain, S-1-16-* SidTypeLabel,
//     the rest SidTypeWellKnownGroup); a domain SID (S-1-5-21-...) → winbind (plat_winbind.h);
//     any other SID is not mapped (ERROR_NONE_MAPPED).
//   LookupAccountName → a name spelled exactly as a built-in group (S-1-5-32-*, "Administrators")
//     is that group (Linux has no such group of its own, so a group given that name stands for
//     it); "DOMAIN\name" of a domain other than this computer → winbind first; otherwise
//     getpwnam_r, then getgrnam_r, and a bare name NSS does not know → winbind (its own domain),
//     as Windows looks at the local accounts before the domain's. A case-blind match is not
//     taken: Debian's own group "users" would turn into BUILTIN\Users.
//   NetUserGetInfo level 2 → getpwnam_r: the GECOS field's first comma part is the full name,
//     the rest (without trailing commas) the comment; the home folder; disabled when the shadow
//     entry is locked (password field starting with "!") or expired (sp_expire reached). The
//     shadow entry is read through NSS (getspnam); without the right to read it the account
//     counts as enabled.
//   NetUserEnum / NetLocalGroupEnum / NetLocalGroupGetMembers → the passwd and group files
//     (paths given by the caller; `accountFiles()` holds the defaults): the users, the groups,
//     and as members of a group its member list followed by the users whose primary group it is.
//     Lines that do not parse (wrong field count, ids that are not numbers below 2^32, empty
//     names, NIS "+"/"-" entries, comments) are skipped.
//
// Everything read is bounded: lines of at most 64 KiB, files of at most 1,000,000 lines, NSS
// buffers of at most 1 MiB. Nothing here throws except std::bad_alloc.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "xpl/platform/plat_sid.h"

namespace plat {

//! SID_NAME_USE. Stored values: never renumber.
enum class SidUseKind : int {
  kUser = 1,
  kGroup = 2,
  kDomain = 3,
  kAlias = 4,
  kWellKnownGroup = 5,
  kDeletedAccount = 6,
  kInvalid = 7,
  kUnknown = 8,
  kComputer = 9,
  kLabel = 10,
};

struct AccountName {
  std::string name;    //!< account name (UTF-8 bytes as NSS gives them)
  std::string domain;  //!< "BUILTIN", "NT AUTHORITY", the computer name, or ""
  SidUseKind use = SidUseKind::kUnknown;
  bool domainAccount = false;  //!< a domain's, answered by winbind: NSS holds no details of it
};

//! The account behind `sid` on the local system; false when the SID maps to none.
bool lookupAccountSid(const Sid& sid, AccountName& out);

//! The built-in group (S-1-5-32-*) spelled exactly `name`; false for any other name.
bool builtinGroupSid(const std::string& name, Sid& sid);

//! The SID behind an account name (see the header comment); false when there is none.
bool lookupAccountName(const std::string& name, Sid& sid, AccountName& out);

struct UserDetails {
  std::string fullName;  //!< GECOS first part; may be empty
  std::string comment;   //!< the rest of the GECOS field
  std::string homeDir;
  bool disabled = false; //!< shadow entry locked or expired
};

//! The details of the user `name`; false when there is no such user.
bool userDetails(const std::string& name, UserDetails& out);

//! Whether the shadow entry `passwordField`/`expireDays` means a disabled account on day `today`
//! (days since 1970): a password field starting with "!" is locked; an expiry of 0 or later is
//! reached when today is not before it (-1: never).
bool shadowDisabled(const std::string& passwordField, long expireDays, long today);

// ---------------------------------------------------------------------------------------------
// Local account files
// ---------------------------------------------------------------------------------------------

struct AccountFiles {
  std::string passwd = "/etc/passwd";
  std::string group = "/etc/group";
};

//! The files local enumerations read (tests point them at fixtures).
AccountFiles accountFiles();
void setAccountFiles(const AccountFiles& files);

struct LocalUser {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;       //!< primary group
  std::string gecos;
  std::string homeDir;
};

struct LocalGroup {
  std::string name;
  uint32_t gid = 0;
  std::vector<std::string> members;  //!< listed members, then primary-group users, no repeats
};

//! The users of a passwd file in file order; false when the file cannot be read.
bool readLocalUsers(const std::string& path, std::vector<LocalUser>& out);

//! The groups of a group file in file order, members completed from `users`; false when the
//! file cannot be read.
bool readLocalGroups(const std::string& path, const std::vector<LocalUser>& users, std::vector<LocalGroup>& out);

//! The members of the group `name` through NSS: its member list, then the users whose primary
//! group it is (one pass over the user database), without repeats; false when there is no such
//! group.
bool groupMembersOf(const std::string& name, std::vector<std::string>& members);

//! What a logon token of the user `name` holds: uid, primary gid, the groups getgrouplist
//! answers (in its order; at most 65536) and the home folder. False when there is no such user.
struct UserToken {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  std::string homeDir;
};
bool userToken(const std::string& name, UserToken& out);

//! The SidResolver of the file-system layer: a built-in group maps to the Linux group of its
//! name, LocalSystem (S-1-5-18) to root, a domain SID to the id winbind maps it to; any other
//! SID maps to nothing.
bool resolveAccountSid(const Sid& sid, bool& isGroup, uint32_t& id);

//! The GECOS field split as userDetails splits it.
void splitGecos(const std::string& gecos, std::string& fullName, std::string& comment);

}  // namespace plat
