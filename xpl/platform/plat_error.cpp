// xpl/platform/plat_error.cpp — errno ↔ Windows error code table.
#include "xpl/platform/plat_error.h"

#include <cerrno>
#include <cstring>

namespace plat {

namespace {
struct ErrnoToWin {
  int err;
  uint32_t code;
};
// ORDER: the first entry for a code is the errno it maps back to.
constexpr ErrnoToWin kTable[] = {
    {ENOENT, 2},   {ENOTDIR, 3},       {EACCES, 5},  {EPERM, 5},     {EBADF, 6},
    {ENOMEM, 8},   {EBUSY, 32},        {ETXTBSY, 32}, {EEXIST, 183}, {ENOTEMPTY, 145},
    {EXDEV, 17},   {ENOSPC, 112},      {EINVAL, 87}, {ENAMETOOLONG, 206},
    {EOPNOTSUPP, 50},  // ERROR_NOT_SUPPORTED, which the security layers raise themselves
};
}  // namespace

uint32_t winErrorFromErrno(int err) {
  if (err == 0) return 0;
  for (const auto& e : kTable)
    if (e.err == err) return e.code;
  return kUnmappedErrnoBase + static_cast<uint32_t>(err);
}

int errnoFromWinError(uint32_t code) {
  if (code == 0) return 0;
  for (const auto& e : kTable)
    if (e.code == code) return e.err;
  if (code > kUnmappedErrnoBase && code < kUnmappedErrnoBase + 4096) return static_cast<int>(code - kUnmappedErrnoBase);
  return 0;
}

namespace {
struct PlatErrorText {
  uint32_t code;
  const char* text;
};
// Codes with no errno behind them that the service layer answers: the system's own texts.
constexpr PlatErrorText kPlatServiceErrorTexts[] = {
    {1051, "A stop control has been sent to a service that other running services are dependent on."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1056, "An instance of the service is already running."},
    {1057, "The account name is invalid or does not exist, or the password is invalid for the account name specified."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1069, "The service did not start due to a logon failure."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1722, "The RPC server is unavailable."},
    // The network neighbourhood and connections (tfrscan).
    {53, "The network path was not found."},
    {67, "The network name cannot be found."},
    {86, "The specified network password is not correct."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {1207, "Cannot enumerate a noncontainer."},
    {1222, "The network is not present or not started."},
    {1326, "The user name or password is incorrect."},
    // Accounts of another computer (plat_lsa).
    {1210, "The format of the specified computer name is invalid."},
    {1332, "No mapping between account names and security IDs was done."},
    {2250, "This network connection does not exist."},
    {2310, "This shared resource does not exist."},
};
}  // namespace

std::string decodeWinError(uint32_t code) {
  for (const PlatErrorText& t : kPlatServiceErrorTexts)
    if (t.code == code) return t.text;
  int err = errnoFromWinError(code);
  if (err == 0) return "FormatMessage Failed";
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  if (text == nullptr || *text == 0 || std::strncmp(text, "Unknown error", 13) == 0) return "FormatMessage Failed";
  return text;
}

uint32_t lastWinError() { return winErrorFromErrno(errno); }

void setLastWinError(uint32_t code) { errno = errnoFromWinError(code); }

}  // namespace plat
