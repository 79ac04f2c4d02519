// src/ipw/ipw_ipinfo.h — "ipw.ipinfo": adapter and host information as a plain wrapper (57
// members). It registers among the interpreter's own modules, not with the other wrappers.
#pragma once
#include "netkit/nk_ipinfo.h"
#include "src/ipw/ipw_wrapper.h"

inline constexpr char kIpwIPInfoType[] = "IPW_IPInfo";

struct IPInfoErrorEvent { int ErrorCode; const char* Description; int reserved; };
struct IPInfoRequestCompleteEvent { int RequestId; int StatusCode; const char* Description; int reserved; };

class IPInfo : public IPW_Component {
 public:
  explicit IPInfo(const netkit::Library& library = kIPInfoLibrary) : IPW_Component(library) {}
  virtual int FireError(IPInfoErrorEvent&) { return 0; }
  virtual int FireRequestComplete(IPInfoRequestCompleteEvent&) { return 0; }
  int dispatchEvent(int kind, int count, void** values, int* lengths) override;
};

class IPW_IPInfo : public IPW_Plain<IPInfo> {
 public:
  explicit IPW_IPInfo(const netkit::Library& library = kIPInfoLibrary) : IPW_Plain<IPInfo>(kIpwIPInfoType, library) {}
  //! At start registers "ipw.ipinfo" with its function "create"; at stop nothing.
  static void lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
  static void registerLifecycle();
};

void IPW_IPInfo_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
