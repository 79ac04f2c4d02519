// src/duv/duv_ntfs_entity.cpp — entity numbers, the Entity tables and the local accounts.
#include "src/duv/duv_ntfs_entity.h"

#include <vector>

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_accounts.h"
#include "xpl/platform/plat_error.h"
#include "xpl/platform/plat_host.h"
#include "xpl/platform/plat_security.h"
#include "xpl/platform/plat_smb.h"

namespace {

// Table geometry: block size and restart interval.
constexpr int kDuvEntityBlockBytes = 5120;
constexpr int kDuvEntityInterval = 20;
constexpr int kDuvLocalInterval = 100;
constexpr int32_t kDuvUnknownEntity = 1;

const char kDuvUnknownName[] = "[Unknown]";
const char kDuvSidTypeError[] = "SidTypeError";

//! Account texts as the status page and the reports show them: clean UTF-8, escapes otherwise.
std::string duvEntitySanitized(const std::string& text) {
  EPA_Unicode u(kEpaUnicodeFlagSanitize);
  u.setUtf8(text.data(), static_cast<int>(text.size()));
  u.sanitize();
  return std::string(u.getUtf8());
}

//! The SID_NAME_USE of a SID whose name a server gave without a type.
int duvEntityUseOfNamed(const plat::Sid& sid) {
  bool isGroup = false;
  uint32_t id = 0;
  if (plat::unixIdOfSid(sid, isGroup, id)) return static_cast<int>(isGroup ? plat::SidUseKind::kGroup : plat::SidUseKind::kUser);
  plat::AccountName local;
  if (plat::findWellKnownSid(sid) != nullptr && plat::lookupAccountSid(sid, local)) return static_cast<int>(local.use);
  return static_cast<int>(plat::SidUseKind::kUnknown);
}

}  // namespace

DUV_StorageScan_NTFS::Entity::Entity(DUV_StorageScan_NTFS_Info& options, SMF_Writer& writer)
    : m_options(options), m_writer(writer) {
  AXO_Dict_New(m_sidCache);
}

DUV_StorageScan_NTFS::Entity::~Entity() = default;

const char* DUV_StorageScan_NTFS::Entity::typeName(int sidUse) {
  switch (sidUse) {
    case 1: return "SidTypeUser";
    case 2: return "SidTypeGroup";
    case 3: return "SidTypeDomain";
    case 4: return "SidTypeAlias";
    case 5: return "SidTypeWellKnownGroup";
    case 6: return "SidTypeDeletedAccount";
    case 7: return "SidTypeInvalid";
    case 9: return "SidTypeComputer";
    default: return "SidTypeUnknown";
  }
}

std::string DUV_StorageScan_NTFS::Entity::localSidText(const std::string& sidText, const std::string& server) {
  if (sidText.compare(0, 8, "S-1-5-32") == 0) return sidText + "+" + server;
  return sidText;
}

// ---------------------------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------------------------

void DUV_StorageScan_NTFS::Entity::createTables() {
  m_number.connect(m_entity, "Number", nullptr, "M");
  m_name.connect(m_entity, "Name", "Name", "S");
  m_name.setReversed(true);
  m_name.setSeparator('\\');
  m_type.connect(m_entity, "Type", "Type", "D");
  m_sid.connect(m_entity, "SID", "SID", "S");
  m_fullName.connect(m_entity, "FullName", "Full Name", "S");
  m_comment.connect(m_entity, "Comment", "Comment", "S");
  m_userComment.connect(m_entity, "UserComment", "User Comment", "S");
  m_scriptPath.connect(m_entity, "ScriptPath", "Script Path", "S");
  m_homePath.connect(m_entity, "HomePath", "Home Path", "S");
  m_workstations.connect(m_entity, "Workstations", "Workstations", "S");
  m_loginServer.connect(m_entity, "LoginServer", "Login Server", "S");
  m_loginTime.connect(m_entity, "LoginTime", "Login Time", "D");
  m_loginDisabled.connect(m_entity, "LoginDisabled", "Login Disabled", "M");
  m_maxStorage.connect(m_entity, "MaxStorage", "Max Storage", "M");
  m_entity.connect(m_writer, "Entity", kDuvEntityBlockBytes, kDuvEntityInterval);
  m_nameIndex = m_entity.getFieldIndex("Name");

  resetDetails();
  m_number.set(kDuvUnknownEntity);
  setName("", kDuvUnknownName);
  m_type.set(kDuvUnknownName);
  m_sid.set("");
  m_entity.append();

  m_groupNumber.connect(m_group, "Number", nullptr, "R");
  m_groupMember.connect(m_group, "Member", nullptr, "M");
  m_group.connect(m_writer, "Group", kDuvEntityBlockBytes, kDuvEntityInterval);

  m_userSid.connect(m_localUser, "SID", nullptr, "S");
  m_userName.connect(m_localUser, "Name", nullptr, "S");
  m_userFullName.connect(m_localUser, "FullName", nullptr, "S");
  m_userDomain.connect(m_localUser, "Domain", nullptr, "D");
  m_localUser.connect(m_writer, "LocalUser", kDuvEntityBlockBytes, kDuvLocalInterval);

  m_groupSid.connect(m_localGroup, "SID", nullptr, "S");
  m_groupName.connect(m_localGroup, "Name", nullptr, "S");
  m_groupComment.connect(m_localGroup, "Comment", nullptr, "S");
  m_groupDomain.connect(m_localGroup, "Domain", nullptr, "D");
  m_localGroup.connect(m_writer, "LocalGroup", kDuvEntityBlockBytes, kDuvLocalInterval);
  m_memberGroupSid.connect(m_localMembers, "GroupSID", nullptr, "R");
  m_memberSid.connect(m_localMembers, "MemberSID", nullptr, "D");
  m_localMembers.connect(m_writer, "LocalGroupMembers", kDuvEntityBlockBytes, kDuvLocalInterval);

  // An SMB server's accounts are not enumerated: its tables stay empty, as for a failed one.
  if (m_options.dacls && !m_options.isSmb) writeLocalAccounts();
}

