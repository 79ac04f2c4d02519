// xpl/epa/epa_resources.cpp — resource unpacking and the Java runtime search.
#include "xpl/epa/epa_resources.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "xpl/epa/epa_filestream.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_stringdigest.h"
#include "xpl/platform/plat_dl.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Keeps a table of files embedded in the program, writes the absent ones to disk at start, and
// looks for a Java runtime when loading one has failed. The start function derives the
// executable's folder and passes it to the unpacker, which walks the table and checks each entry's
// hash before it looks at the disk. An entry has to be in the table before that walk, because
// nothing here unpacks later additions. The Java search does not use the table; it has its own
// path list.
constexpr char kEpaResourcesSource[] = "epa_resources";

// The table is built on the first call, so a registration made from another file's static
// initializer still finds it constructed.
std::vector<const EPA_Resource*>& table() {
  static std::vector<const EPA_Resource*> t;
  return t;
}

[[noreturn]] void refuse(const std::string& file, const char* why) {
  XPK_Trace trace;
  XPK_Trace::addString("name", file.c_str());
  XPK_Trace::addString("why", why);
  throw XPK_Exception(kEpaResourcesSource, __LINE__, "SecurityError", "name,why",
                      XPK_EditionText("Resource '$name' refused: $why", "Resource '%(name)s' refused: %(why)s"));
}

// A missing digest text becomes an empty string, which cannot equal a 40-digit hash, so the
// callers' comparison fails.
std::string sha1Of(const unsigned char* bytes, size_t n) {
  EPA_StringDigest digest;
  EPA_String hex;
  digest.sha1Hex(reinterpret_cast<const char*>(bytes), static_cast<int>(n), hex);
  return hex.cString() != nullptr ? hex.cString() : "";
}

bool hasEntry(const std::string& folder, const char* pattern, const std::string& fileName, bool marker) {
  for (const plat::ListedFile& f : plat::listFiles(plat::joinPath({folder, pattern}))) {
    std::string name = f.name;
    if (marker) {
      // The size test keeps the subtraction from wrapping. "zlib1.def" loses its last three
      // characters and gains "dll", giving "zlib1.dll" to compare with the library name.
      if (name.size() < 3) continue;
      name = name.substr(0, name.size() - 3) + "dll";
    }
    if (name == fileName) return true;  // exact: case matters
  }
  return false;
}
}  // namespace

void EPA_Resources_Add(const EPA_Resource* resource) { table().push_back(resource); }

std::string EPA_Resources_FileName(const char* resourceName) {
  std::string lower;
  for (const char* p = resourceName; *p != '\0'; ++p) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
  std::string out;
  for (size_t i = 0; i < lower.size(); ++i) {
    // Pairs are taken from left to right, so "A___B" becomes "a._b". At the last character only
    // one is left to compare, which never matches.
    if (lower.compare(i, 2, "__") == 0) {
      out.push_back('.');
      ++i;
    } else {
      out.push_back(lower[i]);
    }
  }
  return out;
}

void EPA_Resources_Unpack(const std::string& folder, const std::string& workFolder) {
  for (const EPA_Resource* r : table()) {
    const std::string fileName = EPA_Resources_FileName(r->name);
    const std::string target = folder.empty() ? fileName : folder + "/" + fileName;
    // This comes before the marker test, so damaged embedded bytes stop the start even for a
    // resource that would have been skipped.
    if (sha1Of(r->bytes, r->size) != r->sha1) refuse(fileName, "embedded bytes do not match their hash");
    // A marker skips both the write and the hash check of a library already present.
    if (hasEntry(workFolder, "*.def", fileName, true)) continue;
    if (hasEntry(workFolder, "*.dll", fileName, false) || plat::isRegularFile(target)) {
      // An existing library is never replaced, but it must be the one we carry.
      if (!plat::isRegularFile(target)) continue;  // present only in the working folder
      std::ifstream in(target, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      const std::string have = s.str();
      if (sha1Of(reinterpret_cast<const unsigned char*>(have.data()), have.size()) != r->sha1)
        refuse(fileName, "the file present differs from the embedded one");
      continue;
    }
    // The folder is examined only when a file is about to be written; an empty folder name means
    // the current one.
    const std::string problem = plat::privateFolderProblem(folder.empty() ? "." : folder);
    if (!problem.empty()) refuse(fileName, problem.c_str());
    EPA_OFileStream out;
    out.open(target, "wb");
    out.write(r->bytes, r->size);
    out.close();
  }
}

void EPA_Resources_LifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (!start) return;  // every edition carries its resources beside the program
  const std::string exe = plat::executablePath();
  const size_t slash = exe.rfind('/');
  // "/opt/app/run" gives "/opt/app"; a path without a slash gives an empty folder.
  EPA_Resources_Unpack(slash == std::string::npos ? std::string() : exe.substr(0, slash), ".");
}

void EPA_Resources_RegisterLifecycle() { EPA_LifeCycle_Register(EPA_Resources_LifeCycle, nullptr, "XPK_Resources"); }

const std::vector<const EPA_Resource*>& EPA_Resources_List() { return table(); }

std::vector<std::string>& EPA_JavaRuntimePaths() {
  // The vector is never deleted, so it stays usable while other static objects are being
  // destroyed.
  static std::vector<std::string>* paths = new std::vector<std::string>;
  return *paths;
}

void* EPA_ResolveFailedLoad(const char* library) {
  const std::string name = library != nullptr ? library : "";
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "jvm.dll" || lower == "libjvm.so") {
    // Works on a copy, so the platform's places are tried after the script's paths without being
    // added to the shared list.
    std::vector<std::string> candidates = EPA_JavaRuntimePaths();
    for (std::string& p : plat::knownJavaRuntimePaths()) candidates.push_back(std::move(p));
    for (const std::string& p : candidates) {
      if (!plat::isRegularFile(p)) continue;
      // A file that exists but does not load is passed over and the next candidate is tried.
      if (void* handle = plat::loadLibrary(p, nullptr)) return handle;
    }
  }
  const std::string text = "Could not load '" + name + "'";
  throw XPK_Exception("xpk_resources_win32", __LINE__, "RuntimeError", "", text.c_str());
}
