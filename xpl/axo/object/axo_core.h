// xpl/axo/object/axo_core.h — start and stop of the object model, and the server exception's
// script-side dictionary.
#pragma once
#include "xpl/axo/object/axo_type.h"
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
//! "__show", "__strings" (name → text), "__numbers" (name → integer) and "axostack"; while the
//! thread runs script code also "statement", "file" and "line" (through the stack capture).
void AXO_Exception_BuildDictionary(const XPK_Exception& exception, AXO_Object& result);

class AXO_Dictionary;
class AXO_List;
//! Adds the script position to the details and fills "axostack"; installed by the interpreter.
using AXO_ScriptStackCapture = void (*)(AXO_Dictionary& details, AXO_List& stack);
void AXO_Exception_SetStackCapture(AXO_ScriptStackCapture capture);
