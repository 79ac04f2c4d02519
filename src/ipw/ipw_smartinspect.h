// src/ipw/ipw_smartinspect.h — the shared inspection client: an IPW_IPPort of its own class (it
// keeps the type name "IPW_IPPort", its members and its event delivery), made by the builtin
// smart_inspect through the factory installed here.
#pragma once
#include "src/ipw/ipw_ipport.h"

class AXO_SmartInspect final : public IPW_IPPort {
 public:
  AXO_SmartInspect() = default;
  ~AXO_SmartInspect() override = default;
};

//! The factory for the builtin: a new client with its members registered.
void IPW_SmartInspect_Make(AXO_Object& result);
