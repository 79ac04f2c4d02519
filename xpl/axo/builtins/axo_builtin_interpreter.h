// xpl/axo/builtins/axo_builtin_interpreter.h — the builtin interpreter(option, ...): the module registry,
// the calling frame's and the builtins' namespaces, source loading, the trace and profile
// switches, the call stack, the thread table and the calling thread's priority.
//
// Options: "module_get" name, "module_set", "modules" [filter], "global"/"global_set" name value,
// "builtin" name value, "memory_pack", "priority" n, "parse"/"load" path, "profile" what,
// "trace" what, "get_caller", "callstack", "thread_summary", "asm_int_3". Any other option raises
// RuntimeError "Unknown option passed to interpeter".
//
// Call locations: a function frame keeps the line of its definition; the line it was called
// from is the line of the call-site frame just outside it, so "get_caller" and "callstack"
// report those lines.
#pragma once
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_tuple.h"

void AXO_Builtin_interpreter(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
