// xpl/epa/epa_filesystem.cpp — the file-system service over the platform layer (design:
// epa_filesystem.h).
#include "xpl/epa/epa_filesystem.h"

#include <atomic>
#include <cstdio>

#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"
#include "xpl/xpk/xpk_win32.h"

namespace {
// Offers path, folder, scan and temporary-file operations through static functions that forward to
// one service object held in an atomic pointer. The lifecycle function creates and deletes that
// object, and calls that need it assert that it exists. A scan copies a whole folder listing at
// once and then steps through it by index, skipping entries of the wrong kind. The static layer
// also decides when in-memory files take the place of the disk. Relative names are resolved
// against the base folder, which is stored with a trailing slash, only by the functions that build
// paths; the others hand their path on as given.
constexpr const char* kEpaFileSystemSource = "epa_filesystem";
constexpr int kEpaFileSystemNsPerSecond = 1000000000;
// Names taken by other files are passed over; past this many in a row the folder is unusable.
constexpr int kEpaFileSystemTempAttempts = 10000;

std::atomic<EPA_FileSystemImpl*> g_epaFileSystem{nullptr};
// Read only when the service starts, so it has to be set before then; the same holds for the hook
// below.
std::string g_epaFileSystemStartFolder;
void (*g_epaFileSystemLoadPathHook)(const std::string&) = nullptr;

[[noreturn]] void epaFileSystemInvalidEntry(int line) {
  throw XPK_Exception(kEpaFileSystemSource, line, "RuntimeError", "", "Attempt to access file system attributes on invalid entry");
}

// An empty path becomes "/", the root; a path that already ends in a slash is unchanged.
std::string epaFileSystemWithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

// A file time as the calendar sees it: local broken-down time (years above 9999 become 9999)
// back to seconds; 0 when either conversion fails.
int64_t epaFileSystemCalendarSeconds(int64_t ns) {
  int tuple[6];
  plat::localTimeTuple(ns, tuple);
  // A zero year is the sign that the conversion to local time failed.
  if (tuple[0] == 0) return 0;
  int64_t back = 0;
  if (!plat::timeFromLocalTuple(tuple, back)) return 0;
  // The result is in nanoseconds and is cut to whole seconds.
  return back / kEpaFileSystemNsPerSecond;
}

// The reference points into scan.entries, so it must not be kept across a step or a reopening of
// the scan. The size is cast to a signed type so that index -1 compares as negative.
const EPA_FileSystemScan::Entry& epaFileSystemCurrent(const EPA_FileSystemScan& scan, int line) {
  if (scan.current < 0 || scan.current >= static_cast<long>(scan.entries.size())) epaFileSystemInvalidEntry(line);
  return scan.entries[static_cast<size_t>(scan.current)];
}
}  // namespace

// ==== Implementation: state and path rules ======================================================

EPA_FileSystemImpl::EPA_FileSystemImpl() = default;

EPA_FileSystemImpl::~EPA_FileSystemImpl() = default;

// The base folder brings its own slash: base "/opt/x/", name "a" and subName "b" give
// "/opt/x/a/b".
std::string EPA_FileSystemImpl::makePath(const std::string& name, const std::string* subName) {
  std::string out = isAbsolute(name) ? name : m_baseFolder + name;
  if (subName != nullptr) out += "/" + *subName;
  return out;
}

// A path that is not absolute is not appended: the base folder itself is measured. A failure gives
// 0, which a caller cannot tell from a full disk.
int64_t EPA_FileSystemImpl::getFreeSpace(const std::string* path) {
  const std::string given = path != nullptr ? *path : std::string();
  const std::string folder = isAbsolute(given) ? epaFileSystemWithSlash(given) : m_baseFolder;
  plat::FreeSpace space;
  if (plat::freeSpace(folder, space)) return 0;
  return static_cast<int64_t>(space.freeBytes);
}

// The result ends in a slash: "logs" under "/opt/x/" gives "/opt/x/logs/", and an empty path gives
// the base folder.
std::string EPA_FileSystemImpl::getPathName(const std::string& path) {
  if (isAbsolute(path)) return epaFileSystemWithSlash(path);
  std::string out = m_baseFolder;
  if (!path.empty()) out += path + "/";
  return epaFileSystemWithSlash(out);
}

// Fallback for a service without access times; the Posix service overrides it.
int64_t EPA_FileSystemImpl::entryAccessed(const EPA_FileSystemScan&) {
  throw XPK_Exception(kEpaFileSystemSource, __LINE__, "RuntimeError", "", "Method not implemented");
}

