// fsi/fsi_filesearch.cpp — the file search and permission-entry search reports: per folder entry
// the totals of all and of the matching rows of its subtree, the matching rows as runs of
// consecutive row numbers, and a preview of whole records capped over the call.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsi/fsi_filerows.h"
#include "fsi/fsi_recordfilter.h"
#include "fsi/fsi_reports.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/smf/smf_error.h"

namespace {
// The two report bodies here scan the subtree of each folder entry as one contiguous range of
// table rows. For an entry they seek to the start of the range, step row by row, run the filter on
// the current row and pass the outcome to a run collector and the preview. An entry sends its
// totals and then its runs; the preview goes out once, after the last entry. Columns, filter and
// preview read the row the table cursor stands on, so a row must be finished before the cursor
// moves.
constexpr const char* kFsiFileSearchSource = "fsi_filesearch";

//! Runs of consecutive matching rows; a run is closed by a non-matching row or the entry's end.
class FsiRuns {
 public:
  FsiRuns() { AXO_List_New(m_list, 4); }
  void match(int64_t row) {
    // Length 0 means that no run is open, so this row starts one.
    if (m_length == 0) m_start = row;
    ++m_length;
  }
  void miss() {
    if (m_length > 0) close();
  }
  //! The entry's runs, the open one included.
  const AXO_Object& finish() {
    // A run that reaches the last row of the range has no miss after it and is closed here. A
    // second call adds nothing.
    miss();
    return m_list;
  }

 private:
  // Appends (start, length) and marks the run as closed. Matches on rows 5, 6 and 7 followed by a
  // miss on 8 give (5, 3).
  void close() {
    AXO_Tuple run;
    run.append(FSI_Int64Object(m_start));
    run.append(FSI_Int64Object(m_length));
    AXO_List_Append(m_list, run.getObject());
    m_start = m_length = 0;
  }
  AXO_Object m_list;
  int64_t m_start = 0;
  int64_t m_length = 0;
};

//! Adds (ipath, record["Path"][, record["Name"]], text) to the preview.
void fsiPreviewRow(FSI_ReaderTable& table, const AXO_Object& preview, int64_t ipath, bool withName) {
  AXO_Object record;
  AXO_Dict_New(record);
  // Reads the current row, so the caller must not step the table before this returns.
  table.get_record(record);
  std::string details;
  AXO_Object_ToString(record, details);
  AXO_Object path, name;
  AXO_Dict_GetItem(record, AXO_String_New("Path"), path);  // missing: KeyError
  if (withName) AXO_Dict_GetItem(record, AXO_String_New("Name"), name);
  AXO_Tuple row;
  row.append(FSI_Int64Object(ipath));
  row.append(path);
  if (withName) row.append(name);
  row.append(AXO_String_New(details));
  AXO_List_Append(preview, row.getObject());
}
}  // namespace

void FSI_FileSearch_Body(FSI_ReportCall& call) {
  FSI_ReaderTable& files = *call.table;
  FSI_StoredColumn sizeColumn(files, "Size"), spaceColumn(files, "Space");
  FSI_RecordFilter filter(*call.reader, files);
  filter.prepare(call.filter, call.options);
  // Without conditions the filter is skipped and each row matches, so the filtered totals equal
  // the full ones.
  const bool runFilter = filter.count() > 0;
  FSI_PathLevelHelper levels(*call.reader);
  levels.open(call.options);
  const int64_t previewCap = FSI_IntOption(call.options, "preview_cap", 0);
  AXO_Object preview;
  AXO_List_New(preview, 4);
  // Counted across entries: with a cap of 10 and 8 matches in the first folder, 2 previews are
  // left for the others.
  int64_t previewRows = 0;

  const int32_t entries = FSI_PathEntries(call.paths);
  for (int32_t i = 0; i < entries; ++i) {
    const int64_t ipath = i + 1;
    int64_t size = 0, space = 0, count = 0, fsize = 0, fspace = 0, fcount = 0;
    // New for each entry, so a run never joins rows of two folders even when their ranges touch.
    FsiRuns runs;
    FSI_LocatePathEntry(levels, call.paths, i);
    std::string pathText;
    levels.pathText(pathText, true);
    const auto range = levels.treeFileRange();
    // The second member is a row count, not an end row. An empty subtree is not sought, but still
    // reports zero totals and an empty run list.
    if (range.second > 0) {
      files.seek(range.first);
      for (int64_t r = 0; r < range.second; ++r) {
        // The seek already stands on the first row, and stepping here rather than at the end never
        // moves past the range.
        if (r > 0) files.next();
        // Read before the filter runs, because rows that do not match count in the full totals
        // too.
        const int64_t s = sizeColumn.i64(), a = spaceColumn.i64();
        size += s, space += a, ++count;
        bool match = true;
        if (runFilter) filter.match(match);
        if (!match) {
          runs.miss();
          continue;
        }
        fsize += s, fspace += a, ++fcount;
        // Runs hold absolute row numbers: a range starting at 101 gives 105 for r = 4.
        runs.match(range.first + r);
        if (previewRows < previewCap) {
          fsiPreviewRow(files, preview, ipath, true);
          ++previewRows;
        }
      }
    }
    AXO_Tuple row;
    row.append(AXO_String_New(pathText));
    for (int64_t v : {size, space, count, fsize, fspace, fcount, ipath}) row.append(FSI_Int64Object(v));
    AXO_Object one;
    AXO_List_New(one, 1);
    AXO_List_Append(one, row.getObject());
    call.sendBatch(kFsiFileSearchInsert, one);
    call.sendBatch(kFsiSearchOffsetsInsert, runs.finish());
  }
  call.sendBatch(kFsiFileSearchPreviewInsert, preview);
  AXO_Dict_SetItem(call.about, AXO_String_New("header"), call.header);
}

