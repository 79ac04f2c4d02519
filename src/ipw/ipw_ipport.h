// src/ipw/ipw_ipport.h — "ipw.ipport" and "ipw.ipports": the TCP client wrappers.
//
// IPW_IPPort is the one plain wrapper whose events reach scripts: each of the six events calls
// the handler bound to its name ("Connected", "DataIn", ...) with the name and a table of the
// event's integer fields; a returned table's "event_return" becomes the event's answer. A failing
// handler is logged once to the logger "dev" and the event answers 0. IPW_IPPortS passes no
// event on.
#pragma once
#include "src/ipw/ipw_components.h"

inline constexpr char kIpwIPPortType[] = "IPW_IPPort";
inline constexpr char kIpwIPPortSType[] = "IPW_IPPortS";

class IPW_IPPort : public IPW_Plain<IPPort> {
 public:
  explicit IPW_IPPort(const netkit::Library& library = kIPPortLibrary) : IPW_Plain<IPPort>(kIpwIPPortType, library) {}

  int FireConnected(IPPortConnectedEvent& e) override;
  int FireConnectionStatus(IPPortConnectionStatusEvent& e) override;
  int FireDataIn(IPPortDataInEvent& e) override;
  int FireDisconnected(IPPortDisconnectedEvent& e) override;
  int FireError(IPPortErrorEvent& e) override;
  int FireReadyToSend(IPPortReadyToSendEvent& e) override;

  //! One record at level 40 on the logger "dev".
  static void LogHandlerException(const char* component, const char* method, const char* file, int line);

 private:
  struct Field {
    const char* name;
    int value;
  };
  int deliver(const char* key, const char* method, std::initializer_list<Field> fields);
};

class IPW_IPPortS : public IPW_Plain<IPPortS> {
 public:
  explicit IPW_IPPortS(const netkit::Library& library = kIPPortSLibrary) : IPW_Plain<IPPortS>(kIpwIPPortSType, library) {}
};

void IPW_IPPort_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_IPPortS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_IPPort_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
void IPW_IPPortS_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registrars for a program's list (no name, no dependencies).
void IPW_IPPort_Register();
void IPW_IPPortS_Register();
