// fsi/fsi_pathlevel.cpp — the path-level index: opening, the cursor and the queries.
#include "fsi/fsi_pathlevel.h"

#include <cstdio>

#include "fsi/fsi_indexcache.h"
#include "fsi/fsi_readertable.h"
#include "fsi/fsi_recordfilter.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_stringdigest.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_time.h"
#include "xpl/smf/smf_error.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Finds the cached path-level index for the current options and filter or has it built, then
// answers queries about one folder at a time. openOrBuild settles the cache name and openData
// connects the jump table; level tables are opened by ensureLevel as they are needed. The locate
// methods place a cursor (level, row), and the query methods read that row through cursorTable.
// Level tables are shared by the cursor, the child cache and the listings, so a table's current
// row lasts only until the next moveTo on it. An index must be open before the cursor is placed or
// read.
constexpr const char* kFsiPathLevelSource = "fsi_pathlevel";

// Options that are no dictionary, a missing key and a None value all count as 0, so a switch is
// off unless it is given.
int64_t fsiOptionInt(const AXO_Object& options, const char* key) {
  if (options.isEmpty() || !options.is(kAxoDictType)) return 0;
  AXO_Object v = AXO_Dictionary(options).get(key);
  if (v.isEmpty() || v.is(kAxoNoneType)) return 0;
  int64_t out = 0;
  AXO_Object_AsInt64(v, out);
  return out;
}

std::string fsiLevelTableName(int level) {
  // The width 3 is a minimum: level 7 gives "_PI007" and level 511 "_PI511". Sixteen bytes hold
  // the prefix, the longest 32-bit integer with its sign and the final zero.
  char name[16];
  std::snprintf(name, sizeof name, "_PI%03i", level);
  return name;
}

// Wraps an index as an object, the form in which __getitem__ takes its key.
AXO_Object fsiPathLevelInt(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}

// Both sides of a comparison that ignores case must pass through this same function, as
// matchChildName does for the stored names and for the name it looks up.
std::string fsiLowerText(const std::string& text) {
  EPA_Unicode u;
  u.setUtf8(text.c_str(), static_cast<int>(text.size()));
  u.toLower();
  return u.getUtf8();
}

// Turns a text of any length and any characters into 40 hex digits, which makes a filter usable as
// part of a cache name.
std::string fsiSha1Hex(const std::string& text) {
  EPA_StringDigest digest;
  EPA_String hex;
  digest.sha1Hex(text.data(), static_cast<int>(text.size()), hex);
  return hex.cString();
}

//! The epoch as a name part: its own text when it is plain letters and digits, else a digest.
std::string fsiEpochPart(const std::string& epoch) {
  // "12345" gives "~E12345"; "12:30" has a colon, so it becomes "~E" and the first 16 digits of
  // its digest. An empty epoch takes the digest as well, so the part never ends at "~E".
  bool plain = !epoch.empty();
  for (char c : epoch) plain = plain && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  return "~E" + (plain ? epoch : fsiSha1Hex(epoch).substr(0, 16));
}

// Being noreturn, it lets the callers use the column index right after their test for a negative
// one.
[[noreturn]] void fsiRaiseNotConnected() {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("type", kSmfErrorRuntime);
  throw XPK_Exception(kFsiPathLevelSource, __LINE__, "DatabaseError", "type", "Field is not connected to a table");
}
}  // namespace

// ORDER LEVEL COLUMNS
const FSI_LevelColumnLayout kFsiLevelColumns[kFsiLevelColumnCount] = {
    {"Name", kSmfTypeString, "D", false, false},        {"PathIndex", kSmfTypeI32, "M", false, false},
    {"PathParent", kSmfTypeI32, "M", false, false},     {"PathFiles", kSmfTypeI64, "D", false, false},
    {"PathMatches", kSmfTypeI64, "D", true, false},     {"PathDACLs", kSmfTypeI64, "D", false, false},
    {"PathSize", kSmfTypeI64, "D", false, false},       {"PathSpace", kSmfTypeI64, "D", false, false},
    {"PathHash", kSmfTypeString, "S", false, true},     {"ChildIndex", kSmfTypeI32, "M", false, false},
    {"ChildCount", kSmfTypeI32, "M", false, false},     {"TreePaths", kSmfTypeI32, "M", false, false},
    {"TreeFiles", kSmfTypeI64, "D", false, false},      {"TreeMatches", kSmfTypeI64, "D", true, false},
    {"TreeDACLs", kSmfTypeI64, "D", false, false},      {"TreeSize", kSmfTypeI64, "M", false, false},
    {"TreeSpace", kSmfTypeI64, "M", false, false},      {"TreeHash", kSmfTypeString, "S", false, true},
    {"TreeMaxCreated", kSmfTypeI64, "D", false, false}, {"TreeMaxModified", kSmfTypeI64, "D", false, false},
    {"TreeMaxAccessed", kSmfTypeI64, "D", false, false}, {"FileIndex", kSmfTypeI64, "M", false, false},
    {"DACLIndex", kSmfTypeI64, "M", false, false},
};

