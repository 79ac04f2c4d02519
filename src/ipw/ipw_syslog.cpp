// src/ipw/ipw_syslog.cpp — the syslog module's function, registration and event records.
#include "src/ipw/ipw_syslog.h"

#include "xpl/axo/lang/axo_modulehook.h"

namespace {
// Turns the component's raw event arrays into typed records and offers scripts a function that
// creates clients. dispatchEvent reads the slots through two helpers that answer 0 or "" beyond
// `count`, so a short array isn't read past its end.
int syslogIntAt(void** values, int count, int k) {
  return k < count ? static_cast<int>(reinterpret_cast<intptr_t>(values[k])) : 0;
}
const char* syslogTextAt(void** values, int count, int k) {
  return k < count && values[k] != nullptr ? static_cast<const char*>(values[k]) : "";
}
}  // namespace

int SysLog::dispatchEvent(int kind, int count, void** values, int* lengths) {
  auto t = [&](int k) { return syslogTextAt(values, count, k); };
  auto i = [&](int k) { return syslogIntAt(values, count, k); };
  if (kind == 1) {
    SysLogErrorEvent e{i(0), t(1), 0};
    return FireError(e);
  }
  if (kind == 2) {
    // Packet is slot 8 and its length comes from lengths[8], not from a value slot; with a count
    // of 8 or null lengths, lenPacket is 0.
    SysLogPacketInEvent e{i(0), t(1), i(2), t(3), t(4), t(5), t(6), i(7), t(8), t(9), i(10),
                          lengths != nullptr && count > 8 ? lengths[8] : 0, 0};
    return FirePacketIn(e);
  }
  return 0;
}

void IPW_SysLog_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new IPW_SysLog();
}

void IPW_SysLog_Lifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.syslog", "create", IPW_SysLog_Create);
}

void IPW_SysLog_Register() { EPA_LifeCycle_Register(IPW_SysLog_Lifecycle, nullptr, nullptr); }
