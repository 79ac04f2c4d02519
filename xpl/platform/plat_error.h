// xpl/platform/plat_error.h — Windows error numbers for the system's messages.
// Scripts and messages see Windows error codes; the layer maps errno to the code of the same
// meaning. Codes with no Windows counterpart become 0x20000000 + errno, so they stay distinct
// and still lead back to the errno. The decode text is the C library's message for the errno.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

//! Base of the codes given to errno values that have no Windows counterpart.
inline constexpr uint32_t kUnmappedErrnoBase = 0x20000000u;

//! The Windows error code standing for `err` (0 for 0).
uint32_t winErrorFromErrno(int err);

//! The errno behind a Windows error code, or 0 when the code stands for none.
int errnoFromWinError(uint32_t code);

//! The C library's message for the errno behind `code`, the system's text for the service codes
//! (1051..1073, 1722); "FormatMessage Failed" when there is none.
std::string decodeWinError(uint32_t code);

//! The calling thread's errno, as a Windows code (what GetLastError answers on Windows).
uint32_t lastWinError();

//! Sets the calling thread's errno to the errno behind `code` (SetLastError).
void setLastWinError(uint32_t code);

}  // namespace plat
