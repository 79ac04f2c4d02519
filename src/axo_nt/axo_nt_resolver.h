// src/axo_nt/axo_nt_resolver.h — the script module "axo.nt.resolver": SIDs and account names both
// ways, group members, and password checks that describe the account's token
// (xpl/platform/plat_accounts.h, plat_pam.h).
//
//   import axo.nt.resolver
//   r = axo.nt.resolver.create()
//   r.lookupsid("S-1-5-32-544")                # ("BUILTIN", "Administrators", "Alias")
//   r.lookupname("alice")                      # ("QVHOST", "S-1-22-1-1001", "User"); () if unknown
//   r.resolveglobalgroupmembers("staff")       # member names
//   r.resolvelocalgroupmembers("staff")        # member SID texts
//   r.logonuser("alice", "secret")             # {"sso": {...}, "profile": "/home/alice"}
//
// This computer answers from NSS; another computer named by "machine" or "server" answers over
// SMB: SIDs, names and local group members by its LSA and SAMR (xpl/platform/plat_lsa.h),
// global group members and the disabled flag by libnetapi (plat_netprovider.h), with the
// process's SMB credentials.
#pragma once
#include <cstdint>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"

inline constexpr char kAxoNtResolverType[] = "AXO_NT_Resolver";

class AXO_NT_Resolver final : public AXO_ModuleType {
 public:
  AXO_NT_Resolver();
  //! 0 lookupsid, 1 lookupname, 2 resolveglobalgroupmembers, 3 resolvelocalgroupmembers,
  //! 4 logonuser.
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<AXO_NT_Resolver>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }
};

//! Registrar: "create" under "axo.nt.resolver" (format "" under "bridge"); it replaces the
//! enumerator's placeholder of that name.
void AXO_NT_Resolver_Register();