void DUV_StorageScan_NTFS::Entity::writeLocalAccounts() {
  const plat::AccountFiles files = plat::accountFiles();
  const std::string& server = m_options.server;
  std::string domain;
  if (!plat::computerName(domain)) domain.clear();

  std::vector<plat::LocalUser> users;
  if (!plat::readLocalUsers(files.passwd, users)) users.clear();  // unreadable: no rows
  std::unordered_map<std::string, uint32_t> uidOf;
  uidOf.reserve(users.size());
  for (const plat::LocalUser& u : users) {
    uidOf.emplace(u.name, u.uid);
    std::string fullName, comment;
    plat::splitGecos(u.gecos, fullName, comment);
    m_userSid.set(plat::sidToText(plat::unixUserSid(u.uid)).c_str());
    m_userName.set(duvEntitySanitized(u.name).c_str());
    m_userFullName.set(duvEntitySanitized(fullName).c_str());
    m_userDomain.set(duvEntitySanitized(domain).c_str());
    m_localUser.append();
  }

  std::vector<plat::LocalGroup> groups;
  if (!plat::readLocalGroups(files.group, users, groups)) return;
  for (const plat::LocalGroup& g : groups) {
    plat::Sid sid;
    std::string groupDomain = domain;
    if (plat::builtinGroupSid(g.name, sid)) groupDomain = "BUILTIN";
    else sid = plat::unixGroupSid(g.gid);
    const std::string sidText = localSidText(plat::sidToText(sid), server);
    m_groupSid.set(sidText.c_str());
    m_groupName.set(duvEntitySanitized(g.name).c_str());
    m_groupComment.set("");
    m_groupDomain.set(duvEntitySanitized(groupDomain).c_str());
    m_localGroup.append();
    for (const std::string& member : g.members) {
      plat::Sid memberSid;
      auto known = uidOf.find(member);
      if (known != uidOf.end()) {
        memberSid = plat::unixUserSid(known->second);
      } else {
        plat::AccountName ignored;
        if (!plat::lookupAccountName(member, memberSid, ignored)) continue;  // no such account
      }
      m_memberGroupSid.set(sidText.c_str());
      m_memberSid.set(plat::sidToText(memberSid).c_str());
      m_localMembers.append();
    }
  }
}

void DUV_StorageScan_NTFS::Entity::resetDetails() {
  m_fullName.set("");
  m_comment.set("");
  m_userComment.set("");
  m_scriptPath.set("");
  m_homePath.set("");
  m_workstations.set("");
  m_loginServer.set("");
  m_loginTime.setDate(0, 0, 0);
  m_loginTime.setTime(0, 0, 0);
  m_loginDisabled.set(0);
  m_maxStorage.set(0);
}

void DUV_StorageScan_NTFS::Entity::setName(const std::string& domain, const std::string& account) {
  // The tree's components: the domain first, then the account (split where the text has "\").
  SMF_Value parts;
  parts.kind = SMF_Value::Kind::list;
  if (!domain.empty()) parts.items.push_back(SMF_Value::ofText(domain));
  parts.items.push_back(SMF_Value::ofText(account));
  m_entity.assignObject(m_nameIndex, parts);
}

// ---------------------------------------------------------------------------------------------
// Look-ups
// ---------------------------------------------------------------------------------------------

void DUV_StorageScan_NTFS::Entity::lookupSid(const plat::Sid& sid, int32_t& number) {
  lookupSid(plat::sidToText(sid), number, nullptr);
}

