// fsi/fsi_spacemap.cpp — the space map report: a breadth-first layout of one measure over each
// named folder's tree, sized to an area budget.
//
// Each folder shares its budget, less an overhead of 17 * sqrt(budget), among its entries in
// proportion to their value; an entry whose share passes 64 (files and single entries) or 128
// (subfolders, which are then laid out in turn with their share) gets a cell, the rest is one
// remainder cell. Entries are visited in descending order of their whole tuple; equal tuples keep
// the order they were collected in, so two runs give the same ids.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fsi/fsi_pathlevel.h"
#include "fsi/fsi_recordfilter.h"
#include "fsi/fsi_reports.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
constexpr const char* kFsiSpaceMapSource = "fsi_spacemap";
enum FsiSmMeasure { kFsiSmSize = 0, kFsiSmSpace = 1, kFsiSmFiles = 2, kFsiSmRights = 3, kFsiSmSavings = 4 };
// With 2000 the room for cells is 2000 - 17 * 44.72 = 1239.7, so a file needs about 5.2% of the
// folder's total to pass 64 and a subfolder about 10.3% to pass 128.
constexpr int64_t kFsiSmDefaultThreshold = 2000;

// One candidate cell of a folder. value is the chosen measure and decides the area; size and space
// are carried along for the row. They stay 0 where the measure has no such figures, as for rights
// entries and the "Files" entry.
struct FsiSmEntry {
  int64_t value = 0;
  std::string name;
  int kind = 0;  //!< 1 subfolder, 0 anything else
  AXO_Object accessed;
  int64_t size = 0;
  int64_t space = 0;
};

//! Descending order of the whole tuple (value, name, kind, accessed, size, space).
bool fsiSmBefore(const FsiSmEntry& a, const FsiSmEntry& b) {
  // Each field is compared only when the ones before it are equal, and full equality gives false,
  // as std::stable_sort needs from its predicate. Sorting descending also means ids are handed out
  // from the largest cell down.
  if (a.value != b.value) return a.value > b.value;
  if (a.name != b.name) return a.name > b.name;
  if (a.kind != b.kind) return a.kind > b.kind;
  const int32_t c = a.accessed->__cmp__(b.accessed);
  if (c != 0) return c > 0;
  if (a.size != b.size) return a.size > b.size;
  return a.space > b.space;
}

// A folder waiting to be laid out. parent is the id of the row already written for it, or 0 for
// the folder a path starts from, which has no row yet. key is what levels.locate takes, and budget
// is the area it may share out.
struct FsiSmWork {
  int64_t parent;
  AXO_Object key;
  int64_t budget;
};

AXO_Object fsiSmInt(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}

// Picks the measure from the "field" option without regard to case. A missing, None or unknown
// name falls back to space, so a misspelt option gives a space report and not an error.
int fsiSmMeasure(const AXO_Object& options) {
  AXO_Object field = AXO_Dictionary(options).get("field");
  if (field.isEmpty() || field.is(kAxoNoneType)) return kFsiSmSpace;
  std::string text = AXO_Object_AsString(field);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text == "size") return kFsiSmSize;
  if (text == "files") return kFsiSmFiles;
  if (text == "rights") return kFsiSmRights;
  if (text == "savings") return kFsiSmSavings;
  return kFsiSmSpace;
}

//! The value of a field of the current row through its accessor, looked up on first use.
class FsiSmColumn {
 public:
  // Keeps a reference to the table and the bare name pointer, so both must outlive the column. The
  // value read is that of the row the table stands on when get is called.
  FsiSmColumn(FSI_ReaderTable& table, const char* name) : m_table(table), m_name(name) {}
  void get(AXO_Object& out) {
    if (m_accessor.isEmpty()) {
      AXO_Object properties;
      m_table.getProperty(m_accessor, properties, m_table.getFieldIndex(m_name));
    }
    m_table.resolveForeignKey(out, m_accessor);
  }
  int64_t getInt() {
    AXO_Object value;
    get(value);
    return AXO_Object_GetInt64(value);
  }

 private:
  FSI_ReaderTable& m_table;
  const char* m_name;
  AXO_Object m_accessor;
};
}  // namespace

