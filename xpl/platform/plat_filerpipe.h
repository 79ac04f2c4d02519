// xpl/platform/plat_filerpipe.h — a NetApp filer's service pipe ("\\filer\PIPE\NETAPPSVC").
//
// Windows mapping: CreateFile on the pipe name in message read mode and one TransactNamedPipe
// per request. libsmbclient has no pipe transaction, so the transport here is a message-mode
// UNIX socket (SOCK_SEQPACKET) in the folder the settings name, called after the filer:
// "<folder>/<filer>" for the pipe "\\<filer>\PIPE\NETAPPSVC". One request is one message, the
// reply is the next message; a reply longer than the caller's buffer is cut to it. Failures carry
// the Windows code of the errno under "CreateFile" or "TransactNamedPipe"; a pipe name without a
// usable filer name (empty, "." or "..", a "/" in it) is ERROR_BAD_NETPATH (53).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "xpl/platform/plat_syserror.h"

namespace plat {

struct FilerPipeSettings {
  std::string socketFolder = "/run/qv-filer";  //!< where the filers' sockets are
  int timeoutMs = 20000;                       //!< per send and per receive
};
FilerPipeSettings filerPipeSettings();
void setFilerPipeSettings(const FilerPipeSettings& settings);

class FilerPipe {
 public:
  ~FilerPipe();
  FilerPipe(const FilerPipe&) = delete;
  FilerPipe& operator=(const FilerPipe&) = delete;

  //! Connects to the filer of `pipeName` ("\\filer\PIPE\NETAPPSVC"; "/" separates too).
  static SysError open(const std::string& pipeName, std::unique_ptr<FilerPipe>& out);
  //! Sends `request` and receives one reply into `reply` (at most `capacity` bytes); `received`
  //! gets the reply's length as kept.
  SysError transact(const uint8_t* request, size_t size, uint8_t* reply, size_t capacity, size_t& received);

 private:
  explicit FilerPipe(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

}  // namespace plat
