// xpl/platform/plat_desktop.cpp — sentinel files, mutex probes, trash, detached programs, mounts.
#include "xpl/platform/plat_desktop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_impersonate.h"
#include "xpl/platform/plat_volume.h"

namespace plat {
namespace {

constexpr size_t kDeskMaxMountText = 4096;
constexpr int kDeskSentinelTries = 8;

int deskRetryClose(int fd) { return ::close(fd); }

std::string deskAbsolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

std::string deskBase(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

//! The mount whose point is the longest prefix of the absolute `path`; null when none. A
//! mount text longer than kDeskMaxMountText refuses the lookup (`tooLong`).
const MountEntry* deskMountOf(const std::vector<MountEntry>& mounts, const std::string& path, bool& tooLong) {
  const MountEntry* best = nullptr;
  size_t bestLength = 0;
  tooLong = false;
  for (const MountEntry& m : mounts) {
    const std::string& mp = m.mountPoint;
    if (mp.empty()) continue;
    const bool prefix = mp == "/" || path == mp || (path.size() > mp.size() && path.compare(0, mp.size(), mp) == 0 && path[mp.size()] == '/');
    if (!prefix) continue;
    // Later lines mount over earlier ones on the same point.
    if (best == nullptr || mp.size() >= bestLength) {
      best = &m;
      bestLength = mp.size();
    }
  }
  if (best != nullptr && (best->mountPoint.size() > kDeskMaxMountText || best->source.size() > kDeskMaxMountText ||
                          best->fsType.size() > kDeskMaxMountText))
    tooLong = true;
  return best;
}

std::string deskTrashInfoPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool deskMakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

//! Trashes `path` (absolute) into `trash`, the info file's Path being `infoPath`.
int deskTrashInto(const std::string& path, const std::string& trash, const std::string& infoPath) {
  if (!deskMakeFolders(trash + "/files") || !deskMakeFolders(trash + "/info")) return errno;
  const std::string base = deskBase(path);
  char stamp[32];
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  ::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  const std::string body = "[Trash Info]\nPath=" + deskTrashInfoPath(infoPath) + "\nDeletionDate=" + stamp + "\n";
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    const std::string info = trash + "/info/" + name + ".trashinfo";
    const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    deskRetryClose(fd);
    const std::string target = trash + "/files/" + name;
    struct stat st;
    if (written && ::lstat(target.c_str(), &st) != 0 && ::rename(path.c_str(), target.c_str()) == 0) return 0;
    const int err = written ? (errno == 0 ? EEXIST : errno) : EIO;
    ::unlink(info.c_str());
    if (err == EEXIST) continue;
    return err;
  }
  return EEXIST;
}

}  // namespace

// ---- Sentinel files ---------------------------------------------------------------------------

SentinelFile::~SentinelFile() { release(); }

bool SentinelFile::open(const std::string& path) {
  release();
  for (int attempt = 0; attempt < kDeskSentinelTries; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      deskRetryClose(fd);
      return false;
    }
    // A holder that released meanwhile unlinked the file we opened: take the path anew.
    struct stat mine, named;
    if (::fstat(fd, &mine) == 0 && ::stat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino) {
      m_fd = fd;
      m_path = path;
      m_dev = mine.st_dev;
      m_ino = mine.st_ino;
      return true;
    }
    deskRetryClose(fd);
  }
  return false;
}

void SentinelFile::release() {
  if (m_fd < 0) return;
  struct stat named;
  if (::stat(m_path.c_str(), &named) == 0 && named.st_dev == m_dev && named.st_ino == m_ino) ::unlink(m_path.c_str());
  deskRetryClose(m_fd);
  m_fd = -1;
  m_path.clear();
}

// ---- Mutexes ------------------------------------------------------------------------------------

std::string mutexFilePath(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string file = "tfrscan-mutex-";
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '%' || c == '/' || c == 0 || (c == '.' && i == 0)) {
      file.push_back('%');
      file.push_back(kHex[c >> 4]);
      file.push_back(kHex[c & 15]);
    } else {
      file.push_back(static_cast<char>(c));
    }
  }
  if (file.size() > 255) return std::string();
  std::string folder = getEnv("XDG_RUNTIME_DIR").value_or("");
  if (folder.empty() || folder[0] != '/') folder = "/tmp";
  return folder + "/" + file;
}

