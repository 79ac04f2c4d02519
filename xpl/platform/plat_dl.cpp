// xpl/platform/plat_dl.cpp — dlopen and folder checks.
#include "xpl/platform/plat_dl.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plat {

void* loadLibrary(const std::string& path, std::string* error) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr && error != nullptr) {
    const char* text = ::dlerror();
    *error = text != nullptr ? text : "dlopen failed";
  }
  return handle;
}

void* findSymbol(void* library, const char* name, std::string* error) {
  ::dlerror();
  void* symbol = library != nullptr ? ::dlsym(library, name) : nullptr;
  if (symbol == nullptr && error != nullptr) {
    const char* text = ::dlerror();
    *error = text != nullptr ? text : std::string("no symbol ") + name;
  }
  return symbol;
}

void unloadLibrary(void* library) {
  if (library != nullptr) ::dlclose(library);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isPrivateFolder(const std::string& folder) { return privateFolderProblem(folder).empty(); }

std::string privateFolderProblem(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    std::string text = std::strerror(errno);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "the folder could not be checked: " + text;
  }
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  const bool ours = st.st_uid == ::geteuid() || st.st_uid == 0;
  if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid()) || !ours)
    return "the folder may be written by others";
  return "";
}

std::vector<std::string> knownJavaRuntimePaths() {
  std::vector<std::string> out;
  if (const char* home = std::getenv("JAVA_HOME"); home != nullptr && *home != '\0') {
    const std::string h = home;
    for (const char* rel : {"/lib/server/libjvm.so", "/jre/lib/amd64/server/libjvm.so", "/lib/client/libjvm.so"})
      out.push_back(h + rel);
  }
  for (const char* p : {"/usr/lib/jvm/default-java/lib/server/libjvm.so",
                        "/usr/lib/jvm/java-17-openjdk-amd64/lib/server/libjvm.so",
                        "/usr/lib/jvm/java-11-openjdk-amd64/lib/server/libjvm.so",
                        "/usr/lib/jvm/jre/lib/server/libjvm.so"})
    out.emplace_back(p);
  return out;
}

}  // namespace plat
