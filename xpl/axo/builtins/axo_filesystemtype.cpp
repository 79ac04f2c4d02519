// xpl/axo/builtins/axo_filesystemtype.cpp — FileSystem listings and operations, named-lock holders.
#include "xpl/axo/builtins/axo_filesystemtype.h"

#include <cstring>

#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"

namespace {
// Exposes folder listings, path operations and named locks to scripts. A file system object
// carries at most one scan: listfiles and listpaths open it, truth testing tells whether it stands
// on an entry, next moves it on, and the entry attributes read from the current position. Path
// operations such as mkdir, unlink and rename leave the scan alone, so the bare object from
// filesystem() can run them. A lock holder collects its group and name pairs first, takes them
// with one lock call and gives them back on unlock or when it is destroyed.
const char kAxoFileSystemTypeSource[] = "axo_filesystemtype.cpp";

// Maps script names to the enum values that callMethod switches on; a new method needs an entry
// here, a value in the enum and a case there.
constexpr struct {
  const char* name;
  int32_t index;
} kFileSystemMethods[] = {{"next", AXO_FileSystemType::kNext},
                          {"getName", AXO_FileSystemType::kGetName},
                          {"getPathName", AXO_FileSystemType::kGetPathName},
                          {"mkdir", AXO_FileSystemType::kMkdir},
                          {"unlink", AXO_FileSystemType::kUnlink},
                          {"rename", AXO_FileSystemType::kRename},
                          {"getFreeSpace", AXO_FileSystemType::kGetFreeSpace},
                          {"exists", AXO_FileSystemType::kExists},
                          {"rmdir", AXO_FileSystemType::kRmdir},
                          {"getModified", AXO_FileSystemType::kGetModified}};

// Raises the wrong-type error for a value that is no string. The text is copied, so the result
// outlives the local holder.
std::string fsTextArg(const AXO_Tuple& args, int32_t index) {
  AXO_Object v = args.get(index);
  if (!v.is(kAxoStringType)) AXO_RaiseWrongType(kAxoStringType, v.typeName() != nullptr ? v.typeName() : "None");
  return std::string(v.cString());
}

//! A relative name is the working folder's.
std::string fsFull(const std::string& path) { return EPA_FileSystem::makePath(path); }

void fsSetBool(AXO_Object& result, bool value) { AXO_Int_Set(result, value ? 1 : 0); }
}  // namespace

void AXO_FileSystemType::list(const std::string& path, bool files, const std::string& pattern) {
  EPA_FileSystem::openScan(m_scan, EPA_FileSystem::getPathName(path), files, pattern);
  // Set last, so a scan that raises while opening leaves a new object without a listing, and its
  // entry attributes keep raising ValueError.
  m_listing = true;
}

// False for an object without a listing, for an empty listing and past the last entry, so a script
// loop can test the object, read the entry and call next.
bool AXO_FileSystemType::__nonzero__() { return m_listing && m_scan.isValid(); }

void AXO_FileSystemType::requireEntry() const {
  if (!m_listing || !m_scan.isValid())
    AXO_Raise(kAxoFileSystemTypeSource, __LINE__, "ValueError", "", "name called past end of directory scan", nullptr);
}

void AXO_FileSystemType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  const char* text = name.cString();
  // Methods are bound without needing a current entry; the attributes below read the scan and
  // therefore call requireEntry first.
  for (const auto& m : kFileSystemMethods)
    if (std::strcmp(text, m.name) == 0) return AXO_CallAdapter_NewBound(this, result, m.index, false);
  if (std::strcmp(text, "name") == 0) {
    requireEntry();
    return AXO_String_Set(result, std::string_view(m_scan.getName(true)));
  }
  if (std::strcmp(text, "fname") == 0) {
    requireEntry();
    return AXO_String_Set(result, std::string_view(m_scan.getName(false)));
  }
  if (std::strcmp(text, "modified") == 0) {
    requireEntry();
    return AXO_Int_Set64(result, m_scan.getModified());
  }
  if (std::strcmp(text, "accessed") == 0) {
    requireEntry();
    return AXO_Int_Set64(result, m_scan.getAccessed());
  }
  if (std::strcmp(text, "size") == 0) {
    requireEntry();
    return AXO_Int_Set64(result, static_cast<int64_t>(m_scan.getSize()));
  }
  AXO_Type::__getattr__(result, name, depth);
}