void FSI_TimeText(int64_t time, std::string& out) {
  plat::CalendarTime local;
  char text[64];
  // The year test keeps the text at 19 characters: year 87 prints as "0087", while 10000 would
  // need a fifth digit. The fields of local are looked at only when the conversion succeeded.
  if (!plat::localTimeOf(time, local) || local.year < 0 || local.year > 9999) {
    out = "0000-00-00 00:00:00";
    return;
  }
  std::snprintf(text, sizeof text, "%04i-%02i-%02i %02i:%02i:%02i", local.year, local.month, local.day, local.hour,
                local.minute, local.second);
  out = text;
}

// ---- Level tables -------------------------------------------------------------------------------

int64_t FSI_PathLevelTable::number(FSI_LevelColumn which) {
  // ensureLevel stores -1 for a column the table lacks, so an absent column raises here instead of
  // being used as a field index.
  const int index = column[static_cast<size_t>(which)];
  if (index < 0) fsiRaiseNotConnected();
  int64_t out = 0;
  table.row().field(index).asI64(table.schema().getField(index), out);
  return out;
}

void FSI_PathLevelTable::integers(FSI_LevelColumn which, int64_t first, int64_t count, std::vector<int64_t>& out) {
  const int index = column[static_cast<size_t>(which)];
  if (index < 0) fsiRaiseNotConnected();
  // The bulk read is tried first. The loop below appends all count values itself, so it relies on
  // a refused bulk read having added nothing to out.
  if (table.readIntegers(index, first, count, out)) return;
  // Rows 5, 6 and 7 are read for first = 5 and count = 3. This path moves the table's current row
  // and leaves it on the last one read.
  for (int64_t row = first; row < first + count; ++row) {
    moveTo(row);
    out.push_back(number(which));
  }
}

std::string FSI_PathLevelTable::text(FSI_LevelColumn which) {
  const int index = column[static_cast<size_t>(which)];
  if (index < 0) fsiRaiseNotConnected();
  SMF_Value value;
  table.getString(index, value);
  // A value that did not arrive as text is converted, so the caller gets a string either way.
  return value.kind == SMF_Value::Kind::text ? value.text : SMF_ValueText(value);
}

// ---- Creation and opening -----------------------------------------------------------------------

FSI_PathLevelHelper::FSI_PathLevelHelper(FSI_Reader& reader) : m_reader(reader) {
  AXO_Lua* lua = reader.getLua();
  XPK_ASSERT(kFsiPathLevelSource, lua != nullptr);
  AXO_Object options;
  AXO_Tuple args;
  args.appendString("options");
  lua->getglobal(options, args);
  // An integer flag here ("hide_paths": 0 shows the names), unlike the user and path-name
  // indexes, which hide whenever the key is present.
  m_hidePaths = fsiOptionInt(options, "hide_paths") != 0;
  // This flag does two jobs: it gives the index a cache name of its own in openOrBuild, and it
  // adds TreeHash to the tuples of appendTreeTotals and listChildTotals.
  m_digests = fsiOptionInt(options, "calc_digests") != 0;
}

FSI_PathLevelHelper::~FSI_PathLevelHelper() {
  // The members go in the order of their dependence: the filter before the File table it was made
  // on, and the level and jump tables before the reader they are connected to.
  m_buildFilter.reset();
  m_buildFiles.reset();
  for (auto& level : m_levels) level.reset();
  m_jump.reset();
  m_data.reset();
}

void FSI_PathLevelHelper::open(const AXO_Object& options) { openOrBuild(options, std::string()); }

