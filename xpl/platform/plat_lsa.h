// xpl/platform/plat_lsa.h — the accounts of another computer, as LookupAccountSid and
// LookupAccountName answer them when given a machine name.
//
// Windows mapping: both calls → the computer's LSA over SMB (the "lsarpc" pipe), asked through
// Samba's rpcclient ("lookupsids", "lookupnames"; a local group's members through SAMR), run
// by argument vector with the process's
// SMB credentials (plat_smb.h: `smbCredentials`; the password travels in the child's
// environment, never on its command line) and the SMB settings' port and client configuration.
// This computer's accounts stay with plat_accounts.h.
//
// Answers: 0; ERROR_NONE_MAPPED (1332) for an account the computer does not know (its answer
// "unknown", kind 8); RPC_S_SERVER_UNAVAILABLE (1722) when the computer cannot be reached or
// rpcclient is missing; ERROR_ACCESS_DENIED (5) and ERROR_LOGON_FAILURE (1326) as the server
// says; ERROR_INVALID_COMPUTERNAME (1210) for a name `netComputerHost` refuses; a name holding a
// double quote, a ";" or a control character is no account name (1332). At most 64 KiB of
// output is read.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "xpl/platform/plat_accounts.h"
#include "xpl/platform/plat_sid.h"

namespace plat {

//! LookupAccountSid on `machine` ("\\name" or "name").
uint32_t remoteLookupAccountSid(const std::string& machine, const Sid& sid, AccountName& out);
//! LookupAccountName on `machine` ("name" or "DOMAIN\name").
uint32_t remoteLookupAccountName(const std::string& machine, const std::string& name, Sid& sid, AccountName& out);

//! NetLocalGroupGetMembers level 0 on `machine`: the SID texts of the local group's (alias's)
//! members, by the group's SID and SAMR's alias members ("queryaliasmem"; libnetapi has no
//! remote form of it). ERROR_NO_SUCH_ALIAS (1376) for a name that is no local group there, NERR_InvalidComputer
//! (2351) for a name `netComputerHost` refuses.
uint32_t remoteLocalGroupMembers(const std::string& machine, const std::string& group, std::vector<std::string>& sids);

//! One line of rpcclient's "lookupsids" ("S-1-5-32-544 BUILTIN\Administrators (4)") read into
//! `out`; false when it is no such line or names the unknown account.
bool parseLookupSidsLine(const std::string& line, const std::string& sidText, AccountName& out);
//! One line of "lookupnames" ("root S-1-5-21-...-1000 (User: 1)"); false likewise.
bool parseLookupNamesLine(const std::string& line, Sid& sid, SidUseKind& use);

}  // namespace plat
