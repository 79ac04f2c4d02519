// src/axo_nt/axo_nt_scm.cpp — the service manager and service handle objects of "axo.nt.scm".
#include "src/axo_nt/axo_nt_scm.h"

#include <string>

#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/platform/plat_host.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_service.h"
#include "xpl/xpk/xpk_win32.h"

namespace {
constexpr const char kAxoScmSource[] = "axo_nt_scm";
constexpr uint32_t kAxoScmErrorInvalidHandle = 6;
constexpr uint32_t kAxoScmErrorInvalidParameter = 87;
constexpr uint32_t kAxoScmServiceWin32OwnProcess = 0x10;
//! Raises a failed call; for another computer with what ssh and systemctl said of it (taken
//! once the call has answered).
void axoScmCheck(uint32_t code, const char* api, const std::string& computer) {
  if (code == 0) return;
  XPK_ThrowWin32Error(code, api, computer.empty() ? std::string() : plat::remoteServiceErrorText());
}
constexpr uint32_t kAxoScmAcceptStop = 0x1;
constexpr uint32_t kAxoScmAcceptPauseContinue = 0x2;
constexpr uint32_t kAxoScmStandardRead = 0x20000;
constexpr size_t kAxoScmModulePathChars = 256;  // the room GetModuleFileNameW is given

struct AxoScmRight {
  const char* text;
  uint32_t bits;
};

// ORDER SCM-RIGHTS: the two tables of the module's rights texts.
constexpr AxoScmRight kAxoScmManagerRights[] = {
    {"ALL_ACCESS", 0xF003F}, {"CREATE_SERVICE", 0x2},       {"CONNECT", 0x1},
    {"ENUMERATE_SERVICE", 0x4}, {"LOCK", 0x8},              {"QUERY_LOCK_STATUS", 0x10},
    {"READ", kAxoScmGenericRead}, {"WRITE", kAxoScmGenericWrite}, {"EXECUTE", kAxoScmGenericExecute},
};
constexpr AxoScmRight kAxoScmServiceRights[] = {
    {"ACCESS_SYSTEM_SECURITY", 0x1000000}, {"DELETE", 0x10000}, {"READ_CONTROL", 0x20000},
    {"WRITE_DAC", 0x40000}, {"WRITE_OWNER", 0x80000}, {"ALL_ACCESS", 0xF01FF},
    {"CHANGE_CONFIG", 0x2}, {"ENUMERATE_DEPENDENTS", 0x8}, {"INTERROGATE", 0x80},
    {"PAUSE_CONTINUE", 0x40}, {"QUERY_CONFIG", 0x1}, {"QUERY_STATUS", 0x4},
    {"START", 0x10}, {"STOP", 0x20}, {"USER_DEFINED_CONTROL", 0x100},
    {"READ", kAxoScmGenericRead}, {"WRITE", kAxoScmGenericWrite}, {"EXECUTE", kAxoScmGenericExecute},
};

template <size_t N>
uint32_t axoScmBits(const AXO_Object& list, const AxoScmRight (&table)[N]) {
  AXO_SafeCast(list, kAxoListType, "rights");
  const int32_t count = list->__len__();
  uint32_t bits = 0;
  for (int32_t i = 0; i < count; ++i) {
    AXO_Object item;
    AXO_List_GetItem(list, i, item);
    if (!item.is(kAxoStringType)) continue;
    std::string text;
    AXO_String_GetText(item, text);
    for (const AxoScmRight& r : table)
      if (text == r.text) bits |= r.bits;
  }
  return bits;
}

//! Generic rights as the specific rights they stand for (the object's generic mapping).
uint32_t axoScmMap(uint32_t bits, uint32_t read, uint32_t write, uint32_t execute) {
  if (bits & kAxoScmGenericRead) bits |= read;
  if (bits & kAxoScmGenericWrite) bits |= write;
  if (bits & kAxoScmGenericExecute) bits |= execute;
  return bits & ~(kAxoScmGenericRead | kAxoScmGenericWrite | kAxoScmGenericExecute);
}

uint32_t axoScmMapService(uint32_t bits) {
  return axoScmMap(bits, kAxoScmStandardRead | 0x1 | 0x4 | 0x8 | 0x80, kAxoScmStandardRead | 0x2,
                   kAxoScmStandardRead | 0x10 | 0x20 | 0x40 | 0x100);
}

std::string axoScmText(const AXO_Object& value) {
  std::string text;
  AXO_String_GetText(value, text);
  return text;
}

//! Host names compare without regard to ASCII case.
bool axoScmSameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

//! "" and the names of this computer are local; any other computer is reached over SSH.
bool axoScmIsLocal(std::string computer) {
  while (!computer.empty() && computer[0] == '\\') computer.erase(0, 1);
  if (computer.empty() || computer == "." || axoScmSameText(computer, "localhost") || computer == "127.0.0.1") return true;
  std::string own;
  if (!plat::computerName(own)) return false;
  const std::string shortName = computer.substr(0, computer.find('.'));
  return axoScmSameText(computer, own) || axoScmSameText(shortName, own);
}

void axoScmNone(AXO_Object& result) { AXO_Object_SetNone(result); }
}  // namespace

