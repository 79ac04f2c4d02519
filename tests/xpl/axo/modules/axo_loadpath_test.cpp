// tests/xpl/axo/modules/axo_loadpath_test.cpp — the file-system service in a script host: its
// start stores "load_path", it starts after the global store, and checkfile goes through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/modules/axo_loadpath.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/epa/epa_namedlock.h"

namespace {

TEST(AxoLoadPath, ServiceStartStoresTheBaseFolder) {
  qvtest::TempDir dir;
  std::ofstream(dir.file("present.txt")) << "x";
  EPA_LifeCycle_Testing_Reset();
  EPA_FileSystem::setStartFolder(dir.path() + "/");
  AXO_FileSystem_RegisterLifecycle();  // registered first, started after the store it needs
  AXO_Globals::registerLifecycle();
  EPA_NamedLock_RegisterLifecycle();
  EPA_LifeCycle_Run(true);
  const std::vector<std::string> started = EPA_LifeCycle_StartedNames();
  const auto at = [&](const char* name) { return std::find(started.begin(), started.end(), name) - started.begin(); };
  EXPECT_LT(at("AXO_Globals"), at("EPA_FileSystem"));
  EXPECT_LT(at("EPA_NamedLock"), static_cast<long>(started.size()));
  {
    AXO_Object loadPath;
    AXO_Globals::get("load_path", loadPath);
    std::string text;
    AXO_String_GetText(loadPath, text);
    EXPECT_EQ(text, dir.path());  // without the trailing separator
    EXPECT_EQ(EPA_FileSystem::impl().baseFolder(), dir.path() + "/");
    // checkfile asks the service.
    for (const auto& [path, expected] : {std::pair<std::string, int64_t>{dir.file("present.txt"), 1}, {dir.file("absent"), 0}}) {
      AXO_Tuple args;
      args.appendString(path.c_str());
      AXO_Object result;
      AXO_Builtin_checkfile(result, args, AXO_Dictionary());
      EXPECT_EQ(result->__int__(), expected) << path;
    }
  }
  EPA_LifeCycle_Run(false);
  EXPECT_FALSE(EPA_FileSystem::isStarted());
  EPA_FileSystem::setStartFolder("");
  EPA_LifeCycle_Testing_Reset();
}

}  // namespace
