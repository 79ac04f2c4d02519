// xpl/smf/smf_flag.cpp — flag names, values and the Flag handle.
#include "xpl/smf/smf_flag.h"

#include <algorithm>
#include <cstdio>

#include "xpl/smf/smf_error.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char* kSmfFlagSource = "smf_flag";

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

[[noreturn]] void raiseKeyError(const std::string& key) {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("key", key.c_str());
  throw XPK_Exception(kSmfFlagSource, __LINE__, "KeyError", "key", XPK_EditionText("$key", "%(key)s"));
}

const SMF_Value& requiredTag(const SMF_Tags& tags, const std::string& key) {
  const SMF_Value* value = SMF_FindTag(tags, key);
  if (value == nullptr) raiseKeyError(key);
  return *value;
}

//! A part of a code text: hexadecimal or decimal digits; anything else makes the code invalid.
bool parsePart(const std::string& text, int base, uint32_t& out) {
  out = 0;
  if (text.empty()) return false;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    out = out * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    if (out > 0xFFFFFF) return false;
  }
  return true;
}

uint32_t codeOf(const std::string& text) {
  uint32_t group = 0, low = 0, sub = 0, index = 0;
  if (text.size() == 8 || text.size() == 10) {
    if (!parsePart(text.substr(0, 4), 16, group) || !parsePart(text.substr(4), 10, low)) return 0;
    return group * 65536 + (low & 0xFFFF);
  }
  // gggg:ss:iiii — ':' at positions 4 and 7.
  const bool coded = (text.size() > 7 && text[7] == ':') || (text.size() == 12 && text[4] == ':');
  if (!coded || text.size() < 9 || text[4] != ':') return 0;
  if (!parsePart(text.substr(0, 4), 16, group) || !parsePart(text.substr(5, 2), 10, sub) ||
      !parsePart(text.substr(8), 10, index))
    return 0;
  return group * 65536 + ((sub * 1024 + index) & 0xFFFF);
}

struct NameGroup {
  uint32_t group;
  uint32_t sub;
  uint32_t firstIndex;
  std::vector<const char*> names;
};

const std::vector<NameGroup>& builtInNames() {
  static const std::vector<const char*> kAttributes = {"R", "ReadOnly", "H", "Hidden", "S", "System", "A", "Archive"};
  static const std::vector<const char*> kNtfsAttributes = {
      "R", "ReadOnly", "H", "Hidden", "S", "System", "A", "Archive", "C", "Compressed",
      "E", "Encrypted", "O", "Offline", "Re", "ReparsePoint", "Sp", "SparseFile", "T", "Temporary"};
  static const std::vector<NameGroup> table = {
      {0x0069, 60, 1, {"Name", "Type", "Last Login"}},
      {0x0070, 30, 0, kAttributes},
      {0x0102, 60, 0, kAttributes},
      {0x0111, 60, 0, kNtfsAttributes},
      {0x0112, 60, 0, kNtfsAttributes},
      {0x0113, 60, 0, {"Size", "Space", "Files", "Paths", "Last Modified", "Last Accessed"}},
      {0x0121, 60, 0, kAttributes},
      {0x0122, 60, 0, kAttributes},
      {0x0123, 60, 0, {"Size", "Space", "Files", "Paths"}},
      {0x0142, 60, 0, {"ReadOnly", "Hidden", "System", "ExecuteOnly", "Archive", "Shareable", "DontSuballocate",
                       "Transactional", "Indexed", "ReadAudit", "WriteAudit", "ImmediatePurge", "RenameInhibit",
                       "DeleteInhibit", "CopyInhibit", "Migrated", "DontMigrate", "ImmediateCompress", "Compressed",
                       "DontCompress", "CantCompress", "Ro", "H", "Sy", "X", "A", "Sh", "Ds", "T", "I", "Ra", "Wa",
                       "P", "Ri", "Di", "Ci", "M", "Dm", "Ic", "Co", "Dc", "Cc"}},
      {0x0147, 60, 0, {"Trustee", "Rights", "Inherited Rights Filter"}},
      {0x0147, 60, 10, {"Supervisor", "Read", "Write", "Create", "Erase", "Modify", "File Scan", "Access Control"}},
      {0x0147, 60, 20, {"S", "R", "W", "C", "E", "M", "F", "A"}},
      {0x01F0, 60, 0, {"Size", "Space", "Files", "Paths", "Largest File", "Last Modified", "Last Accessed", "Last Deleted"}},
      {0x01F0, 60, 10, {"Owner", "Size", "Space", "Files", "Largest File", "Last Access", "Last Modify", "Last Login", "Owner Type"}},
      {0x01F0, 60, 20, {"Type", "Files", "Size", "Space"}},
      {0x01F3, 60, 0, {"New", "Common", "Missing", "Net Size", "Net Space"}},
      {0x0601, 60, 1, {"Name", "Attributes", "Modified", "Modified By", "Created", "Created By", "Archived", "Archived By", "Name (8.3)"}},
      {0x0603, 60, 1, {"Name", "Name (8.3)", "Size", "Space", "Attributes", "Modified", "Modified By", "Created", "Created By", "Accessed"}},
      {0x0603, 60, 13, {"Archived", "Archived By"}},
      {0x0603, 60, 16, {"NameSpace", "EA Data Size", "EA Key Count", "EA Key Size", "Deleted", "Deleted By"}},
  };
  return table;
}
}  // namespace

