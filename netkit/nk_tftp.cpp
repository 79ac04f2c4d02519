// netkit/nk_tftp.cpp — the TFTP client: packets and the lock-step transfer.
#include "netkit/nk_tftp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace netkit {

namespace {
using TF = TFTP_Ids;

// Transfers one file to or from a TFTP server, blocking the caller until it ends. The upper
// functions decode and build packets without touching a socket; TftpClient holds the settings, and
// transfer() runs the exchange. GetFile and PutFile enter transfer() through callTyped(), which
// sends a request and then keeps one packet outstanding, resending it until the matching answer
// arrives. Interrupt reaches a running transfer through the m_wake eventfd, which is polled beside
// the socket. The server, both file names and the other settings must be set before the transfer
// starts.
int tftpCode(ResultKind k) { return static_cast<int>(k); }

// Words are big-endian on the wire: bytes 0x02 0x01 give 513.
unsigned tftpWord(const uint8_t* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }
void tftpPutWord(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

//! A zero-ended text at p within end; false when it has no end.
bool tftpText(const uint8_t*& p, const uint8_t* end, std::string& out) {
  const uint8_t* z = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
  if (z == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(z - p));
  p = z + 1;
  return true;
}

// Changes ASCII letters only and ignores the locale. Option names are compared in lower case, so a
// server may answer "BLKSIZE".
std::string tftpLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Uses the monotonic clock, so setting the system time during a transfer neither triggers nor
// delays a timeout.
int64_t tftpNowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Ports are compared in network order, which is enough for equality. Without withPort only the
// host must match, as needed for the first answer, whose port is still unknown.
bool tftpSameAddress(const sockaddr_storage& a, const sockaddr_storage& b, bool withPort) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_addr.s_addr == y->sin_addr.s_addr && (!withPort || x->sin_port == y->sin_port);
  }
  if (a.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 && (!withPort || x->sin6_port == y->sin6_port);
  }
  return false;
}
}  // namespace

// Answers false for a packet that breaks its format. out.data points into bytes instead of
// copying, so it is valid only until the caller reuses that buffer.
bool tftpDecode(const uint8_t* bytes, size_t length, TftpPacket& out) {
  out = TftpPacket();
  // Four bytes are the least a data, acknowledgement or error packet can have: the opcode and one
  // more word.
  if (bytes == nullptr || length < 4) return false;
  out.opcode = static_cast<int>(tftpWord(bytes));
  const uint8_t* p = bytes + 2;
  const uint8_t* end = bytes + length;
  switch (out.opcode) {
    case kTftpRrq:
    case kTftpWrq:
    case kTftpOack: {
      // A request carries a file name and a mode before its options; an option acknowledgement
      // starts directly with the options.
      if (out.opcode != kTftpOack && (!tftpText(p, end, out.text) || !tftpText(p, end, out.mode))) return false;
      while (p < end) {
        std::string name, value;
        // Options come as name and value pairs, so a name without a value fails the packet, and
        // the count is capped before another pair is read.
        if (out.options.size() >= kTftpMaxOptions || !tftpText(p, end, name) || !tftpText(p, end, value)) return false;
        out.options.emplace_back(tftpLower(name), value);
      }
      return true;
    }
    case kTftpData:
      if (length > kTftpMaxPacket) return false;
      out.block = tftpWord(p);
      out.data = p + 2;
      // Zero is valid: an empty block ends a file whose size is a multiple of the block size.
      out.dataLength = length - 4;
      return true;
    case kTftpAck:
      out.block = tftpWord(p);
      return length == 4;
    case kTftpError:
      out.errorCode = static_cast<int>(tftpWord(p));
      p += 2;
      // Some servers leave the message's zero off: take what is there.
      if (!tftpText(p, end, out.text)) out.text.assign(reinterpret_cast<const char*>(bytes + 4), length - 4);
      return true;
    default: return false;
  }
}

