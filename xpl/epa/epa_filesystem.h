// xpl/epa/epa_filesystem.h — the file-system service of the agent and the remote scanner: file
// existence and times, folder creation, listings, temporary names and deletion.
//
// EPA_FileSystem is a stateless facade over one process-wide implementation, created by the
// lifecycle module "EPA_FileSystem" (after "AXO_Globals"). EPA_FileSystemImpl holds the state (the
// base folder, the temporary-name counter and its lock) and the path rules; EPA_FileSystem_Posix
// makes the calls, over the platform layer (plat_fs).
//
// Path rules on Linux: a name is absolute when it starts with "/"; folder paths end with "/"; a
// relative name is resolved against the base folder (the executable's folder unless the program
// names another before start). Times are seconds since 1970 (64-bit). Free space is the volume's
// free blocks (f_bfree), not the bytes available to the caller.
//
// In-memory file mode (EPA_InMemoryFile): listings are empty, unlink removes the memory file and
// exists also finds memory files.
// rename, unlink and rmdir answer whether they succeeded and raise nothing for a failed call.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "xpl/xpk/xpk_lock.h"

class EPA_FileSystemScan;

class EPA_FileSystemImpl {
 public:
  EPA_FileSystemImpl();
  // ORDER SLOTS: the operations in slot order (0 is the destructor).
  virtual ~EPA_FileSystemImpl();
  virtual bool exists(const std::string& path) = 0;
  virtual int64_t getModified(const std::string& path) = 0;
  virtual std::string makePath(const std::string& name, const std::string* subName);
  virtual int64_t getFreeSpace(const std::string* path);
  virtual std::string getPathName(const std::string& path);
  virtual std::string mkdir(const std::string& base, const std::string* p1, const std::string* p2, const std::string* p3) = 0;
  virtual void openScan(EPA_FileSystemScan& scan, const std::string& path, bool files, const std::string& pattern) = 0;
  virtual bool isDirectory(const EPA_FileSystemScan& scan) = 0;
  virtual int64_t entryModified(const EPA_FileSystemScan& scan) = 0;
  //! Base: RuntimeError "Method not implemented".
  virtual int64_t entryAccessed(const EPA_FileSystemScan& scan);
  virtual bool isValid(const EPA_FileSystemScan& scan) = 0;
  virtual std::string entryName(const EPA_FileSystemScan& scan, bool withFolder) = 0;
  virtual void scanNext(EPA_FileSystemScan& scan);
  virtual uint64_t entrySize(const EPA_FileSystemScan& scan) = 0;
  virtual void setBaseFolder(const std::string& text);
  //! The base folder followed by "R%07i.TMP" of the next counter value whose file could be
  //! created anew (0600); a name that is taken is passed over.
  virtual std::string tempFileName();
  virtual bool acceptEntry(const EPA_FileSystemScan& scan) = 0;
  virtual void findNext(EPA_FileSystemScan& scan) = 0;

  const std::string& baseFolder() const { return m_baseFolder; }
  //! Raises for a name that is not absolute ("/...").
  static bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

 protected:
  XPK_LockProxy m_lock;       //!< guards the counter
  std::string m_baseFolder;   //!< ends with "/" once set; empty before start
  int32_t m_tempCounter = 0;  //!< next temporary number
};

