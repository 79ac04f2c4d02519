// src/duv/duv_ntfs_dacl.h — permission entries and the three permission tables of a scan.
//
// A permission entry is a script tuple (type, flags, mask, SID, control, inherited):
//   type       "A" (allowed) or "D" (denied)
//   flags      dictionary of the set ACE flags, in the order "CI" 2, "OI" 1, "NP" 4, "IO" 8
//              (the remote scanner's entries add "ID" 16, "SA" 64 and "FA" 128)
//   mask       the access mask with generic rights mapped (read 0x120089, write 0x120116,
//              execute 0x1200A0, all 0x1F01FF)
//   SID        the SID text, or a filer's UNIX principal: "U" owner, "G" group or "O" other, then
//              "-1", "-<id>" when there is an id and "+<server>" when a server name is given
//   control    dictionary shared by all entries of one descriptor: "P" 0x1000 (protected),
//              "I" 0x400 (auto-inherited), "E" 0 (empty DACL), "N" 0 (no or null DACL),
//              "S" 0 (made from a filer's UNIX mode bits)
//   inherited  "Y" or "N"; the remote scanner's entries have no sixth item (its "ID" flag says it)
// A null DACL gives ("A", {"CI", "OI"}, 0x1F01FF, "S-1-1-0", {"N"}, "N"), an empty one
// ("A", {"CI", "OI"}, 0, "S-1-0-0", {"E"}, "N").
//
// Descriptor sources on Linux: a local path's descriptor comes from plat::getPathSecurity (stored
// NT ACL, NFSv4 ACL, POSIX ACL, mode bits), an SMB path's from libsmbclient. A NetApp filer is
// asked over its service pipe (plat::FilerPipe):
//   request, 522 bytes: 0: request code 107 (2, little-endian); 2: UTF-16LE text, NUL-terminated,
//     "\" + the long UNC path without "\\?\UNC" + "\" (a "//filer/share/dir" path is sent as
//     "\\filer\share\dir\"), zero-filled
//   reply, up to 16000 bytes: 400: UNIX owner id (4); 404: group id (4); 411: flags (1, 0x08: no
//     UNIX answer); 412: mode (4, the low nine bits used). A reply under 416 bytes carries no
//     answer. Without an answer the path's descriptor is read as without a pipe.
//
// Rows (PathDACL keyed by folder number, ShareDACL and SharePathDACL by share name): the k-th of
// n entries gives AceCount n, AceOrder k, the entry's type, inherited, flag and control names,
// the AceMask names of the set access bits (unnamed bits are not recorded) and the SID, with
// "+<server>" after a built-in SID (S-1-5-32...).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "src/duv/duv_ntfs_info.h"
#include "src/duv/duv_storagescan_ntfs.h"
#include "xpl/axo/object/axo_type.h"
#include "xpl/platform/plat_findrecord.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_record.h"
#include "xpl/smf/smf_writer.h"

class DUV_StorageScan_NTFS::DaclTable {
 public:
  enum class Kind { kPath, kShare, kSharePath };

  explicit DaclTable(Kind kind);
  ~DaclTable();
  DaclTable(const DaclTable&) = delete;
  DaclTable& operator=(const DaclTable&) = delete;

  //! Binds the columns (by edition) and connects the table ("PathDACL", "ShareDACL",
  //! "SharePathDACL"; block size 4096, restart interval 100).
  void create(SMF_Writer& writer);
  //! One row per entry of `entries` (a list of permission entries) for a folder number (PathDACL)
  //! or a share name (the share tables). A malformed entry raises TypeError.
  void write(int32_t folderNumber, const std::string& share, const AXO_Object& entries, const std::string& server);

 private:
  Kind m_kind;
  bool m_inheritedColumn = true;
  SMF_WriterTable m_table;
  SMF_I32 m_path;
  SMF_String m_share;
  SMF_Flag m_control;
  SMF_I32 m_count, m_order;
  SMF_String m_type, m_inherited;
  SMF_Flag m_flags;
  SMF_Flag m_mask;
  SMF_String m_sid;
};

//! The folder records of a scan: the `Path` table (one row per folder below the root, written
//! by the walk before the folder's files) and `PathDACL`.
//!
//! `Path` (block size 10240, restart interval 100, tag "Type" = "NTFS"): Number, Parent ("M"),
//! Name, Attributes (R S H A Re Ni), Created ("D"), Owner ("D", with the users option).
class DUV_StorageScan_NTFS::Path {
 public:
  //! `options`, `writer` and `entity` are borrowed and outlive this object; `entity` is needed
  //! only with the users option.
  Path(DUV_StorageScan_NTFS_Info& options, SMF_Writer& writer, DUV_StorageScan_NTFS::Entity* entity = nullptr);
  ~Path();
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  //! Defines and connects `Path`, then `PathDACL`.
  void createTables();
  //! One `Path` row: `record` of the folder, its number and its parent's; `path` serves the
  //! owner read only.
  void write(const plat::FindRecord& record, int32_t number, int32_t parent, const std::string& path);
  //! The PathDACL rows of one folder.
  void writeDacl(int32_t folderNumber, const AXO_Object& entries);

  uint64_t pathsWritten = 0;

 private:
  DUV_StorageScan_NTFS_Info& m_options;
  SMF_Writer& m_writer;
  DUV_StorageScan_NTFS::Entity* m_entity;
  SMF_WriterTable m_table;
  SMF_I32 m_number, m_parent;
  SMF_String m_name;
  SMF_Flag m_attributes;
  SMF_DateTime m_created;
  SMF_I32 m_owner;
  uint8_t m_attributeBits[6] = {};
  uint32_t m_attributeMasks[6] = {};
  std::string m_text;  //!< reused name buffer
  plat::LocalTimeCache m_clock;  //!< local times of this scan's records
  AXO_Object m_counterKey;  //!< "scan_path_counter", made once
  std::unique_ptr<DUV_StorageScan_NTFS::DaclTable> m_dacl;
};