// Lays out opcode, file name, mode and option pairs, each text closed by a zero byte. The mode is
// fixed to "octet", which moves bytes unchanged.
std::string tftpRequest(int opcode, const std::string& file, const std::vector<std::pair<std::string, std::string>>& options) {
  std::string out;
  tftpPutWord(out, static_cast<unsigned>(opcode));
  out += file;
  out += '\0';
  out += "octet";
  out += '\0';
  for (const auto& [name, value] : options) {
    out += name;
    out += '\0';
    out += value;
    out += '\0';
  }
  return out;
}

std::string tftpAck(unsigned block) {
  std::string out;
  tftpPutWord(out, kTftpAck);
  // The block field has 16 bits, so the counter is cut to them: block 65536 goes out as 0.
  tftpPutWord(out, block & 0xffff);
  return out;
}

std::string tftpData(unsigned block, const char* data, size_t n) {
  std::string out;
  out.reserve(n + 4);
  tftpPutWord(out, kTftpData);
  tftpPutWord(out, block & 0xffff);
  out.append(data, n);
  return out;
}

std::string tftpErrorPacket(int code, const std::string& text) {
  std::string out;
  tftpPutWord(out, kTftpError);
  tftpPutWord(out, static_cast<unsigned>(code) & 0xffff);
  out += text;
  out += '\0';
  return out;
}