void FSI_PathLevelHelper::openOrBuild(const AXO_Object& options, const std::string& filter) {
  m_filter = filter;
  FSI_IndexCacheLayout layout{kFsiPathLevelHeaderPrefix, kFsiPathLevelDataPrefix, kFsiPathLevelVersion, "", ""};
  // An index with digests has other columns than one without, so the two must not share a name.
  if (m_digests) layout.upperParts += "~D1";
  // A call that ended in an exception may have left its filter and File table behind; they are
  // dropped here, the filter first.
  m_buildFilter.reset();
  m_buildFiles.reset();
  if (!filter.empty()) {
    layout.upperParts += "~F" + fsiSha1Hex(filter);
    // The filter decides the name: hidden names and an epoch-dependent result each get a cache
    // of their own, so neither a request with other hiding nor one on another day reuses it.
    m_buildFiles = std::make_unique<FSI_ReaderTable>(m_reader);
    // The File table has to be open before the filter is made on it, and the filter prepared
    // before it can tell whether its result is cacheable.
    m_buildFiles->open("File", true);
    m_buildFilter = std::make_unique<FSI_RecordFilter>(m_reader, *m_buildFiles);
    m_buildFilter->prepare(filter, options);
    if (m_hidePaths) layout.upperParts += "~H1";
    if (m_buildFilter->isNotCacheable()) layout.upperParts += fsiEpochPart(m_buildFilter->effectiveEpoch());
  }
  // The names are taken only now because each part added to the layout above changes them. The
  // same layout goes to FSI_OpenOrBuildIndex below, so dataStreamName agrees with the stream that
  // is opened.
  FSI_IndexCacheNames names;
  FSI_IndexCacheNamesOf(m_reader, layout, names);
  m_dataName = names.data;
  FSI_OpenOrBuildIndex(
      m_reader, layout, [this](const std::string& data) { openData(data); },
      [this, &options](const std::string& data, const std::string& lockName) { build(data, lockName, options); });
  // The filter and its table serve only the build; queries on the open index do not use them.
  m_buildFilter.reset();
  m_buildFiles.reset();
}

void FSI_PathLevelHelper::openData(const std::string& dataName) {
  // Tables connected to the old reader go before the reader itself. The child caches go too, since
  // their rows and folder numbers belong to the old index.
  for (auto& level : m_levels) level.reset();
  m_jump.reset();
  m_data.reset();
  m_children.clear();
  m_locations.clear();
  m_level = m_row = 0;
  // Reader and jump table are held locally until both are connected, so a failure on the way
  // leaves m_data and m_jump null and not half set.
  auto data = std::make_unique<SMF_Reader>();
  data->open(dataName);
  auto jump = std::make_unique<SMF_ReaderTable>();
  jump->connect(*data, "-PathJump");
  m_jumpDepth = jump->getFieldIndex("Depth");
  m_jumpIndex = jump->getFieldIndex("Index");
  m_data = std::move(data);
  m_jump = std::move(jump);
  // Must follow the move into m_data, which ensureLevel connects to. It also makes an index
  // without its top level fail at opening and not at the first query.
  ensureLevel(0);
}

FSI_PathLevelTable& FSI_PathLevelHelper::ensureLevel(int level) {
  // The test comes before the array access, so a bad level raises instead of reading outside
  // m_levels.
  if (level < 0 || level >= kFsiPathLevels) {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceNumber(level, "level");
    throw XPK_Exception(kFsiPathLevelSource, __LINE__, "AssertionError", "level", "The path-level index has no level $level");
  }
  // Each level is connected once and kept. The table lives on the heap, so a returned reference
  // stays valid while other levels are opened, until openData or the destructor resets it.
  auto& slot = m_levels[static_cast<size_t>(level)];
  if (slot) return *slot;
  XPK_ASSERT(kFsiPathLevelSource, m_data != nullptr);
  auto table = std::make_unique<FSI_PathLevelTable>();
  table->table.connect(*m_data, fsiLevelTableName(level));
  SMF_RecordMeta& schema = table->table.schema();
  // The false lets a column be absent: it is stored as -1 and raises only when a query asks for
  // it.
  for (int c = 0; c < kFsiLevelColumnCount; ++c) table->column[static_cast<size_t>(c)] = schema.getFieldIndex(kFsiLevelColumns[c].name, false);
  // Without a filter each file counts as a match, so the match columns point at the file counts
  // and the queries need no case of their own.
  if (table->column[kFsiColPathMatches] < 0) table->column[kFsiColPathMatches] = table->column[kFsiColPathFiles];
  if (table->column[kFsiColTreeMatches] < 0) table->column[kFsiColTreeMatches] = table->column[kFsiColTreeFiles];
  // Levels 1 and 2 keep their names. In "/a/b/c/d/" only "c" and "d" are read through the
  // transform. The tag is set before the table is handed out, so no name is read without it.
  if (m_hidePaths && level > 2 && table->column[kFsiColName] >= 0)
    schema.getField(table->column[kFsiColName]).setTag("Transform", SMF_Value::ofText("PathName"));
  // Stored last: if connecting fails, the slot stays empty and the next call tries again.
  slot = std::move(table);
  return *slot;
}