class EPA_FileSystem_Posix final : public EPA_FileSystemImpl {
 public:
  bool exists(const std::string& path) override;
  //! RuntimeError "stat failed on %(name)s" when the path cannot be read.
  int64_t getModified(const std::string& path) override;
  //! Creates base/p1/, base/p1/p2/, ... stopping at the first missing or empty part; an existing
  //! folder is no error, any other failure raises the "CreateDirectory" failure. Answers the
  //! deepest folder with a trailing "/".
  std::string mkdir(const std::string& base, const std::string* p1, const std::string* p2, const std::string* p3) override;
  void openScan(EPA_FileSystemScan& scan, const std::string& path, bool files, const std::string& pattern) override;
  bool isDirectory(const EPA_FileSystemScan& scan) override;
  int64_t entryModified(const EPA_FileSystemScan& scan) override;
  int64_t entryAccessed(const EPA_FileSystemScan& scan) override;
  bool isValid(const EPA_FileSystemScan& scan) override;
  std::string entryName(const EPA_FileSystemScan& scan, bool withFolder) override;
  uint64_t entrySize(const EPA_FileSystemScan& scan) override;
  bool acceptEntry(const EPA_FileSystemScan& scan) override;
  void findNext(EPA_FileSystemScan& scan) override;
};

//! One listing in progress, owned by its caller. The folder's entries matching the pattern are
//! read when the listing opens; the listing then steps through those it accepts (files or
//! folders, never "." and "..").
class EPA_FileSystemScan {
 public:
  EPA_FileSystemScan() = default;
  EPA_FileSystemScan(const EPA_FileSystemScan&) = delete;
  EPA_FileSystemScan& operator=(const EPA_FileSystemScan&) = delete;

  // Each raises RuntimeError "Attempt to access file system attributes on invalid entry" when
  // the listing has no current entry.
  bool isDirectory() const;
  int64_t getModified() const;
  int64_t getAccessed() const;
  bool isValid() const;
  std::string getName(bool withFolder) const;
  uint64_t getSize() const;
  //! The next accepted entry; during shutdown raises XPK_AssertException instead.
  void next();

  struct Entry {
    std::string name;
    uint32_t attributes = 0;  //!< plat kAttr* bits
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t accessedNs = 0;
  };
  // State, used by the implementation.
  std::vector<Entry> entries;
  long current = -1;     //!< index of the current entry; -1: none (not started, ended, unreadable)
  std::string folder;    //!< ends with "/"
  std::string pattern;   //!< e.g. "*"
  bool files = true;     //!< set: the listing answers files; clear: folders
};

class EPA_FileSystem {
 public:
  // Every operation raises AssertionError while the service is not started.
  static bool exists(const std::string& path);
  static int64_t getModified(const std::string& path);
  static std::string makePath(const std::string& name, const std::string* subName = nullptr);
  //! Free bytes of the volume holding the path (null: the base folder's); 0 when it cannot be read.
  static int64_t getFreeSpace(const std::string* path);
  static std::string getPathName(const std::string& path);
  static std::string mkdir(const std::string& base, const std::string* p1, const std::string* p2 = nullptr,
                           const std::string* p3 = nullptr);
  //! Answers whether the move succeeded.
  static bool rename(const std::string& from, const std::string& to);
  static void openScan(EPA_FileSystemScan& scan, const std::string& path, bool files, const std::string& pattern);
  //! Lists the folder named by the parent's current entry.
  static void openSubScan(EPA_FileSystemScan& scan, const EPA_FileSystemScan& parent, bool files, const std::string& pattern);
  static std::string tempFileName();
  //! In-memory file mode: removes the memory files of that name ("File locked" for an open one).
  //! Answers whether a file was removed.
  static bool unlink(const std::string& path);
  //! unlink with the path taken from a string buffer.
  static bool unlinkString(const class EPA_StringBuffer& path);
  static bool rmdir(const std::string& path);

  //! True between the module's start and stop.
  static bool isStarted();
  static EPA_FileSystemImpl& impl();

  //! The base folder the module's start uses instead of the executable's folder (empty: that
  //! folder). Set before start.
  static void setStartFolder(const std::string& folder);
  //! Called at start with the executable's folder (no trailing "/"): the script layer stores it
  //! as the global "load_path".
  static void setLoadPathHook(void (*hook)(const std::string& folder));
  //! The lifecycle module "EPA_FileSystem", depending on "AXO_Globals".
  static void lifecycle(bool start, const char* text, void (*function)());
  static void registerLifecycle();
};