// Moves at least one entry, then on until an entry is accepted or findNext ends the scan. The
// first test makes a call on a finished scan do nothing, where findNext would raise.
void EPA_FileSystemImpl::scanNext(EPA_FileSystemScan& scan) {
  if (!isValid(scan)) return;
  do findNext(scan);
  while (isValid(scan) && !acceptEntry(scan));
}

void EPA_FileSystemImpl::setBaseFolder(const std::string& text) { m_baseFolder = epaFileSystemWithSlash(text); }

// The returned file already exists, so the caller opens it rather than creating it anew.
std::string EPA_FileSystemImpl::tempFileName() {
  for (int attempt = 0; attempt < kEpaFileSystemTempAttempts; ++attempt) {
    int32_t number;
    {
      // The lock covers only the counter: threads draw different numbers and then create their
      // files without waiting for each other.
      XPK_Locker hold(m_lock.get());
      number = m_tempCounter++;
    }
    char name[32];
    // Number 42 gives R0000042.TMP.
    std::snprintf(name, sizeof name, "R%07i.TMP", number);
    const std::string path = m_baseFolder + name;
    // Created here, exclusively: no other process can have planted the name (or a link) first.
    const plat::SysError failed = plat::createNewFile(path);
    if (!failed) return path;
    // Only a taken name is worth another number; any other error would meet the next name as well,
    // so it is raised at once.
    if (failed.code != plat::kErrorAlreadyExists) XPK_ThrowWin32Error(failed.code, failed.api);
  }
  XPK_ThrowWin32Error(plat::kErrorAlreadyExists, "CreateFile");
  return std::string();
}

// ==== Posix implementation ======================================================================

bool EPA_FileSystem_Posix::exists(const std::string& path) {
  plat::DirEntry entry;
  // A SysError tests true on failure, hence the negation.
  return !plat::statPath(path, entry);
}

// Cuts the raw time to whole seconds without the calendar round trip that entryModified makes, so
// the two need not agree for the same file.
int64_t EPA_FileSystem_Posix::getModified(const std::string& path) {
  plat::DirEntry entry;
  if (plat::statPath(path, entry)) {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceString("name", path.c_str());
    throw XPK_Exception(kEpaFileSystemSource, __LINE__, "RuntimeError", "name", "stat failed on %(name)s");
  }
  return entry.times.modifiedNs / kEpaFileSystemNsPerSecond;
}

// Creates the parts one below the other and returns the deepest folder with a trailing slash. The
// base itself is not created.
std::string EPA_FileSystem_Posix::mkdir(const std::string& base, const std::string* p1, const std::string* p2,
                                        const std::string* p3) {
  std::string out = epaFileSystemWithSlash(base);
  for (const std::string* part : {p1, p2, p3}) {
    // The first null or empty part ends the path: "/a" with "b", "" and "c" creates and returns
    // "/a/b/".
    if (part == nullptr || part->empty()) break;
    out = epaFileSystemWithSlash(out + *part);
    const plat::SysError failed = plat::makeFolder(out);
    // A folder that is already there is accepted, so repeating the call gives the same path.
    if (failed && failed.code != plat::kErrorAlreadyExists) XPK_ThrowWin32Error(failed.code, "CreateDirectory");
  }
  return out;
}

// Takes the complete listing now, so later changes in the folder do not show in this scan.
// Anything the scan held before is replaced.
void EPA_FileSystem_Posix::openScan(EPA_FileSystemScan& scan, const std::string& path, bool files, const std::string& pattern) {
  scan.files = files;
  scan.pattern = pattern;
  scan.folder = epaFileSystemWithSlash(path);
  scan.entries.clear();
  scan.current = -1;
  // A folder that cannot be listed gives an empty listing, not an error.
  const plat::SysError failed = plat::listFolder(scan.folder, pattern, [&scan](const plat::DirEntry& entry) {
    EPA_FileSystemScan::Entry one;
    one.name.assign(entry.name);
    one.attributes = entry.attributes;
    one.size = entry.size;
    one.modifiedNs = entry.times.modifiedNs;
    one.accessedNs = entry.times.accessedNs;
    scan.entries.push_back(std::move(one));
    return true;
  });
  // Entries gathered before a failure are dropped too, so a scan never shows part of a folder.
  if (failed || scan.entries.empty()) {
    scan.entries.clear();
    return;
  }
  // Starts at the first entry and moves on to the first accepted one. With files wanted and ".",
  // "..", folder "a" and file "b.txt" listed in that order, it stops at index 3.
  scan.current = 0;
  while (isValid(scan) && !acceptEntry(scan)) findNext(scan);
}

