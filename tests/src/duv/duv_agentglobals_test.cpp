// tests/src/duv/duv_agentglobals_test.cpp — the agent's globals as the scanners read them.
#include "src/duv/duv_agentglobals.h"

#include <gtest/gtest.h>

#include "tests/src/duv/duv_test_support.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

using duvtest::Str;

// Exercises the readers of three script globals: the interface version, the skip request and the
// virtual drives. Each test removes its global first through agentForget, so the absent case does
// not depend on what ran before, then stores values with AXO_Globals::set and calls the reader.
void agentForget(const char* name) {
  AXO_Object removed;
  AXO_Globals::require().remove(removed, Str(name));
}

TEST(DuvAgentGlobals, UiVersion) {
  XPK_Trace trace;
  agentForget("ui_version");
  // An absent version raises; it does not read as empty text.
  auto r = duvtest::Catch([] { DUV_UiVersion(); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.message, "Null object passed to AXO_Object_AsString");
  AXO_Globals::set("ui_version", Str("7.1 (build 3)"));
  EXPECT_EQ(DUV_UiVersion(), "7.1 (build 3)");
  agentForget("ui_version");
}

// One request to skip ends the scan of one device.
TEST(DuvAgentGlobals, ScanSkipIsTakenOnce) {
  agentForget("scan_skip");
  EXPECT_FALSE(DUV_TakeScanSkip());
  AXO_Globals::set("scan_skip", duvtest::Int(1));
  EXPECT_TRUE(DUV_TakeScanSkip());
  // The successful take removed the global, so a second device is not skipped by the same request.
  EXPECT_FALSE(DUV_TakeScanSkip());
  EXPECT_FALSE(AXO_Globals::exists("scan_skip"));
}

TEST(DuvAgentGlobals, VirtualDrivesNeedADictionaryWithTheRoot) {
  AXO_Object entry;
  agentForget("vdrives");
  EXPECT_FALSE(DUV_VirtualDrive("//s/v/", entry));
  // A value of the wrong type counts as no drive and raises nothing.
  AXO_Globals::set("vdrives", Str("not a dictionary"));
  EXPECT_FALSE(DUV_VirtualDrive("//s/v/", entry));
  AXO_Object names;
  AXO_List_New(names, 1);
  AXO_List_Append(names, Str("n"));
  AXO_Globals::set("vdrives", duvtest::Dict({{"//s/v/", names}}));
  EXPECT_FALSE(DUV_VirtualDrive("//s/w/", entry));
  EXPECT_TRUE(entry.isEmpty());
  ASSERT_TRUE(DUV_VirtualDrive("//s/v/", entry));
  EXPECT_EQ(AXO_List_Size(entry), 1);
  agentForget("vdrives");
}

}  // namespace