// The eventfd is non-blocking so that transfer() can empty it without waiting. If it could not be
// created m_wake is -1, and transfers poll the socket alone.
TftpClient::TftpClient(EventSink sink, void* owner) : Component(sink, owner) { m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

TftpClient::~TftpClient() {
  if (m_wake >= 0) ::close(m_wake);
}

const PropertyInfo* TftpClient::properties(int* count) const {
  *count = static_cast<int>(sizeof kTFTPProperties / sizeof kTFTPProperties[0]);
  return kTFTPProperties;
}

const MethodInfo* TftpClient::methods(int* count) const {
  *count = static_cast<int>(sizeof kTFTPMethods / sizeof kTFTPMethods[0]);
  return kTFTPMethods;
}

// Keeps a copy in m_answer so that the returned pointer stays valid after the call; the next text
// answer replaces it.
const void* TftpClient::answer(const std::string& text, int* length) {
  m_answer.assign(text.data(), text.size());
  *length = static_cast<int>(m_answer.size());
  return m_answer.data();
}

// Integers come in length and texts in value. Each range is checked before the member is assigned,
// so a refused value leaves the old one in place.
int TftpClient::setProperty(const PropertyInfo& info, int, const void* value, int length) {
  std::string text = value != nullptr ? std::string(static_cast<const char*>(value), static_cast<size_t>(length)) : "";
  const int bad = tftpCode(ResultKind::badValue);
  switch (info.id) {
    case TF::kLocalFile: m_localFile = text; return 0;
    case TF::kLocalHost: m_localHost = text; return 0;
    case TF::kMaxRetransmits:
      if (length < 0 || length > 1000) return bad;
      m_maxRetransmits = length;
      return 0;
    case TF::kRemoteFile:
      if (text.size() > 512) return bad;
      m_remoteFile = text;
      return 0;
    case TF::kRetransmitTimeout:
      if (length < 1 || length > 255) return bad;
      m_retransmitTimeout = length;
      return 0;
    case TF::kTFTPPort:
      if (length < 1 || length > 65535) return bad;
      m_port = length;
      return 0;
    case TF::kTFTPServer: m_server = text; return 0;
    case TF::kTimeout:
      if (length < 0) return bad;
      m_timeout = length;
      return 0;
    // Idle has no case above because it can only be read, so setting it ends here.
    default: return tftpCode(ResultKind::readOnlyProperty);
  }
}

const void* TftpClient::getProperty(const PropertyInfo& info, int, int* length) {
  switch (info.id) {
    case TF::kIdle: *length = m_busy ? 0 : 1; return nullptr;
    case TF::kLocalFile: return answer(m_localFile, length);
    case TF::kLocalHost: return answer(m_localHost, length);
    case TF::kMaxRetransmits: *length = m_maxRetransmits; return nullptr;
    case TF::kRemoteFile: return answer(m_remoteFile, length);
    case TF::kRetransmitTimeout: *length = m_retransmitTimeout; return nullptr;
    case TF::kTFTPPort: *length = m_port; return nullptr;
    case TF::kTFTPServer: return answer(m_server, length);
    case TF::kTimeout: *length = m_timeout; return nullptr;
    default: *length = tftpCode(ResultKind::unknownProperty); return nullptr;
  }
}

int TftpClient::callMethod(const MethodInfo&, int, const char* const*) { return tftpCode(ResultKind::unknownMethod); }

int TftpClient::callTyped(const MethodInfo& info, int n, void** values, int*) {
  switch (info.id) {
    case TF::kInterrupt: {
      uint64_t one = 1;
      // Makes m_wake readable, which ends the poll() in transfer(). The count is not read there;
      // it stays until the next transfer clears it.
      if (m_wake >= 0 && ::write(m_wake, &one, sizeof one) < 0) return tftpCode(ResultKind::badValue);
      return 0;
    }
    case TF::kDoEvents: return 0;
    case TF::kConfig: {
      std::string setting = values[0] != nullptr ? static_cast<const char*>(values[0]) : "";
      size_t eq = setting.find('=');
      // "BlockSize=1024" gives the key "BlockSize" and sets it. Without '=' find() answers npos,
      // so the whole text is the key and the call only queries.
      std::string key = setting.substr(0, eq);
      if (key == "BlockSize") {
        if (eq != std::string::npos) {
          long v = std::strtol(setting.c_str() + eq + 1, nullptr, 10);
          if (v != 0 && (v < 8 || v > 65464)) {
            answerText(values, n, "", 0);
            return result(ResultKind::badValue, "BlockSize must be 8 to 65464 (0: no options)");
          }
          m_blockSize = static_cast<int>(v);
        }
        // Setting and querying both answer the size in effect. A stored 0 means that no options
        // are sent, which leaves the protocol's 512 bytes.
        std::string text = std::to_string(m_blockSize > 0 ? m_blockSize : 512);
        answerText(values, n, text.data(), text.size());
        return 0;
      }
      if (key == "ServerError" && eq == std::string::npos) {
        answerText(values, n, m_serverError.data(), m_serverError.size());
        return 0;
      }
      answerText(values, n, "", 0);
      return result(ResultKind::badConfig, ("Unknown setting " + key).c_str());
    }
    case TF::kGetFile: return transfer(true);
    case TF::kPutFile: return transfer(false);
    default: return tftpCode(ResultKind::unknownMethod);
  }
}

// Runs a whole get or put and returns only when it is over. It goes through three stages: address
// and socket, local file, then the packet loop. Once the file is open every return must go through
// finish(), which closes it and settles the temporary file.
int TftpClient::transfer(bool get) {
  // ServerError then describes this transfer only, not an earlier one.
  m_serverError.clear();
  if (m_server.empty()) return result(ResultKind::resolveFailed, "No TFTPServer");
  if (m_remoteFile.empty() || m_localFile.empty()) return result(ResultKind::badValue, "RemoteFile and LocalFile are needed");
  uint64_t drained = 0;
  // Discards interrupts left over from before this transfer; otherwise the first poll() would end
  // it at once. Reading resets the counter, so the next read fails and stops the loop.
  while (m_wake >= 0 && ::read(m_wake, &drained, sizeof drained) > 0) {
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  std::string service = std::to_string(m_port);
  if (getaddrinfo(m_server.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr)
    return result(ResultKind::resolveFailed, ("Cannot resolve " + m_server).c_str());
  sockaddr_storage server{};
  // The address is copied because the list is freed just below. Only the first resolved address is
  // used.
  std::memcpy(&server, list->ai_addr, std::min<size_t>(list->ai_addrlen, sizeof server));
  socklen_t serverLength = list->ai_addrlen;
  int family = list->ai_family;
  freeaddrinfo(list);

  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return result(ResultKind::connectFailed, std::strerror(errno));
  // Closes the socket on each of the many returns that follow.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!m_localHost.empty()) {
    addrinfo lh{};
    lh.ai_socktype = SOCK_DGRAM;
    // The local address must be of the server's family or the socket could not bind to it; service
    // "0" leaves the port to the system.
    lh.ai_family = family;
    lh.ai_flags = AI_PASSIVE;
    addrinfo* local = nullptr;
    if (getaddrinfo(m_localHost.c_str(), "0", &lh, &local) != 0 || local == nullptr)
      return result(ResultKind::resolveFailed, ("Cannot resolve " + m_localHost).c_str());
    int rc = ::bind(fd, local->ai_addr, local->ai_addrlen);
    freeaddrinfo(local);
    if (rc != 0) return result(ResultKind::listenFailed, std::strerror(errno));
  }

  // The local side: a temporary file beside LocalFile for a get, LocalFile itself for a put.
  std::FILE* file = nullptr;
  std::string tempName;
  int64_t putSize = 0;
  if (get) {
    // Being in the same directory, the temporary file can be renamed over LocalFile in one step,
    // so an existing LocalFile stays untouched until the get has succeeded.
    tempName = m_localFile + ".partXXXXXX";
    // Replaces the X characters in tempName itself, so the later rename and remove calls use the
    // real name.
    int tfd = mkstemp(tempName.data());
    if (tfd < 0) return result(ResultKind::fileFailed, ("Cannot write beside " + m_localFile).c_str());
    file = fdopen(tfd, "wb");
    // The stream did not take over the descriptor, so it has to be closed by hand here.
    if (file == nullptr) {
      ::close(tfd);
      std::remove(tempName.c_str());
      return result(ResultKind::fileFailed, ("Cannot write beside " + m_localFile).c_str());
    }
  } else {
    file = std::fopen(m_localFile.c_str(), "rb");
    struct stat st {};
    if (file == nullptr || fstat(fileno(file), &st) != 0) {
      if (file != nullptr) std::fclose(file);
      return result(ResultKind::fileFailed, ("Cannot read " + m_localFile).c_str());
    }
    putSize = st.st_size;
  }
  // Closes the file and turns the outcome into the result. For a successful get it also renames
  // the temporary file into place; for a failed one it removes it.
  auto finish = [&](int code, const std::string& detail) {
    if (file != nullptr) {
      bool closed = std::fclose(file) == 0;
      file = nullptr;
      // The result of fclose() matters: buffered bytes may be written only then, and a full disk
      // can show up this late.
      if (get && code == 0 && (!closed || std::rename(tempName.c_str(), m_localFile.c_str()) != 0)) {
        code = tftpCode(ResultKind::fileFailed);
        std::remove(tempName.c_str());
        return result(code, ("Cannot write " + m_localFile).c_str());
      }
    }
    if (get && code != 0) std::remove(tempName.c_str());
    return code == 0 ? result(ResultKind::ok) : result(code, detail.c_str());
  };

  std::vector<std::pair<std::string, std::string>> options;
  if (m_blockSize > 0) {
    options.emplace_back("blksize", std::to_string(m_blockSize));
    // For a get, "0" asks the server to state the size; for a put the real size is announced. The
    // loop evaluates only blksize from the reply.
    options.emplace_back("tsize", get ? "0" : std::to_string(putSize));
    options.emplace_back("timeout", std::to_string(m_retransmitTimeout));
  }
  // last holds the packet to resend on a timeout, at first the request itself. Each new step of
  // the transfer replaces it.
  std::string last = tftpRequest(get ? kTftpRrq : kTftpWrq, m_remoteFile, options);
  sockaddr_storage peer = server;
  socklen_t peerLength = serverLength;
  auto sendTo = [&](const std::string& packet, const sockaddr_storage& to, socklen_t toLength) {
    return ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), toLength) ==
           static_cast<ssize_t>(packet.size());
  };
  if (!sendTo(last, server, serverLength)) return finish(tftpCode(ResultKind::sendFailed), std::strerror(errno));

  m_busy = true;
  // Clears m_busy on every return from the loop, so Idle reads 1 again whatever the outcome.
  struct Idle {
    bool& busy;
    ~Idle() { busy = false; }
  } idle{m_busy};
  bool locked = false;
  // Stays 512 unless the server confirms a blksize, so a server that ignores the options still
  // works.
  size_t blockSize = 512;
  // Counts in 64 bits and is compared by its low 16, so a file of more than 65535 blocks continues
  // when the wire number wraps to 0.
  uint64_t block = get ? 1 : 0;  // get: the DATA expected; put: the block whose ACK is awaited
  bool lastSent = false;
  bool optionsAnswered = false;
  int retries = 0;
  // Timeout limits the whole transfer, in seconds, where 0 means no limit; RetransmitTimeout
  // limits the wait for one answer.
  int64_t deadline = m_timeout > 0 ? tftpNowMs() + static_cast<int64_t>(m_timeout) * 1000 : 0;
  std::vector<char> chunk;
  // The component's own buffer: a thread-local one would grow every thread's static TLS.
  std::vector<uint8_t> packet(kTftpMaxPacket + 1);
  uint8_t* buffer = packet.data();

  for (;;) {
    int64_t now = tftpNowMs();
    if (deadline != 0 && now >= deadline) return finish(tftpCode(ResultKind::timedOut), "The transfer exceeded Timeout");
    int64_t wait = static_cast<int64_t>(m_retransmitTimeout) * 1000;
    // With 5 seconds per try but only 2 left in total, the wait is 2000 ms, so the limit is
    // noticed on time.
    if (deadline != 0) wait = std::min(wait, deadline - now);
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
    int ready = ::poll(fds, m_wake >= 0 ? 2 : 1, static_cast<int>(wait));
    if (ready < 0 && errno == EINTR) continue;
    if (m_wake >= 0 && (fds[1].revents & POLLIN) != 0) return finish(tftpCode(ResultKind::interrupted), "Interrupted");
    if (ready == 0) {
      // The wait was cut short by the overall limit, so this is no missed answer: the loop start
      // reports the timeout without a resend.
      if (deadline != 0 && tftpNowMs() >= deadline) continue;
      // With MaxRetransmits 3 the first three timeouts resend and the fourth gives up. Progress
      // sets the count back to 0.
      if (++retries > m_maxRetransmits) return finish(tftpCode(ResultKind::timedOut), "No answer from the server");
      if (!sendTo(last, peer, peerLength)) return finish(tftpCode(ResultKind::sendFailed), std::strerror(errno));
      continue;
    }
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t got = ::recvfrom(fd, buffer, packet.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // The socket is non-blocking, so a datagram dropped between poll() and this read leads back to
    // waiting instead of hanging.
    if (got < 0) continue;
    if (!locked) {
      // The first answer must come from the server's address; its port is the transfer id.
      if (!tftpSameAddress(from, server, false)) {
        sendTo(tftpErrorPacket(5, "Unknown transfer ID"), from, fromLength);
        continue;
      }
      // The request went to TFTPPort, but the server may answer from another, say 50123; all later
      // packets go there.
      peer = from;
      peerLength = fromLength;
      locked = true;
    } else if (!tftpSameAddress(from, peer, true)) {
      // A stranger's packet is answered but otherwise ignored, so it cannot end the transfer.
      sendTo(tftpErrorPacket(5, "Unknown transfer ID"), from, fromLength);
      continue;
    }
    TftpPacket p;
    // Beyond malformed packets, this refuses requests, data during a put, and blocks larger than
    // agreed. A larger block would break the rule that a block shorter than blockSize is the last.
    if (!tftpDecode(buffer, static_cast<size_t>(got), p) || p.opcode == kTftpRrq || p.opcode == kTftpWrq ||
        (p.opcode == kTftpData && !get) || (p.opcode == kTftpData && p.dataLength > blockSize)) {
      sendTo(tftpErrorPacket(4, "Illegal TFTP operation"), peer, peerLength);
      return finish(tftpCode(ResultKind::protocolError), "The server sent a malformed or unexpected packet");
    }
    if (p.opcode == kTftpError) {
      m_serverError = p.text;
      return finish(tftpCode(ResultKind::serverRefused), "TFTP error " + std::to_string(p.errorCode) + ": " + p.text);
    }
    if (p.opcode == kTftpOack) {
      // An option acknowledgement counts once, only if options were sent and before the first data
      // block. A late or repeated one is skipped, so the block size cannot change midway.
      if (optionsAnswered || options.empty() || (get ? block != 1 : block != 0)) continue;
      optionsAnswered = true;
      for (const auto& [name, value] : p.options) {
        if (name != "blksize") continue;
        long v = std::strtol(value.c_str(), nullptr, 10);
        // The server may lower the proposed size but not raise it: after a proposal of 1024, 512
        // is taken and 2048 ends the transfer.
        if (v < 8 || v > m_blockSize) {
          sendTo(tftpErrorPacket(8, "Bad block size"), peer, peerLength);
          return finish(tftpCode(ResultKind::protocolError), "The server offered block size " + value);
        }
        blockSize = static_cast<size_t>(v);
      }
      if (get) {
        // In a get, acknowledging block 0 accepts the options and asks for block 1.
        last = tftpAck(0);
        if (!sendTo(last, peer, peerLength)) return finish(tftpCode(ResultKind::sendFailed), std::strerror(errno));
        retries = 0;
        continue;
      }
      // In a put, the option acknowledgement stands in for the acknowledgement of block 0, so it
      // falls through to the code that sends block 1.
      p.opcode = kTftpAck;
      p.block = 0;
    }
    if (get) {
      if (p.opcode != kTftpData) continue;
      if (p.block == (block & 0xffff)) {
        if (p.dataLength > 0 && std::fwrite(p.data, 1, p.dataLength, file) != p.dataLength) {
          sendTo(tftpErrorPacket(3, "Disk full or allocation exceeded"), peer, peerLength);
          return finish(tftpCode(ResultKind::fileFailed), "Cannot write " + m_localFile);
        }
        // Sent only after the block has been written. The send result is not checked: unless this
        // was the last block, a timeout sends last again.
        last = tftpAck(p.block);
        sendTo(last, peer, peerLength);
        retries = 0;
        // A short block, an empty one included, ends the file: with 512-byte blocks, 1024 bytes
        // arrive as 512, 512 and 0.
        if (p.dataLength < blockSize) return finish(0, "");
        ++block;
      } else if (p.block == ((block - 1) & 0xffff)) {
        // Our ACK was lost: the server sends the block again.
        sendTo(tftpAck(p.block), peer, peerLength);
      }
      continue;
    }
    // Put.
    if (p.opcode != kTftpAck || p.block != (block & 0xffff)) continue;  // a duplicate ACK sends nothing
    // Checked before reading on: the block just acknowledged was the short one, so the server has
    // the whole file.
    if (lastSent) return finish(0, "");
    chunk.resize(blockSize);
    size_t n = std::fread(chunk.data(), 1, blockSize, file);
    // A short read normally means the end of the file; ferror() separates a failed read, which
    // would otherwise pass as a complete but truncated file.
    if (n < blockSize && std::ferror(file)) {
      sendTo(tftpErrorPacket(0, "Cannot read the file"), peer, peerLength);
      return finish(tftpCode(ResultKind::fileFailed), "Cannot read " + m_localFile);
    }
    ++block;
    last = tftpData(static_cast<unsigned>(block), chunk.data(), n);
    // A file of exactly 1024 bytes sends 512, 512 and then an empty block, since only a short
    // block tells the server that the file is complete.
    lastSent = n < blockSize;
    if (!sendTo(last, peer, peerLength)) return finish(tftpCode(ResultKind::sendFailed), std::strerror(errno));
    retries = 0;
  }
}

}  // namespace netkit

NK_DEFINE_FLAT(TFTP, netkit::TftpClient)
NK_DEFINE_MOCK(TFTP)