// Like the other entry readers, raises RuntimeError when the scan has no current entry.
bool EPA_FileSystem_Posix::isDirectory(const EPA_FileSystemScan& scan) {
  return (epaFileSystemCurrent(scan, __LINE__).attributes & plat::kAttrDirectory) != 0;
}

int64_t EPA_FileSystem_Posix::entryModified(const EPA_FileSystemScan& scan) {
  return epaFileSystemCalendarSeconds(epaFileSystemCurrent(scan, __LINE__).modifiedNs);
}

int64_t EPA_FileSystem_Posix::entryAccessed(const EPA_FileSystemScan& scan) {
  return epaFileSystemCalendarSeconds(epaFileSystemCurrent(scan, __LINE__).accessedNs);
}

// Index -1 marks a scan that is empty or finished.
bool EPA_FileSystem_Posix::isValid(const EPA_FileSystemScan& scan) {
  return scan.current >= 0 && scan.current < static_cast<long>(scan.entries.size());
}

std::string EPA_FileSystem_Posix::entryName(const EPA_FileSystemScan& scan, bool withFolder) {
  const EPA_FileSystemScan::Entry& entry = epaFileSystemCurrent(scan, __LINE__);
  return withFolder ? scan.folder + entry.name : entry.name;
}

uint64_t EPA_FileSystem_Posix::entrySize(const EPA_FileSystemScan& scan) { return epaFileSystemCurrent(scan, __LINE__).size; }

bool EPA_FileSystem_Posix::acceptEntry(const EPA_FileSystemScan& scan) {
  if (!isValid(scan)) return false;
  const EPA_FileSystemScan::Entry& entry = scan.entries[static_cast<size_t>(scan.current)];
  // These two would lead a recursive walk back into the same folder or up to its parent.
  if (entry.name == "." || entry.name == "..") return false;
  const bool folder = (entry.attributes & plat::kAttrDirectory) != 0;
  // The files flag selects one kind, never both: true keeps what is not a folder, false keeps only
  // folders.
  return folder ? !scan.files : scan.files;
}

// A bare step without filtering. Going past the last entry sets the index to -1 and empties the
// list, which ends the loops in openScan and scanNext.
void EPA_FileSystem_Posix::findNext(EPA_FileSystemScan& scan) {
  if (!isValid(scan)) epaFileSystemInvalidEntry(__LINE__);
  if (++scan.current >= static_cast<long>(scan.entries.size())) {
    scan.current = -1;
    scan.entries.clear();
  }
}

// ==== Scan ======================================================================================

bool EPA_FileSystemScan::isDirectory() const { return EPA_FileSystem::impl().isDirectory(*this); }
// Like its neighbours, asks the service of the moment, so an open scan is usable only while the
// service is started.
int64_t EPA_FileSystemScan::getModified() const { return EPA_FileSystem::impl().entryModified(*this); }
int64_t EPA_FileSystemScan::getAccessed() const { return EPA_FileSystem::impl().entryAccessed(*this); }
bool EPA_FileSystemScan::isValid() const { return EPA_FileSystem::impl().isValid(*this); }
std::string EPA_FileSystemScan::getName(bool withFolder) const { return EPA_FileSystem::impl().entryName(*this, withFolder); }
uint64_t EPA_FileSystemScan::getSize() const { return EPA_FileSystem::impl().entrySize(*this); }

void EPA_FileSystemScan::next() {
  XPK_ASSERT(kEpaFileSystemSource, XPK_IsRunning());
  EPA_FileSystem::impl().scanNext(*this);
}

// ==== Facade ====================================================================================

bool EPA_FileSystem::isStarted() { return g_epaFileSystem.load() != nullptr; }

// The reference is good until the service is stopped or replaced; callers fetch it for each
// operation instead of keeping it.
EPA_FileSystemImpl& EPA_FileSystem::impl() {
  EPA_FileSystemImpl* service = g_epaFileSystem.load();
  XPK_ASSERT(kEpaFileSystemSource, service != nullptr);
  return *service;
}

