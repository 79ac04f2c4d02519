// src/axo_nt/axo_nt_crypt.h — the script module "axo.nt.crypt": secrets kept in protected form
// (xpl/platform/plat_dataprotect.h) as Base64 text, and random bytes as hexadecimal text.
//
//   import axo.nt.crypt
//   c = axo.nt.crypt.create()
//   t = c.encrypt("secret")              # the calling account's key; machine=1: the machine key
//   c.decrypt(t)                         # "secret"; no_exception=1: None instead of raising
//   c.srandom(16)                        # 32 lower-case hexadecimal digits
//
// With the process's crypt flag cleared (xpl/axo/modules/axo_cryptflag.h) encrypt and decrypt
// hand their text back unchanged.
#pragma once
#include <cstdint>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"

inline constexpr char kAxoNtCryptType[] = "AXO_NT_Crypt";
//! The most bytes srandom gives in one call.
inline constexpr int64_t kAxoNtCryptMaxRandomBytes = 1 << 20;

class AXO_NT_Crypt final : public AXO_ModuleType {
 public:
  AXO_NT_Crypt();
  //! 0 encrypt, 1 decrypt, 2 srandom.
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<AXO_NT_Crypt>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }
};

//! Registrar: "create" under "axo.nt.crypt" (format "" under "bridge").
void AXO_NT_Crypt_Register();
