// fsi/fsi_groupbypcre.cpp — the regular-expression group reports: matching files grouped by the
// (lower-cased) first group of a pattern over one field, with size, space and count per group, and
// in the date variant per calendar month of a date column as well.
//
// Group texts repeat (extensions, owners), so each distinct text is lowered once and mapped to its
// group; the per-file cost is one field read, one match and one lookup.
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fsi/fsi_filerows.h"
#include "fsi/fsi_recordfilter.h"
#include "fsi/fsi_reports.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/modules/axo_pcregroup.h"
#include "xpl/axo/object/axo_format.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_time.h"

namespace {
using FsiCounters = std::array<int64_t, 3>;  // size, space, count

struct FsiGroup {
  std::string key;
  FsiCounters totals{0, 0, 0};
  // Stays empty outside the date variant. Being ordered by index, it hands the months to the
  // writer from earliest to latest.
  std::map<int64_t, FsiCounters> months;  // date variant: month index -> counters
};

// The is_transparent tag, together with std::equal_to<>, lets the map be searched by string_view,
// so a text seen before costs no string allocation.
struct FsiTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

//! Groups in first-seen order; texts already seen map straight to their group (looked up without
//! a copy of the text).
class FsiGroups {
 public:
  // Finds the group in two steps: by the exact spelling, then by the lowered key, so "TXT" and
  // "txt" get separate entries in the first map but share one group. The returned reference holds
  // only until the next call that adds a group or until clear(), since the vector may reallocate.
  FsiGroup& of(std::string_view text) {
    auto found = m_byText.find(text);
    if (found != m_byText.end()) return m_groups[found->second];
    m_lower.setUtf8(std::string(text).c_str());
    m_lower.toLower();
    const std::string key = m_lower.getUtf8();
    // The size is taken before the push, so it is the position the new group is about to get.
    auto [at, fresh] = m_byKey.try_emplace(key, m_groups.size());
    if (fresh) m_groups.push_back({key, {0, 0, 0}, {}});
    m_byText.emplace(std::string(text), at->second);
    return m_groups[at->second];
  }
  std::vector<FsiGroup>& all() { return m_groups; }
  // All three go together: the maps hold positions in the vector, which would point at nothing
  // once it is emptied.
  void clear() {
    m_groups.clear();
    m_byText.clear();
    m_byKey.clear();
  }

