// tests/src/duv/duv_test_support.h — shared set-up of the scanner tests: the started global
// store, script values and raised exceptions.
#pragma once
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qv_smbd.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/xpk/xpk_exception.h"

namespace duvtest {

inline AXO_Object Int(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}
inline AXO_Object Str(const std::string& text) { return AXO_String_New(text); }
inline AXO_Object Dict(std::initializer_list<std::pair<const char*, AXO_Object>> items) {
  AXO_Object o;
  AXO_Dict_New(o);
  for (const auto& [k, v] : items) AXO_Dict_SetItem(o, AXO_String_New(k), v);
  return o;
}

struct Raised {
  bool raised = false;
  std::string type;
  std::string message;
};

//! What `body` raised: the type and the expanded message.
inline Raised Catch(const std::function<void()>& body) {
  Raised r;
  try {
    body();
  } catch (const XPK_Exception& e) {
    r.raised = true;
    r.type = e.getType();
    r.message = e.describe();
  }
  return r;
}

//! The global store (and what it needs) for the whole program.
class GlobalsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// Shell links built by hand.

inline std::string LinkLe32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
inline std::string LinkLe16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }
inline std::string LinkWide(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += LinkLe16(static_cast<uint16_t>(c));
  return out + LinkLe16(0);
}

inline std::string LinkHeader(uint32_t flags) {
  std::string h = LinkLe32(0x4C);
  const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  h.append(reinterpret_cast<const char*>(clsid), 16);
  h += LinkLe32(flags);
  h.append(0x4C - h.size(), '\0');
  return h;
}

//! A link to a local path: the volume ID and local base path, optionally with Unicode forms.
inline std::string ShellLinkLocal(const std::string& base, const std::string& suffix, const std::u16string* wideBase = nullptr,
                      const std::u16string* wideSuffix = nullptr) {
  const bool unicode = wideBase != nullptr;
  const uint32_t headerSize = unicode ? 0x24 : 0x1C;
  std::string volume = LinkLe32(0x11) + LinkLe32(3) + LinkLe32(0x12345678) + LinkLe32(0x10) + std::string(1, '\0');
  std::string body;
  const uint32_t volumeOffset = headerSize;
  body += volume;
  const uint32_t baseOffset = headerSize + body.size();
  body += base + std::string(1, '\0');
  const uint32_t suffixOffset = headerSize + body.size();
  body += suffix + std::string(1, '\0');
  uint32_t baseW = 0, suffixW = 0;
  if (unicode) {
    baseW = headerSize + body.size();
    body += LinkWide(*wideBase);
    suffixW = headerSize + body.size();
    body += LinkWide(*wideSuffix);
  }
  std::string info = LinkLe32(headerSize + body.size()) + LinkLe32(headerSize) + LinkLe32(1) + LinkLe32(volumeOffset) +
                     LinkLe32(baseOffset) + LinkLe32(0) + LinkLe32(suffixOffset);
  if (unicode) info += LinkLe32(baseW) + LinkLe32(suffixW);
  return LinkHeader(0x2 | (unicode ? 0x80 : 0)) + info + body;
}

//! A link to a share: the common network relative link and the path suffix.
inline std::string ShellLinkUnc(const std::string& net, const std::string& suffix) {
  const uint32_t headerSize = 0x1C;
  std::string netLink = LinkLe32(0x14 + net.size() + 1) + LinkLe32(0) + LinkLe32(0x14) + LinkLe32(0) + LinkLe32(0x20000) + net +
                        std::string(1, '\0');
  std::string body = netLink;
  const uint32_t suffixOffset = headerSize + body.size();
  body += suffix + std::string(1, '\0');
  std::string info = LinkLe32(headerSize + body.size()) + LinkLe32(headerSize) + LinkLe32(2) + LinkLe32(0) + LinkLe32(0) +
                     LinkLe32(headerSize) + LinkLe32(suffixOffset);
  return LinkHeader(0x2) + info + body;
}

//! The thread's SMB client logs on to `server` (plat::setSmbSettings(plat::SmbSettings()) undoes it).
inline void UseSmbServer(const qvtest::SmbServer& server) {
  plat::SmbSettings settings;
  settings.user = server.user();
  settings.password = server.password();
  settings.port = server.port();
  settings.configFile = server.clientConfig();
  plat::setSmbSettings(settings);
}

//! Standard output of a shell command without its final newline; "" when it fails.
std::string Shell(const std::string& command);

using Row = std::map<std::string, std::string>;

//! Every row of a table of a scan file, each column as its value's text (a list as its repr).
std::vector<Row> TableRows(const std::string& file, const std::string& table);

//! The names of a scan file's tables.
std::vector<std::string> TableNames(const std::string& file);

//! A NetApp filer on a message-mode socket (plat::FilerPipe's transport) in `folder`, named
//! FILER1 unless told: it answers each request with the reply last set.
class FakeFiler {
 public:
  explicit FakeFiler(const std::string& folder, const std::string& name = "FILER1") {
    m_path = folder + "/" + name;
    m_listen = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", m_path.c_str());
    EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(m_listen, 4), 0);
    m_thread = std::thread([this] { serve(); });
  }
  ~FakeFiler() {
    ::shutdown(m_listen, SHUT_RDWR);
    ::close(m_listen);
    m_thread.join();
  }
  void setReply(std::vector<uint8_t> reply) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_reply = std::move(reply);
  }
  std::vector<uint8_t> lastRequest() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_request;
  }
  int requests() const { return m_requests; }

  static std::vector<uint8_t> unixReply(uint32_t uid, uint32_t gid, uint32_t mode, uint8_t flags = 0, size_t size = 16000) {
    std::vector<uint8_t> r(size, 0xEE);  // stale bytes where the filer wrote nothing
    auto put = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4 && at + i < r.size(); ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(400, uid);
    put(404, gid);
    if (r.size() > 411) r[411] = flags;
    put(412, mode);
    return r;
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd < 0) return;
      std::vector<uint8_t> buffer(2048);
      ssize_t n;
      while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
        std::vector<uint8_t> reply;
        {
          std::lock_guard<std::mutex> hold(m_lock);
          m_request.assign(buffer.begin(), buffer.begin() + n);
          reply = m_reply;
        }
        ++m_requests;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }
  std::string m_path;
  int m_listen = -1;
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<uint8_t> m_reply;
  std::vector<uint8_t> m_request;
  std::atomic<int> m_requests{0};
};

}  // namespace duvtest
