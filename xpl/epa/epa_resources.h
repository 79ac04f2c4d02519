// xpl/epa/epa_resources.h — libraries carried inside the executable, written beside it at start,
// and the search for the Java runtime when loading it fails.
//
// The build registers each embedded file with its SHA-1 (EPA_Resources_Add). At start every
// resource is written next to the executable unless a library of that name, or a marker
// "<name>.def", is already there. Because the process loads these files later, they are only
// written into a folder nobody else may write, and a file already present must have the
// embedded hash: anything else is refused before it can be loaded.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "xpl/epa/epa_lifecycle.h"

struct EPA_Resource {
  const char* name;         //!< resource name: the file name in capitals, "__" for the dot ("ZLIB1__DLL")
  const unsigned char* bytes;
  size_t size;
  const char* sha1;         //!< 40 lower-case hex digits of the bytes
};

//! Registers an embedded file (the entry must live for the process).
void EPA_Resources_Add(const EPA_Resource* resource);
//! The file name of a resource name: lower case, "__" replaced by "." ("ZLIB1__DLL" -> "zlib1.dll").
std::string EPA_Resources_FileName(const char* resourceName);
//! Unpacks every registered resource into `folder` (the executable's folder at start), checking
//! markers in `workFolder`. Raises IOError for write failures and "SecurityError" for an unsafe
//! folder or a present file whose hash differs.
void EPA_Resources_Unpack(const std::string& folder, const std::string& workFolder);
//! Lifecycle init of "XPK_Resources": unpacks beside the executable at start.
void EPA_Resources_LifeCycle(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers "XPK_Resources" (no dependencies) with the lifecycle registry.
void EPA_Resources_RegisterLifecycle();
//! The registered resources, in registration order.
const std::vector<const EPA_Resource*>& EPA_Resources_List();

//! The Java runtime path list (filled when a script creates a Java VM).
std::vector<std::string>& EPA_JavaRuntimePaths();
//! Loads the Java runtime after a failed load: the path list first, then the known places.
//! Nothing found: RuntimeError "Could not load '<library>'".
void* EPA_ResolveFailedLoad(const char* library);
