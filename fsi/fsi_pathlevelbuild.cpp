// fsi/fsi_pathlevelbuild.cpp — the one-pass build of the path-level index.
//
// "Path" is read in table order (walk order: every folder before the folders below it) with
// "File" and the permission table beside it, each forward only. A gang of 23 value stacks holds
// one level per open folder; a folder's row is written when it closes, after all its subfolders,
// so its tree totals are complete. Each total is updated in constant time per row.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "fsi/fsi_pathlevel.h"
#include "fsi/fsi_progress.h"
#include "fsi/fsi_readertable.h"
#include "fsi/fsi_recordfilter.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_stringdigest.h"
#include "xpl/epa/epa_vstack.h"
#include "xpl/smf/smf_blockstream.h"
#include "xpl/smf/smf_error.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char* kFsiPathLevelBuildSource = "fsi_pathlevelbuild";
constexpr int kFsiJumpBlockBytes = 8192;
constexpr int kFsiJumpRestartRows = 25;
constexpr int kFsiShallowLevelBlockBytes = 16384;
constexpr int kFsiDeepLevelBlockBytes = 4096;
constexpr int kFsiShallowLevelLimit = 16;
constexpr int kFsiLevelRestartRows = 10;

//! One text per level (the folders' names).
class FsiNameStack final : public EPA_VStackBase {
 public:
  FsiNameStack() : m_levels(kFsiPathLevels) {}
  void push() override { m_levels[static_cast<size_t>(++m_depth)].clear(); }
  void pop() override { --m_depth; }
  std::string& current() { return m_levels[static_cast<size_t>(m_depth)]; }

 private:
  int m_depth = 0;
  std::vector<std::string> m_levels;
};

//! One list of (name, value text) pairs per level; the digest is the SHA-1 of the sorted list's
//! text form, "" for a level without pairs.
class FsiDigestStack final : public EPA_VStackBase {
 public:
  FsiDigestStack() : m_levels(kFsiPathLevels) {}
  void push() override { m_levels[static_cast<size_t>(++m_depth)].clear(); }
  void pop() override { --m_depth; }
  void add(const std::string& name, std::string value) { m_levels[static_cast<size_t>(m_depth)].emplace_back(name, std::move(value)); }
  //! The text form of the current level's sorted pairs ("" when it has none).
  std::string text() {
    auto& pairs = m_levels[static_cast<size_t>(m_depth)];
    if (pairs.empty()) return std::string();
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "[";
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) out += ", ";
      out += "('";
      for (char c : pairs[i].first) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
      }
      out += "', ";
      out += pairs[i].second;
      out += ')';
    }
    out += ']';
    return out;
  }

 private:
  int m_depth = 0;
  std::vector<std::vector<std::pair<std::string, std::string>>> m_levels;
};

std::string fsiBuildTableName(int level) {
  char name[16];
  std::snprintf(name, sizeof name, "_PI%03i", level);
  return name;
}

//! A writer table of one level with the value object of each of its columns (null: absent).
struct FsiLevelWriter {
  SMF_WriterTable table;
  std::array<SMF_Field*, kFsiLevelColumnCount> fields{};
  int64_t rows = 0;

