// xpl/axo/modules/axo_scripthost.h — the modules a script host carries: what a program that runs
// scripts registers before EPA_Program_Start, in its own list or as the start of one.
#pragma once
#include <vector>

#include "xpl/epa/epa_program.h"

//! Resources, thread shutdown, thread manager and pulse, the global store, the module registry,
//! the native modules of this layer ("axo.re", "axo.lua", "axo.socket", "axo.serversocket",
//! "axo.tokenizer", "axo.ifilestream", "axo.linebuffer"), the thread queues with their pulse jobs,
//! and the logger; in the agent and the remote scanner also the file-system service (with the
//! global "load_path") and the named-lock table. Each entry names its own dependencies.
std::vector<EPA_LifeCycleRegistrar> AXO_ScriptHost_Modules();
