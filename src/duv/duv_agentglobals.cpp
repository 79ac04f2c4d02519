// src/duv/duv_agentglobals.cpp — the agent's globals as the scanners read them.
#include "src/duv/duv_agentglobals.h"

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_string.h"

std::string DUV_UiVersion() {
  AXO_Object version;
  AXO_Globals::getIfExists("ui_version", version);
  return AXO_Object_AsString(version);
}

bool DUV_VirtualDrive(const std::string& root, AXO_Object& entry) {
  AXO_Object vdrives;
  if (!AXO_Globals::getIfExists("vdrives", vdrives) || !vdrives.is(kAxoDictType)) return false;
  AXO_Object found;
  AXO_Dict_Find(vdrives, AXO_String_New(root), found);
  if (found.isEmpty()) return false;
  entry = found;
  return true;
}

bool DUV_TakeScanSkip() {
  AXO_Object removed;
  AXO_Globals::require().remove(removed, AXO_String_New("scan_skip"));
  return !removed.isEmpty();
}