int probeMutex(const std::string& name) {
  const std::string path = mutexFilePath(name);
  if (path.empty()) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  const int rc = ::flock(fd, LOCK_EX | LOCK_NB);
  const int err = errno;
  deskRetryClose(fd);  // closing lets our lock go
  if (rc == 0) return 1;
  if (err == EWOULDBLOCK) return 0;
  errno = err;
  return -1;
}

// ---- Programs -------------------------------------------------------------------------------------

int startDetached(const std::vector<std::string>& argv) {
  int64_t pid = 0;
  if (int rc = spawnProgram(argv, "", pid)) return rc;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

// ---- Trash ------------------------------------------------------------------------------------

std::string homeTrashFolder() {
  std::string data = getEnv("XDG_DATA_HOME").value_or("");
  if (data.empty() || data[0] != '/') data = getEnv("HOME").value_or("/") + "/.local/share";
  return data + "/Trash";
}

int moveToTrash(const std::string& given) {
  const std::string path = deskAbsolute(given);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  const std::string home = homeTrashFolder();
  if (!deskMakeFolders(home)) return errno;
  struct stat homeStat;
  if (::stat(home.c_str(), &homeStat) == 0 && homeStat.st_dev == st.st_dev) return deskTrashInto(path, home, path);
  // Another file system: its top folder's own trash, with the path relative to that folder.
  std::vector<MountEntry> mounts;
  bool tooLong = false;
  const MountEntry* m = readMountTable(mounts) ? deskMountOf(mounts, path, tooLong) : nullptr;
  if (m == nullptr || tooLong) return EXDEV;
  const std::string top = m->mountPoint == "/" ? std::string() : m->mountPoint;
  const std::string trash = top + "/.Trash-" + std::to_string(::getuid());
  return deskTrashInto(path, trash, path.substr(top.size() + 1));
}

// ---- Volumes ------------------------------------------------------------------------------------

bool fileSystemType(const std::string& path, std::string& fsType, const std::string& mountinfo) {
  char resolved[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), resolved) == nullptr) return false;
  std::vector<MountEntry> mounts;
  if (!readMountTable(mounts, mountinfo)) return false;
  bool tooLong = false;
  const MountEntry* m = deskMountOf(mounts, resolved, tooLong);
  if (m == nullptr || tooLong) return false;
  fsType = m->fsType;
  return true;
}

int64_t freeBytes(const std::string& path) {
  struct statvfs vfs;
  if (path.empty() || ::statvfs(path.c_str(), &vfs) != 0) return -1;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bfree) * (vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize);
  return bytes > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

uint32_t universalName(const std::string& path, std::string& out, size_t maxBytes, const std::string& mountinfo) {
  out.clear();
  if (path.empty() || path[0] != '/') return 2250;
  std::vector<MountEntry> mounts;
  if (!readMountTable(mounts, mountinfo)) return 2250;
  bool tooLong = false;
  const MountEntry* m = deskMountOf(mounts, path, tooLong);
  if (m == nullptr) return 2250;
  if (tooLong) return 13;
  if (m->fsType != "cifs" && m->fsType != "smb3" && m->fsType != "smbfs") return 2250;
  const std::string& source = m->source;
  if (source.size() < 3 || source[0] != '/' || source[1] != '/') return 2250;
  std::string unc = source;
  while (unc.size() > 2 && unc.back() == '/') unc.pop_back();
  std::string rest = path.substr(m->mountPoint == "/" ? 0 : m->mountPoint.size());
  if (!rest.empty() && rest[0] != '/') rest.insert(rest.begin(), '/');
  if (rest == "/") rest.clear();
  unc += rest;
  for (char& c : unc)
    if (c == '/') c = '\\';
  if (unc.size() + 1 > maxBytes) return 234;  // ERROR_MORE_DATA
  out = unc;
  return 0;
}

}  // namespace plat