// ---- The cursor -------------------------------------------------------------------------------

bool FSI_PathLevelHelper::locateNumber(int64_t number) {
  XPK_ASSERT(kFsiPathLevelSource, m_jump != nullptr);
  m_jump->seek(number);  // past the end: "Seek past end of table"
  int64_t depth = 0, row = 0;
  m_jump->row().field(m_jumpDepth).asI64(m_jump->schema().getField(m_jumpDepth), depth);
  m_jump->row().field(m_jumpIndex).asI64(m_jump->schema().getField(m_jumpIndex), row);
  // The cursor changes only after the seek and both reads, so a number beyond the last folder
  // leaves it where it was. Number 1 leads to (0, 1), the top.
  m_level = depth;
  m_row = row;
  m_namesStale = true;
  return true;
}

bool FSI_PathLevelHelper::locate(const AXO_Object& value, bool mustExist) {
  if (value.isEmpty()) return false;
  if (value.is(kAxoIntType)) return locateNumber(value.toInt());
  if (value.is(kAxoTupleType)) {
    AXO_Tuple tuple(value);
    // The pair is taken as given, without a look at the tables; a level outside the range raises
    // when cursorTable asks for it.
    m_level = tuple.get(0).toInt();
    m_row = tuple.get(1).toInt();
    m_namesStale = true;
    return true;
  }
  if (value.is(kAxoStringType)) return locatePath(AXO_Object_AsString(value), mustExist);
  return false;
}

bool FSI_PathLevelHelper::locatePath(const std::string& path, bool mustExist) {
  // A Windows-form path ("\\docs", "\\\\srv\\share") names no folder of the index: refused, never
  // read as the top.
  if (!path.empty() && path[0] == '\\') {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceString("name", path.c_str());
    throw XPK_Exception(kFsiPathLevelSource, __LINE__, "DevelopmentError", "name", "Path $name passed to locate()");
  }
  // Done before the cursor is touched, so that even "/" fails when no index is open.
  ensureLevel(0);
  m_level = 0;
  m_row = 1;
  m_namesStale = false;
  // The names below are set by text: the rows they belong to are not tracked.
  m_nameRows.fill(-1);
  if (path.empty() || path == "/") {
    m_levelNames[1].clear();
    return true;
  }
  int64_t current = 1;
  // The walk starts after the first slash. Text before that slash is passed over, and a path with
  // no slash at all leaves the cursor on the top.
  size_t start = path.find('/');
  if (start == std::string::npos) start = path.size();
  else ++start;
  // For "/docs/a/" start is 1, then 6, then 8, which is the length, so the closing slash adds no
  // step. An empty piece also ends the walk: "/docs//a" stops at "docs".
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string piece = path.substr(start, end - start);
    if (piece.empty()) break;
    // The reference and the iterator into it stay good through matchChildName, because that call
    // finds this folder already cached and inserts nothing into byName.
    Children& list = children(current);
    auto hit = list.byName.find(piece);
    // Case is ignored only after the exact name has failed, so with both "Docs" and "docs" present
    // each is found by its own spelling.
    if (hit == list.byName.end()) {
      const std::string other = matchChildName(current, piece);
      if (!other.empty()) hit = list.byName.find(other);
    }
    if (hit == list.byName.end()) {
      if (mustExist) {
        XPK_Trace trace;
        XPK_ThreadGlobal::traceString("name", path.c_str());
        throw XPK_Exception(kFsiPathLevelSource, __LINE__, "PathNotFoundException", "name", "The path ($name) does not exist");
      }
      // (0, 0) stands for no folder, and the queries then give zeros; the top is (0, 1).
      m_level = m_row = 0;
      m_levelNames[1].clear();
      return false;
    }
    const FSI_PathLocation& at = list.locations[hit->second];
    m_level = at.level;
    m_row = at.row;
    // The index's own spelling is kept, not the caller's: "/DOCS/" leads to "docs", and pathText
    // then writes "docs".
    m_levelNames[static_cast<size_t>(at.level)] = hit->first;
    current = at.number;
    start = end + 1;
  }
  // pathText stops at the first empty name, so the slot below the cursor must be emptied or a
  // deeper name from an earlier path would follow. Level 511 has no slot below it.
  if (m_level + 1 < kFsiPathLevels) m_levelNames[static_cast<size_t>(m_level + 1)].clear();
  return true;
}