bool EPA_FileSystem::exists(const std::string& path) {
  // Fetched first so that a call before the start asserts in memory mode as well.
  EPA_FileSystemImpl& service = impl();
  // In memory mode the files the scripts wrote are memory files; folders stay on disk.
  if (EPA_InMemoryFile::isMemoryMode() && EPA_InMemoryFile::exists(path)) return true;
  return service.exists(path);
}
int64_t EPA_FileSystem::getModified(const std::string& path) { return impl().getModified(path); }
std::string EPA_FileSystem::makePath(const std::string& name, const std::string* subName) { return impl().makePath(name, subName); }
int64_t EPA_FileSystem::getFreeSpace(const std::string* path) { return impl().getFreeSpace(path); }
std::string EPA_FileSystem::getPathName(const std::string& path) { return impl().getPathName(path); }
std::string EPA_FileSystem::mkdir(const std::string& base, const std::string* p1, const std::string* p2, const std::string* p3) {
  return impl().mkdir(base, p1, p2, p3);
}
std::string EPA_FileSystem::tempFileName() { return impl().tempFileName(); }

bool EPA_FileSystem::rename(const std::string& from, const std::string& to) {
  // Called only for its assertion that the service is started; the paths go to the platform as
  // given, without the base folder.
  impl();
  return !plat::renamePath(from, to);
}

void EPA_FileSystem::openScan(EPA_FileSystemScan& scan, const std::string& path, bool files, const std::string& pattern) {
  EPA_FileSystemImpl& service = impl();
  if (EPA_InMemoryFile::isMemoryMode()) return;  // memory files are not listed
  service.openScan(scan, path, files, pattern);
}

void EPA_FileSystem::openSubScan(EPA_FileSystemScan& scan, const EPA_FileSystemScan& parent, bool files,
                                 const std::string& pattern) {
  EPA_FileSystemImpl& service = impl();
  if (EPA_InMemoryFile::isMemoryMode()) return;
  // The parent's current entry supplies the full path, so a parent without one raises here.
  service.openScan(scan, service.entryName(parent, true), files, pattern);
}

bool EPA_FileSystem::unlink(const std::string& path) {
  impl();
  if (EPA_InMemoryFile::isMemoryMode()) {
    // Success is read from the file count: 3 before and 2 after means the file was there and is
    // gone.
    const int before = EPA_InMemoryFile::fileCount();
    EPA_InMemoryFile::remove(path);
    return EPA_InMemoryFile::fileCount() < before;
  }
  bool deleted = false;
  // The error is not passed on; the caller learns only whether the file was deleted.
  plat::eraseFile(path, false, deleted);
  return deleted;
}

bool EPA_FileSystem::unlinkString(const EPA_StringBuffer& path) { return unlink(path.cString()); }

bool EPA_FileSystem::rmdir(const std::string& path) {
  impl();
  plat::DirEntry entry;
  // The entry is read only if statPath succeeded. A path that is not a folder is refused before
  // anything is removed.
  if (plat::statPath(path, entry) || !entry.isFolder()) return false;
  return !plat::removeFolder(path);
}

// ==== Lifecycle =================================================================================

void EPA_FileSystem::setStartFolder(const std::string& folder) { g_epaFileSystemStartFolder = folder; }

void EPA_FileSystem::setLoadPathHook(void (*hook)(const std::string& folder)) { g_epaFileSystemLoadPathHook = hook; }

void EPA_FileSystem::lifecycle(bool start, const char*, void (*)()) {
  if (!start) {
    // The pointer is cleared before the object is deleted, so later calls meet the assertion
    // instead of a deleted service. Stopping twice deletes null, which does nothing.
    delete g_epaFileSystem.exchange(nullptr);
    return;
  }
  std::string folder = g_epaFileSystemStartFolder;
  if (folder.empty()) {
    const std::string exe = plat::executablePath();
    if (exe.empty()) XPK_ThrowWin32Error(plat::kErrorFileNotFound, "GetModuleFileNameW");
    const size_t slash = exe.rfind('/');
    // "/opt/x/agent" gives "/opt/x". For "/agent" the result is empty, which setBaseFolder turns
    // into "/".
    folder = slash == std::string::npos ? std::string() : exe.substr(0, slash);
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Held locally until it is complete: if the hook raises, the new object is freed and the
  // previous service stays in place.
  auto service = std::make_unique<EPA_FileSystem_Posix>();
  service->setBaseFolder(folder);
  // The hook gets the folder without the trailing slash that the service's base folder has, except
  // for the root "/".
  if (g_epaFileSystemLoadPathHook != nullptr) g_epaFileSystemLoadPathHook(folder);
  // Ownership passes to the global pointer; a second start deletes the service it replaces.
  delete g_epaFileSystem.exchange(service.release());
}

// Only hands over the function; no service exists until it is called with start true.
void EPA_FileSystem::registerLifecycle() { EPA_LifeCycle_Register(lifecycle, "AXO_Globals", "EPA_FileSystem"); }
