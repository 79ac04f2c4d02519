// xpl/axo/modules/axo_loadpath.h — the agent's and remote scanner's file-system service with the
// script global it publishes.
#pragma once

//! Registers the lifecycle module "EPA_FileSystem" with a start that stores the program's base
//! folder (no trailing "/") as the script global "load_path".
void AXO_FileSystem_RegisterLifecycle();
