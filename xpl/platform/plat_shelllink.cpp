// xpl/platform/plat_shelllink.cpp — the shell link reader ([MS-SHLLINK] header, item list and
// link information).
#include "xpl/platform/plat_shelllink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "xpl/platform/plat_text.h"

namespace plat {

namespace {

constexpr uint32_t kLinkHeaderSize = 0x4C;
constexpr uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint32_t kLinkHasIdList = 0x1;
constexpr uint32_t kLinkHasLinkInfo = 0x2;
constexpr uint32_t kLinkForceNoLinkInfo = 0x100;
constexpr uint32_t kInfoVolumeAndLocal = 0x1;
constexpr uint32_t kInfoNetwork = 0x2;
constexpr size_t kLinkMaxPath = 260;

uint32_t linkLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t linkLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void linkAppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

//! The NUL-terminated string at [begin + offset, end) of the link information: ANSI (code page
//! 1252) or UTF-16LE. `chars` counts UTF-16 units (or bytes). False without a terminator.
bool linkString(const uint8_t* begin, size_t size, uint32_t offset, bool wide, std::string& out, size_t& chars) {
  out.clear();
  chars = 0;
  if (offset >= size) return false;
  const uint8_t* p = begin + offset;
  const size_t left = size - offset;
  if (!wide) {
    const void* nul = std::memchr(p, 0, left);
    if (nul == nullptr) return false;
    chars = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p);
    return codePageToUtf8(1252, reinterpret_cast<const char*>(p), chars, out) || chars == 0;
  }
  for (size_t i = 0; i + 1 < left; i += 2) {
    uint32_t unit = linkLe16(p + i);
    if (unit == 0) return true;
    ++chars;
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < left) {
      const uint32_t low = linkLe16(p + i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        linkAppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        ++chars;
        continue;
      }
    }
    if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
    linkAppendUtf8(out, unit);
  }
  return false;
}

}  // namespace

bool shellLinkTarget(const uint8_t* data, size_t size, std::string& target) {
  target.clear();
  if (data == nullptr || size < kLinkHeaderSize || linkLe32(data) != kLinkHeaderSize) return false;
  if (std::memcmp(data + 4, kLinkClsid, sizeof kLinkClsid) != 0) return false;
  const uint32_t flags = linkLe32(data + 0x14);
  size_t at = kLinkHeaderSize;
  if (flags & kLinkHasIdList) {
    if (at + 2 > size) return false;
    at += 2 + linkLe16(data + at);
  }
  if (!(flags & kLinkHasLinkInfo) || (flags & kLinkForceNoLinkInfo)) return false;
  if (at + 28 > size) return false;
  const uint8_t* info = data + at;
  const uint32_t infoSize = linkLe32(info);
  const uint32_t headerSize = linkLe32(info + 4);
  if (infoSize < 28 || infoSize > size - at || headerSize < 28 || headerSize > infoSize) return false;
  const uint32_t infoFlags = linkLe32(info + 8);
  const uint32_t localOffset = linkLe32(info + 16);
  const uint32_t networkOffset = linkLe32(info + 20);
  const uint32_t suffixOffset = linkLe32(info + 24);
  const bool unicodeOffsets = headerSize >= 0x24;
  const uint32_t localOffsetW = unicodeOffsets ? linkLe32(info + 28) : 0;
  const uint32_t suffixOffsetW = unicodeOffsets ? linkLe32(info + 32) : 0;

  std::string suffix;
  size_t suffixChars = 0;
  if (unicodeOffsets && suffixOffsetW != 0) {
    if (!linkString(info, infoSize, suffixOffsetW, true, suffix, suffixChars)) return false;
  } else if (suffixOffset != 0 && !linkString(info, infoSize, suffixOffset, false, suffix, suffixChars)) {
    return false;
  }

  std::string base;
  size_t baseChars = 0;
  bool joinWithSeparator = false;
  if (infoFlags & kInfoNetwork) {
    if (networkOffset < headerSize || static_cast<size_t>(networkOffset) + 20 > infoSize) return false;
    const uint8_t* net = info + networkOffset;
    const uint32_t netSize = linkLe32(net);
    if (netSize < 20 || netSize > infoSize - networkOffset) return false;
    const uint32_t nameOffset = linkLe32(net + 8);
    const bool wideName = nameOffset > 0x14 && netSize >= 0x1C;
    bool ok = false;
    if (wideName && linkLe32(net + 20) != 0) ok = linkString(net, netSize, linkLe32(net + 20), true, base, baseChars);
    else ok = linkString(net, netSize, nameOffset, false, base, baseChars);
    if (!ok || base.empty()) return false;
    joinWithSeparator = true;
  } else if (infoFlags & kInfoVolumeAndLocal) {
    bool ok = unicodeOffsets && localOffsetW != 0 ? linkString(info, infoSize, localOffsetW, true, base, baseChars)
                                                  : linkString(info, infoSize, localOffset, false, base, baseChars);
    if (!ok || base.empty()) return false;
  } else {
    return false;
  }
  if (joinWithSeparator && !suffix.empty() && base.back() != '\\') {
    base += '\\';
    ++baseChars;
  }
  if (baseChars + suffixChars >= kLinkMaxPath) return false;
  target = base + suffix;
  return true;
}

SysError readShellLink(const std::string& path, std::string& target, bool& accessKept) {
  target.clear();
  accessKept = true;
  // O_NONBLOCK: a fifo or device under a shortcut's name must not stop a scan in its open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == EPERM) {
    accessKept = false;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  }
  if (fd < 0) return sysErrorFromErrno("IPersistFile::Load");
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return SysError{"IPersistFile::Load", kErrorAccessDenied};
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return sysErrorFromErrno("IPersistFile::Load", err);
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kShellLinkMaxBytes) break;  // the rest is never needed
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  shellLinkTarget(bytes.data(), bytes.size(), target);
  return SysError{};
}

bool isShellLinkName(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot != 4) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  return lower(name[dot + 1]) == 'l' && lower(name[dot + 2]) == 'n' && lower(name[dot + 3]) == 'k';
}

}  // namespace plat
