// xpl/platform/plat_smb.cpp — libsmbclient contexts, listings, attributes and descriptors.
#include "xpl/platform/plat_smb.h"

#include "xpl/dl/dl_library.h"
#include "xpl/platform/plat_host.h"
#include "xpl/platform/plat_impersonate.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <strings.h>

#include <fcntl.h>
#include <libsmbclient.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_error.h"

namespace plat {
namespace {

constexpr size_t kSmbFirstAttributeBytes = 16 * 1024;
constexpr size_t kSmbMaxAttributeBytes = 1024 * 1024;

// libsmbclient brings about a hundred Samba libraries with it: linked at start-up they cost every
// program most of its start time, SMB or not. The library is loaded at the first SMB context.
#define QV_SMBC_FUNCTIONS(X) \
  X(free_context) \
  X(getFunctionClose) \
  X(getFunctionClosedir) \
  X(getFunctionFstat) \
  X(getFunctionGetxattr) \
  X(getFunctionLseek) \
  X(getFunctionOpen) \
  X(getFunctionOpendir) \
  X(getFunctionRead) \
  X(getFunctionReaddir) \
  X(getFunctionReaddirPlus2) \
  X(getFunctionStat) \
  X(getFunctionStatVFS) \
  X(getOptionUserData) \
  X(init_context) \
  X(new_context) \
  X(setConfiguration) \
  X(setDebug) \
  X(setFunctionAuthDataWithContext) \
  X(setOptionNoAutoAnonymousLogin) \
  X(setOptionUseKerberos) \
  X(setOptionUserData) \
  X(setPort) \
  X(setTimeout) \
  X(setUser) \
  X(setWorkgroup)

struct SmbcApi {
#define QV_SMBC_MEMBER(name) decltype(&::smbc_##name) name = nullptr;
  QV_SMBC_FUNCTIONS(QV_SMBC_MEMBER)
#undef QV_SMBC_MEMBER
};

const SmbcApi* smbcLoad() {
  static SmbcApi api;
  dl::Library smbc("libsmbclient.so.0");
#define QV_SMBC_BIND(name) smbc.bind(api.name, "smbc_" #name);
  QV_SMBC_FUNCTIONS(QV_SMBC_BIND)
#undef QV_SMBC_BIND
  return smbc.isComplete() ? &api : nullptr;
}

const SmbcApi* smbcApiOrNull() {
  static const SmbcApi* const api = smbcLoad();
  return api;
}

const SmbcApi& smbcApi() { return *smbcApiOrNull(); }

std::mutex g_smbSettingsLock;
SmbSettings g_smbSettings;
uint64_t g_smbGeneration = 1;  // changes with every settings change

int64_t smbNs(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

SysError smbErrno(const char* api) {
  int err = errno != 0 ? errno : EIO;
  return SysError{api, winErrorFromErrno(err)};
}

//! Bytes that stay as they are in a URL path part.
bool smbUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '$';
}

//! libsmbclient's stat builds st_mode from the DOS attributes (no owner write: read-only; owner,
//! group, other execute: archive, system, hidden); this reads them back.
uint32_t smbAttributesOfMode(mode_t mode) {
  uint32_t a = 0;
  if (S_ISDIR(mode)) a |= 0x10;
  if ((mode & S_IWUSR) == 0) a |= 0x01;
  if (mode & S_IXUSR) a |= S_ISDIR(mode) ? 0 : 0x20;
  if (mode & S_IXGRP) a |= 0x04;
  if (mode & S_IXOTH) a |= 0x02;
  return a == 0 ? 0x80 : a;
}

//! The number after "NAME:" in a "A:1,B:2" text; false when absent or not a number.
bool smbNamedNumber(const std::string& text, const char* name, uint64_t& out) {
  const std::string key = std::string(name) + ":";
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? text.size() : comma + 1;
    if (part.compare(0, key.size(), key) != 0) continue;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(part.c_str() + key.size(), &end, 0);
    if (errno != 0 || end == part.c_str() + key.size() || *end != '\0') return false;
    out = v;
    return true;
  }
  return false;
}

}  // namespace

SmbSettings smbSettings() {
  std::lock_guard<std::mutex> guard(g_smbSettingsLock);
  return g_smbSettings;
}

