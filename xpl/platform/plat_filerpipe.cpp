// xpl/platform/plat_filerpipe.cpp — the filer pipe over a message-mode UNIX socket.
#include "xpl/platform/plat_filerpipe.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace plat {

namespace {

// Guards g_filerSettings. Both accessors copy the whole struct under it, so a reader never sees
// the folder of one setting with the timeout of another.
std::mutex g_filerLock;
FilerPipeSettings g_filerSettings;

constexpr const char* kFilerOpenApi = "CreateFile";
constexpr const char* kFilerTransactApi = "TransactNamedPipe";

//! The filer of "\\filer\..." ("" when there is none or it could leave the socket folder).
std::string filerOfPipe(const std::string& pipeName) {
  size_t at = 0;
  while (at < pipeName.size() && (pipeName[at] == '\\' || pipeName[at] == '/')) ++at;
  // For "\\filer\PIPE\NETAPPSVC" `at` is 2 and `end` is 7, which gives "filer". As either
  // separator ends the name, it cannot hold a "/".
  size_t end = pipeName.find_first_of("\\/", at);
  std::string filer = pipeName.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (filer == "." || filer == "..") return "";
  return filer;
}

}  // namespace

FilerPipeSettings filerPipeSettings() {
  std::lock_guard<std::mutex> hold(g_filerLock);
  return g_filerSettings;
}

void setFilerPipeSettings(const FilerPipeSettings& settings) {
  std::lock_guard<std::mutex> hold(g_filerLock);
  g_filerSettings = settings;
}

FilerPipe::~FilerPipe() {
  if (m_fd >= 0) ::close(m_fd);
}

SysError FilerPipe::open(const std::string& pipeName, std::unique_ptr<FilerPipe>& out) {
  const FilerPipeSettings settings = filerPipeSettings();
  const std::string filer = filerOfPipe(pipeName);
  if (filer.empty()) return SysError{kFilerOpenApi, kErrorBadNetPath};
  const std::string socketPath = settings.socketFolder + "/" + filer;
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // The terminator has to fit as well, hence >= and the + 1 in the copy.
  if (socketPath.size() >= sizeof(address.sun_path)) return sysErrorFromErrno(kFilerOpenApi, ENAMETOOLONG);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysErrorFromErrno(kFilerOpenApi);
  struct timeval timeout {};
  // 20500 ms becomes 20 s and 500000 µs. A zero timeval means no timeout, so a timeoutMs of 0
  // waits without limit.
  timeout.tv_sec = settings.timeoutMs / 1000;
  timeout.tv_usec = (settings.timeoutMs % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0) {
    // Saved before close can change errno.
    int err = errno;
    ::close(fd);
    return sysErrorFromErrno(kFilerOpenApi, err);
  }
  // `out` is replaced only on success; from here the object owns the descriptor and its destructor
  // closes it.
  out.reset(new FilerPipe(fd));
  return {};
}

SysError FilerPipe::transact(const uint8_t* request, size_t size, uint8_t* reply, size_t capacity, size_t& received) {
  received = 0;
  ssize_t sent;
  // MSG_NOSIGNAL turns a vanished peer into EPIPE; without it SIGPIPE would by default end the
  // process. A send interrupted before it sent anything is repeated.
  do sent = ::send(m_fd, request, size, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent < 0) return sysErrorFromErrno(kFilerTransactApi);
  if (static_cast<size_t>(sent) != size) return sysErrorFromErrno(kFilerTransactApi, EIO);
  ssize_t got;
  // One recv takes one whole message. What exceeds `capacity` is dropped by the kernel, so the
  // rest of a long reply does not turn up in the next call; `received` is then `capacity`.
  do got = ::recv(m_fd, reply, capacity, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) return sysErrorFromErrno(kFilerTransactApi);
  if (got == 0) return sysErrorFromErrno(kFilerTransactApi, EPIPE);  // the filer went away
  received = static_cast<size_t>(got);
  return {};
}

}  // namespace plat
