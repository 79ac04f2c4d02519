// xpl/platform/plat_winbind.h — a domain's accounts, as LookupAccountSid and LookupAccountName
// answer them on a computer that is a member (or a domain controller) of the domain.
//
// Windows mapping: the calls → the machine's winbindd, asked through libwbclient (loaded at the
// first domain look-up, as libsmbclient is at the first SMB path; a program never links it):
//   LookupAccountSid of a domain SID → wbcLookupSid: the domain's flat name, the account name as
//     winbind spells it, and the SID_NAME_USE winbind reports.
//   LookupAccountName → wbcLookupName; a bare name is looked up in winbind's own domain (the
//     flat name wbcInterfaceDetails gives), as wbinfo does.
//   The SidResolver's SID → uid/gid → wbcSidToUid for users and computers, wbcSidToGid for the
//     other kinds (the SID's kind from wbcLookupSid first).
// This computer's own accounts are S-1-22 SIDs (plat_sid.h), so a SID of the form
// S-1-5-21-<a>-<b>-<c>[-<rid>] always names a domain (or the SAM of a Samba host, which winbind
// answers as well): those are the SIDs that go to winbind.
//
// Answers: 0; ERROR_NONE_MAPPED (1332) when winbind does not know the account or its domain,
// when winbindd is not running (no socket under /run/samba/winbindd) or libwbclient cannot be
// loaded, and for a name winbind returns that is empty or longer than 1024 bytes;
// ERROR_NOT_ENOUGH_MEMORY (8) when libwbclient runs out of memory; ERROR_INVALID_SID (1337)
// for a SID that is no domain SID. libwbclient waits at most about 30 s for an answer.
#pragma once
#include <cstdint>
#include <string>

#include "xpl/platform/plat_accounts.h"
#include "xpl/platform/plat_sid.h"

namespace plat {

//! Whether `sid` is a domain's: S-1-5-21 followed by the domain's three numbers (and a RID).
bool isDomainSid(const Sid& sid);

//! LookupAccountSid of a domain SID through winbind.
uint32_t winbindLookupSid(const Sid& sid, AccountName& out);

//! LookupAccountName through winbind: `name` in `domain` ("" for winbind's own domain).
uint32_t winbindLookupName(const std::string& domain, const std::string& name, Sid& sid, AccountName& out);

//! The Linux id winbind maps a domain SID to; `isGroup` tells which kind of id.
uint32_t winbindSidToId(const Sid& sid, bool& isGroup, uint32_t& id);

}  // namespace plat