void setSmbSettings(const SmbSettings& settings) {
  std::lock_guard<std::mutex> guard(g_smbSettingsLock);
  g_smbSettings = settings;
  ++g_smbGeneration;
}

namespace {
constexpr size_t kSmbMaxCredentialLine = 1024;
constexpr size_t kSmbMaxCredentialLines = 64;

std::string smbTrim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return std::string();
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

//! A credentials file is read again only when its name, size or time changes.
struct SmbCredentialsFile {
  std::mutex lock;
  std::string path;
  int64_t size = -1, modifiedNs = -1;
  SmbCredentials credentials;
};

SmbCredentials smbReadCredentialsFile(const std::string& path) {
  static SmbCredentialsFile cache;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const int64_t modified = smbNs(st.st_mtim);
  std::lock_guard<std::mutex> guard(cache.lock);
  if (cache.path == path && cache.size == st.st_size && cache.modifiedNs == modified) return cache.credentials;
  SmbCredentials c;
  std::ifstream in(path);
  std::string line;
  size_t lines = 0;
  while (lines++ < kSmbMaxCredentialLines && std::getline(in, line)) {
    if (line.size() > kSmbMaxCredentialLine) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = smbTrim(line.substr(0, eq));
    const std::string value = smbTrim(line.substr(eq + 1));
    if (::strcasecmp(key.c_str(), "username") == 0) c.user = value;
    if (::strcasecmp(key.c_str(), "password") == 0) c.password = value;
    if (::strcasecmp(key.c_str(), "domain") == 0) c.domain = value;
  }
  cache.path = path;
  cache.size = st.st_size;
  cache.modifiedNs = modified;
  cache.credentials = c;
  return c;
}
}  // namespace

SmbCredentials smbCredentials() {
  SmbCredentials c;
  {
    std::lock_guard<std::mutex> guard(g_smbSettingsLock);
    c.user = g_smbSettings.user;
    c.password = g_smbSettings.password;
    c.domain = g_smbSettings.workgroup;
  }
  if (!c.user.empty()) return c;
  c.user = getEnv("QV_SMB_USER").value_or("");
  if (!c.user.empty()) {
    c.password = getEnv("QV_SMB_PASSWORD").value_or("");
    c.domain = getEnv("QV_SMB_DOMAIN").value_or("");
  } else if (const std::string file = getEnv("QV_SMB_CREDENTIALS").value_or(""); !file.empty()) {
    c = smbReadCredentialsFile(file);
  }
  // "user%password" as Samba's tools read it.
  const size_t pct = c.user.find('%');
  if (pct != std::string::npos) {
    c.password = c.user.substr(pct + 1);
    c.user.resize(pct);
  }
  return c;
}

