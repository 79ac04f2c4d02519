// xpl/axo/lang/axo_modulehook.h — where native script modules offer their functions to the module
// registry.
//
// The native modules of this folder ("axo.re", "axo.lua") register at process start, possibly
// before the registry itself is up. Offers made before a registrar is installed are kept and
// handed over when it arrives, so start order does not matter.
#pragma once
#include "xpl/axo/object/axo_calladapter.h"

using AXO_ScriptModuleRegistrar = void (*)(const char* dottedName, const char* functionName,
                                           AXO_BridgeFunction function);

//! Installs the registrar (null removes it) and hands it every offer made so far.
void AXO_SetScriptModuleRegistrar(AXO_ScriptModuleRegistrar registrar);
//! Offers `function` as `functionName` of the module `dottedName`.
void AXO_OfferScriptFunction(const char* dottedName, const char* functionName, AXO_BridgeFunction function);