 private:
  std::vector<FsiGroup> m_groups;
  // Original spelling to position in m_groups; positions stay right when the vector grows, where
  // pointers would not.
  std::unordered_map<std::string, size_t, FsiTextHash, std::equal_to<>> m_byText;
  std::unordered_map<std::string, size_t> m_byKey;
  EPA_Unicode m_lower;
};

//! The Lua transform of "xform": its expression and its "during" function's extra columns.
struct FsiTransform {
  AXO_Lua* lua = nullptr;
  AXO_PcreGroup regex;
  std::vector<FSI_FieldValue> columns;
};

// An absent key and a None value both give the fallback; any other value is turned into text.
std::string fsiTextOption(const AXO_Object& dict, const char* key, const char* fallback) {
  AXO_Object value = AXO_Dictionary(dict).get(key);
  if (value.isEmpty() || value.is(kAxoNoneType)) return fallback;
  return AXO_Object_AsString(value);
}

// The order matters: the script text is resolved by name, compiled, and only then can its "before"
// function be called for the settings. Those give the regex and the columns that later calls use.
void fsiSetUpTransform(FSI_ReportCall& call, FSI_ReaderTable& files, const AXO_Object& name, FsiTransform& out) {
  out.lua = call.reader->getLua();
  if (out.lua == nullptr) out.lua = static_cast<AXO_Lua*>(call.lua.asType(kAxoLuaType));
  AXO_Object command = AXO_String_New("ResolveIncludeScript");
  AXO_Object source;
  AXO_Lua::callWithArgs(out.lua, source, "api_call", &command, &name);
  AXO_Object ignored;
  AXO_Tuple chunk;
  chunk.append(AXO_String_New(AXO_Object_AsString(source)));
  out.lua->compile(ignored, chunk);
  AXO_Object settings;
  AXO_Lua::callWithArgs(out.lua, settings, "before");
  PyDict_SafeCast(settings);  // not a dictionary: TypeError
  out.regex.compile(fsiTextOption(settings, "regex", ""));
  AXO_Object columns = AXO_Dictionary(settings).get("columns");
  if (!columns.isEmpty() && columns.is(kAxoListType)) {
    out.columns.reserve(static_cast<size_t>(AXO_List_Size(columns)));
    for (int32_t i = 0; i < AXO_List_Size(columns); ++i) {
      std::string field;
      AXO_List_GetString(columns, i, field);
      // Bound to the report's own table, so each later get() reads the row the file loop stands
      // on.
      out.columns.emplace_back(files, field);
    }
  }
}

//! The group text "during" makes of `text` and the current file's column values.
std::string fsiTransformed(FsiTransform& transform, std::string_view text) {
  AXO_Tuple args;
  args.appendString("during");
  args.appendInt(1);
  args.append(AXO_String_New(std::string(text)));
  // Column values follow the text in the order "before" listed them.
  for (FSI_FieldValue& column : transform.columns) {
    AXO_Object value;
    column.get(value);
    args.append(value);
  }
  AXO_Object result;
  transform.lua->call(result, args);
  // A text answer is the group text itself, not its quoted form.
  if (result.is(kAxoStringType)) return AXO_Object_AsString(result);
  std::string out;
  AXO_Object_ToString(result, out);
  return out;
}

// Consecutive months get consecutive numbers, also across a year's end: 2023-12 is 24288 and
// 2024-01 is 24289. Comparing indexes therefore compares dates.
int64_t fsiMonthIndex(int year, int month) { return static_cast<int64_t>(year) * 12 + month; }

void fsiWriteGroups(FSI_ReportCall& call, FsiGroups& groups, int64_t ipath, bool byDate) {
  AXO_Object rows;
  AXO_List_New(rows, static_cast<int32_t>(groups.all().size()) + 1);
  for (const FsiGroup& group : groups.all()) {
    AXO_Tuple row;
    row.append(AXO_String_New(group.key));
    row.append(FSI_Int64Object(group.totals[0]));
    row.append(FSI_Int64Object(group.totals[1]));
    if (byDate) {
      AXO_Object months;
      AXO_Dict_New(months);
      char text[48];
      // Index 24288 gives year 24287 / 12 = 2023 and month 24288 - 24276 = 12; dividing without
      // the minus 1 would give 2024 and month 0.
      for (const auto& [index, counters] : group.months) {
        // Month 12 of year y is index 12y + 12: back to (y, 12).
        const int64_t year = (index - 1) / 12, month = index - year * 12;
        std::snprintf(text, sizeof text, "%04i-%02i", static_cast<int>(year), static_cast<int>(month));
        AXO_Tuple pair;
        pair.append(FSI_Int64Object(counters[0]));
        pair.append(FSI_Int64Object(counters[1]));
        AXO_Dict_SetItem(months, AXO_String_New(text), pair.getObject());
      }
      // The date variant sends the month dictionary as text, in the column where the plain variant
      // has the count.
      std::string repr;
      AXO_Object_ToString(months, repr);
      row.append(AXO_String_New(repr));
    } else {
      row.append(FSI_Int64Object(group.totals[2]));
    }
    AXO_List_Append(rows, row.getObject());
  }
  // The rows don't carry the folder number, so it is set before the batch that belongs to it.
  call.sendSet("ipath", FSI_Int64Object(ipath));
  call.sendBatch(byDate ? kFsiGroupByPcreDateInsert : kFsiGroupByPcreInsert, rows);
}

// One pass over the file rows below each requested folder. Filter, fields and columns all read the
// table's current row, so moving the table moves them together. call.table must be set beforehand.
void fsiGroupByPcre(FSI_ReportCall& call, bool byDate) {
  const bool perPath = FSI_IntOption(call.options, "perpath", 0) != 0;
  FSI_ReaderTable& files = *call.table;
  int64_t epochMonth = -1;
  if (byDate) {
    AXO_Object epoch = AXO_Dictionary(call.source).get("epoch");
    const int64_t seconds = epoch.isEmpty() || epoch.is(kAxoNoneType) ? 0 : AXO_Object_ToTime(epoch);
    plat::CalendarTime local;
    if (plat::localTimeOf(seconds, local)) epochMonth = fsiMonthIndex(local.year, local.month);
  }
  FSI_StoredColumn size(files, "Size"), space(files, "Space");
  FSI_RecordFilter filter(*call.reader, files);
  filter.prepare(call.filter, call.options);
  const bool runFilter = filter.count() > 0;
  FSI_FieldValue field(files, fsiTextOption(call.options, "field", "name"));
  // Read in the date variant alone; "Modified" just gives the object a column to bind to
  // otherwise.
  FSI_StoredColumn pivot(files, byDate ? fsiTextOption(call.options, "pivot", "accessed") : std::string("Modified"));
  FsiTransform transform;
  AXO_Object xform = AXO_Dictionary(call.options).get("xform");
  const bool transforming = !byDate && !xform.isEmpty() && !xform.is(kAxoNoneType);
  if (transforming) fsiSetUpTransform(call, files, xform, transform);
  FSI_PathLevelHelper levels(*call.reader);
  levels.open(call.options);
  AXO_PcreGroup regex;
  regex.compile(fsiTextOption(call.options, "regex", ""));
  const std::string fallback = byDate ? std::string(".") : fsiTextOption(call.options, "regex_dvalue", "");

  FsiGroups groups;
  int64_t ipath = 1;
  const int32_t entries = FSI_PathEntries(call.paths);
  for (int32_t i = 0; i < entries; ++i) {
    // With "perpath" each folder starts from nothing; otherwise the groups add up over all
    // folders, and a file below two listed folders counts twice.
    if (perPath) groups.clear();
    FSI_LocatePathEntry(levels, call.paths, i);
    const auto range = levels.treeFileRange();
    if (range.second > 0) {
      // The seek lands on the first row, so next() is skipped for r = 0: a range of (100, 3)
      // visits rows 100, 101 and 102.
      files.seek(range.first);
      for (int64_t r = 0; r < range.second; ++r) {
        if (r > 0) files.next();
        bool match = true;
        if (runFilter) filter.match(match);
        if (!match) continue;
        AXO_Object value;
        field.get(value);
        // A view into value, which must outlive it; a field that is not a string is matched as
        // empty text.
        const std::string_view text = value.is(kAxoStringType) ? std::string_view(value.cString()) : std::string_view("");
        std::string_view found;
        // Declared outside the block below because found may end up pointing into it until the
        // group is looked up.
        std::string rewritten;
        // The fallback goes on through the transform like a matched text.
        if (!regex.group(text.data(), text.size(), found)) found = fallback;
        if (transforming) {
          std::string_view ignored;
          // This pattern only decides whether the script runs; its own group is dropped and
          // "during" gets the whole of found.
          if (transform.regex.group(found.data(), found.size(), ignored)) {
            rewritten = fsiTransformed(transform, found);
            found = rewritten;
          }
        }
        FsiGroup& group = groups.of(found);
        const FsiCounters add{size.i64(), space.i64(), 1};
        for (size_t k = 0; k < 3; ++k) group.totals[k] += add[k];
        if (byDate) {
          int year = 0, month = 0, day = 0;
          pivot.ymd(year, month, day);
          int64_t index = fsiMonthIndex(year, month);
          // Dates after the epoch's month are counted in that month: with an epoch in 2024-03
          // (24291), a file of 2024-05 (24293) goes to 24291.
          if (index > epochMonth) index = epochMonth;
          // A month not seen before starts with zeroed counters.
          FsiCounters& counters = group.months[index];
          for (size_t k = 0; k < 3; ++k) counters[k] += add[k];
        }
      }
    }
    // A folder without matching files still sends its batch and uses up a number, so ipath keeps
    // step with the folder list.
    if (perPath) fsiWriteGroups(call, groups, ipath++, byDate);
  }
  // The joint result has the fixed number 1; an empty folder list sends nothing.
  if (!perPath && entries > 0) fsiWriteGroups(call, groups, 1, byDate);
}
}  // namespace

void FSI_GroupByPcre_Body(FSI_ReportCall& call) { fsiGroupByPcre(call, false); }
void FSI_GroupByPcreDate_Body(FSI_ReportCall& call) { fsiGroupByPcre(call, true); }
