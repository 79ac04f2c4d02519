// xpl/platform/plat_pam.h — password logons through PAM, as LogonUser checks them.
//
// The service's stack runs "auth" then "account" for the user; its answers become the Windows
// logon errors: a wrong password or an unknown user ERROR_LOGON_FAILURE (1326), an expired account
// ERROR_ACCOUNT_EXPIRED (1793), a password to change ERROR_PASSWORD_MUST_CHANGE (1907), any other
// refusal ERROR_ACCOUNT_RESTRICTION (1327). The password is wiped from the caller's buffer.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

inline constexpr char kPamServiceName[] = "qvserver";
inline constexpr uint32_t kErrorLogonFailure = 1326;
inline constexpr uint32_t kErrorAccountRestriction = 1327;
inline constexpr uint32_t kErrorAccountExpired = 1793;
inline constexpr uint32_t kErrorPasswordMustChange = 1907;

//! 0 when `user` may log on with `password` under `service`; else the error above. `password`
//! is overwritten with zeros and emptied on every path.
uint32_t pamLogon(const char* service, const std::string& user, std::string& password);

//! Overwrites `secret` with zeros and empties it.
void wipeSecret(std::string& secret);

}  // namespace plat