void DUV_StorageScan_NTFS::Entity::lookupSid(const std::string& sidText, int32_t& number, const std::string* accountName) {
  AXO_Object key = AXO_String_New(sidText);
  AXO_Globals::set("scan_user_id", key);
  m_userIdSet = true;
  resetDetails();

  AXO_Object cached;
  AXO_Dict_Find(m_sidCache, key, cached);
  if (!cached.isEmpty()) {
    number = AXO_Object_GetInt(cached);
    return;
  }

  plat::Sid sid;
  const bool parsed = plat::parseSidText(sidText, sid);
  plat::AccountName account;
  bool resolved = false;
  if (parsed && accountName != nullptr && !accountName->empty() && *accountName != sidText) {
    // A server's "+" form: "DOMAIN\name", or the name alone.
    size_t slash = accountName->find('\\');
    account.domain = slash == std::string::npos ? std::string() : accountName->substr(0, slash);
    account.name = slash == std::string::npos ? *accountName : accountName->substr(slash + 1);
    account.use = static_cast<plat::SidUseKind>(duvEntityUseOfNamed(sid));
    resolved = !account.name.empty();
  } else if (parsed && accountName == nullptr && !m_options.isSmb) {
    resolved = plat::lookupAccountSid(sid, account);
  } else if (parsed && m_options.isSmb && plat::findWellKnownSid(sid) != nullptr) {
    resolved = plat::lookupAccountSid(sid, account);  // the same on every machine
  }

  number = m_nextNumber++;
  AXO_Object value;
  AXO_Int_Set(value, number);
  AXO_Dict_SetItem(m_sidCache, key, value);
  m_number.set(number);
  m_sid.set(sidText.c_str());

  if (resolved) {
    const std::string name = duvEntitySanitized(account.name);
    const std::string domain = duvEntitySanitized(account.domain);
    AXO_Globals::dictSet(AXO_String_New("scan_user_lookup"), key, AXO_String_New(name));
    setName(domain, name);
    m_type.set(typeName(static_cast<int>(account.use)));
    m_fullName.set(name.c_str());
    plat::UserDetails details;
    // A domain's user has no record on this computer (NetUserGetInfo on it fails the same way).
    if (account.use == plat::SidUseKind::kUser && !m_options.isSmb && !account.domainAccount &&
        plat::userDetails(account.name, details)) {
      if (!details.fullName.empty()) m_fullName.set(duvEntitySanitized(details.fullName).c_str());
      m_loginDisabled.set(details.disabled ? 1 : 0);
      m_comment.set(duvEntitySanitized(details.comment).c_str());
      m_homePath.set(duvEntitySanitized(details.homeDir).c_str());
    }
  } else {
    AXO_Globals::dictSet(AXO_String_New("scan_user_lookup"), key, key);
    setName("", sidText);
    m_type.set(kDuvSidTypeError);
  }
  AXO_Globals::inc(AXO_String_New("scan_user_counter"), 1);
  m_entity.append();
}

void DUV_StorageScan_NTFS::Entity::ownerOf(int32_t& number, const std::string& path,
                                           const plat::FindRecord* record) {
  if (m_userIdSet) {
    AXO_Globals::set("scan_user_id", AXO_String_New(""));
    m_userIdSet = false;
  }
  // A link's owner was always read through it (stat follows it), so links take the long way.
  if (record != nullptr && !m_options.isSmb && (record->xattrs & plat::kFindXattrOther) == 0 &&
      (record->mode & 0170000) != 0 && (record->mode & 0170000) != 0120000) {
    auto hit = m_uidCache.find(record->uid);
    if (hit != m_uidCache.end()) {
      number = hit->second;
      return;
    }
    lookupSid(plat::unixUserSid(record->uid), number);
    m_uidCache.emplace(record->uid, number);
    return;
  }
  if (m_options.isSmb) {
    plat::SysError error;
    plat::SmbContext* smb = plat::SmbContext::forThread(error);
    std::string sidText, name;
    if (smb == nullptr || smb->attribute(path, "system.nt_sec_desc.owner", sidText) || sidText.empty()) {
      number = kDuvUnknownEntity;
      return;
    }
    // The server resolves a name at every request: ask for it only at a SID's first sight.
    AXO_Object cached;
    AXO_Dict_Find(m_sidCache, AXO_String_New(sidText), cached);
    if (cached.isEmpty() && smb->attribute(path, "system.nt_sec_desc.owner+", name)) name.clear();
    lookupSid(sidText, number, cached.isEmpty() ? &name : nullptr);
    return;
  }
  plat::SecurityDescriptor sd;
  if (plat::getPathSecurity(path, plat::kSecurityOwner, sd) || !sd.owner) {
    number = kDuvUnknownEntity;
    return;
  }
  bool isGroup = false;
  uint32_t uid = 0;
  const bool isUser = plat::unixIdOfSid(*sd.owner, isGroup, uid) && !isGroup;
  if (isUser) {
    auto hit = m_uidCache.find(uid);
    if (hit != m_uidCache.end()) {
      number = hit->second;
      return;
    }
  }
  lookupSid(*sd.owner, number);
  if (isUser) m_uidCache.emplace(uid, number);
}
