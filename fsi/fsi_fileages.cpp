// fsi/fsi_fileages.cpp — the file ages report: per calendar day, the measure (size, space or
// count) of the matching files created, accessed and modified on that day.
//
// Days are keyed by their packed (year, month, day) in a flat map, so a file costs three date
// splits and three lookups and no text; the date texts are made once per day at the end.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "fsi/fsi_filerows.h"
#include "fsi/fsi_recordfilter.h"
#include "fsi/fsi_reports.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"

namespace {
enum class FsiAgesMode { size, space, count };

FsiAgesMode fsiAgesMode(const AXO_Object& options) {
  AXO_Object value = AXO_Dictionary(options).get("mode");
  if (value.isEmpty() || value.is(kAxoNoneType)) return FsiAgesMode::size;
  const std::string mode = AXO_Object_AsString(value);
  if (mode == "space") return FsiAgesMode::space;
  if (mode == "count") return FsiAgesMode::count;
  return FsiAgesMode::size;  // any other text, "Size" included
}

int64_t fsiAgesDayKey(int year, int month, int day) {
  return (static_cast<int64_t>(year) << 16) | (static_cast<int64_t>(month & 0xff) << 8) | (day & 0xff);
}
}  // namespace

void FSI_FileAges_Body(FSI_ReportCall& call) {
  FSI_ReaderTable& files = *call.table;
  FSI_StoredColumn size(files, "Size"), space(files, "Space");
  FSI_RecordFilter filter(*call.reader, files);
  filter.prepare(call.filter, call.options);
  const bool runFilter = filter.count() > 0;
  const FsiAgesMode mode = fsiAgesMode(call.options);
  FSI_StoredColumn dates[3] = {{files, "Created"}, {files, "Accessed"}, {files, "Modified"}};
  FSI_PathLevelHelper levels(*call.reader);
  levels.open(call.options);

  // Day key -> position in `days` (first-seen order); each day: date parts and three counters.
  struct Day {
    int year, month, day;
    std::array<int64_t, 3> counters;
  };
  std::unordered_map<int64_t, size_t> where;
  std::vector<Day> days;
  // The rows decode the columns counted and those the filter reads alone.
  std::vector<int> read;
  const bool fewColumns = !runFilter || filter.readColumns(read);
  if (fewColumns) {
    for (const char* name : {"Size", "Space", "Created", "Accessed", "Modified"}) {
      const int index = files.schema().getFieldIndex(name, false);  // absent: it reads as unbound
      if (index >= 0) read.push_back(index);
    }
    files.decodeOnly(read);
  }
  const int32_t entries = FSI_PathEntries(call.paths);
  for (int32_t i = 0; i < entries; ++i) {
    FSI_LocatePathEntry(levels, call.paths, i);
    const auto range = levels.treeFileRange();
    if (range.second <= 0) continue;
    files.seek(range.first);
    for (int64_t r = 0; r < range.second; ++r) {
      if (r > 0) files.next();
      bool match = true;
      if (runFilter) filter.match(match);
      if (!match) continue;
      const int64_t measure = mode == FsiAgesMode::count ? 1 : mode == FsiAgesMode::space ? space.i64() : size.i64();
      for (int k = 0; k < 3; ++k) {
        int year = 0, month = 0, day = 0;
        dates[k].ymd(year, month, day);
        const auto [it, fresh] = where.try_emplace(fsiAgesDayKey(year, month, day), days.size());
        if (fresh) days.push_back({year, month, day, {0, 0, 0}});
        days[it->second].counters[static_cast<size_t>(k)] += measure;
      }
    }
  }

  if (fewColumns) files.decodeOnly({});

  AXO_Object rows;
  AXO_List_New(rows, static_cast<int32_t>(days.size()) + 1);
  char text[48];
  for (const Day& day : days) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", day.year, day.month, day.day);
    AXO_Tuple row;
    row.append(AXO_String_New(text));
    for (int64_t counter : day.counters) row.append(FSI_Int64Object(counter));
    AXO_List_Append(rows, row.getObject());
  }
  call.sendBatch(kFsiFileAgesInsert, rows);
}
