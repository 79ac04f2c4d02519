// xpl/axo/lang/axo_stackcapture.h — the script stack an exception records when it is built.
//
// Every exception raised while the thread runs script code records where: the statement, file and
// line of the innermost frame running code, and "axostack", one dictionary per call in progress
// (its statement, file and line) and per script function (file, line, "locals", "args",
// "function"). Locals are shown as display texts, never as the values: "password" and
// "credentials" as "<secret>", "job" as "<job>", names beginning with "__" not at all.
#pragma once
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/xpk/xpk_exception.h"

//! Adds "statement", "file" and "line" to `details` and fills `stack`; nothing without script
//! frames. Never raises: a frame that cannot be described is left out.
void AXO_CaptureScriptStack(AXO_Dictionary& details, AXO_List& stack);

//! The later revision's record of the same: one backtrace text per frame running statements,
//! outermost first ("file", "function()", "line", the statement, a line each), then one backframe
//! per function frame (a caption, then "name = text" per local, masked as above).
void AXO_DescribeScriptFrames(XPK_ExceptionBlock& block);