void AXO_FileSystemType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Object_SetNone(result);
  switch (method) {
    case kNext:
      AXO_Tuple_CheckArgs(args, "", "next");
      // A call past the last entry does nothing, whereas reading the entry there raises.
      if (m_listing && m_scan.isValid()) m_scan.next();
      return;
    case kGetName: {
      AXO_Tuple_CheckArgs(args, "|i", "getName");
      requireEntry();
      // Without an argument this gives the same as the attribute fname; getName(1) gives the same
      // as name.
      const bool full = args.size() > 0 && args.get(0).toInt() != 0;
      return AXO_String_Set(result, std::string_view(m_scan.getName(full)));
    }
    case kGetPathName: {
      AXO_Tuple_CheckArgs(args, "|ss", "getPathName");
      std::string path = EPA_FileSystem::getPathName(args.size() > 0 ? fsTextArg(args, 0) : std::string());
      if (args.size() > 1) path += fsTextArg(args, 1) + "/";
      return AXO_String_Set(result, std::string_view(path));
    }
    case kMkdir: {
      AXO_Tuple_CheckArgs(args, "ss|ss", "mkdir");
      const std::string base = fsFull(fsTextArg(args, 0));
      const std::string p1 = fsTextArg(args, 1);
      // Null pointers tell mkdir which parts were not given, so an empty string passed by the
      // script stays distinct from a missing one. The copies sit in named locals because the
      // pointers must stay good until the call returns.
      const std::string p2 = args.size() > 2 ? fsTextArg(args, 2) : std::string();
      const std::string p3 = args.size() > 3 ? fsTextArg(args, 3) : std::string();
      const std::string made =
          EPA_FileSystem::mkdir(base, &p1, args.size() > 2 ? &p2 : nullptr, args.size() > 3 ? &p3 : nullptr);
      return AXO_String_Set(result, std::string_view(made));
    }
    case kUnlink:
      AXO_Tuple_CheckArgs(args, "s", "unlink");
      return fsSetBool(result, EPA_FileSystem::unlink(fsFull(fsTextArg(args, 0))));
    case kRename:
      AXO_Tuple_CheckArgs(args, "ss", "rename");
      return fsSetBool(result, EPA_FileSystem::rename(fsFull(fsTextArg(args, 0)), fsFull(fsTextArg(args, 1))));
    case kGetFreeSpace:
      AXO_Tuple_CheckArgs(args, "", "getFreeSpace");
      return AXO_Int_Set64(result, EPA_FileSystem::getFreeSpace(nullptr));
    case kExists:
      AXO_Tuple_CheckArgs(args, "s", "exists");
      return fsSetBool(result, EPA_FileSystem::exists(fsFull(fsTextArg(args, 0))));
    case kRmdir:
      AXO_Tuple_CheckArgs(args, "s", "rmdir");
      return fsSetBool(result, EPA_FileSystem::rmdir(fsFull(fsTextArg(args, 0))));
    case kGetModified:
      AXO_Tuple_CheckArgs(args, "s", "getModified");
      return AXO_Int_Set64(result, EPA_FileSystem::getModified(fsFull(fsTextArg(args, 0))));
    default:
      AXO_Type::callMethod(result, method, args, keywords);
  }
}

void AXO_Builtin_filesystem(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "filesystem");
  result = new AXO_FileSystemType();
}

namespace {
void fsListing(AXO_Object& result, const AXO_Tuple& args, bool files, const char* name) {
  AXO_Tuple_CheckArgs(args, "s|s", name);
  const std::string path = fsTextArg(args, 0);
  const std::string pattern = args.size() > 1 ? fsTextArg(args, 1) : std::string("*");
  auto* listing = new AXO_FileSystemType();
  // result owns the object before the scan opens, so an error in list does not leak it. The
  // arguments are read earlier, before anything is allocated.
  result = listing;
  listing->list(path, files, pattern);
}
}  // namespace

