// tests/src/axo_nt/axo_nt_test_automation.h — an automation class registered as
// "QvTest.Automation" whose members cover every conversion row, the failure forms of Invoke and
// an enumerator; live objects are counted, so a test sees a VARIANT that was never cleared.
#pragma once
#include <atomic>

#include "xpl/platform/plat_com.h"

namespace nttest {

//! The CLSID of "QvTest.Automation".
extern const plat::com::Guid kAutomationClsid;
//! Test objects alive now (automation objects, enumerators, property values).
extern std::atomic<int> g_liveObjects;

//! Registers the class (idempotent).
void RegisterAutomation();

}  // namespace nttest
