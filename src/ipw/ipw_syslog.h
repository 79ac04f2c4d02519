// src/ipw/ipw_syslog.h — "ipw.syslog": the syslog client as a plain wrapper. Received packets
// (PacketIn) reach no script; scripts send with SendPacket(facility, severity, message).
#pragma once
#include "netkit/nk_syslog.h"
#include "src/ipw/ipw_wrapper.h"

// Declares the syslog client in two layers: SysLog turns component events into virtual calls, and
// IPW_SysLog wraps it for scripts. The handlers declared here return 0 and do nothing else, so an
// event ends there unless a derived class overrides them.
inline constexpr char kIpwSysLogType[] = "IPW_SysLog";

struct SysLogErrorEvent { int ErrorCode; const char* Description; int reserved; };
// dispatchEvent fills this by position, so a change of field order has to be made there too. The
// record doesn't own its texts; a handler that keeps one must copy it.
struct SysLogPacketInEvent {
  int FacilityCode; const char* Facility; int SeverityCode; const char* Severity; const char* Timestamp;
  const char* Hostname; const char* Message; int Conforms; const char* Packet; const char* SourceAddress; int SourcePort;
  int lenPacket; int reserved;
};

class SysLog : public IPW_Component {
 public:
  explicit SysLog(const netkit::Library& library = kSysLogLibrary) : IPW_Component(library) {}
  virtual int FireError(SysLogErrorEvent&) { return 0; }
  virtual int FirePacketIn(SysLogPacketInEvent&) { return 0; }
  int dispatchEvent(int kind, int count, void** values, int* lengths) override;
};

class IPW_SysLog : public IPW_Plain<SysLog> {
 public:
  explicit IPW_SysLog(const netkit::Library& library = kSysLogLibrary) : IPW_Plain<SysLog>(kIpwSysLogType, library) {}
};

void IPW_SysLog_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_SysLog_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
void IPW_SysLog_Register();