uint32_t AXO_Scm_ManagerRights(const AXO_Object& list) {
  return axoScmMap(axoScmBits(list, kAxoScmManagerRights), kAxoScmStandardRead | 0x4 | 0x10, kAxoScmStandardRead | 0x2 | 0x20,
                   kAxoScmStandardRead | 0x1 | 0x8);
}

uint32_t AXO_Scm_ServiceRights(const AXO_Object& list) { return axoScmMapService(axoScmBits(list, kAxoScmServiceRights)); }

// ---- Service manager ----------------------------------------------------------------------------

AXO_NTServiceManager::AXO_NTServiceManager() : AXO_ModuleType(kAxoNtServiceManagerType) {
  registerMethod("connect", 0);
  registerMethod("create", 1);
  registerMethod("open", 2);
  registerMethod("exists", 3);
}

void AXO_NTServiceManager::requireConnected(const char* api) const {
  if (!m_connected) XPK_ThrowWin32Error(kAxoScmErrorInvalidHandle, api);
}

void AXO_NTServiceManager::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case 0: {  // connect
      AXO_Tuple_CheckArgs(args, "so", "connect");
      const std::string computer = axoScmText(args.get(0));
      const uint32_t rights = AXO_Scm_ManagerRights(args.get(1));
      m_computer.clear();
      if (!axoScmIsLocal(computer)) {
        std::string remote = computer;
        while (!remote.empty() && remote[0] == '\\') remote.erase(0, 1);
        axoScmCheck(plat::remoteServiceConnect(remote), "OpenSCManager", remote);
        m_computer = remote;
      }
      // Connecting is always granted, as the Windows manager grants it.
      m_rights = rights | kAxoScmManagerConnect;
      m_connected = true;
      axoScmNone(result);
      return;
    }
    case 1: {  // create
      AXO_Tuple_CheckArgs(args, "sss|o", "create");
      requireConnected("CreateService");
      if ((m_rights & kAxoScmManagerCreateService) == 0) XPK_ThrowWin32Error(plat::kErrorAccessDenied, "CreateService");
      plat::ServiceConfig config;
      config.name = axoScmText(args.get(0));
      config.displayName = axoScmText(args.get(1));
      config.binaryPath = axoScmText(args.get(2));
      if (config.binaryPath.empty()) {
        const std::string exe = plat::executablePath();
        if (exe.empty()) XPK_ThrowWin32Error(plat::kErrorFileNotFound, "GetModuleFileName");
        // A path cut to the room given would register another program: refused instead.
        if (exe.size() >= kAxoScmModulePathChars) XPK_ThrowWin32Error(plat::kErrorInsufficientBuffer, "GetModuleFileName");
        config.binaryPath = "\"" + exe + "\"";
      }
      config.autoStart = true;  // SERVICE_AUTO_START; the account is the manager's own (LocalSystem)
      axoScmCheck(m_computer.empty() ? plat::serviceCreate(config) : plat::remoteServiceCreate(m_computer, config),
                  "CreateService", m_computer);
      result = new AXO_NTServiceHandle(config.name, axoScmMapService(kAxoScmGenericExecute), m_computer);
      return;
    }
    case 2: {  // open
      AXO_Tuple_CheckArgs(args, "so", "open");
      const std::string name = axoScmText(args.get(0));
      const uint32_t rights = AXO_Scm_ServiceRights(args.get(1));
      requireConnected("OpenService");
      axoScmCheck(m_computer.empty() ? plat::serviceOpen(name) : plat::remoteServiceOpen(m_computer, name), "OpenService",
                  m_computer);
      result = new AXO_NTServiceHandle(name, rights, m_computer);
      return;
    }
    case 3: {  // exists
      AXO_Tuple_CheckArgs(args, "s", "exists");
      requireConnected("OpenServiceW");
      const std::string name = axoScmText(args.get(0));
      const uint32_t error = m_computer.empty() ? plat::serviceOpen(name) : plat::remoteServiceOpen(m_computer, name);
      if (error == plat::kErrorServiceDoesNotExist) {
        AXO_Int_Set(result, 0);
        return;
      }
      XPK_ThrowWin32Error(error, "OpenServiceW");
      AXO_Int_Set(result, 1);
      return;
    }
    default: AXO_RaiseNotSupported("NTServiceManager method");
  }
}

// ---- Service handle -----------------------------------------------------------------------------

