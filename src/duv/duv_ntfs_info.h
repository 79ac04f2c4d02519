// src/duv/duv_ntfs_info.h — one NTFS scan's options, resolved target and scan file name.
//
// Targets on Linux (texts of the scan use "/"):
//   POSIX folder "/data/x": server = the computer name, root "/data/x/", resource the folder's
//     names upper-cased and joined by "~" ("DATA~X"; "/" alone is "ROOT"), subPath "/data/x/".
//   UNC share "\\srv\share\x" or "//srv/share/x" ("\" and "/" both separate, as SMB takes
//     them): server "srv", root "//srv/share/x/", resource "SHARE~X" upper-cased (an
//     administrative share "C$" with a folder below it loses its "$": "C~DIR"), subPath "/x/";
//     the global "vdrives" may name the root a virtual drive.
//   Anything else (drive letters, "\\srv" without a share, relative paths): ScanError
//   "Unsupported scan target %(command)s".
// The file name is server + "_" + resource + "_" + "%04i%02i%02i%02i%02i%02i.fsi" of the local
// start time (without the time in the in-memory file mode). Because both parts come from the
// target, "/", "\", ":" (which would name a stream sibling), NUL and the other control
// characters become "_" in them, and a target with a ".." piece is refused with the ScanError
// above, so the name never leaves the working folder.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "src/duv/duv_storagescan_ntfs.h"
#include "xpl/axo/object/axo_type.h"

class SMF_Writer;

class DUV_StorageScan_NTFS_Info {
 public:
  DUV_StorageScan_NTFS_Info();
  ~DUV_StorageScan_NTFS_Info();
  DUV_StorageScan_NTFS_Info(const DUV_StorageScan_NTFS_Info&) = delete;
  DUV_StorageScan_NTFS_Info& operator=(const DUV_StorageScan_NTFS_Info&) = delete;

  //! Resolves the target, takes the start time, appends the scan file's name to `buffer` (the
  //! working folder as the script passed it) and reads the options, in this order. Raises before
  //! any file exists: ScanError for a target it cannot scan, AssertionError for a flag or "delay"
  //! that is not an integer.
  void prepare(std::string& buffer, const AXO_Object& options, const std::string& target);
  //! Sets server, root, resource, subPath (and the virtual-drive fields) from `target`, which is
  //! recorded first as the calling frame's trace string "command".
  void resolveTarget(const std::string& target);
  //! Reads the option fields from a dictionary (None or empty: the defaults).
  void readOptions(const AXO_Object& options);
  //! The scan file's name for the current target and start time.
  std::string scanFileName() const;
  //! Creates the permission tables of the shares, `ShareDACL` and `SharePathDACL`.
  void createSystemTables(SMF_Writer& writer);
  //! Defines the system tables (Error, Image, VolumeInfo, Share, ShareDACL, SharePathDACL and,
  //! with singlefsi, Mount; block size 4096, restart interval 100) and writes their rows: the
  //! Image keys, the volume's features and sizes, memory, the mounts and the local shares with
  //! their permissions. Raises RuntimeError when "ui_version" is not set.
  //!
  //! Linux: shares are those of the Samba configuration `sambaConfig` below the scan root; an SMB
  //! root gives none (libsmbclient tells no share's folder, as a failed enumeration). Mount.BAvail
  //! holds the used bytes (total minus free), which stored files rely on.
  void writeSystemRecords(SMF_Writer& writer);
  //! Registers the mount point `path` (ending with "/"): counts its volume's bytes once, notes a
  //! volume met before in duplicateMounts, and in single-file mode writes its Mount row and
  //! follows the mounts nested on it.
  void addMountPoint(const std::string& path);
  //! One Image row.
  void writeImage(const std::string& key, const std::string& value);
  //! One Error row (the message cut to 2048 bytes).
  void writeError(const std::string& system, const std::string& object, const std::string& decode);
  //! The `ShareDACL` rows of a share's own permissions (a list of permission entries).
  void writeShareDacl(const std::string& share, const AXO_Object& entries);
  //! The `SharePathDACL` rows of the permissions of a share's folder.
  void writeSharePathDacl(const std::string& share, const AXO_Object& entries);

  // Options.
  bool junctions = false;
  bool msdoc = false;
  bool users = false;
  bool links = false;
  bool streams = false;
  bool dacls = true;          //!< cleared by "nodacls"
  bool kelvo = false;
  int32_t delay = 0;          //!< seconds
  bool snapshot = false;
  bool dontscan = false;      //!< "dontscan" present
  std::string dontscanName;   //!< its text
  bool singlefsi = false;
  bool linksToAuthor = false;
  AXO_Object mounts;          //!< list of texts, or empty
  AXO_Object mountPoints;     //!< dictionary: UNC mount text to itself; the volume set-up adds more
  AXO_Object duplicateMounts; //!< dictionary: mount path to volume name, for volumes met before
  AXO_Object volumesSeen;     //!< dictionary: volume name to its first mount path
  uint64_t volumeSize = 0;    //!< bytes of the volumes of the scan
  uint64_t volumeFree = 0;
  std::string sambaConfig = "/etc/samba/smb.conf";  //!< where the local shares are configured
  std::unique_ptr<plat::FilerPipe> netAppPipe;       //!< the filer's security pipe, when there is one

  // Target.
  int64_t startTime = 0;      //!< seconds since 1970
  std::string server;
  std::string root;           //!< ends with "/"
  std::string resource;       //!< upper case
  std::string subPath;        //!< begins and ends with "/"
  bool isSmb = false;         //!< the root is an SMB share
  bool isVirtual = false;
  AXO_Object virtualEntry;    //!< list of names from "vdrives"

 private:
  std::unique_ptr<DUV_StorageScan_NTFS::DaclTable> m_shareDacl;      //!< after createSystemTables
  std::unique_ptr<DUV_StorageScan_NTFS::DaclTable> m_sharePathDacl;
  struct SystemTables;
  std::unique_ptr<SystemTables> m_system;            //!< after writeSystemRecords
  void writeShares();
};
