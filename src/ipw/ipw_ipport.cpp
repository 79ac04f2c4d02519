// src/ipw/ipw_ipport.cpp — the TCP client wrappers and their Lua event delivery.
#include "src/ipw/ipw_ipport.h"

#include <string>

#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_string.h"

// Carries the events of the TCP client to script handlers. A Fire method lists its event's integer
// fields and hands them to deliver, which looks up the handler by key, calls it with the key and a
// table of the fields, and reads the answer from the returned table. Exceptions end in deliver,
// which logs them through LogHandlerException. The rest offers the create functions of both
// wrappers at lifecycle start.
int IPW_IPPort::deliver(const char* key, const char* method, std::initializer_list<Field> fields) {
  int answer = 0;
  AXO_Object handler = m_handlers.get(key);
  // An event without a bound handler is answered before any table is built.
  if (handler.isEmpty()) return 0;
  try {
    AXO_Dictionary record;
    for (const Field& f : fields) record.setInt(f.name, f.value);
    AXO_Tuple args;
    args.appendString(key);
    args.append(record.getObject());
    AXO_Object returned;
    handler->__call__(returned, args, AXO_Dictionary());
    // Any other return value is accepted without an error and leaves answer at 0, as does a table
    // without an event_return entry.
    if (returned.is(kAxoDictType)) {
      AXO_Object value = AXO_Dictionary(returned).get("event_return");
      // If toInt throws, the assignment does not take place, so answer is still 0 when the catch
      // block has logged the failure.
      if (!value.isEmpty()) answer = static_cast<int32_t>(value.toInt());
    }
  } catch (...) {
    // The file and line name this place in deliver and not the spot in the script that failed;
    // method tells which event it was.
    LogHandlerException("IPPort", method, __FILE__, __LINE__);
  }
  return answer;
}

int IPW_IPPort::FireConnected(IPPortConnectedEvent& e) {
  // The values are copied into the table, so a handler that changes its table does not change e;
  // only event_return finds its way back.
  return deliver("Connected", "FireConnected", {{"StatusCode", e.StatusCode}, {"reserved", e.reserved}});
}
int IPW_IPPort::FireConnectionStatus(IPPortConnectionStatusEvent& e) {
  return deliver("ConnectionStatus", "FireConnectionStatus", {{"StatusCode", e.StatusCode}, {"reserved", e.reserved}});
}
int IPW_IPPort::FireDataIn(IPPortDataInEvent& e) {
  // Field holds only int values, so the handler learns EOL and lenText but gets no text with them.
  return deliver("DataIn", "FireDataIn", {{"EOL", e.EOL}, {"lenText", e.lenText}, {"reserved", e.reserved}});
}
int IPW_IPPort::FireDisconnected(IPPortDisconnectedEvent& e) {
  return deliver("Disconnected", "FireDisconnected", {{"StatusCode", e.StatusCode}, {"reserved", e.reserved}});
}
int IPW_IPPort::FireError(IPPortErrorEvent& e) {
  return deliver("Error", "FireError", {{"ErrorCode", e.ErrorCode}, {"reserved", e.reserved}});
}
int IPW_IPPort::FireReadyToSend(IPPortReadyToSendEvent& e) {
  return deliver("ReadyToSend", "FireReadyToSend", {{"reserved", e.reserved}});
}

void IPW_IPPort::LogHandlerException(const char* component, const char* method, const char* file, int line) {
  try {
    // When beginRecord returns false, no message is opened or emitted.
    if (AXO_Logger::beginRecord("dev", 40, file, line)) {
      AXO_Tuple args = AXO_Logger::openMessage("Exception caught during IPW Event Handler: Class %s Method: %s (File: %s Line: %s)");
      args.appendString(component);
      args.appendString(method);
      args.appendString(file);
      // The line number is turned into text because the message has a %s in all four places.
      args.appendString(std::to_string(line).c_str());
      AXO_Logger::emit(args);
    }
  } catch (...) {
    // Logging must not carry a failure into the library's event call.
  }
}

void IPW_IPPort_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_IPPort();
}

void IPW_IPPortS_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_IPPortS();
}

void IPW_IPPort_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.ipport", "create", IPW_IPPort_Create);
}

void IPW_IPPortS_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.ipports", "create", IPW_IPPortS_Create);
}

void IPW_IPPort_Register() { EPA_LifeCycle_Register(IPW_IPPort_Lifecycle, nullptr, nullptr); }
void IPW_IPPortS_Register() { EPA_LifeCycle_Register(IPW_IPPortS_Lifecycle, nullptr, nullptr); }
