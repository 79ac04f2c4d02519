// server/server_main.h — the server's entry: service control from the command line, the run as
// a service or stand-alone, start-up, the message loop and the ordered stop.
//
// Linux mapping: the service layer of xpl/platform/plat_service.h stands for the service control
// manager; the service main always runs on a new thread of 8 MiB with the main-thread record; the
// message loop is that thread's queue (xpl/platform/plat_msgqueue.h), woken every second; SIGINT
// and SIGTERM run the shutdown functions on the signal thread, in a service and stand-alone.
// Message boxes of a service, and of a run without a display, are lines on stderr and syslog.
#pragma once
#include <cstdint>
#include <string>

//! The whole program: returns its exit code.
int ServerWinMain(int argc, const char* const* argv);

//! The service main (also run directly for a stand-alone run).
void ServerServiceMain();
//! The control handler: 1 stop, 2 pause, 3 continue, anything else re-reports the state.
void ServerServiceControl(uint32_t control);
//! Process resources, modules, start-up script, thread gate, message loop, exit code.
void runServerStartup();

void setServerPaused();
void clearServerPaused();
void reportServerStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint);

//! The English text of a Windows error the server's control actions report ("" when none).
std::string Server_ErrorText(uint32_t code);
//! The refusal shown when an installed service is started by hand.
std::string Server_RefusalTitle();
std::string Server_RefusalText(const std::string& serviceName, const std::string& exePath);