  void connect(SMF_Writer& writer, int level, bool withFilter, bool withDigests) {
    std::array<int, kFsiLevelColumnCount> index{};
    for (int c = 0; c < kFsiLevelColumnCount; ++c) {
      const FSI_LevelColumnLayout& layout = kFsiLevelColumns[c];
      index[static_cast<size_t>(c)] = -1;
      if ((layout.filterOnly && !withFilter) || (layout.digestOnly && !withDigests)) continue;
      SMF_Tags tags;
      SMF_SetTag(tags, "Format", SMF_Value::ofText(layout.format));
      table.addField(layout.type, layout.name, tags);
      index[static_cast<size_t>(c)] = table.getFieldCount() - 1;
    }
    table.connect(writer, fsiBuildTableName(level), level <= kFsiShallowLevelLimit ? kFsiShallowLevelBlockBytes : kFsiDeepLevelBlockBytes,
                  kFsiLevelRestartRows);
    for (int c = 0; c < kFsiLevelColumnCount; ++c)
      if (index[static_cast<size_t>(c)] >= 0) fields[static_cast<size_t>(c)] = &table.row().field(index[static_cast<size_t>(c)]);
  }
  void setNumber(FSI_LevelColumn c, int64_t v) {
    SMF_Field* f = fields[static_cast<size_t>(c)];
    if (f == nullptr) return;
    if (f->typeCode() == kSmfTypeI32) static_cast<SMF_I32Field*>(f)->raw() = static_cast<int32_t>(v);
    else static_cast<SMF_I64Field*>(f)->raw() = v;
  }
  void setText(FSI_LevelColumn c, const std::string& text) {
    SMF_Field* f = fields[static_cast<size_t>(c)];
    if (f != nullptr) static_cast<SMF_StringField*>(f)->setText(text);
  }
};

//! Reads a column of the current row as a 64-bit integer (0 when the column is absent).
struct FsiNumberColumn {
  SMF_Field* field = nullptr;
  const SMF_FieldMeta* meta = nullptr;
  void bind(SMF_Record& table, const char* name, bool required) {
    const int index = required ? table.getFieldIndex(name) : table.schema().getFieldIndex(name, false);
    if (index < 0) return;
    field = &table.row().field(index);
    meta = &table.schema().getField(index);
  }
  int64_t get() const {
    if (field == nullptr) return 0;
    int64_t out = 0;
    field->asI64(*meta, out);
    return out;
  }
};

[[noreturn]] void fsiRaiseBrokenOrder(int64_t row, int64_t parent) {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceNumber(row, "row");
  XPK_ThreadGlobal::traceNumber(parent, "parent");
  throw XPK_Exception(kFsiPathLevelBuildSource, __LINE__, "AssertionError", "row,parent",
                      "Path row $row: its parent $parent is not an open folder (the folder order is broken)");
}

//! Whether "Path" holds the folder `number` (1, the top, has no row of its own).
bool fsiPathHolds(SMF_Reader& reader, int64_t number) {
  if (number == 1) return true;
  SMF_ReaderTable paths;
  paths.connect(reader, "Path");
  FsiNumberColumn column;
  column.bind(paths, "Number", true);
  const int64_t rows = paths.getRowCount();
  paths.top();
  for (int64_t i = 0; i < rows; ++i) {
    paths.next();
    if (column.get() == number) return true;
  }
  return false;
}

//! A row of `table` that the walk over "Path" never met: its folder is no folder of the scan,
//! or lies out of the walk's order. Either way the totals would miss it (and every row after it).
[[noreturn]] void fsiRaiseStrayRow(SMF_Reader& reader, const char* table, int64_t row, int64_t folder) {
  const bool held = fsiPathHolds(reader, folder);
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("type", kSmfErrorCorruption);
  XPK_ThreadGlobal::traceString("filename", reader.getFileName().c_str());
  XPK_ThreadGlobal::traceString("table", table);
  XPK_ThreadGlobal::traceNumber(row, "row");
  XPK_ThreadGlobal::traceNumber(folder, "folder");
  throw XPK_Exception(kFsiPathLevelBuildSource, __LINE__, "DatabaseError", "type,filename,table,row,folder",
                      held ? "Row $row of table $table names the folder $folder out of the folders' order in table Path"
                           : "Row $row of table $table names the folder $folder, which table Path does not hold");
}

[[noreturn]] void fsiRaiseTooDeep(int64_t row) {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceNumber(row, "row");
  throw XPK_Exception(kFsiPathLevelBuildSource, __LINE__, "AssertionError", "row",
                      "Path row $row lies deeper than the index's 511 levels");
}
}  // namespace

