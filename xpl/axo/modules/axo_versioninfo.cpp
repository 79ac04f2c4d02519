// xpl/axo/modules/axo_versioninfo.cpp — version information.
#include "xpl/axo/modules/axo_versioninfo.h"

#include <cstdio>
#include <mutex>

#include "axo_sourcestamp.h"
#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/platform/plat_lcid.h"

// Defined by the table qv_version_table generates; absent from programs without one.
extern "C" __attribute__((weak)) const char* qv_version_table(size_t* size);

namespace {
// Answers which build is running from two sources: a stamp compiled into the program, and a table
// of NUL-terminated keys and values behind a magic prefix. A resource name becomes a full path by
// way of the table's translation entry, and that path is looked up by a linear walk. The script
// object copies the common answers into its attributes at construction and reads other names from
// the table on demand. A replacement table, set under the lock, takes precedence over the
// program's own.
constexpr std::string_view kVersionTableMagic("QV-VERSION-1\0", 13);
// A table larger than this is not ours.
constexpr size_t kVersionTableMax = 1 << 20;

std::mutex g_versionTableLock;
bool g_versionTableReplaced = false;
std::string g_versionTableReplacement;

int versionInfoHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A missing value is stored as None, so the attribute exists either way and a later subscript
// finds it without going back to the table.
void versionInfoSet(AXO_Dictionary& attributes, const char* name, const std::optional<std::string>& value) {
  if (value)
    attributes.setString(name, value->c_str());
  else
    attributes.set(name, AXO_Object(AXO_None()));
}
}  // namespace

std::string_view AXO_VersionInfo_Table() {
  {
    std::lock_guard<std::mutex> hold(g_versionTableLock);
    if (g_versionTableReplaced) return g_versionTableReplacement;
  }
  // A weak symbol that nothing defines has a null address, so it must be tested before the call.
  if (qv_version_table == nullptr) return {};
  size_t size = 0;
  const char* table = qv_version_table(&size);
  if (table == nullptr || size > kVersionTableMax) return {};
  return std::string_view(table, size);
}

void AXO_VersionInfo_SetTable(std::string_view table, bool use) {
  std::lock_guard<std::mutex> hold(g_versionTableLock);
  g_versionTableReplaced = use;
  g_versionTableReplacement.assign(table);
}

std::optional<std::string> AXO_VersionInfo_Query(std::string_view table, std::string_view key) {
  if (table.substr(0, kVersionTableMagic.size()) != kVersionTableMagic) return std::nullopt;
  size_t at = kVersionTableMagic.size();
  while (at < table.size()) {
    const size_t keyEnd = table.find('\0', at);
    // An empty key ends the table. A key or value without its closing NUL also ends the walk with
    // no answer, so no read passes the end.
    if (keyEnd == std::string_view::npos || keyEnd == at) return std::nullopt;
    const size_t valueEnd = table.find('\0', keyEnd + 1);
    if (valueEnd == std::string_view::npos) return std::nullopt;
    if (table.substr(at, keyEnd - at) == key) return std::string(table.substr(keyEnd + 1, valueEnd - keyEnd - 1));
    // Steps over the value's NUL to the next key: for "A", NUL, "xy", NUL at offset 13, keyEnd is
    // 14, valueEnd is 17 and the next pair starts at 18.
    at = valueEnd + 1;
  }
  return std::nullopt;
}

