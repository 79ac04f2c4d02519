// fsi/fsi_pathname.cpp — the path-name index: its build in one pass over "Path", and its reads.
#include "fsi/fsi_pathname.h"

#include <vector>

#include "fsi/fsi_indexcache.h"
#include "fsi/fsi_progress.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/smf/smf_field.h"
#include "xpl/smf/smf_blockstream.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char* kFsiPathNameSource = "fsi_pathname";
constexpr int kFsiPathNameBlockBytes = 32768;
constexpr int kFsiPathNameRestartRows = 8;
//! Levels below level 0 the build keeps (the path-level index's limit as well).
constexpr int kFsiPathNameMaxLevels = 511;
//! Under "hide_paths" the names from this level of the whole path on (base items included) are
//! written hidden: the top's four levels stay readable, whatever the base's length.
constexpr int kFsiPathNameFirstHiddenLevel = 5;
//! The cache name's part for hidden paths. "~H1" caches hid from the third level below the base;
//! they keep their streams and are never opened for this rule.
constexpr char kFsiPathNameHiddenPart[] = "~H2";

//! A column of the current row as a 64-bit integer, or `absent` when the table lacks it.
struct FsiPathNameColumn {
  SMF_Field* field = nullptr;
  const SMF_FieldMeta* meta = nullptr;
  void bind(SMF_ReaderTable& table, const char* name, bool required) {
    const int index = required ? table.getFieldIndex(name) : table.schema().getFieldIndex(name, false);
    if (index < 0) return;
    field = &table.row().field(index);
    meta = &table.schema().getField(index);
  }
  int64_t get(int64_t absent) const {
    if (field == nullptr) return absent;
    int64_t out = 0;
    field->asI64(*meta, out);
    return out;
  }
};

[[noreturn]] void fsiPathNameOrphan(int64_t number, int64_t parent) {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceNumber(number, "number");
  XPK_ThreadGlobal::traceNumber(parent, "parent");
  throw XPK_Exception(kFsiPathNameSource, __LINE__, "ValueError", "number,parent",
                      "Folder $number names the parent $parent, which is not a folder above it");
}

[[noreturn]] void fsiPathNameTooDeep(int64_t number) {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceNumber(number, "number");
  throw XPK_Exception(kFsiPathNameSource, __LINE__, "AssertionError", "number",
                      "Folder $number lies deeper than the index's 511 levels");
}

//! The base items' texts: a list or tuple gives its items, another value counts as one item.
void fsiPathNameBaseItems(FSI_Reader& reader, std::vector<std::string>& out) {
  AXO_Object base = reader.parameters().get("base");
  if (base.isEmpty() || base.is(kAxoNoneType)) return;
  auto textOf = [](const AXO_Object& item) { return item.is(kAxoStringType) ? AXO_Object_AsString(item) : std::string(); };
  if (base.is(kAxoListType) || base.is(kAxoTupleType)) {
    const int32_t count = base->__len__();
    for (int32_t i = 0; i < count; ++i) {
      AXO_Object item, key;
      AXO_Int_Set(key, i);
      base->__getitem__(item, key);
      out.push_back(textOf(item));
    }
    return;
  }
  out.push_back(textOf(base));
}
}  // namespace

void FSI_HiddenComponent(std::string_view name, EPA_StringDigest& digest, std::string& out) {
  SMF_MaskName(name, false, digest, out);
}

bool FSI_OptionPresent(FSI_Reader& reader, const char* key) {
  AXO_Lua* lua = reader.getLua();
  XPK_ASSERT(kFsiPathNameSource, lua != nullptr);
  AXO_Object options;
  AXO_Tuple args;
  args.appendString("options");
  lua->getglobal(options, args);
  if (options.isEmpty() || options.is(kAxoNoneType)) return false;
  return AXO_Dictionary(options).hasKey(AXO_String_New(key));  // not a dictionary: the cast's TypeError
}

std::unique_ptr<FSI_IndexHelper> FSI_PathNameHelper_Make(FSI_Reader& reader) {
  auto helper = std::make_unique<FSI_PathNameHelper>(reader);
  helper->openOrBuild();
  return helper;
}

FSI_PathNameHelper::FSI_PathNameHelper(FSI_Reader& reader) : m_reader(reader) {
  XPK_ASSERT(kFsiPathNameSource, reader.getLua() != nullptr);
  m_hidePaths = FSI_OptionPresent(reader, "hide_paths");
}

FSI_PathNameHelper::~FSI_PathNameHelper() {
  m_filter.reset();
  m_table.reset();
  m_data.reset();
}

void FSI_PathNameHelper::openOrBuild() {
  FSI_IndexCacheLayout layout{kFsiPathNameHeaderPrefix, kFsiPathNameDataPrefix, kFsiPathNameVersion,
                              m_hidePaths ? kFsiPathNameHiddenPart : "", FSI_CacheBaseParts(m_reader)};
  FSI_OpenOrBuildIndex(
      m_reader, layout, [this](const std::string& data) { openData(data); },
      [this](const std::string& data, const std::string& lockName) { build(data, lockName); });
}

void FSI_PathNameHelper::openData(const std::string& dataName) {
  m_filter.reset();
  m_table.reset();
  m_data.reset();
  auto data = std::make_unique<SMF_Reader>();
  data->open(dataName);
  auto table = std::make_unique<SMF_ReaderTable>();
  table->connect(*data, kFsiPathNameTable);
  m_pathColumn = table->getFieldIndex("Path");
  if (table->getRowCount() > 0) table->seek(1);
  m_data = std::move(data);
  m_table = std::move(table);
  m_filter = std::make_unique<FSI_RecordFilter>(m_reader, *m_table);
}