// Precondition: the number is 1 or was listed by an earlier call for its parent, since that is
// what fills m_locations. locatePath meets this by walking down from the top.
FSI_PathLevelHelper::Children& FSI_PathLevelHelper::children(int64_t number) {
  auto cached = m_children.find(number);
  if (cached != m_children.end()) return cached->second;
  FSI_PathLocation parent;
  if (number == 1) {
    FSI_PathLevelTable& top = ensureLevel(0);
    top.moveTo(1);
    parent.level = 0;
    parent.row = 1;
    parent.number = 1;
    parent.childIndex = top.number(kFsiColChildIndex);
    parent.childCount = top.number(kFsiColChildCount);
  } else {
    auto known = m_locations.find(number);
    if (known == m_locations.end())
      throw XPK_Exception(kFsiPathLevelSource, __LINE__, "DevelopmentException", "", "Unable to locate the path index");
    parent = known->second;
  }
  FSI_PathLevelTable& next = ensureLevel(static_cast<int>(parent.level + 1));
  Children list;
  // The children are one run of rows in the next level: childIndex 10 and childCount 3 mean rows
  // 10, 11 and 12.
  for (int64_t i = 0; i < parent.childCount; ++i) {
    const int64_t row = parent.childIndex + i;
    next.moveTo(row);
    FSI_PathLocation at;
    at.level = parent.level + 1;
    at.row = row;
    at.number = next.number(kFsiColPathIndex);
    at.childIndex = next.number(kFsiColChildIndex);
    at.childCount = next.number(kFsiColChildCount);
    std::string name = next.text(kFsiColName);
    // byName maps a name to its place in names and locations, so it takes the size before the
    // push. Of two equal names the first keeps the entry. Names are stored as read, so with hidden
    // paths a lookup must use the hidden form.
    list.byName.emplace(name, list.names.size());
    list.names.push_back(std::move(name));
    list.locations.push_back(at);
    // Remembers the child, so that a later call for its own children needs no look at the parent.
    m_locations[at.number] = at;
  }
  // References to map entries survive later insertions, so callers may hold the result while other
  // folders are cached.
  return m_children.emplace(number, std::move(list)).first->second;
}

std::string FSI_PathLevelHelper::matchChildName(int64_t number, const std::string& name) {
  Children& list = children(number);
  // The lower-case map is built on the first exact miss, so folders always asked for by their
  // exact names never pay for it.
  if (!list.lowerBuilt) {
    // Of names that differ only in case the first row wins: with "Docs" before "docs", a request
    // for "DOCS" gives "Docs".
    for (const std::string& child : list.names) list.byLowerName.emplace(fsiLowerText(child), child);
    list.lowerBuilt = true;
  }
  auto hit = list.byLowerName.find(fsiLowerText(name));
  return hit == list.byLowerName.end() ? std::string() : hit->second;
}

// ---- Queries ------------------------------------------------------------------------------------

FSI_PathLevelTable* FSI_PathLevelHelper::cursorTable() {
  // Only the pair (0, 0) means no folder. The top also has level 0 but lies on row 1, so testing
  // the level alone would lose it.
  if (m_level == 0 && m_row == 0) return nullptr;
  FSI_PathLevelTable& table = ensureLevel(static_cast<int>(m_level));
  table.moveTo(m_row);
  return &table;
}

int64_t FSI_PathLevelHelper::value(FSI_LevelColumn which) {
  FSI_PathLevelTable* table = cursorTable();
  return table == nullptr ? 0 : table->number(which);
}

