// src/axo_nt/axo_nt_scm.h — the script module "axo.nt.scm": the service control manager of this
// computer through the service layer (xpl/platform/plat_service.h), and of another computer
// through its systemd over SSH (`systemctl --host`): create (the unit file written there over
// ssh), open, exists, start, stop, interrogate, pause and continue (freeze and thaw, where its
// manager can), query and remove there.
//
//   import axo.nt.scm
//   scm = axo.nt.scm.create()
//   scm.connect("", ["ALL_ACCESS"])                  # this computer; another one: its name
//   h = scm.create("Name", "Display", "")            # "": this program
//   h = scm.open("Name", ["START", "STOP", "QUERY_STATUS"])
//   h.start(); h.control("PAUSE"); h.query()["CurrentState"]; h.remove(); h.close()
//
// Rights are access bits as on Windows: a handle does only what its rights allow (a handle
// without SERVICE_STOP that sends "STOP" fails with 5), generic rights map to the specific ones,
// and a manager without SC_MANAGER_CREATE_SERVICE cannot create. Failures raise the runtime's
// Windows error "$api ($errno) $decode".
#pragma once
#include <cstdint>
#include <string>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"

inline constexpr char kAxoNtServiceManagerType[] = "NTServiceManager";
inline constexpr char kAxoNtServiceHandleType[] = "NTServiceHandle";

// Access bits.
inline constexpr uint32_t kAxoScmManagerAllAccess = 0xF003F;
inline constexpr uint32_t kAxoScmManagerConnect = 0x1;
inline constexpr uint32_t kAxoScmManagerCreateService = 0x2;
inline constexpr uint32_t kAxoScmGenericRead = 0x80000000u;
inline constexpr uint32_t kAxoScmGenericWrite = 0x40000000u;
inline constexpr uint32_t kAxoScmGenericExecute = 0x20000000u;
inline constexpr uint32_t kAxoScmServiceAllAccess = 0xF01FF;
inline constexpr uint32_t kAxoScmServiceQueryStatus = 0x4;
inline constexpr uint32_t kAxoScmServiceStart = 0x10;
inline constexpr uint32_t kAxoScmServiceStop = 0x20;
inline constexpr uint32_t kAxoScmServicePauseContinue = 0x40;
inline constexpr uint32_t kAxoScmServiceInterrogate = 0x80;
inline constexpr uint32_t kAxoScmDelete = 0x10000;

//! The bits of a list of right texts (exact texts; others add nothing), generic rights mapped.
uint32_t AXO_Scm_ManagerRights(const AXO_Object& list);
uint32_t AXO_Scm_ServiceRights(const AXO_Object& list);

class AXO_NTServiceManager final : public AXO_ModuleType {
 public:
  AXO_NTServiceManager();
  //! 0 connect, 1 create, 2 open, 3 exists.
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<NTServiceManager>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }

 private:
  void requireConnected(const char* api) const;
  bool m_connected = false;  //!< the manager handle: set by connect
  uint32_t m_rights = 0;
  std::string m_computer;    //!< another computer connected to; "" this one
};

class AXO_NTServiceHandle final : public AXO_ModuleType {
 public:
  AXO_NTServiceHandle(std::string name, uint32_t rights, std::string computer = std::string());
  //! 0 control, 1 start, 2 remove, 3 query, 4 close.
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<NTServiceHandle>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }

 private:
  void requireOpen() const;
  void requireRight(uint32_t right, const char* api) const;
  std::string m_name;   //!< the service the handle is on
  std::string m_computer;  //!< its computer, "" for this one
  bool m_open = true;   //!< false after close
  uint32_t m_rights;
};

//! Registrar: "create" under "axo.nt.scm" (format "" under "bridge").
void AXO_NTServiceManager_Register();
