// src/duv/duv_agentglobals.h — the script globals the agent's scripts set and the scanners read.
//
// "ui_version" (text): the agent's version, written into every scan. "vdrives" (dictionary from a
// root to a list of names): roots that are virtual drives. "scan_skip" (its presence): a request
// to end the scan of the current device; the scanner takes it away when it honours it.
#pragma once
#include <string>

#include "xpl/axo/object/axo_type.h"

//! The text of "ui_version"; absent raises RuntimeError "Null object passed to
//! AXO_Object_AsString", as any missing value given to the text conversion does.
std::string DUV_UiVersion();

//! The names "vdrives" lists for `root` into `entry`; false (entry untouched) when the global is
//! absent, not a dictionary, or has no such root.
bool DUV_VirtualDrive(const std::string& root, AXO_Object& entry);

//! True when "scan_skip" was set; it is removed, so one request skips one device.
bool DUV_TakeScanSkip();