void FSI_PathLevelHelper::build(const std::string& dataName, const std::string& lockName, const AXO_Object& options) {
  // 1. "Path" with its numbers and names.
  SMF_ReaderTable paths;
  paths.connect(m_reader, "Path");
  FsiNumberColumn pathNumber, pathParent;
  pathNumber.bind(paths, "Number", true);
  pathParent.bind(paths, "Parent", true);
  SMF_StringField* pathName = static_cast<SMF_StringField*>(&paths.row().field(paths.getFieldIndex("Name")));

  // 2. "File" as a logical table, and the filter over it (made already when the name needed it).
  const bool withFilter = !m_filter.empty();
  if (!m_buildFiles) {
    m_buildFiles = std::make_unique<FSI_ReaderTable>(m_reader);
    m_buildFiles->open("File", true);
  }
  FSI_ReaderTable& files = *m_buildFiles;
  if (!m_buildFilter) {
    m_buildFilter = std::make_unique<FSI_RecordFilter>(m_reader, files);
    m_buildFilter->prepare(m_filter, options);
  }
  FSI_RecordFilter& filter = *m_buildFilter;
  const bool runFilter = filter.count() > 0;
  FsiNumberColumn fileFolder, fileSize, fileSpace, fileCreated, fileModified, fileAccessed;
  fileFolder.bind(files, "PathNumber", true);
  fileSize.bind(files, "Size", true);
  fileSpace.bind(files, "Space", true);
  fileCreated.bind(files, "Created", false);
  fileModified.bind(files, "Modified", false);
  fileAccessed.bind(files, "Accessed", false);
  SMF_StringField* fileName = static_cast<SMF_StringField*>(&files.row().field(files.getFieldIndex("Name")));
  const int64_t fileRows = files.getRowCount();
  int64_t fileAt = 1;  // the row number of the current, not yet counted "File" row
  files.top();
  if (fileRows > 0) files.next();

  // 3. The permission table.
  std::unique_ptr<SMF_ReaderTable> perms;
  const char* permName = m_reader.hasTable("PathDACL") ? "PathDACL" : m_reader.hasTable("Rights") ? "Rights" : nullptr;
  FsiNumberColumn permFolder;
  int64_t permRows = 0, permAt = 0;
  if (permName != nullptr) {
    perms = std::make_unique<SMF_ReaderTable>();
    perms->connect(m_reader, permName);
    permFolder.bind(*perms, "Path", true);
    permRows = perms->getRowCount();
    permAt = 1;
    perms->top();
    if (permRows > 0) perms->next();
  }

  // 4. Progress.
  FSI_Progress progress(kFsiChannelHelper);
  progress.setMessage("progress.building_file_index", "Indexing Files - ${0}%");
  progress.setLockName(lockName);
  progress.total = paths.getRowCount();

  // 5. The writer and the jump table. Its tables are declared after it, so they go first. The
  // cache is rebuilt whenever it is stale, so it takes LZ4's fast compressor: high compression
  // cost three times the rest of the build (1M files, 100k folders) for a third less size.
  SMF_Lz4LevelScope fastCompression(0);
  SMF_Writer writer;
  writer.open(dataName);
  SMF_WriterTable jump;
  SMF_I32 jumpDepth(jump, "Depth", nullptr, "D");
  SMF_I32 jumpIndex(jump, "Index", nullptr, "M");
  jump.connect(writer, "-PathJump", kFsiJumpBlockBytes, kFsiJumpRestartRows);
  std::vector<std::unique_ptr<FsiLevelWriter>> levels;
  auto levelWriter = [&](int level) -> FsiLevelWriter& {
    while (static_cast<int>(levels.size()) <= level) {
      auto table = std::make_unique<FsiLevelWriter>();
      table->connect(writer, static_cast<int>(levels.size()), withFilter, m_digests);
      levels.push_back(std::move(table));
    }
    return *levels[static_cast<size_t>(level)];
  };

  // 6. The stacks, level 0 standing for the top "/".
  EPA_VStackGang gang;
  FsiNameStack names;
  EPA_VStackI32 number, parent, treePaths, childIndex, childCount;
  EPA_VStackI64 maxCreated, maxModified, maxAccessed, fileIndex, pathFiles, pathMatches, pathSize, pathSpace, treeSize,
      treeSpace, treeFiles, treeMatches, daclIndex, pathDacls, treeDacls;
  FsiDigestStack fileDigest, childDigest;
  EPA_VStackBase* members[] = {&names,      &number,    &parent,     &treePaths,   &childIndex,  &childCount,
                               &maxCreated, &maxModified, &maxAccessed, &fileIndex, &pathFiles,   &pathMatches,
                               &pathSize,   &pathSpace, &treeSize,   &treeSpace,   &treeFiles,   &treeMatches,
                               &daclIndex,  &pathDacls, &treeDacls,  &fileDigest,  &childDigest};
  static_assert(sizeof members / sizeof members[0] == 23, "one stack per accumulated value");
  for (EPA_VStackBase* m : members) gang.add(m);
  for (auto* s : {&treePaths}) {
    s->mode = static_cast<int32_t>(EPA_VStackMode::sum);
    s->fold = true;
  }
  for (auto* s : {&childCount}) s->mode = static_cast<int32_t>(EPA_VStackMode::sum);
  for (auto* s : {&maxCreated, &maxModified, &maxAccessed}) {
    s->mode = static_cast<int32_t>(EPA_VStackMode::maximum);
    s->fold = true;
  }
  for (auto* s : {&pathFiles, &pathMatches, &pathSize, &pathSpace, &pathDacls}) s->mode = static_cast<int32_t>(EPA_VStackMode::sum);
  for (auto* s : {&treeSize, &treeSpace, &treeFiles, &treeMatches, &treeDacls}) {
    s->mode = static_cast<int32_t>(EPA_VStackMode::sum);
    s->fold = true;
  }
  names.current() = "/";
  number.current() = 1;
  parent.current() = 0;
  childIndex.current() = 1;
  fileIndex.current() = 1;
  daclIndex.current() = 1;
  levelWriter(0);
  levelWriter(1);

  EPA_StringDigest digest;
  auto treeHashOfLevel = [&]() {
    const std::string text = childDigest.text() + fileDigest.text();
    EPA_String hex;
    digest.sha1Hex(text.data(), static_cast<int>(text.size()), hex);
    const std::string full = hex.cString();
    return full.size() >= 8 ? full.substr(full.size() - 8) : full;
  };
  // 9. A level's row.
  auto writeLevel = [&]() -> std::string {
    const int depth = gang.getDepth();
    FsiLevelWriter& out = levelWriter(depth);
    out.setText(kFsiColName, names.current());
    out.setNumber(kFsiColPathIndex, number.get());
    out.setNumber(kFsiColPathParent, parent.get());
    out.setNumber(kFsiColPathFiles, pathFiles.get());
    out.setNumber(kFsiColPathMatches, pathMatches.get());
    out.setNumber(kFsiColPathDACLs, pathDacls.get());
    out.setNumber(kFsiColPathSize, pathSize.get());
    out.setNumber(kFsiColPathSpace, pathSpace.get());
    out.setNumber(kFsiColChildIndex, childIndex.get());
    out.setNumber(kFsiColChildCount, childCount.get());
    out.setNumber(kFsiColTreePaths, treePaths.get());
    out.setNumber(kFsiColTreeFiles, treeFiles.get());
    out.setNumber(kFsiColTreeMatches, treeMatches.get());
    out.setNumber(kFsiColTreeDACLs, treeDacls.get());
    out.setNumber(kFsiColTreeSize, treeSize.get());
    out.setNumber(kFsiColTreeSpace, treeSpace.get());
    out.setNumber(kFsiColTreeMaxCreated, maxCreated.get());
    out.setNumber(kFsiColTreeMaxModified, maxModified.get());
    out.setNumber(kFsiColTreeMaxAccessed, maxAccessed.get());
    out.setNumber(kFsiColFileIndex, fileIndex.get());
    out.setNumber(kFsiColDACLIndex, daclIndex.get());
    std::string hash;
    if (m_digests) {
      hash = treeHashOfLevel();
      out.setText(kFsiColTreeHash, hash);
    }
    out.table.append();
    ++out.rows;
    return hash;
  };
  //! Writes and pops the deepest level, handing its digest pair to its parent.
  auto closeLevel = [&]() {
    const std::string name = names.current();
    const std::string hash = writeLevel();
    gang.pop();
    if (m_digests) childDigest.add(name, "'" + hash + "'");
  };

  // 7. The walk.
  int64_t pathRow = 0;
  const int64_t pathRows = paths.getRowCount();
  paths.top();
  for (;;) {
    const int depth = gang.getDepth();
    // 7.1 The jump row.
    jumpDepth.set(depth);
    jumpIndex.set(static_cast<int32_t>(levelWriter(depth).rows + 1));
    jump.append();
    // 7.2 The folder's files.
    const int64_t folder = number.get();
    while (fileAt <= fileRows && fileFolder.get() == folder) {
      bool passes = true;
      if (runFilter) filter.match(passes);
      ++pathFiles.current();
      ++treeFiles.current();
      if (passes) {
        const int64_t size = fileSize.get();
        const int64_t space = fileSpace.get();
        ++pathMatches.current();
        ++treeMatches.current();
        pathSize.current() += size;
        treeSize.current() += size;
        pathSpace.current() += space;
        treeSpace.current() += space;
        const int64_t created = fileCreated.get(), modified = fileModified.get(), accessed = fileAccessed.get();
        if (created > maxCreated.current()) maxCreated.current() = created;
        if (modified > maxModified.current()) maxModified.current() = modified;
        if (accessed > maxAccessed.current()) maxAccessed.current() = accessed;
        if (m_digests)
          fileDigest.add(fileName->text(), "[" + std::to_string(size) + ", " + std::to_string(modified) + "]");
      }
      ++fileAt;
      if (fileAt <= fileRows) files.next();
    }
    // 7.3 Its permission entries.
    while (permAt != 0 && permAt <= permRows && permFolder.get() == folder) {
      ++pathDacls.current();
      ++treeDacls.current();
      ++permAt;
      if (permAt <= permRows) perms->next();
    }
    // 7.4, 7.5 The next folder.
    progress.step();
    if (pathRow >= pathRows) break;
    paths.next();
    ++pathRow;
    const int64_t p = pathParent.get();
    // 7.6 Close the levels down to the parent.
    while (number.get() != p) {
      if (gang.getDepth() == 0) fsiRaiseBrokenOrder(pathRow, p);
      closeLevel();
    }
    // 7.7 Open the folder.
    if (gang.getDepth() + 1 > EPA_VStackMaxDepth()) fsiRaiseTooDeep(pathRow);
    ++treePaths.current();
    ++childCount.current();
    gang.push();
    const int newDepth = gang.getDepth();
    childIndex.current() = static_cast<int32_t>(levelWriter(newDepth + 1 < kFsiPathLevels ? newDepth + 1 : newDepth).rows + 1);
    parent.current() = static_cast<int32_t>(p);
    number.current() = static_cast<int32_t>(pathNumber.get());
    names.current() = pathName->text();
    fileIndex.current() = fileAt;
    daclIndex.current() = perms ? permAt : 0;
  }
  // Every file and permission entry belongs to a folder the walk met; one that does not would
  // leave it and all after it out of the totals.
  if (fileAt <= fileRows) fsiRaiseStrayRow(m_reader, "File", fileAt, fileFolder.get());
  if (permAt != 0 && permAt <= permRows) fsiRaiseStrayRow(m_reader, permName, permAt, permFolder.get());
  // 8. Close everything, the top last.
  while (gang.getDepth() > 0) closeLevel();
  writeLevel();
  writer.close();
  levels.clear();
}
