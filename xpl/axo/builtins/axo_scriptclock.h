// xpl/axo/builtins/axo_scriptclock.h — the clock of the script time builtins: the global "__timewarp"
// replaces the system time, and for calls given the keyword "nowarp" the global "__timelock"
// keeps the time from going below a moment. Both are read from the process store at every call.
// The agent and the remote scanner do not use it.
#pragma once
#include <cstdint>

#include "xpl/axo/object/axo_type.h"

//! The current script time in seconds since 1970 into *out (when not null) and as the result.
//! `keywords` is the builtin call's keyword dictionary (may be empty). Without a process store
//! the system time is used.
int64_t EPA_GetScriptTime(int64_t* out, const AXO_Object& keywords);