bool isSmbPath(const std::string& path) {
  return path.size() >= 3 && (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\') &&
         path[2] != '/' && path[2] != '\\';
}

bool smbUrlOf(const std::string& path, std::string& url, int port) {
  if (!isSmbPath(path)) return false;
  url = "smb:/";
  static const char kHex[] = "0123456789ABCDEF";
  bool pendingSeparator = false, inServer = true;
  for (size_t i = 2; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '/' || c == '\\') {
      pendingSeparator = true;
      continue;
    }
    if (pendingSeparator || i == 2) {
      // The port rides in the URL: libsmbclient's helper connections (IPC$ for the descriptor
      // attributes) take it from there, not from the context.
      if (inServer && i != 2 && port > 0) url += ":" + std::to_string(port);
      if (i != 2) inServer = false;
      url.push_back('/');
    }
    pendingSeparator = false;
    if (smbUnreserved(c)) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  if (inServer && port > 0) url += ":" + std::to_string(port);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Contexts
// ---------------------------------------------------------------------------------------------

struct SmbContext::Impl {
  SMBCCTX* ctx = nullptr;
  SmbSettings settings;
  uint64_t generation = 0;

  ~Impl() {
    if (ctx != nullptr) smbcApi().free_context(ctx, 1);
  }

  static void authenticate(SMBCCTX* c, const char*, const char*, char* workgroup, int workgroupLength, char* user,
                           int userLength, char* password, int passwordLength) {
    auto* self = static_cast<Impl*>(smbcApi().getOptionUserData(c));
    if (self == nullptr) return;
    auto put = [](char* to, int length, const std::string& from) {
      if (length <= 0) return;
      size_t n = std::min(from.size(), static_cast<size_t>(length - 1));
      std::memcpy(to, from.data(), n);
      to[n] = '\0';
    };
    if (!self->settings.workgroup.empty()) put(workgroup, workgroupLength, self->settings.workgroup);
    if (!self->settings.user.empty()) put(user, userLength, self->settings.user);
    put(password, passwordLength, self->settings.password);
  }
};

namespace {
thread_local std::unique_ptr<SmbContext> t_smbContext;
}  // namespace

SmbContext::SmbContext(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SmbContext::~SmbContext() = default;

SmbContext* SmbContext::forThread(SysError& error) {
  error = SysError();
  SmbSettings settings;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(g_smbSettingsLock);
    settings = g_smbSettings;
    generation = g_smbGeneration;
  }
  const SmbCredentials credentials = smbCredentials();
  settings.user = credentials.user;
  settings.password = credentials.password;
  if (!credentials.domain.empty()) settings.workgroup = credentials.domain;
  if (t_smbContext && t_smbContext->m_impl->generation == generation) {
    const SmbSettings& had = t_smbContext->m_impl->settings;
    if (had.user == settings.user && had.password == settings.password && had.workgroup == settings.workgroup)
      return t_smbContext.get();
  }
  t_smbContext.reset();
  if (smbcApiOrNull() == nullptr) {
    error = SysError{"WNetAddConnection2", winErrorFromErrno(ENOSYS)};
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->generation = generation;
  impl->ctx = smbcApi().new_context();
  if (impl->ctx == nullptr) {
    error = smbErrno("WNetAddConnection2");
    return nullptr;
  }
  smbcApi().setDebug(impl->ctx, 0);
  smbcApi().setOptionUserData(impl->ctx, impl.get());
  smbcApi().setFunctionAuthDataWithContext(impl->ctx, &Impl::authenticate);
  smbcApi().setOptionNoAutoAnonymousLogin(impl->ctx, 1);
  smbcApi().setOptionUseKerberos(impl->ctx, 0);
  smbcApi().setTimeout(impl->ctx, settings.timeoutMs);
  if (settings.port > 0 && settings.port < 65536) smbcApi().setPort(impl->ctx, static_cast<uint16_t>(settings.port));
  if (!settings.user.empty()) smbcApi().setUser(impl->ctx, settings.user.c_str());
  if (!settings.workgroup.empty()) smbcApi().setWorkgroup(impl->ctx, settings.workgroup.c_str());
  if (!settings.configFile.empty() && smbcApi().setConfiguration(impl->ctx, settings.configFile.c_str()) != 0) {
    error = smbErrno("WNetAddConnection2");
    return nullptr;
  }
  if (smbcApi().init_context(impl->ctx) == nullptr) {
    error = smbErrno("WNetAddConnection2");
    smbcApi().free_context(impl->ctx, 1);
    impl->ctx = nullptr;
    return nullptr;
  }
  t_smbContext.reset(new SmbContext(std::move(impl)));
  return t_smbContext.get();
}

void SmbContext::releaseThread() { t_smbContext.reset(); }

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

SysError SmbContext::list(const std::string& path, std::vector<SmbStat>& out) {
  out.clear();
  std::string url;
  if (!smbUrlOf(path, url, m_impl->settings.port)) return SysError{"FindFirstFile", kErrorBadNetPath};
  errno = 0;
  SMBCFILE* dir = smbcApi().getFunctionOpendir(m_impl->ctx)(m_impl->ctx, url.c_str());
  if (dir == nullptr) return smbErrno("FindFirstFile");
  auto readdir = smbcApi().getFunctionReaddirPlus2(m_impl->ctx);
  for (;;) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    errno = 0;
    const struct libsmb_file_info* info = readdir(m_impl->ctx, dir, &st);
    if (info == nullptr) break;
    if (info->name == nullptr || std::strcmp(info->name, ".") == 0 || std::strcmp(info->name, "..") == 0) continue;
    SmbStat e;
    e.name = info->name;
    e.attributes = info->attrs;
    e.isDirectory = (info->attrs & 0x10) != 0 || S_ISDIR(st.st_mode);
    e.size = info->size;
    e.inode = static_cast<uint64_t>(st.st_ino);
    e.mode = static_cast<uint32_t>(st.st_mode);
    e.createdNs = smbNs(info->btime_ts);
    e.modifiedNs = smbNs(info->mtime_ts);
    e.accessedNs = smbNs(info->atime_ts);
    e.changedNs = smbNs(info->ctime_ts);
    out.push_back(std::move(e));
  }
  int err = errno;
  smbcApi().getFunctionClosedir(m_impl->ctx)(m_impl->ctx, dir);
  // The end of a listing leaves errno 0; anything else is a failure in mid-listing.
  if (err != 0 && err != ENOENT) {
    errno = err;
    return smbErrno("FindNextFile");
  }
  return {};
}

int SmbContext::probe(const std::string& path) {
  std::string url;
  if (!smbUrlOf(path, url, m_impl->settings.port)) return EINVAL;
  errno = 0;
  SMBCFILE* dir = smbcApi().getFunctionOpendir(m_impl->ctx)(m_impl->ctx, url.c_str());
  if (dir == nullptr) return errno != 0 ? errno : EIO;
  smbcApi().getFunctionClosedir(m_impl->ctx)(m_impl->ctx, dir);
  return 0;
}

SysError SmbContext::browse(const std::string& target, std::vector<SmbBrowseEntry>& out) {
  constexpr size_t kMaxBrowseEntries = 65536;
  out.clear();
  // Names go into the URL as they are: refuse what would change its meaning.
  const size_t colon = target.find(':');
  if (target.find_first_of("/\\?#@%") != std::string::npos ||
      (colon != std::string::npos && (colon + 1 == target.size() || target.find_first_not_of("0123456789", colon + 1) != std::string::npos)))
    return SysError{"WNetOpenEnum", kErrorBadNetPath};
  std::string url = "smb://" + target;
  if (!target.empty() && target.find(':') == std::string::npos && m_impl->settings.port > 0)
    url += ":" + std::to_string(m_impl->settings.port);
  errno = 0;
  SMBCFILE* dir = smbcApi().getFunctionOpendir(m_impl->ctx)(m_impl->ctx, url.c_str());
  if (dir == nullptr) return smbErrno("WNetOpenEnum");
  auto readdir = smbcApi().getFunctionReaddir(m_impl->ctx);
  for (;;) {
    errno = 0;
    const struct smbc_dirent* d = readdir(m_impl->ctx, dir);
    if (d == nullptr) break;
    if (out.size() >= kMaxBrowseEntries) continue;
    SmbBrowseEntry e;
    e.kind = d->smbc_type;
    e.name.assign(d->name, ::strnlen(d->name, d->namelen > 0 ? d->namelen : 4096));
    if (d->comment != nullptr) e.comment.assign(d->comment, ::strnlen(d->comment, d->commentlen > 0 ? d->commentlen : 4096));
    if (e.name.empty() || e.kind < SmbBrowseEntry::kWorkgroup || e.kind > SmbBrowseEntry::kIpcShare) continue;
    out.push_back(std::move(e));
  }
  int err = errno;
  smbcApi().getFunctionClosedir(m_impl->ctx)(m_impl->ctx, dir);
  if (err != 0 && err != ENOENT) {
    errno = err;
    return smbErrno("WNetEnumResource");
  }
  return {};
}

SysError SmbContext::stat(const std::string& path, SmbStat& out) {
  std::string url;
  if (!smbUrlOf(path, url, m_impl->settings.port)) return SysError{"GetFileAttributesEx", kErrorBadNetPath};
  struct stat st;
  std::memset(&st, 0, sizeof st);
  errno = 0;
  if (smbcApi().getFunctionStat(m_impl->ctx)(m_impl->ctx, url.c_str(), &st) != 0) return smbErrno("GetFileAttributesEx");
  out = SmbStat();
  size_t slash = path.find_last_of("/\\");
  out.name = slash == std::string::npos ? path : path.substr(slash + 1);
  out.isDirectory = S_ISDIR(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.mode = static_cast<uint32_t>(st.st_mode);
  out.modifiedNs = smbNs(st.st_mtim);
  out.accessedNs = smbNs(st.st_atim);
  out.changedNs = smbNs(st.st_ctim);
  out.attributes = smbAttributesOfMode(st.st_mode);
  // The birth time is not part of a stat; the DOS attribute text carries it where the server
  // keeps one ("CREATE_TIME:<seconds>").
  std::string dos;
  if (!attribute(path, "system.dos_attr.*", dos)) {
    uint64_t seconds = 0;
    if (smbNamedNumber(dos, "CREATE_TIME", seconds)) out.createdNs = static_cast<int64_t>(seconds) * 1000000000;
  }
  return {};
}

SysError SmbContext::space(const std::string& path, SmbSpace& out) {
  std::string url;
  if (!smbUrlOf(path, url, m_impl->settings.port)) return SysError{"GetDiskFreeSpaceEx", kErrorBadNetPath};
  struct statvfs vfs;
  std::memset(&vfs, 0, sizeof vfs);
  errno = 0;
  if (smbcApi().getFunctionStatVFS(m_impl->ctx)(m_impl->ctx, url.data(), &vfs) != 0) return smbErrno("GetDiskFreeSpaceEx");
  // libsmbclient fills f_bsize with the bytes per sector and f_frsize with the sectors per
  // allocation unit; the block counts are in allocation units.
  uint64_t unit = static_cast<uint64_t>(vfs.f_bsize ? vfs.f_bsize : 1) * (vfs.f_frsize ? vfs.f_frsize : 1);
  out.totalBytes = static_cast<uint64_t>(vfs.f_blocks) * unit;
  out.freeBytes = static_cast<uint64_t>(vfs.f_bfree) * unit;
  out.freeBytesToCaller = static_cast<uint64_t>(vfs.f_bavail) * unit;
  out.maxNameLength = static_cast<uint32_t>(vfs.f_namemax);
  out.serial = vfs.f_fsid;
  return {};
}

SysError SmbContext::attribute(const std::string& path, const std::string& name, std::string& out) {
  out.clear();
  std::string url;
  if (!smbUrlOf(path, url, m_impl->settings.port)) return SysError{"GetNamedSecurityInfo", kErrorBadNetPath};
  auto getxattr = smbcApi().getFunctionGetxattr(m_impl->ctx);
  std::string buffer(kSmbFirstAttributeBytes, '\0');
  for (;;) {
    errno = 0;
    int rc = getxattr(m_impl->ctx, url.c_str(), name.c_str(), buffer.data(), buffer.size());
    if (rc < 0) {
      if (errno == ERANGE && buffer.size() < kSmbMaxAttributeBytes) {
        buffer.assign(buffer.size() * 4, '\0');
        continue;
      }
      return smbErrno("GetNamedSecurityInfo");
    }
    // The library answers 0 or the text's length; the text ends at its terminator.
    if (static_cast<size_t>(rc) > buffer.size()) {
      if (buffer.size() >= kSmbMaxAttributeBytes) return SysError{"GetNamedSecurityInfo", kErrorInsufficientBuffer};
      buffer.assign(std::min(kSmbMaxAttributeBytes, static_cast<size_t>(rc) + 1), '\0');
      continue;
    }
    out.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return {};
  }
}

SysError SmbContext::security(const std::string& path, SecurityDescriptor& out) {
  std::string text;
  if (SysError e = attribute(path, "system.nt_sec_desc.*", text)) return e;
  if (!parseSmbDescriptorText(text, out)) return SysError{"GetNamedSecurityInfo", kErrorInvalidSecurityDescr};
  return {};
}

SysError SmbContext::owner(const std::string& path, std::string& sidText, std::string& accountName) {
  if (SysError e = attribute(path, "system.nt_sec_desc.owner", sidText)) return e;
  if (SysError e = attribute(path, "system.nt_sec_desc.owner+", accountName)) return e;
  if (accountName.empty()) accountName = sidText;
  return {};
}

SysError SmbContext::open(const std::string& path, SmbFile& file) {
  file.close();
  std::string url;
  if (!smbUrlOf(path, url, m_impl->settings.port)) return SysError{"CreateFile", kErrorBadNetPath};
  SMBCCTX* ctx = m_impl->ctx;
  errno = 0;
  SMBCFILE* f = smbcApi().getFunctionOpen(ctx)(ctx, url.c_str(), O_RDONLY, 0);
  if (f == nullptr) return smbErrno("CreateFile");
  struct stat st;
  std::memset(&st, 0, sizeof st);
  errno = 0;
  if (smbcApi().getFunctionFstat(ctx)(ctx, f, &st) != 0 || !S_ISREG(st.st_mode)) {
    const SysError e = S_ISREG(st.st_mode) || errno == 0 ? SysError{"CreateFile", kErrorAccessDenied} : smbErrno("CreateFile");
    smbcApi().getFunctionClose(ctx)(ctx, f);
    return e;
  }
  file.m_ctx = ctx;
  file.m_file = f;
  file.m_size = static_cast<uint64_t>(st.st_size);
  return {};
}

namespace {
constexpr size_t kSmbStreamCommandBytes = 96 * 1024;  // below a single argument's limit (128 KiB)
constexpr size_t kSmbStreamOutputBytes = 16u << 20;
constexpr size_t kSmbMaxStreamsPerFile = 4096;
const char kSmbPwdLine[] = "Current directory is ";

//! "stream: [:NAME:$DATA], N bytes" of allinfo; false for another line and the unnamed stream.
bool smbParseStreamLine(const std::string& line, SmbStream& out) {
  static const char kHead[] = "stream: [:";
  if (line.compare(0, sizeof kHead - 1, kHead) != 0) return false;
  const size_t close = line.rfind(":$DATA], ");
  if (close == std::string::npos || close < sizeof kHead - 1) return false;
  out.name = line.substr(sizeof kHead - 1, close - (sizeof kHead - 1));
  if (out.name.empty()) return false;  // "::$DATA": the file's own bytes
  const char* digits = line.c_str() + close + 9;
  char* end = nullptr;
  errno = 0;
  const unsigned long long size = std::strtoull(digits, &end, 10);
  if (errno != 0 || end == digits || std::strncmp(end, " bytes", 6) != 0) return false;
  out.size = size;
  return true;
}
}  // namespace

SysError SmbContext::streams(const std::string& folder, const std::vector<std::string>& names,
                             std::vector<std::vector<SmbStream>>& out) {
  out.assign(names.size(), {});
  if (names.empty()) return {};
  // "//server/share/dir/..." into the service and the folder below it.
  if (!isSmbPath(folder)) return SysError{"FindFirstStreamW", kErrorBadNetPath};
  std::vector<std::string> parts;
  std::string part;
  for (size_t i = 2; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/' || folder[i] == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += folder[i];
    }
  }
  if (parts.size() < 2) return SysError{"FindFirstStreamW", kErrorBadNetPath};
  std::string below;
  for (size_t i = 2; i < parts.size(); ++i) below += "\\" + parts[i];
  auto carried = [](const std::string& text) { return text.find_first_of("\";\r\n") == std::string::npos; };
  if (!carried(below)) return {};
  const SmbSettings& settings = m_impl->settings;
  std::vector<std::string> base{"/usr/bin/smbclient"};
  if (!settings.configFile.empty()) base.insert(base.end(), {"-s", settings.configFile});
  if (settings.port > 0) base.insert(base.end(), {"-p", std::to_string(settings.port)});
  if (!settings.workgroup.empty()) base.insert(base.end(), {"-W", settings.workgroup});
  if (settings.password.empty()) base.push_back("-N");
  base.push_back("//" + parts[0] + "/" + parts[1]);
  std::vector<std::string> environment{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  if (!settings.user.empty()) environment.push_back("USER=" + settings.user);
  if (!settings.password.empty()) environment.push_back("PASSWD=" + settings.password);
  ProgramRun run;
  run.environment = &environment;
  size_t next = 0;
  while (next < names.size()) {
    std::string commands;
    std::vector<size_t> asked;
    for (; next < names.size() && commands.size() < kSmbStreamCommandBytes; ++next) {
      if (names[next].empty() || !carried(names[next])) continue;
      commands += "allinfo \"" + below + "\\" + names[next] + "\"; pwd; ";
      asked.push_back(next);
    }
    if (asked.empty()) continue;
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), {"-c", commands});
    std::string text;
    const int rc = programOutput(argv, run, text, kSmbStreamOutputBytes);
    if (rc > 0) return SysError{"FindFirstStreamW", winErrorFromErrno(rc)};  // smbclient could not start
    // Each file's answer ends at its "pwd" line; a run that stopped early leaves the rest without.
    size_t file = 0, at = 0;
    while (at < text.size() && file < asked.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.compare(0, sizeof kSmbPwdLine - 1, kSmbPwdLine) == 0) {
        ++file;
        continue;
      }
      SmbStream stream;
      std::vector<SmbStream>& into = out[asked[file]];
      if (smbParseStreamLine(line, stream) && into.size() < kSmbMaxStreamsPerFile) into.push_back(std::move(stream));
    }
    if (file < asked.size()) return SysError{"FindFirstStreamW", kErrorBadNetPath};  // the connection failed
  }
  return {};
}