// Lays out each path with a queue: a folder is located, its entries are collected with their
// totals, sorted and turned into rows, and subfolders that earn a cell are queued with their
// share. The rows of all paths are gathered in one list and sent once at the end, so an exception
// on the way sends nothing.
void FSI_SpaceMap_Body(FSI_ReportCall& call) {
  // "paths" must be a list: checked before anything is read or laid out.
  if (call.paths.isEmpty() || !call.paths.is(kAxoListType))
    throw XPK_Exception(kFsiSpaceMapSource, __LINE__, "TypeError", "", "spacemap: paths must be a list");
  AXO_List paths(call.paths);
  AXO_Object thresholdValue = AXO_Dictionary(call.options).get("threshold");
  int64_t threshold = kFsiSmDefaultThreshold;
  if (!thresholdValue.isEmpty() && !thresholdValue.is(kAxoNoneType)) AXO_Object_AsInt64(thresholdValue, threshold);
  const int measure = fsiSmMeasure(call.options);

  FSI_ReaderTable& files = *call.table;
  FSI_RecordFilter filter(*call.reader, files);
  filter.prepare(call.filter, call.options);
  const bool runFilter = !call.filter.empty();
  FsiSmColumn fileName(files, "Name"), fileSize(files, "Size"), fileSpace(files, "Space"), fileAccessed(files, "Accessed");

  FSI_PathLevelHelper levels(*call.reader);
  levels.openOrBuild(call.options, call.filter);

  std::unique_ptr<FSI_ReaderTable> dacls;
  // Only the rights measure reads access entries. PathDACL is preferred over Rights; when the
  // reader has neither, dacls stays null and the counts come from the subfolders alone.
  if (measure == kFsiSmRights) {
    const char* name = call.reader->hasTable("PathDACL") ? "PathDACL" : call.reader->hasTable("Rights") ? "Rights" : nullptr;
    if (name != nullptr) {
      dacls = std::make_unique<FSI_ReaderTable>(*call.reader);
      dacls->open(name, false);
      AXO_Object header;
      AXO_List_New(header, 8);
      dacls->get_header(header);
    }
  }

  AXO_Object rows;
  AXO_List_New(rows, 64);
  // Ids run on across all paths and are not restarted, so they are unique within the batch. They
  // start at 1 because 0 marks a row without a parent.
  int64_t nextId = 1;
  std::string path;
  std::string zeroTime;
  FSI_TimeText(0, zeroTime);
  std::vector<FsiSmEntry> entries;
  // Appends one row in the column order of the insert statement at the end, so the two must change
  // together. value goes to the size column, while size and space go to psize and pspace. mode is
  // 0 for a single entry, 1 for a folder and 2 for a remainder.
  auto addRow = [&](const std::string& p, int64_t ipath, int64_t id, int64_t parent, const std::string& name, int64_t value,
                    int mode, const AXO_Object& accessed, int64_t size, int64_t space) {
    AXO_Tuple row;
    row.appendString(p.c_str());
    row.append(fsiSmInt(ipath));
    row.append(fsiSmInt(id));
    row.append(fsiSmInt(parent));
    row.appendString(name.c_str());
    row.append(fsiSmInt(value));
    row.append(fsiSmInt(mode));
    row.append(accessed);
    row.append(fsiSmInt(size));
    row.append(fsiSmInt(space));
    AXO_List_Append(rows, row.getObject());
  };

  const int32_t count = paths.size();
  for (int32_t i = 0; i < count; ++i) {
    const int64_t ipath = i + 1;
    std::deque<FsiSmWork> queue;
    queue.push_back({0, AXO_Dictionary(paths.get(i)).get("name"), threshold});
    while (!queue.empty()) {
      // The item is copied because pop_front destroys the one in the queue.
      const FsiSmWork work = queue.front();
      queue.pop_front();
      // Moves the shared cursor; the path text, child totals, file range and access range below
      // are all read from this position, so nothing may move it before the entries are collected.
      levels.locate(work.key, true);
      const double budget = static_cast<double>(work.budget);
      levels.pathText(path, false);
      // Level 0 with row 0 is taken as no folder with an access time, and the text for time 0 is
      // used instead.
      const bool placed = levels.cursorLevel() != 0 || levels.cursorRow() != 0;
      const AXO_Object folderAccessed = AXO_String_New(placed ? levels.treeMaxAccessed() : zeroTime);

      entries.clear();
      // Totals of value, size and space over the entries. They are filled during collection,
      // written to the root row, then reduced by each cell placed, so what is left belongs to the
      // remainder.
      int64_t m = 0, s = 0, t = 0;
      if (measure != kFsiSmRights) {
        AXO_Object children;
        AXO_List_New(children, 8);
        levels.listChildTotals(children);
        const int32_t n = AXO_List_Size(children);
        for (int32_t c = 0; c < n; ++c) {
          AXO_Tuple child(AXO_List(children).get(c));
          FsiSmEntry e;
          e.name = AXO_Object_AsString(child.get(0));
          e.size = child.get(1).toInt();
          e.space = child.get(2).toInt();
          // Size and space are added before the zero check below, so a subfolder without any value
          // in the chosen measure still counts in the folder's size and space.
          s += e.size;
          t += e.space;
          e.value = measure == kFsiSmSize ? e.size : measure == kFsiSmSpace ? e.space : measure == kFsiSmFiles ? child.get(3).toInt()
                                                                                                            : e.size - e.space;
          if (e.value == 0) continue;
          e.kind = 1;
          e.accessed = child.get(6);
          m += e.value;
          entries.push_back(std::move(e));
        }
        if (measure != kFsiSmFiles) {
          const auto [first, own] = levels.fileRange();
          for (int64_t r = 0; r < own; ++r) {
            // Seeks only when the table is not already on the wanted row, so a run of consecutive
            // rows needs no repositioning if the table is already there.
            if (files.getRowNumber() != first + r) files.seek(first + r);
            if (runFilter) {
              bool match = true;
              filter.match(match);
              // A file the filter rejects is left out before the sums, so it appears neither in a
              // cell nor in the totals or the remainder.
              if (!match) continue;
            }
            FsiSmEntry e;
            AXO_Object name;
            fileName.get(name);
            e.name = AXO_Object_AsString(name);
            e.size = fileSize.getInt();
            e.space = fileSpace.getInt();
            fileAccessed.get(e.accessed);
            s += e.size;
            t += e.space;
            e.value = measure == kFsiSmSize ? e.size : measure == kFsiSmSpace ? e.space : e.size - e.space;
            m += e.value;
            entries.push_back(std::move(e));
          }
        } else {
          // The folder's own files, all of them; the filter narrows only its subfolders' counts.
          FsiSmEntry e;
          e.value = levels.value(kFsiColPathFiles);
          e.name = "Files";
          e.accessed = folderAccessed;
          m += e.value;
          entries.push_back(std::move(e));
        }
      } else {
        AXO_Object children;
        AXO_List_New(children, 8);
        levels.listChildRights(children);
        const int32_t n = AXO_List_Size(children);
        for (int32_t c = 0; c < n; ++c) {
          AXO_Tuple child(AXO_List(children).get(c));
          FsiSmEntry e;
          e.name = AXO_Object_AsString(child.get(0));
          e.value = child.get(1).toInt();
          e.kind = 1;
          // The access time is field 5 in a rights row, but field 6 in the totals row used above.
          e.accessed = child.get(5);
          m += e.value;
          entries.push_back(std::move(e));
        }
        if (dacls) {
          const auto [first, own] = levels.daclRange();
          for (int64_t r = 0; r < own; ++r) {
            if (dacls->getRowNumber() != first + r) dacls->seek(first + r);
            AXO_Object record;
            AXO_Dict_New(record);
            dacls->get_record(record);
            FsiSmEntry e;
            // The text of the whole record becomes the cell's name. Each record weighs 1, so the
            // folder's value is its own records plus the counts of its subfolders.
            AXO_Object_ToString(record, e.name, true, true);
            e.value = 1;
            e.accessed = folderAccessed;
            m += 1;
            entries.push_back(std::move(e));
          }
        }
      }

      int64_t current = work.parent;
      // Only the folder a path starts from gets its row here. A queued subfolder already got one
      // while its parent was laid out, and its cells hang under that id.
      if (work.parent == 0) {
        addRow(path, ipath, nextId, 0, path, m, 1, folderAccessed, s, t);
        current = nextId++;
      }
      std::stable_sort(entries.begin(), entries.end(), fsiSmBefore);
      // Taken before the loop because m shrinks as cells are placed, while the shares must be
      // measured against the full total.
      const double total = static_cast<double>(m);
      // The overhead equals the budget at 289 (17 * 17), so below that there is no room. A
      // subfolder with a budget of 200 gets 200 - 240.4, a negative room, and its positive entries
      // all go to the remainder.
      const double room = budget - 17.0 * std::sqrt(budget);
      for (const FsiSmEntry& e : entries) {
        // With a total of 1000 and room 1239.7, a file worth 60 gets 74.4 and a cell, while a
        // subfolder worth 100 gets 124.0, misses 128 and joins the remainder. A total of 0 or less
        // gives no shares and avoids the division.
        const double share = total > 0 ? room * static_cast<double>(e.value) / total : 0.0;
        if (e.kind == 0 && share > 64) {
          addRow(path, ipath, nextId++, current, e.name, e.value, 0, e.accessed, e.size, e.space);
        } else if (e.kind == 1 && share > 128) {
          addRow(path, ipath, nextId, current, e.name, e.value, 1, e.accessed, e.size, e.space);
          // The key is built from the parent's path text plus name and slash. The share is cut to
          // a whole number: half of 1239.7 passes on 619.
          queue.push_back({nextId, AXO_String_New(path + e.name + "/"), static_cast<int64_t>(share)});
          ++nextId;
        } else {
          continue;
        }
        s -= e.size;
        t -= e.space;
        m -= e.value;
      }
      // The remainder row has an empty name and the folder's own access time. It is left out when
      // no value remains, even if some size or space does.
      if (m != 0) addRow(path, ipath, nextId++, current, "", m, 2, folderAccessed, s, t);
    }
  }
  call.sendBatch(
      "insert into $table (cache, path, ipath, id, parent_id, name, size, mode, accessed, psize, pspace) values ($cache,?,?,?,?,?,?,?,?,?,?)",
      rows);
}
