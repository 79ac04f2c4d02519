// xpl/axo/axo_core.h — start and stop of the object model, and the server exception's
// script-side dictionary.
#pragma once
#include "xpl/axo/axo_type.h"
#include "xpl/epa/epa_lifecycle.h"

class XPK_Exception;

//! Creates the shared values (None, True, False, the small integers, the dictionary's marker)
//! and installs the hooks through which every server XPK_Exception builds its dictionary.
//! Idempotent. The interpreter's lifecycle module calls it at start.
void AXO_ObjectModel_Start();
//! Removes the hooks. The shared values stay: they are immortal, so holders that outlive the stop
//! never dangle.
void AXO_ObjectModel_Stop();
//! The same pair as a lifecycle init function.
void AXO_ObjectModel_LifeCycle(bool start, const char* text, EPA_LifeCycleFunction function);

//! The server exception's script-side dictionary: "__file", "__line", "__type", "__list",
//! "__show", "__strings" (name → text), "__numbers" (name → integer) and "axostack" (an empty
//! list until script frames exist to capture).
void AXO_Exception_BuildDictionary(const XPK_Exception& exception, AXO_Object& result);
