// xpl/platform/plat_smb.h — SMB shares through libsmbclient, for scans of UNC targets.
//
// Windows mapping: the wide-character file calls on "\\server\share\path" → libsmbclient on
// "smb://server/share/path" (each name percent-encoded); FindFirstFile/FindNextFile →
// opendir + readdirplus2 (name, DOS attributes, size, times and a struct stat per entry);
// GetFileAttributesEx → stat (the DOS attributes read back from the mode libsmbclient builds of
// them); GetDiskFreeSpaceEx →
// statvfs; GetNamedSecurityInfo → the "system.nt_sec_desc.*" attribute (SIDs) and its "+" form
// (account names as the server resolves them, "DOMAIN\name"); CreateFile/ReadFile → smbc_open
// + smbc_read (`SmbFile`); FindFirstStreamW → smbclient's "allinfo" (`streams`). Failures
// carry the Windows code of the errno libsmbclient sets (plat_error.h), under the name of the
// Windows operation.
//
// The descriptor attributes travel over a second connection of libsmbclient's own (IPC$, for the
// account names), which always dials the standard port 445: a server on another port serves
// listings and stats, but no descriptors.
//
// Paths are given in the scan's form "//server/share/dir/file" (a "\" counts as a separator
// too). One context per thread (`SmbContext::forThread`): libsmbclient contexts are not safe to
// share between threads, and each keeps its own server connections. The context takes the port,
// user, password and workgroup of the process-wide settings (the user of `smbCredentials`)
// when it is created; a thread whose settings or credentials changed since gets a new context at
// its next call.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "xpl/platform/plat_cfb.h"
#include "xpl/platform/plat_security.h"
#include "xpl/platform/plat_syserror.h"

namespace plat {

struct SmbSettings {
  std::string user;        //!< "" : libsmbclient's default (the effective user)
  std::string password;
  std::string workgroup;
  int port = 0;            //!< 0: the standard ports (445, then 139)
  std::string configFile;  //!< client smb.conf; "": the system's
  int timeoutMs = 20000;   //!< per request
};

//! The settings new contexts take.
SmbSettings smbSettings();
void setSmbSettings(const SmbSettings& settings);

struct SmbCredentials {
  std::string user, password, domain;
};
//! The credentials every SMB connection of the process uses (contexts, share listings, file
//! system queries, walks): the settings' user when one is set, else QV_SMB_USER /
//! QV_SMB_PASSWORD / QV_SMB_DOMAIN, else a Samba credentials file named by QV_SMB_CREDENTIALS
//! ("username = ", "password = ", "domain = " lines; "user%password" as Samba's tools read it).
//! An empty user: libsmbclient's default, the effective user.
SmbCredentials smbCredentials();

//! True for a path of the scan's UNC form ("//x/..." or "\\x\...").
bool isSmbPath(const std::string& path);

//! The libsmbclient URL of a UNC path ("smb://server:port/share/..." with a port above 0); false
//! when it names no server.
bool smbUrlOf(const std::string& path, std::string& url, int port = 0);

//! What a stat or a listing entry tells of one file.
struct SmbStat {
  std::string name;         //!< listings only: the entry's name
  bool isDirectory = false;
  uint32_t attributes = 0;  //!< DOS attributes (FILE_ATTRIBUTE_*)
  uint64_t size = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;        //!< st_mode as libsmbclient derives it
  int64_t createdNs = 0;    //!< 0 when the server gives no birth time
  int64_t modifiedNs = 0;
  int64_t accessedNs = 0;
  int64_t changedNs = 0;
};

struct SmbSpace {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;           //!< f_bfree * f_frsize
  uint64_t freeBytesToCaller = 0;   //!< f_bavail * f_frsize
  uint32_t maxNameLength = 0;
  uint64_t serial = 0;              //!< f_fsid
};

//! One alternate data stream of a file (FindFirstStreamW): its name without ":$DATA", its size.
struct SmbStream {
  std::string name;
  uint64_t size = 0;
};

//! One entry of a browse listing: a workgroup, a server or a share.
struct SmbBrowseEntry {
  enum Kind : uint32_t { kWorkgroup = 1, kServer = 2, kDiskShare = 3, kPrinterShare = 4, kCommsShare = 5, kIpcShare = 6 };
  uint32_t kind = 0;
  std::string name;
  std::string comment;
};

class SmbContext;

//! One file of a share open for reading ("CreateFile" with GENERIC_READ over SMB). Reads at an
//! offset go through a window of kWindowBytes, so a compound file's sectors cost one request per
//! window, not one each. Belongs to the thread whose context opened it.
class SmbFile final : public RandomReader {
 public:
  static constexpr size_t kWindowBytes = 64 * 1024;
  SmbFile() = default;
  ~SmbFile();
  SmbFile(const SmbFile&) = delete;
  SmbFile& operator=(const SmbFile&) = delete;

