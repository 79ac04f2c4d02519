// src/ipw/ipw_modules.cpp — the seams of the network wrappers.
#include "src/ipw/ipw_modules.h"

#include "src/ipw/ipw_smartinspect.h"
#include "src/ipw/ipw_wrapper.h"
#include "xpl/axo/builtins/axo_smartinspect.h"

void IPW_Install() {
  IPW_InstallThreadHost();
  AXO_SmartInspect_SetFactory(IPW_SmartInspect_Make);
}