AXO_NTServiceHandle::AXO_NTServiceHandle(std::string name, uint32_t rights, std::string computer)
    : AXO_ModuleType(kAxoNtServiceHandleType), m_name(std::move(name)), m_computer(std::move(computer)), m_rights(rights) {
  registerMethod("control", 0);
  registerMethod("start", 1);
  registerMethod("remove", 2);
  registerMethod("query", 3);
  registerMethod("close", 4);
}

void AXO_NTServiceHandle::requireOpen() const {
  if (!m_open) AXO_Raise(kAxoScmSource, __LINE__, "RuntimeException", "", "Service handle has been closed", nullptr);
}

void AXO_NTServiceHandle::requireRight(uint32_t right, const char* api) const {
  if ((m_rights & right) != right) XPK_ThrowWin32Error(plat::kErrorAccessDenied, api);
}

void AXO_NTServiceHandle::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  switch (method) {
    case 0: {  // control
      AXO_Tuple_CheckArgs(args, "s", "control");
      requireOpen();
      const std::string name = axoScmText(args.get(0));
      // Exact texts: "stop" names no control.
      const uint32_t code = name == "STOP"          ? plat::kServiceControlStop
                            : name == "PAUSE"       ? plat::kServiceControlPause
                            : name == "INTERROGATE" ? plat::kServiceControlInterrogate
                            : name == "CONTINUE"    ? plat::kServiceControlContinue
                                                    : 0;
      if (code == 0) XPK_ThrowWin32Error(kAxoScmErrorInvalidParameter, "ControlService");
      requireRight(code == plat::kServiceControlStop          ? kAxoScmServiceStop
                   : code == plat::kServiceControlInterrogate ? kAxoScmServiceInterrogate
                                                              : kAxoScmServicePauseContinue,
                   "ControlService");
      plat::ServiceStatus status;
      axoScmCheck(m_computer.empty() ? plat::serviceControl(m_name, code, status)
                                     : plat::remoteServiceControl(m_computer, m_name, code, status),
                  "ControlService", m_computer);
      axoScmNone(result);
      return;
    }
    case 1:  // start
      AXO_Tuple_CheckArgs(args, "", "start");
      requireOpen();
      requireRight(kAxoScmServiceStart, "StartService");
      axoScmCheck(m_computer.empty() ? plat::serviceStart(m_name) : plat::remoteServiceStart(m_computer, m_name),
                  "StartService", m_computer);
      axoScmNone(result);
      return;
    case 2:  // remove
      AXO_Tuple_CheckArgs(args, "", "delete");
      if (!m_open) XPK_ThrowWin32Error(kAxoScmErrorInvalidHandle, "DeleteService");
      requireRight(kAxoScmDelete, "DeleteService");
      axoScmCheck(m_computer.empty() ? plat::serviceDelete(m_name) : plat::remoteServiceDelete(m_computer, m_name),
                  "DeleteService", m_computer);
      axoScmNone(result);
      return;
    case 3: {  // query
      AXO_Tuple_CheckArgs(args, "", "query");
      requireOpen();
      requireRight(kAxoScmServiceQueryStatus, "QueryServiceStatusEx");
      plat::ServiceStatus status;
      axoScmCheck(m_computer.empty() ? plat::serviceQuery(m_name, status) : plat::remoteServiceQuery(m_computer, m_name, status),
                  "QueryServiceStatusEx", m_computer);
      const bool live = status.state != plat::kServiceStopped;
      const bool steady = status.state == plat::kServiceRunning || status.state == plat::kServicePaused;
      AXO_Object dict;
      AXO_Dict_New(dict);
      AXO_Dictionary d(dict);
      d.setInt("CheckPoint", status.checkPoint);
      // Another computer's manager says what it can do; this computer's take every control.
      d.setInt("ControlsAccepted", status.controlsAccepted != plat::ServiceStatus::kControlsBySteadyState
                                       ? status.controlsAccepted
                                   : steady ? kAxoScmAcceptStop | kAxoScmAcceptPauseContinue
                                            : 0);
      d.setInt("CurrentState", status.state);
      d.setInt("ProcessId", live ? status.pid : 0);
      d.setInt("ServiceFlags", 0);
      d.setInt("ServiceSpecificExitCode", 0);
      d.setInt("ServiceType", kAxoScmServiceWin32OwnProcess);
      d.setInt("WaitHint", status.waitHint);
      d.setInt("Win32ExitCode", status.exitCode);
      result = std::move(dict);
      return;
    }
    case 4:  // close
      AXO_Tuple_CheckArgs(args, "", "close");
      AXO_Int_Set(result, m_open ? 1 : 0);
      m_open = false;
      return;
    default: AXO_RaiseNotSupported("NTServiceHandle method");
  }
}

namespace {
void axoScmCreate(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "bridge");
  result = new AXO_NTServiceManager();
}

void axoScmLifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.nt.scm", "create", axoScmCreate);
}
}  // namespace

void AXO_NTServiceManager_Register() { EPA_LifeCycle_Register(axoScmLifeCycle, nullptr, nullptr); }
