// xpl/axo/builtins/axo_filesystemtype.h — "FileSystem": the scripts' face on the file-system service
// (builtins `filesystem`, `listfiles`, `listpaths`), and the named-lock holder of the builtin `lock`.
//
// Every operation goes through EPA_FileSystem, so a script behaves alike on disk and in the
// in-memory file mode. Paths join with '/'.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_namedlock.h"

inline constexpr char kAxoFileSystemTypeName[] = "FileSystem";
inline constexpr char kAxoNamedLockTypeName[] = "AXO_NamedLockType";

class AXO_FileSystemType final : public AXO_Type {
 public:
  enum Method : int32_t {
    kNext = 0, kGetName = 1, kGetPathName = 2, kMkdir = 3, kUnlink = 4, kRename = 5, kGetFreeSpace = 6,
    kExists = 7, kRmdir = 8, kGetModified = 9
  };

  AXO_FileSystemType() : AXO_Type(kAxoFileSystemTypeName) {}
  //! Starts a listing of `path` (relative: the working folder's) of files or of folders.
  void list(const std::string& path, bool files, const std::string& pattern);

  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  bool __nonzero__() override;
  void __copy__(AXO_Object& result) override { result = this; }

 private:
  void requireEntry() const;

  EPA_FileSystemScan m_scan;
  bool m_listing = false;
};

class AXO_NamedLockType final : public AXO_Type {
 public:
  enum Method : int32_t { kUnlock = 0 };
  AXO_NamedLockType() : AXO_Type(kAxoNamedLockTypeName), m_lock(std::make_unique<EPA_NamedLock>()) {}
  ~AXO_NamedLockType() override;

  EPA_NamedLock& holder() { return *m_lock; }
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;
  bool __nonzero__() override { return m_lock->isLocked(); }
  void __copy__(AXO_Object& result) override { result = this; }

 private:
  std::unique_ptr<EPA_NamedLock> m_lock;
};

//! The holder in `value`; any other value raises TypeError naming "AXO_NamedLockType".
AXO_NamedLockType* AXO_NamedLock_Cast(const AXO_Object& value);
//! The one-item native form: a new holder of (group, name, mode), acquired.
void AXO_NamedLock_New(AXO_Object& result, const std::string& group, const std::string& name, int mode);

void AXO_Builtin_filesystem(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_listfiles(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_listpaths(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_lock(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
