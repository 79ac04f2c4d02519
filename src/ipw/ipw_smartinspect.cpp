// src/ipw/ipw_smartinspect.cpp — the shared inspection client's factory.
#include "src/ipw/ipw_smartinspect.h"

// Builds the inspection client and initializes it before handing it out, so callers get its
// members registered.
static_assert(sizeof(AXO_SmartInspect) == sizeof(IPW_IPPort), "the inspection client adds no fields");

void IPW_SmartInspect_Make(AXO_Object& result) {
  AXO_Object client(new AXO_SmartInspect());
  client->initialize();
  result = client;
}
