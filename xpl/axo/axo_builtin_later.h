// xpl/axo/axo_builtin_later.h — the agent's and remote scanner's builtin table (64 names).
//
// Names shared with the server sit at the server's indexes and run the same functions; the
// names only these two programs have take the free indexes. Builtins whose types belong to later
// work (named locks, file-system and socket objects, the program's command hook) stay on
// AXO_Builtin_NotAvailable until those land; they replace the function in their line here.
#pragma once
#include "xpl/axo/axo_builtin.h"

//! The table (built once from the server's for the shared names).
const AXO_BuiltinTable& AXO_Builtin_LaterTable();
//! Installs it with AXO_Builtin_SetLaterTable unless a table is installed already; idempotent.
void AXO_Builtin_InstallLaterTable();

void AXO_Builtin_reprsql(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_prompt_string(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_checkfile(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
