// server/server_startup.h — the start-up module: the last lifecycle module of the server, which
// brings in the application's scripts.
//
// At start it publishes "osversion_emulated" and "osversion_underlying"; with "--custom <file>"
// it loads that file's module sources and marks the run custom; otherwise it reads the crypt
// marker, then registers the compiled modules and resources of every "*.dat" package of the
// working folder (oldest first, equal times by name) and sets "startup_type" to "dat", or, with
// no package, loads "../axo/startup.py" beside the executable and sets "py".
//
// Packages are listed and opened in the working folder, never beside the executable: a package
// found in one folder and then opened from another could load a different file as code. The
// marker "qvserver_crypt=false.txt" counts only when owned by the server's user and writable by
// nobody else; either way the decision is logged.
#pragma once
#include <string>

#include "xpl/epa/epa_lifecycle.h"

inline constexpr char kServerCryptMarker[] = "qvserver_crypt=false.txt";
inline constexpr char kServerStartupSource[] = "../axo/startup.py";

//! The lifecycle init function (no work at stop).
void runInterpreterStartup(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers it, depending on "*", without a module name.
void Server_Startup_RegisterLifecycle();

//! The executable's folder (up to and including its last '/') followed by `relative`; `relative`
//! alone when the executable's path has no '/'.
std::string makeExeRelativePath(const std::string& relative);
//! The same for a given executable path (tests).
std::string makeExeRelativePathFor(const std::string& exePath, const std::string& relative);
