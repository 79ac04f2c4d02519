// xpl/platform/plat_privilege.h — Windows privileges as Linux capabilities (libcap).
//
// A privilege names the capabilities that grant what it grants on Windows:
//   SeBackupPrivilege → CAP_DAC_READ_SEARCH; SeRestorePrivilege → CAP_DAC_OVERRIDE, CAP_FOWNER,
//   CAP_CHOWN; SeTakeOwnershipPrivilege → CAP_CHOWN, CAP_FOWNER; and a few more in the table.
//   Privileges with no Linux counterpart (SeSecurityPrivilege, SeChangeNotifyPrivilege, ...) are
//   known and enable nothing.
// Enabling raises the capabilities into the effective set where they are permitted. As with
// AdjustTokenPrivileges, a privilege the account does not hold is no error: the result says
// that not all were assigned. Linux keeps capabilities per thread: the calling thread and the
// threads it creates afterwards gain them, other threads do not.
#pragma once
#include <string_view>

#include "xpl/platform/plat_syserror.h"

namespace plat {

//! True when `name` (case-blind) is a privilege of the table.
bool isKnownPrivilege(std::string_view name);

//! Enables privilege `name` in the calling thread. An unknown name fails with
//! "LookupPrivilegeValue" (1313); reading the capabilities with "OpenProcessToken", changing
//! them with "AdjustTokenPrivileges". `allAssigned` (when given) is false when some capability
//! of the privilege is not permitted to the process, which is not an error.
SysError enablePrivilege(std::string_view name, bool* allAssigned = nullptr);

//! True when every capability of privilege `name` is in the calling thread's effective set
//! (a privilege without capabilities: always).
bool isPrivilegeEnabled(std::string_view name);

}  // namespace plat
