// xpl/platform/plat_syserror.h — a failed system operation, as a value.
// The platform layer sits below the exception kernel, so its operations report failures as a
// SysError: the name of the Windows operation the call stands in for ("CreateDirectory",
// "MoveFile", ...) and the Windows error code (plat_error.h). The layers above raise it.
#pragma once
#include <cstdint>

namespace plat {

//! Windows error codes the layer gives for conditions that have no errno.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorBadNetPath = 53;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorNotAllAssigned = 1300;
inline constexpr uint32_t kErrorNoSuchPrivilege = 1313;
inline constexpr uint32_t kErrorNoneMapped = 1332;
inline constexpr uint32_t kErrorInvalidAcl = 1336;
inline constexpr uint32_t kErrorInvalidSid = 1337;
inline constexpr uint32_t kErrorInvalidSecurityDescr = 1338;

//! Outcome of a platform operation: empty (api null) on success.
struct SysError {
  const char* api = nullptr;  //!< Windows operation name; null when nothing failed
  uint32_t code = 0;          //!< Windows error code; 0 when nothing failed

  explicit operator bool() const { return api != nullptr; }
  bool failed() const { return api != nullptr; }
};

//! A failure of `api` with the Windows code of the calling thread's errno.
SysError sysErrorFromErrno(const char* api);

//! A failure of `api` with the Windows code of `err`.
SysError sysErrorFromErrno(const char* api, int err);

}  // namespace plat