const std::string& FSI_PathNameHelper::pathOf(int64_t number) {
  if (m_table->getRowNumber() != number) m_table->seek(number);
  return static_cast<SMF_StringField&>(m_table->row().field(m_pathColumn)).text();
}

void FSI_PathNameHelper::build(const std::string& dataName, const std::string& lockName) {
  // 1. The scan's folders.
  SMF_ReaderTable paths;
  paths.connect(m_reader, "Path");
  FsiPathNameColumn number, parent, owner, group, mode;
  number.bind(paths, "Number", true);
  parent.bind(paths, "Parent", true);
  const int nameIndex = paths.getFieldIndex("Name");
  owner.bind(paths, "Owner", false);
  group.bind(paths, "Group", false);
  mode.bind(paths, "Mode", false);

  // 2. The writer.
  // The cache is rebuilt whenever it is stale: LZ4's fast compressor, as the path-level index.
  SMF_Lz4LevelScope fastCompression(0);
  SMF_Writer writer;
  writer.open(dataName);
  SMF_WriterTable out;
  SMF_I32 wNumber(out, "Number", nullptr, "S");
  SMF_I32 wOwner(out, "Owner", nullptr, "M");
  SMF_I32 wGroup(out, "Group", nullptr, "M");
  SMF_I32 wMode(out, "Mode", nullptr, "M");
  SMF_I32 wLevels(out, "Levels", nullptr, "M");
  SMF_I32 wLength(out, "Length", nullptr, "M");
  SMF_String wPath(out, "Path", nullptr, "S");
  wPath.setTag("style", SMF_Value::ofText("pathname"));
  out.connect(writer, kFsiPathNameTable, kFsiPathNameBlockBytes, kFsiPathNameRestartRows);

  // 3. The levels: numbers, and the joined text with the end of each level in it, so that a
  // row's path is a resize and an append. Level 0 is the empty top; without a base it stands for
  // the point above the first folder (number 1), with one the base items do.
  std::vector<std::string> baseItems;
  fsiPathNameBaseItems(m_reader, baseItems);
  std::vector<int64_t> numbers{baseItems.empty() ? 1 : 0};
  std::vector<size_t> ends{1};
  std::string text = "/";
  for (const auto& item : baseItems) {
    if (static_cast<int>(numbers.size()) > kFsiPathNameMaxLevels) fsiPathNameTooDeep(1);
    text += item;
    text += '/';
    numbers.push_back(1);
    ends.push_back(text.size());
  }
  const int baseDepth = static_cast<int>(baseItems.size());

  // 4. The base row, as the base reads.
  wNumber.set(1);
  wOwner.set(0);
  wGroup.set(0);
  wMode.set(0);
  wLevels.set(0);
  wLength.set(1);
  wPath.set(text.c_str() + 1);
  out.append();

  // Folder rows hide by the level in the whole path, so base items that deep are hidden in them
  // too; "Length" counts from the end of the base as it stands there.
  std::string hidden;
  if (m_hidePaths && baseDepth >= kFsiPathNameFirstHiddenLevel) {
    text.resize(ends[kFsiPathNameFirstHiddenLevel - 1]);
    for (int level = kFsiPathNameFirstHiddenLevel; level <= baseDepth; ++level) {
      FSI_HiddenComponent(baseItems[static_cast<size_t>(level - 1)], m_digest, hidden);
      text += hidden;
      text += '/';
      ends[static_cast<size_t>(level)] = text.size();
    }
  }
  const size_t baseBytes = text.size();

  // 5. Progress.
  FSI_Progress progress(kFsiChannelHelper);
  progress.setMessage("progress.building_path_index", "Indexing Paths - ${0}%");
  progress.setLockName(lockName);
  progress.total = paths.getRowCount();

  // 6. The folders in table order: each one's parent is on the stack (walk order).
  paths.top();
  for (int64_t row = 1; row <= paths.getRowCount(); ++row) {
    paths.next();
    const int64_t n = number.get(0);
    const int64_t p = parent.get(0);
    const std::string& name = static_cast<SMF_StringField&>(paths.row().field(nameIndex)).text();
    // The parent is the top or a level below it; the levels above the parent are closed. The
    // base levels stay: a folder that names none of the open levels is a broken scan.
    size_t depth = numbers.size();
    while (depth > static_cast<size_t>(baseDepth) && numbers[depth - 1] != p) --depth;
    if (depth <= static_cast<size_t>(baseDepth) || numbers[depth - 1] != p) fsiPathNameOrphan(n, p);
    if (depth > static_cast<size_t>(kFsiPathNameMaxLevels)) fsiPathNameTooDeep(n);
    numbers.resize(depth);
    ends.resize(depth);
    text.resize(ends.back());
    if (m_hidePaths && static_cast<int>(depth) >= kFsiPathNameFirstHiddenLevel) {
      FSI_HiddenComponent(name, m_digest, hidden);
      text += hidden;
    } else {
      text += name;
    }
    text += '/';
    numbers.push_back(n);
    ends.push_back(text.size());

    wNumber.set(static_cast<int32_t>(n));
    wOwner.set(static_cast<int32_t>(owner.get(1)));
    wGroup.set(static_cast<int32_t>(group.get(1)));
    wMode.set(static_cast<int32_t>(mode.get(0)));
    wLevels.set(static_cast<int32_t>(depth) - baseDepth);
    wLength.set(static_cast<int32_t>(text.size() - baseBytes + 1));
    static_cast<SMF_StringField&>(out.row().field(6)).setText(std::string_view(text).substr(1));
    out.append();
    progress.step();
  }
  writer.close();
}