void AXO_Builtin_listfiles(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  fsListing(result, args, true, "listfiles");
}

void AXO_Builtin_listpaths(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  fsListing(result, args, false, "listpaths");
}

// ---- Named locks ----------------------------------------------------------------------------------

AXO_NamedLockType::~AXO_NamedLockType() {
  // Runs after an explicit unlock too, and for a holder whose lock call raised, so unlock has to
  // accept both cases. An exception leaving a destructor would end the process, hence the catch.
  try {
    m_lock->unlock();
  } catch (...) {
    // a destructor raises nothing; the table's stop releases what is left
  }
}

void AXO_NamedLockType::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  if (std::strcmp(name.cString(), "unlock") == 0) return AXO_CallAdapter_NewBound(this, result, kUnlock, false);
  AXO_Type::__getattr__(result, name, depth);
}

void AXO_NamedLockType::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Object_SetNone(result);
  if (method == kUnlock) {
    // Unlike in the destructor, an error from unlock reaches the script here.
    m_lock->unlock();
    return;
  }
  AXO_Type::callMethod(result, method, args, keywords);
}

AXO_NamedLockType* AXO_NamedLock_Cast(const AXO_Object& value) {
  // static_cast checks nothing, so the type name has to match first. The pointer stays good just
  // while some holder keeps the object alive.
  if (!value.is(kAxoNamedLockTypeName))
    AXO_RaiseWrongType(kAxoNamedLockTypeName, value.typeName() != nullptr ? value.typeName() : "None");
  return static_cast<AXO_NamedLockType*>(value.get());
}

void AXO_NamedLock_New(AXO_Object& result, const std::string& group, const std::string& name, int mode) {
  auto* holder = new AXO_NamedLockType();
  // keep owns the holder during add and lock: if either raises, the holder is destroyed and result
  // stays as it was.
  AXO_Object keep(holder);
  holder->holder().add(group, name, mode);
  holder->holder().lock();
  result = keep;
}

void AXO_Builtin_lock(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "lock");
  const AXO_Object items = args.get(0);
  if (!items.is(kAxoListType)) AXO_RaiseWrongType(kAxoListType, items.typeName() != nullptr ? items.typeName() : "None");
  auto* holder = new AXO_NamedLockType();
  AXO_Object keep(holder);
  const int32_t n = items->__len__();
  // The lock call comes after this loop, so a malformed third item raises before the holder is
  // asked to lock the first two.
  for (int32_t i = 0; i < n; ++i) {
    AXO_Object index, item;
    AXO_Int_Set(index, i);
    items->__getitem__(item, index);
    if (!item.is(kAxoTupleType) || item->__len__() != 3)
      AXO_Raise(kAxoFileSystemTypeSource, __LINE__, "TypeError", "", "lock() items must be (group, name, mode) tuples", nullptr);
    AXO_Tuple triple(item);
    const std::string group = fsTextArg(triple, 0);
    const std::string name = fsTextArg(triple, 1);
    // The mode's text read as a number: any non-zero number is shared.
    AXO_Object modeValue = triple.get(2);
    int64_t mode = 0;
    if (modeValue.is(kAxoIntType)) {
      mode = modeValue.toInt();
    } else {
      AXO_TextSink text;
      modeValue->writeStr(text);
      // Text is parsed as decimal: "2" gives shared, while "0" and "abc" both read as 0 and give
      // exclusive.
      mode = std::strtoll(text.text().c_str(), nullptr, 10);
    }
    holder->holder().add(group, name, mode != 0 ? EPA_NamedLock::kShared : EPA_NamedLock::kExclusive);
  }
  // One call covers the pairs added above, and result receives the holder after it, so a script
  // does not get a holder whose lock call failed.
  holder->holder().lock();
  result = keep;
}