std::optional<std::string> AXO_VersionInfo_ResourceString(std::string_view name) {
  const std::string_view table = AXO_VersionInfo_Table();
  if (table.empty()) return std::nullopt;
  char block[16];
  const std::optional<std::string> translation = AXO_VersionInfo_Query(table, "\\VarFileInfo\\Translation");
  int bytes[4] = {-1, -1, -1, -1};
  if (translation && translation->size() == 8) {
    for (int i = 0; i < 4; ++i) {
      const int high = versionInfoHex((*translation)[2 * i]);
      const int low = versionInfoHex((*translation)[2 * i + 1]);
      // One bad digit leaves -1 here, which later selects the default language for the whole
      // block.
      bytes[i] = high < 0 || low < 0 ? -1 : high * 16 + low;
    }
  }
  // Each pair of bytes is a little-endian word, so it is printed swapped: the entry "0904B004"
  // gives the block "040904B0".
  if (bytes[0] >= 0 && bytes[1] >= 0 && bytes[2] >= 0 && bytes[3] >= 0)
    std::snprintf(block, sizeof block, "%02X%02X%02X%02X", bytes[1] & 0xFF, bytes[0] & 0xFF, bytes[3] & 0xFF, bytes[2] & 0xFF);
  else
    std::snprintf(block, sizeof block, "%04X04B0", plat::systemDefaultLcid() & 0xFFFF);
  std::string key = "\\StringFileInfo\\";
  key += block;
  key += '\\';
  key += name;
  return AXO_VersionInfo_Query(table, key);
}

std::optional<std::string> AXO_VersionInfo_BuildLabel(std::string_view stamp) {
  std::optional<std::string> label;
  size_t at = 0;
  // The bound includes size() so that an empty last part is still visited; the loop ends once at
  // is size() + 1.
  while (at <= stamp.size()) {
    size_t end = stamp.find('/', at);
    if (end == std::string_view::npos) end = stamp.size();
    const std::string_view part = stamp.substr(at, end - at);
    // A "trunk" part wins at once, even after a build label was found. Otherwise the scan goes on,
    // so "build-7/build-9" answers "9".
    if (part == "trunk") return std::string("(dev build)");
    if (part.substr(0, 6) == "build-") label = std::string(part.substr(6));
    at = end + 1;
  }
  return label;
}

const char* AXO_VersionInfo_SourceStamp() { return kAxoSourceStamp; }

AXO_VersionInfo::AXO_VersionInfo(std::string_view stamp) : AXO_ModuleType(kAxoVersionInfoType) {
  m_attributes.setString("svnurl", std::string(stamp).c_str());
  if (std::optional<std::string> label = AXO_VersionInfo_BuildLabel(stamp)) m_attributes.setString("build", label->c_str());
  for (const char* name : {"LegalCopyright", "FileVersion", "ProductVersion", "ProductName", "InternalName"})
    versionInfoSet(m_attributes, name, AXO_VersionInfo_ResourceString(name));
  const std::optional<std::string> product = AXO_VersionInfo_ResourceString("ProductVersion");
  // Without a product version the numbered fields stay unset, unlike the strings above, which
  // become None.
  if (!product) return;
  const char* fields[] = {"Major", "Minor", "Revision", "build"};
  size_t at = 0;
  // "7, 0, 12, 3456" gives Major "7", Minor "0", Revision "12" and build "3456". The last replaces
  // the label taken from the stamp; with fewer commas the remaining fields are not touched.
  for (const char* field : fields) {
    size_t end = product->find(',', at);
    if (end == std::string::npos) end = product->size();
    size_t from = at;
    while (from < end && ((*product)[from] == ' ' || (*product)[from] == '\t' || (*product)[from] == '\r' || (*product)[from] == '\n')) ++from;
    m_attributes.setString(field, product->substr(from, end - from).c_str());
    if (end == product->size()) break;
    at = end + 1;
  }
}

void AXO_VersionInfo::__getitem__(AXO_Object& result, const AXO_Object& key) {
  // Attributes come first, including those stored as None, so a table replaced after construction
  // does not change them.
  if (m_attributes.hasKey(key)) {
    result = m_attributes.get(key);
    return;
  }
  std::string name;
  AXO_Object_AsString(key, name);
  const std::optional<std::string> value = AXO_VersionInfo_ResourceString(name);
  if (value)
    AXO_String_Set(result, *value);
  else
    AXO_Object_SetNone(result);
}

void AXO_VersionInfo_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = AXO_Object(new AXO_VersionInfo(AXO_VersionInfo_SourceStamp()));
}

void AXO_VersionInfo_Register(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.versioninfo", "create", AXO_VersionInfo_Create);
}

void AXO_VersionInfo_RegisterLifecycle() { EPA_LifeCycle_Register(AXO_VersionInfo_Register, nullptr, nullptr); }