std::string SMF_FlagBuiltInName(const std::string& codeText) { return SMF_FlagBuiltInNameOfCode(codeOf(codeText)); }

std::string SMF_FlagBuiltInNameOfCode(uint32_t code) {
  const uint32_t group = code >> 16;
  const uint32_t low = code & 0xFFFF;
  for (const auto& entry : builtInNames()) {
    if (entry.group != group) continue;
    const uint32_t first = entry.sub * 1024 + entry.firstIndex;
    if (low >= first && low < first + entry.names.size()) return entry.names[low - first];
  }
  return "";
}

// ==== Column data ===============================================================================

SMF_FlagData::SMF_FlagData(const SMF_FieldMeta& meta) {
  const SMF_Tags& tags = meta.tags();
  if (const SMF_Value* names = SMF_FindTag(tags, "SN")) {
    m_short = split(names->cString(), ';');
    const SMF_Value* longNames = SMF_FindTag(tags, "LN");
    m_long = split(longNames != nullptr ? longNames->cString() : std::string(), ';');
    // An absent or empty "SN" holds no names at all.
    if (names->cString().empty()) m_short.clear();
    if (longNames == nullptr || longNames->cString().empty()) m_long.clear();
  } else {
    int64_t count = 0;
    if (const SMF_Value* c = SMF_FindTag(tags, "C")) count = c->isInt() ? c->integer : SMF_ParseInt64(c->cString().c_str());
    if (count > kSmfMaxFlagNames)
      SMF_RaiseDatabaseError(kSmfFlagSource, __LINE__, kSmfErrorRuntime, "", "A Flag column cannot hold more than 126 names");
    for (int64_t i = 0; i < count; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "S%lld.", static_cast<long long>(i));
      m_short.push_back(SMF_FlagBuiltInName(SMF_ValueText(requiredTag(tags, key))));
    }
    for (int64_t i = 0; i < count; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "L%lld.", static_cast<long long>(i));
      m_long.push_back(SMF_FlagBuiltInName(SMF_ValueText(requiredTag(tags, key))));
    }
  }
  const int n = static_cast<int>(std::min<size_t>(m_short.size(), 1000));
  if (n > kSmfMaxFlagNames)
    SMF_RaiseDatabaseError(kSmfFlagSource, __LINE__, kSmfErrorRuntime, "", "A Flag column cannot hold more than 126 names");
  m_byteCount = (n + 1) / 8 + 1;
}

void SMF_FlagData::columnOptions(SMF_Tags& tags) const {
  std::vector<SMF_Value> names;
  for (const auto& name : m_short) names.push_back(SMF_Value::ofText(name));
  SMF_SetTag(tags, "shortdecode", SMF_Value::ofList(std::move(names)));
}

// ==== Value =====================================================================================