void FSI_DaclSearch_Body(FSI_ReportCall& call) {
  // The index counts the rows of the permission table it was built from, so only that table's
  // rows line up with DACLIndex and TreeDACLs.
  AXO_Object tableOption = AXO_Dictionary(call.options).get("table");
  // An absent or None option falls back to PathDACL.
  const std::string tableName =
      tableOption.isEmpty() || tableOption.is(kAxoNoneType) ? std::string("PathDACL") : AXO_Object_AsString(tableOption);
  if (tableName != "PathDACL" && tableName != "Rights")
    SMF_RaisePlainDatabaseError(kFsiFileSearchSource, __LINE__, "Only the PathDACL or Rights table can be searched");
  // This body opens its own table and fills the header from it, whereas the file search uses the
  // table and header already in the call.
  call.table = std::make_unique<FSI_ReaderTable>(*call.reader);
  call.table->open(tableName, true);
  AXO_List_New(call.header, 8);
  call.table->get_header(call.header);
  FSI_ReaderTable& rows = *call.table;
  FSI_RecordFilter filter(*call.reader, rows);
  filter.prepare(call.filter, call.options);
  const bool runFilter = filter.count() > 0;
  FSI_PathLevelHelper levels(*call.reader);
  levels.open(call.options);
  const int64_t previewCap = FSI_IntOption(call.options, "preview_cap", 0);
  AXO_Object preview;
  AXO_List_New(preview, 4);
  int64_t previewRows = 0;

  const int32_t entries = FSI_PathEntries(call.paths);
  for (int32_t i = 0; i < entries; ++i) {
    const int64_t ipath = i + 1;
    int64_t count = 0, fcount = 0;
    FsiRuns runs;
    FSI_LocatePathEntry(levels, call.paths, i);
    std::string pathText;
    levels.pathText(pathText, true);
    const auto range = levels.treeDaclRange();
    if (range.second > 0) {
      rows.seek(range.first);
      for (int64_t r = 0; r < range.second; ++r) {
        if (r > 0) rows.next();
        ++count;
        bool match = true;
        if (runFilter) filter.match(match);
        if (!match) {
          runs.miss();
          continue;
        }
        ++fcount;
        runs.match(range.first + r);
        // The cap limits only the preview; counts and runs still cover the remaining matches.
        if (previewRows < previewCap) {
          fsiPreviewRow(rows, preview, ipath, false);
          ++previewRows;
        }
      }
    }
    AXO_Tuple row;
    row.append(AXO_String_New(pathText));
    for (int64_t v : {count, fcount, ipath}) row.append(FSI_Int64Object(v));
    AXO_Object one;
    AXO_List_New(one, 1);
    AXO_List_Append(one, row.getObject());
    call.sendBatch(kFsiDaclSearchInsert, one);
    call.sendBatch(kFsiSearchOffsetsInsert, runs.finish());
  }
  call.sendBatch(kFsiDaclSearchPreviewInsert, preview);
  AXO_Dict_SetItem(call.about, AXO_String_New("header"), call.header);
}