// Each range is a first row and a count. With FileIndex 100, PathFiles 3 and TreeFiles 10, the
// folder's own files are rows 100 to 102 and those of the whole subtree rows 100 to 109.
std::pair<int64_t, int64_t> FSI_PathLevelHelper::fileRange() { return {value(kFsiColFileIndex), value(kFsiColPathFiles)}; }
std::pair<int64_t, int64_t> FSI_PathLevelHelper::treeFileRange() { return {value(kFsiColFileIndex), value(kFsiColTreeFiles)}; }
std::pair<int64_t, int64_t> FSI_PathLevelHelper::daclRange() { return {value(kFsiColDACLIndex), value(kFsiColPathDACLs)}; }
std::pair<int64_t, int64_t> FSI_PathLevelHelper::treeDaclRange() { return {value(kFsiColDACLIndex), value(kFsiColTreeDACLs)}; }
std::pair<int64_t, int64_t> FSI_PathLevelHelper::pathNumbers() { return {value(kFsiColPathIndex), value(kFsiColTreePaths)}; }
int64_t FSI_PathLevelHelper::pathSize() { return value(kFsiColPathSize); }
int64_t FSI_PathLevelHelper::pathSpace() { return value(kFsiColPathSpace); }
int64_t FSI_PathLevelHelper::treeSize() { return value(kFsiColTreeSize); }
int64_t FSI_PathLevelHelper::treeSpace() { return value(kFsiColTreeSpace); }

std::string FSI_PathLevelHelper::treeMaxAccessed() {
  std::string text;
  // At (0, 0) the value is 0 and is formatted like any other time, whereas appendTreeTotals leaves
  // the times out there.
  FSI_TimeText(value(kFsiColTreeMaxAccessed), text);
  return text;
}

void FSI_PathLevelHelper::appendTimeText(AXO_Tuple& out, FSI_PathLevelTable& table, FSI_LevelColumn which) {
  std::string text;
  FSI_TimeText(table.number(which), text);
  out.appendString(text.c_str());
}

void FSI_PathLevelHelper::appendTreeTotals(AXO_Tuple& out) {
  FSI_PathLevelTable* table = cursorTable();
  if (table == nullptr) {
    // The tuple is shorter in this case: three items are added, against six for a folder, or seven
    // with digests. A reader of the tuple must check its length before taking the times.
    for (int i = 0; i < 3; ++i) out.appendInt(0);
    return;
  }
  out.appendInt(table->number(kFsiColTreeSize));
  out.appendInt(table->number(kFsiColTreeSpace));
  out.appendInt(table->number(kFsiColTreeMatches));
  appendTimeText(out, *table, kFsiColTreeMaxCreated);
  appendTimeText(out, *table, kFsiColTreeMaxModified);
  appendTimeText(out, *table, kFsiColTreeMaxAccessed);
  if (m_digests) out.appendString(table->text(kFsiColTreeHash).c_str());
}

// Reads the child rows directly and not through children(), so nothing is cached and the cursor
// stays where it is. At (0, 0) the list is left as it came.
void FSI_PathLevelHelper::listChildTotals(const AXO_Object& list) {
  FSI_PathLevelTable* table = cursorTable();
  if (table == nullptr) return;
  const int64_t first = table->number(kFsiColChildIndex);
  const int64_t count = table->number(kFsiColChildCount);
  // Leaving before ensureLevel matters for a folder on level 511: it has no children, and asking
  // for level 512 would raise.
  if (count <= 0) return;
  FSI_PathLevelTable& next = ensureLevel(static_cast<int>(m_level + 1));
  for (int64_t i = 0; i < count; ++i) {
    // This moves the table of the next level, not the cursor's own, so first and count stay those
    // of the cursor's folder.
    next.moveTo(first + i);
    AXO_Tuple row;
    row.appendString(next.text(kFsiColName).c_str());
    row.appendInt(next.number(kFsiColTreeSize));
    row.appendInt(next.number(kFsiColTreeSpace));
    row.appendInt(next.number(kFsiColTreeMatches));
    appendTimeText(row, next, kFsiColTreeMaxCreated);
    appendTimeText(row, next, kFsiColTreeMaxModified);
    appendTimeText(row, next, kFsiColTreeMaxAccessed);
    if (m_digests) row.appendString(next.text(kFsiColTreeHash).c_str());
    AXO_List_Append(list, row.getObject());
  }
}

