// src/duv/duv_storagescan_ntfs.h — the NTFS scanner's class; its parts are nested in it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "xpl/axo/object/axo_type.h"

namespace plat {
struct SecurityDescriptor;
class FilerPipe;
}  // namespace plat

class DUV_StorageScan_NTFS_Info;
class SMF_Writer;

class DUV_StorageScan_NTFS {
 public:
  //! Counts itself in the process's active scans (the agent's "active_scans") while it lives.
  DUV_StorageScan_NTFS();
  virtual ~DUV_StorageScan_NTFS();
  DUV_StorageScan_NTFS(const DUV_StorageScan_NTFS&) = delete;
  DUV_StorageScan_NTFS& operator=(const DUV_StorageScan_NTFS&) = delete;

  //! One scan into one new scan file: `buffer` holds the working folder and gets the file's
  //! name appended. A failure of the walk is recorded in the file's Image table ("xFile" ...),
  //! the file is closed in any case, set aside in "bad/" (`buffer` then names it there) and the
  //! failure raised again.
  void scan(std::string& buffer, const std::string& target, const AXO_Object& options);
  //! Writes the system records, then a Path row per folder and a File row per other entry below
  //! the root, depth first, each folder's files before its subfolders; ends with "TStop" and
  //! "TElapsed". Raises SystemExit on shutdown and ScanSkipError on "scan_skip".
  void walk(SMF_Writer& writer, DUV_StorageScan_NTFS_Info& info);
  //! The path the walk built last (the folder or file it was at).
  const std::string& lastPath() const { return m_path; }

  //! The account registry of one scan (duv_ntfs_entity.h).
  class Entity;
  //! The rows of one permission table (duv_ntfs_dacl.h).
  class DaclTable;
  //! The folder tables of one scan (duv_ntfs_dacl.h for the permission rows).
  class Path;
  //! The file tables of one scan (duv_office.h for the document properties).
  class File;

  // Permission entries (duv_ntfs_dacl.h has the entry's form and the readers' mapping).

  //! Sets `result` to a new list of the entries of a descriptor's DACL (null: no descriptor, the
  //! entry of a null DACL); answers true. An ACE other than allowed and denied (an object or an
  //! audit entry) raises RuntimeError "Unexpected AceType": the caller uses no entries of that
  //! descriptor (the walk writes an Error row "PathDACL" for the path).
  static bool decodeDacl(AXO_Object& result, const plat::SecurityDescriptor* descriptor);
  //! The same for a binary self-relative descriptor; a malformed one raises
  //! "GetSecurityDescriptorControl" with ERROR_INVALID_SECURITY_DESCR.
  static bool decodeDacl(AXO_Object& result, const uint8_t* data, size_t size);
  //! Sets `result` to a new dictionary whose "dacl" (when asked for in `wanted`) is the entry
  //! list of `path`: from the filer behind `pipe` when given and it answers UNIX security, else
  //! from the path's descriptor. Raises RuntimeError "Path too deep for NetApp APIs..." for a
  //! path of 260 or more characters with a pipe, and "GetFileSecurity" when the descriptor cannot
  //! be read.
  static void readPathSecurity(AXO_Object& result, const AXO_Object& path, const AXO_Object& wanted,
                               plat::FilerPipe* pipe, const std::string& serverName);
  //! The filer pipe of a UNC path: "\\filer\share\dir" gives "\\filer\PIPE\NETAPPSVC" ("/" also
  //! separates; the result uses "\").
  static std::string netAppPipeName(const std::string& uncPath);
  //! The characters of a path as the filer's limits count them: a code point is one, so is each
  //! byte that is not part of valid UTF-8.
  static size_t pathCharacters(const std::string& path);
  //! The path a folder's own security is read from: its walk path ("/mnt/x/", "//srv/share/")
  //! without the final separator; a file system's root ("/") stays itself.
  static std::string securityPath(const std::string& folderPath);

 private:
  struct Walk;
  std::string m_path;  //!< the path buffer, reused for every entry
};
