// xpl/axo/builtins/axo_scriptclock.h — the clock of the script time builtins: the global "__timewarp"
// replaces the system time, and for calls given the keyword "nowarp" the global "__timelock"
// keeps the time from going below a moment. Both are read from the process store at every call.
// The agent and the remote scanner read getAgentScriptTime instead: the calling thread's own
// "timewarp" and "timezone" (its script dictionary, made per job and per web request).
#pragma once
#include <cstdint>

#include "xpl/axo/object/axo_type.h"

//! The current script time in seconds since 1970 into *out (when not null) and as the result.
//! `keywords` is the builtin call's keyword dictionary (may be empty). Without a process store
//! the system time is used.
int64_t EPA_GetScriptTime(int64_t* out, const AXO_Object& keywords);

//! The agent's clock: the system time; when the thread's script dictionary holds "timewarp" that
//! value (0 when it is no number); when it holds "timezone", shifted by it minus the global
//! "timezone" (both must be integers).
void getAgentScriptTime(int64_t& out);
