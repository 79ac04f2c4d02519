// xpl/axo/modules/axo_loadpath.cpp — "load_path": the file-system service sits below the script
// layer, so the script layer hands it the hook that stores its base folder as a global.
#include "xpl/axo/modules/axo_loadpath.h"

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_filesystem.h"

namespace {
void axoLoadPathStore(const std::string& folder) { AXO_Globals::set("load_path", AXO_String_New(folder)); }
}  // namespace

void AXO_FileSystem_RegisterLifecycle() {
  EPA_FileSystem::setLoadPathHook(axoLoadPathStore);
  EPA_FileSystem::registerLifecycle();
}