  //! Bytes the file held at its opening.
  uint64_t size() const { return m_size; }
  bool readAt(uint64_t offset, size_t size, void* out) override;
  //! Reads the file from its start into `out`: at most `maxBytes` (the rest is left unread).
  SysError readAll(std::string& out, size_t maxBytes);
  void close();

 private:
  friend class SmbContext;
  bool fill(uint64_t offset);
  void* m_ctx = nullptr;   //!< SMBCCTX*
  void* m_file = nullptr;  //!< SMBCFILE*
  uint64_t m_size = 0;
  std::string m_window;
  uint64_t m_windowAt = 0;
};

class SmbContext {
 public:
  ~SmbContext();
  SmbContext(const SmbContext&) = delete;
  SmbContext& operator=(const SmbContext&) = delete;

  //! The calling thread's context, created (or renewed) from the current settings; null with
  //! the failure in `error` when libsmbclient cannot start.
  static SmbContext* forThread(SysError& error);
  //! Drops the calling thread's context (its connections close).
  static void releaseThread();

  //! The entries of a folder without "." and ".." ("FindFirstFile").
  SysError list(const std::string& path, std::vector<SmbStat>& out);
  //! What "smb://" + `target` lists: the workgroups ("" target; NetBIOS browsing), a
  //! workgroup's servers, or a server's shares, each with its comment ("WNetEnumResource").
  //! At most 65536 entries.
  SysError browse(const std::string& target, std::vector<SmbBrowseEntry>& out);
  //! Opens and closes the folder `path`: whether it can be reached ("WNetAddConnection3"); the
  //! errno of the failure, 0 when it opened.
  int probe(const std::string& path);
  //! One path's facts ("GetFileAttributesEx").
  SysError stat(const std::string& path, SmbStat& out);
  //! Space of the share holding `path` ("GetDiskFreeSpaceEx").
  SysError space(const std::string& path, SmbSpace& out);
  //! The text of an extended attribute, e.g. "system.nt_sec_desc.*", "system.nt_sec_desc.owner+",
  //! "system.dos_attr.*" ("GetNamedSecurityInfo"). At most 1 MiB.
  SysError attribute(const std::string& path, const std::string& name, std::string& out);
  //! The security descriptor of `path` from "system.nt_sec_desc.*" ("GetNamedSecurityInfo").
  SysError security(const std::string& path, SecurityDescriptor& out);
  //! The owner's SID text and account name ("DOMAIN\name", or the SID text when the server
  //! cannot name it).
  SysError owner(const std::string& path, std::string& sidText, std::string& accountName);
  //! Opens the regular file `path` for reading into `file` ("CreateFile"; a folder or another
  //! kind of entry gives ERROR_ACCESS_DENIED). "F:S" opens the stream S of F.
  SysError open(const std::string& path, SmbFile& file);
  //! The alternate data streams of the files `names` of the folder `folder` ("//srv/share/dir/"):
  //! `out[i]` those of `names[i]`, the unnamed stream left out ("FindFirstStreamW"). libsmbclient
  //! asks no server for a file's streams (its extended attributes are the descriptor and the DOS
  //! attributes only), so Samba's own client asks, with the context's settings and credentials
  //! (the password in its environment, never on its command line): `smbclient -c` with
  //! "allinfo" for a batch of files (the FileStreamInformation query), each answer closed by a
  //! "pwd" line; one run per folder, more for a folder of very many files. A name that no such
  //! command can carry (a '"', ';' or line end: none of them in a Windows name) gets none.
  SysError streams(const std::string& folder, const std::vector<std::string>& names,
                   std::vector<std::vector<SmbStream>>& out);

 private:
  struct Impl;
  explicit SmbContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

//! One share as NetShareEnum describes it (levels 1 and 502).
struct SmbShareInfo {
  std::string name;
  uint32_t type = 0;    //!< STYPE_DISKTREE 0, PRINTQ 1, DEVICE 2, IPC 3; | 0x80000000 for "$" names
  std::string remark;
  std::string path;     //!< level 502 only: the local path (testparm), "" when unknown
};

//! NetShareEnum of `server` at level 1 or 502 (other levels: ERROR_INVALID_LEVEL 124) through the
//! calling thread's context. Level 502 paths come from `testparm -s` over `serverConfig` (""
//! for the system's smb.conf) and only for this machine's own server.
SysError netShareEnum(const std::string& server, int level, std::vector<SmbShareInfo>& out,
                      const std::string& serverConfig = "");

//! The share paths of a `testparm -s` output: section name to "path" value (global and
//! printers sections left out). Names compare case-blind, so they are kept in lower case.
void parseTestparmPaths(const std::string& text, std::vector<std::pair<std::string, std::string>>& out);

//! Parses libsmbclient's descriptor text ("REVISION:1,OWNER:S-..,GROUP:S-..,ACL:S-..:0/3/0x..")
//! into a descriptor; false when a part does not parse. Names instead of SIDs (the "+" form)
//! cannot be parsed here.
bool parseSmbDescriptorText(const std::string& text, SecurityDescriptor& out);

}  // namespace plat
