// src/axo_nt/axo_nt_net.h — the script module "axo.nt.net": the network's disk resources level
// by level, over the SMB layer (xpl/platform/plat_smb.h).
//
//   import axo.nt.net
//   n = axo.nt.net.create()
//   top = n.netenum()              # [{"DisplayType": 6, "RemoteName": "Microsoft Windows Network", ...}]
//   n.netenum({"DisplayType": 2, "RemoteName": "\\\\FILER"})   # FILER's disk shares
//
// Levels: the network (DisplayType 6) lists its workgroups (1), a workgroup its servers (2), a
// server its disk shares (3: no printers, no IPC$), RemoteName "\\HOST\share". Listing
// workgroups and their servers needs NetBIOS browsing, which Samba's clients leave off; without
// it those levels are "not accessible".
#pragma once
#include <cstdint>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"

inline constexpr char kAxoNtNetType[] = "AXO_NT_Net";
inline constexpr char kAxoNtNetProvider[] = "Microsoft Windows Network";

class AXO_NT_Net final : public AXO_ModuleType {
 public:
  AXO_NT_Net();
  //! 0 netenum.
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<AXO_NT_Net>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }
};

//! Registrar: "create" under "axo.nt.net" (format "" under "bridge").
void AXO_NT_Net_Register();