SmbFile::~SmbFile() { close(); }

void SmbFile::close() {
  if (m_file != nullptr) {
    auto* ctx = static_cast<SMBCCTX*>(m_ctx);
    smbcApi().getFunctionClose(ctx)(ctx, static_cast<SMBCFILE*>(m_file));
  }
  m_ctx = m_file = nullptr;
  m_size = 0;
  m_window.clear();
  m_windowAt = 0;
}

bool SmbFile::fill(uint64_t offset) {
  auto* ctx = static_cast<SMBCCTX*>(m_ctx);
  auto* f = static_cast<SMBCFILE*>(m_file);
  m_window.clear();
  m_windowAt = offset;
  if (f == nullptr || offset >= m_size) return false;
  if (smbcApi().getFunctionLseek(ctx)(ctx, f, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kWindowBytes, m_size - offset));
  m_window.resize(want);
  size_t done = 0;
  while (done < want) {
    errno = 0;
    const ssize_t n = smbcApi().getFunctionRead(ctx)(ctx, f, &m_window[done], want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank: what was read stays
    done += static_cast<size_t>(n);
  }
  m_window.resize(done);
  return done != 0;
}

bool SmbFile::readAt(uint64_t offset, size_t size, void* out) {
  if (offset > m_size || m_size - offset < size) return false;
  auto* to = static_cast<char*>(out);
  while (size != 0) {
    if (offset < m_windowAt || offset >= m_windowAt + m_window.size()) {
      if (!fill(offset)) return false;
    }
    const size_t at = static_cast<size_t>(offset - m_windowAt);
    const size_t n = std::min(size, m_window.size() - at);
    std::memcpy(to, m_window.data() + at, n);
    to += n;
    offset += n;
    size -= n;
  }
  return true;
}

SysError SmbFile::readAll(std::string& out, size_t maxBytes) {
  out.clear();
  auto* ctx = static_cast<SMBCCTX*>(m_ctx);
  auto* f = static_cast<SMBCFILE*>(m_file);
  if (f == nullptr) return SysError{"ReadFile", 6};  // ERROR_INVALID_HANDLE: not open
  errno = 0;
  if (smbcApi().getFunctionLseek(ctx)(ctx, f, 0, SEEK_SET) < 0) return smbErrno("ReadFile");
  const size_t want = static_cast<size_t>(std::min<uint64_t>(maxBytes, m_size));
  out.resize(want);
  size_t done = 0;
  while (done < want) {
    errno = 0;
    const ssize_t n = smbcApi().getFunctionRead(ctx)(ctx, f, &out[done], std::min<size_t>(want - done, 1 << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return smbErrno("ReadFile");
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Attribute texts
// ---------------------------------------------------------------------------------------------

namespace {

bool smbParseNumber(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

//! "S-1-..:type/flags/0xmask" of one ACL entry.
bool smbParseAce(const std::string& text, Ace& ace) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  if (!parseSidText(text.substr(0, colon), ace.trustee)) return false;
  std::string rest = text.substr(colon + 1);
  size_t a = rest.find('/');
  size_t b = a == std::string::npos ? a : rest.find('/', a + 1);
  if (b == std::string::npos) return false;
  uint64_t type = 0, flags = 0, mask = 0;
  if (!smbParseNumber(rest.substr(0, a), type) || !smbParseNumber(rest.substr(a + 1, b - a - 1), flags) ||
      !smbParseNumber(rest.substr(b + 1), mask) || type > 0xFF || flags > 0xFF || mask > 0xFFFFFFFFull)
    return false;
  ace.type = static_cast<uint8_t>(type);
  ace.flags = static_cast<uint8_t>(flags);
  ace.mask = static_cast<uint32_t>(mask);
  return true;
}

}  // namespace

bool parseSmbDescriptorText(const std::string& text, SecurityDescriptor& out) {
  out = SecurityDescriptor();
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() : comma + 1;
    size_t colon = part.find(':');
    if (colon == std::string::npos) return false;
    std::string key = part.substr(0, colon), value = part.substr(colon + 1);
    if (key == "REVISION") continue;
    if (key == "OWNER" || key == "GROUP") {
      if (value.empty()) continue;
      Sid sid;
      if (!parseSidText(value, sid)) return false;
      (key == "OWNER" ? out.owner : out.group) = sid;
    } else if (key == "ACL") {
      Ace ace;
      if (!smbParseAce(value, ace)) return false;
      if (!out.dacl) out.dacl.emplace();
      out.daclPresent = true;
      out.dacl->aces.push_back(std::move(ace));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace plat

namespace plat {
namespace {
std::string smbLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool smbIsLocalServer(const std::string& server) {
  std::string host = smbLower(server.substr(0, server.find(':')));
  std::string name;
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || (computerName(name) && host == smbLower(name));
}
}  // namespace

void parseTestparmPaths(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  std::string section;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line = line.substr(first);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line[0] == '[') {
      // A header that does not close names no section: its lines belong to none.
      section = line.back() == ']' ? smbLower(line.substr(1, line.size() - 2)) : std::string();
      continue;
    }
    if (section.empty() || section == "global" || section == "printers") continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    if (smbLower(key) != "path") continue;
    std::string value = line.substr(eq + 1);
    value.erase(0, std::min(value.size(), value.find_first_not_of(' ')));
    out.emplace_back(section, value);
  }
}

SysError netShareEnum(const std::string& server, int level, std::vector<SmbShareInfo>& out, const std::string& serverConfig) {
  constexpr uint32_t kErrorInvalidLevel = 124;
  out.clear();
  if (level != 1 && level != 502) return SysError{"NetShareEnum", kErrorInvalidLevel};
  SysError error;
  SmbContext* context = SmbContext::forThread(error);
  if (context == nullptr) return SysError{"NetShareEnum", error.code};
  std::vector<SmbBrowseEntry> entries;
  error = context->browse(server, entries);
  if (error) return SysError{"NetShareEnum", error.code};
  std::vector<std::pair<std::string, std::string>> paths;
  if (level == 502 && smbIsLocalServer(server)) {
    std::vector<std::string> argv = {"testparm", "-s"};
    if (!serverConfig.empty()) argv.push_back(serverConfig);
    std::string text;
    if (programOutput(argv, text) == 0) parseTestparmPaths(text, paths);
  }
  for (const SmbBrowseEntry& e : entries) {
    SmbShareInfo s;
    switch (e.kind) {
      case SmbBrowseEntry::kDiskShare: s.type = 0; break;
      case SmbBrowseEntry::kPrinterShare: s.type = 1; break;
      case SmbBrowseEntry::kCommsShare: s.type = 2; break;
      case SmbBrowseEntry::kIpcShare: s.type = 3; break;
      default: continue;
    }
    if (!e.name.empty() && e.name.back() == '$') s.type |= 0x80000000u;
    s.name = e.name;
    s.remark = e.comment;
    if (level == 502)
      for (const auto& [name, path] : paths)
        if (name == smbLower(e.name)) s.path = path;
    out.push_back(std::move(s));
  }
  return {};
}

}  // namespace plat
