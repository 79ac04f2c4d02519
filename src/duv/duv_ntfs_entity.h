// src/duv/duv_ntfs_entity.h — the account registry of one NTFS scan.
//
// Every SID met in a scan gets an entity number (2 upward in order of first sight; 1 is the
// "[Unknown]" row) and one `Entity` row; later sightings reuse the number. The registry also
// writes the local accounts (`LocalUser`, `LocalGroup`, `LocalGroupMembers`, only while DACLs
// are read) and creates the empty `Group` table.
//
// On Linux: a local root resolves owners through the account layer (S-1-22-1-<uid> users and
// S-1-22-2-<gid> groups with the computer as domain, the well-known SIDs, nothing else); the
// local accounts are the passwd and group files (plat::accountFiles()). An SMB root takes account
// names from the server's "+" descriptor forms ("DOMAIN\name") and enumerates no accounts: its
// Local* tables stay empty, as for a failed enumeration.
//
// Hot path: `ownerOf` on a local root caches entity numbers by uid, so an owner met before costs
// one stat and one hash look-up, without building its SID text or touching the global store.
// The global "scan_user_id" is cleared only when this registry set it to a SID since.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

#include "src/duv/duv_ntfs_info.h"
#include "src/duv/duv_storagescan_ntfs.h"
#include "xpl/axo/object/axo_type.h"
#include "xpl/platform/plat_findrecord.h"
#include "xpl/platform/plat_sid.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_record.h"
#include "xpl/smf/smf_tree.h"
#include "xpl/smf/smf_writer.h"

class DUV_StorageScan_NTFS::Entity {
 public:
  //! `options` and `writer` are borrowed and outlive the registry; the writer is open.
  Entity(DUV_StorageScan_NTFS_Info& options, SMF_Writer& writer);
  ~Entity();
  Entity(const Entity&) = delete;
  Entity& operator=(const Entity&) = delete;

  //! Creates the five tables, writes the "[Unknown]" row and the local account rows.
  void createTables();
  //! The entity number of a SID, resolving and recording it at its first sight.
  void lookupSid(const plat::Sid& sid, int32_t& number);
  //! The same for a SID text; `accountName` is the name a server gave for it ("DOMAIN\name"), or
  //! null to resolve it here.
  void lookupSid(const std::string& sidText, int32_t& number, const std::string* accountName = nullptr);
  //! The entity number of the owner of `path` (1 when the owner cannot be read). With the
  //! entry's find record of a local root, an entry that has no stored descriptor (no extended
  //! attribute besides DOSATTRIB and streams) and is no link takes its owner from the record's
  //! uid: no call at all once that uid was met.
  void ownerOf(int32_t& number, const std::string& path, const plat::FindRecord* record = nullptr);

  //! The SID_NAME_USE name written to Entity.Type ("SidTypeUser", ... "SidTypeUnknown").
  static const char* typeName(int sidUse);
  //! The text a built-in SID (S-1-5-32...) is written with in the Local* and permission tables:
  //! the SID + "+" + server; other SIDs unchanged.
  static std::string localSidText(const std::string& sidText, const std::string& server);

  int32_t nextNumber() const { return m_nextNumber; }

 private:
  void writeLocalAccounts();
  void resetDetails();
  void setName(const std::string& domain, const std::string& account);

  DUV_StorageScan_NTFS_Info& m_options;
  SMF_Writer& m_writer;
  int32_t m_nextNumber = 2;                              //!< next number to hand out
  AXO_Object m_sidCache;                                 //!< dictionary: SID text to number
  std::unordered_map<uint32_t, int32_t> m_uidCache;      //!< local owners: uid to number
  bool m_userIdSet = false;                              //!< "scan_user_id" holds a SID of ours

  SMF_WriterTable m_entity;
  SMF_I32 m_number;
  SMF_Tree m_name;
  SMF_String m_type, m_sid, m_fullName, m_comment, m_userComment, m_scriptPath, m_homePath, m_workstations,
      m_loginServer;
  SMF_DateTime m_loginTime;
  SMF_I32 m_loginDisabled;
  SMF_I64 m_maxStorage;
  int m_nameIndex = -1;

  SMF_WriterTable m_group;
  SMF_I32 m_groupNumber, m_groupMember;

  SMF_WriterTable m_localUser;
  SMF_String m_userSid, m_userName, m_userFullName, m_userDomain;
  SMF_WriterTable m_localGroup;
  SMF_String m_groupSid, m_groupName, m_groupComment, m_groupDomain;
  SMF_WriterTable m_localMembers;
  SMF_String m_memberGroupSid, m_memberSid;
};
