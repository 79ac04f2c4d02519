// server/server_modules.h — the server's registration list, handed to the program start first
// thing in main (static registrars would be dropped by the linker with their unused objects).
#pragma once
#include <vector>

#include "xpl/epa/epa_program.h"

//! In registration order: the runtime's own modules, the report engine and the scan-table script
//! types, the interpreter's modules and the server's native modules in their fixed order, the
//! network wrappers, and last the start-up module (which depends on "*").
std::vector<EPA_LifeCycleRegistrar> Server_Modules();
