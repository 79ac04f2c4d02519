// xpl/platform/plat_dl.h — loading shared libraries late, and folder safety for files the
// process writes and later loads.
#pragma once
#include <string>
#include <vector>

namespace plat {
//! dlopen(path, RTLD_NOW); null on failure with *error set to dlerror's text.
void* loadLibrary(const std::string& path, std::string* error);
//! dlsym(library, name); null when absent, with *error set to dlerror's text.
void* findSymbol(void* library, const char* name, std::string* error);
//! dlclose; null is no error.
void unloadLibrary(void* library);
//! True when `path` names an existing regular file (links followed).
bool isRegularFile(const std::string& path);
//! True when `folder` exists and neither others nor (unless owned by us) the group may write it.
bool isPrivateFolder(const std::string& folder);
//! What keeps `folder` from being private, "" when it is: "the folder may be written by others",
//! or what stopped the check ("the folder could not be checked: permission denied").
std::string privateFolderProblem(const std::string& folder);
//! The places a Java runtime's libjvm.so is looked for, in order: $JAVA_HOME's server and client
//! libraries, then the Debian and common JRE folders.
std::vector<std::string> knownJavaRuntimePaths();
}  // namespace plat