SMF_FlagField::SMF_FlagField(SMF_FieldMeta& meta, SMF_RecordData* row) : SMF_Field(meta, row) {
  if (!meta.data) meta.data = std::make_shared<SMF_FlagData>(meta);
}

void SMF_FlagField::asString(const SMF_FieldMeta&, SMF_Value& result) {
  fetch();
  std::string text;
  const auto& names = data().shortNames();
  bool first = true;  // (not text.empty(): an empty name still takes its place in the list)
  for (size_t i = 0; i < names.size(); ++i) {
    if (!bit(static_cast<int>(i))) continue;
    if (!first) text += ',';
    first = false;
    text += names[i];
  }
  result = SMF_Value::ofText(std::move(text));
}

void SMF_FlagField::assignUTF8(const char* text) {
  clear();
  const auto& names = data().shortNames();
  for (const std::string& token : split(text, ',')) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == token) setBit(static_cast<int>(i), true);
  }
}

void SMF_FlagField::assignObject(const SMF_Value& value) {
  if (value.isNone()) SMF_RaiseError(kSmfFlagSource, __LINE__, "RuntimeError", "Null object passed to AXO_Object_AsString");
  assignUTF8(SMF_ValueText(value).c_str());
}

// ==== Handle ====================================================================================

SMF_FieldMeta& SMF_Flag::boundMeta() {
  value();  // raises when unbound
  return m_table->schema().getField(m_index);
}

int SMF_Flag::addFlagName(const std::string& shortName, const std::string& longName) {
  SMF_FieldMeta& meta = boundMeta();
  SMF_Tags tags = meta.getTags();
  const SMF_Value* sn = SMF_FindTag(tags, "SN");
  const SMF_Value* ln = SMF_FindTag(tags, "LN");
  std::string shortText = sn != nullptr ? sn->cString() : std::string();
  std::string longText = ln != nullptr ? ln->cString() : std::string();
  int index = 0;
  if (!shortText.empty())
    for (const auto& name : split(shortText, ';'))
      if (!name.empty()) ++index;
  if (!shortText.empty()) shortText += ';';
  shortText += shortName;
  if (!longText.empty()) longText += ';';
  longText += longName;
  SMF_SetTag(tags, "SN", SMF_Value::ofText(shortText));
  SMF_SetTag(tags, "LN", SMF_Value::ofText(longText));
  meta.setTags(tags);
  // The row's values read the names through the column data: load them again.
  meta.data = std::make_shared<SMF_FlagData>(meta);
  return index;
}

void SMF_Flag::defineFlag(const std::string& shortName, const std::string& longName) {
  m_bits[shortName] = addFlagName(shortName, longName);
}

void SMF_Flag::setByName(const std::string& shortName) {
  SMF_FlagField& field = flagValue();
  auto hit = m_bits.find(shortName);
  if (hit == m_bits.end()) raiseKeyError(shortName);
  field.setBit(hit->second, true);
}

void SMF_Flag::set(int bit, bool on) { flagValue().setBit(bit, on); }

void SMF_Flag::setLow(uint64_t bits, int count) {
  uint8_t* bytes = flagValue().bytes();
  count = std::min({count, 64, 8 * kSmfFlagBytes});
  for (int at = 0; at < count; at += 8) {
    const int n = std::min(8, count - at);
    const uint8_t mask = static_cast<uint8_t>((1u << n) - 1);
    bytes[at / 8] = static_cast<uint8_t>((bytes[at / 8] & ~mask) | ((bits >> at) & mask));
  }
}

void SMF_Flag::clearAll() {
  SMF_FlagField& field = flagValue();
  const int n = static_cast<int>(field.data().shortNames().size());
  for (int i = 0; i < n; ++i) field.setBit(i, false);
}

void SMF_Flag::setNames(const std::vector<std::string>& names) {
  clearAll();
  for (const auto& name : names) setByName(name);
}

int SMF_Flag::getFlagCount() { return static_cast<int>(flagValue().data().shortNames().size()); }

bool SMF_Flag::get(int bit) {
  SMF_FlagField& field = flagValue();
  field.fetch();
  return field.bit(bit);
}