void FSI_PathLevelHelper::listChildRights(const AXO_Object& list) {
  FSI_PathLevelTable* table = cursorTable();
  if (table == nullptr) return;
  const int64_t first = table->number(kFsiColChildIndex);
  const int64_t count = table->number(kFsiColChildCount);
  if (count <= 0) return;
  FSI_PathLevelTable& next = ensureLevel(static_cast<int>(m_level + 1));
  for (int64_t i = 0; i < count; ++i) {
    next.moveTo(first + i);
    AXO_Tuple row;
    row.appendString(next.text(kFsiColName).c_str());
    // The subtree's count comes before the folder's own, the reverse of their column order, so
    // readers of the tuple must not go by the enum.
    row.appendInt(next.number(kFsiColTreeDACLs));
    row.appendInt(next.number(kFsiColPathDACLs));
    appendTimeText(row, next, kFsiColTreeMaxCreated);
    appendTimeText(row, next, kFsiColTreeMaxModified);
    appendTimeText(row, next, kFsiColTreeMaxAccessed);
    AXO_List_Append(list, row.getObject());
  }
}

void FSI_PathLevelHelper::pathText(std::string& out, bool withBase) {
  out.clear();
  out.reserve(128);
  if (withBase) {
    AXO_Object base = m_reader.parameters().get("base");
    if (!base.isEmpty() && !base.is(kAxoNoneType)) {
      // A base of several items is joined without a closing slash: "srv" and "share" give
      // "srv/share", and the slash added after this block leads on to "srv/share/docs/".
      if (base.is(kAxoListType) || base.is(kAxoTupleType)) {
        const int32_t n = base->__len__();
        for (int32_t i = 0; i < n; ++i) {
          AXO_Object item;
          base->__getitem__(item, fsiPathLevelInt(i));
          if (i > 0) out += '/';
          out += AXO_Object_AsString(item);
        }
      } else {
        out += AXO_Object_AsString(base);
      }
    }
  }
  out += '/';
  // locatePath has set the names already; a cursor placed by number or pair gets them only here,
  // so moving it costs no name reads until a path is wanted.
  if (m_namesStale) fillLevelNames();
  // Starts at 1 because the top has no name of its own; for the top the result after the base is
  // just "/".
  for (int level = 1; level < kFsiPathLevels && !m_levelNames[static_cast<size_t>(level)].empty(); ++level) {
    out += m_levelNames[static_cast<size_t>(level)];
    out += '/';
  }
}

void FSI_PathLevelHelper::fillLevelNames() {
  // A cursor placed by number or (level, row) has no names yet: walk up the parents until a level
  // whose name is already that of the same row (consecutive folders share their ancestors).
  m_namesStale = false;
  // The top and the empty cursor have no names. Emptying level 1 is enough, since pathText stops
  // there.
  if (m_level <= 0 || m_row <= 0 || m_level >= kFsiPathLevels) {
    m_levelNames[1].clear();
    m_nameRows[1] = -1;
    return;
  }
  if (m_level + 1 < kFsiPathLevels) {
    m_levelNames[static_cast<size_t>(m_level + 1)].clear();
    m_nameRows[static_cast<size_t>(m_level + 1)] = -1;
  }
  int64_t level = m_level;
  int64_t row = m_row;
  while (level > 0) {
    if (m_nameRows[static_cast<size_t>(level)] == row) break;
    FSI_PathLevelTable& table = ensureLevel(static_cast<int>(level));
    table.moveTo(row);
    m_levelNames[static_cast<size_t>(level)] = table.text(kFsiColName);
    m_nameRows[static_cast<size_t>(level)] = row;
    const int64_t parent = table.number(kFsiColPathParent);
    // The parent of a level 1 folder is the top, which adds no name, so the walk ends without
    // another seek.
    if (level == 1) break;
    // PathParent is a folder number, not a row of the level above, so the jump table has to
    // translate it: its Index column gives the row for the next round.
    m_jump->seek(parent);
    int64_t depth = 0;
    m_jump->row().field(m_jumpDepth).asI64(m_jump->schema().getField(m_jumpDepth), depth);
    m_jump->row().field(m_jumpIndex).asI64(m_jump->schema().getField(m_jumpIndex), row);
    // A parent must lie exactly one level up. This also makes level fall by one in each round, so
    // the loop ends.
    XPK_ASSERT(kFsiPathLevelSource, depth == level - 1);
    level = depth;
  }
}
