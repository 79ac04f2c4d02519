// src/ipw/ipw_modules.h — what a program registers of the network wrappers.
//
// IPW_Install is a registrar that registers nothing: it installs the seams the wrappers need
// below them (the builtin smart_inspect's factory, netkit's thread hook). The module
// registrars follow in the server's fixed order: "ipw.consoletelnet" (after "EPA_Pulse"),
// "ipw.ipdaemon", "ipw.ipport", "ipw.ipports".
#pragma once

void IPW_Install();
