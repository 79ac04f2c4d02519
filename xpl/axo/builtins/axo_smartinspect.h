// xpl/axo/builtins/axo_smartinspect.h — the builtin smart_inspect: the process's one shared
// inspection client.
//
// smart_inspect("get") answers the same object to every caller on every thread, made on first
// use by the factory the network wrappers install (the client is a TCP client wrapper, which
// lives above this layer); any other text answers None. Without a factory "get" raises
// RuntimeError "smart_inspect is not available in this build". The object is released at
// process exit when it is still held then.
#pragma once
#include "xpl/axo/object/axo_tuple.h"

class AXO_Dictionary;

//! Makes the client into the holder; raises on failure (nothing is kept then).
using AXO_SmartInspectFactory = void (*)(AXO_Object& result);
void AXO_SmartInspect_SetFactory(AXO_SmartInspectFactory factory);
//! Drops the shared object (the next "get" makes a new one).
void AXO_SmartInspect_Release();

void AXO_Builtin_smart_inspect(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
