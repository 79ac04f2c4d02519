// src/axo_nt/axo_nt_impersonate.h — the script module "axo.nt.impersonate": log an account on
// (PAM), act as it on the calling thread, return, and start programs.
//
//   import axo.nt.impersonate
//   i = axo.nt.impersonate.create()
//   i.logon("alice", "secret")          # 1; the password is wiped after the check
//   i.impersonate()                     # this thread now acts as alice
//   i.revert()                          # back to the service's own account
//   i.shellexecute("report.txt", "/srv/out")    # 42; executables run, other files open
//   i.createprocess("/usr/bin/gzip -9 /srv/out/report.txt")   # returns when it has ended
//
// Impersonation belongs to the thread that called impersonate: revert from another thread
// raises, and the thread returns to its own account at the end of each job or request.
#pragma once
#include <cstdint>
#include <optional>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/platform/plat_impersonate.h"

inline constexpr char kAxoNtImpersonateType[] = "AXO_NT_IMPERSONATE";

class AXO_NT_IMPERSONATE final : public AXO_ModuleType {
 public:
  AXO_NT_IMPERSONATE();
  ~AXO_NT_IMPERSONATE() override;
  //! 0 logon, 1 impersonate, 2 revert, 3 logoff, 4 shellexecute, 5 createprocess.
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<AXO_NT_IMPERSONATE>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }

 private:
  void revertHere(const char* api);

  std::optional<plat::ThreadIdentity> m_token;
  bool m_impersonating = false;
  int64_t m_thread = 0;  //!< the thread that impersonates
};

//! The message of a ShellExecute result of 32 or less.
const char* AXO_NT_ShellExecuteMessage(int64_t code);

//! The ShellExecute result for an errno of a failed start.
int64_t AXO_NT_ShellExecuteCode(int error);

//! Registrar: "create" under "axo.nt.impersonate" (format "" under "bridge").
void AXO_NT_IMPERSONATE_Register();
