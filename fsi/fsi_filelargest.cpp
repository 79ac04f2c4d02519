// fsi/fsi_filelargest.cpp — the largest files report, and the two index helpers' natives.
//
// Over the File rows under each requested folder: count them (progress total), find the threshold
// T (the count-th largest value among the matching files) with one integer read per file, keeping
// where the kept files lie, then collect: only those files are read again and turned into
// records, in table order, so the rows are decoded once. The threshold pass decodes the ranking
// column and the columns the filter reads alone (the others are passed over); without a filter,
// ranked by Size or Space, it takes the folders by the path-level index's sum of their own files
// (each level's columns read in row order, keeping the first few times count of them and
// choosing again should those all be taken), largest first:
// once a folder's sum lies below the count-th value met so far, neither its files nor those of
// the folders after it can enter, and their rows are not read. The about row counts the files
// that matched in the threshold pass (without a filter: every file), so the count does not
// depend on T.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fsi/fsi_entity.h"
#include "fsi/fsi_listlargest.h"
#include "fsi/fsi_pathlevel.h"
#include "fsi/fsi_pathname.h"
#include "fsi/fsi_progress.h"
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
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr const char* kFsiFileLargestSource = "fsi_filelargest";
constexpr int64_t kFsiFileLargestDefaultCount = 200;

//! The ranking field's value for the current row: its stored integer directly when the accessor
//! reads the column itself, else the accessor's value, which must be an integer.
class FsiRankValue {
 public:
  FsiRankValue(FSI_ReaderTable& table, int index) : m_table(table), m_index(index) {
    AXO_Object properties;
    table.getProperty(m_accessor, properties, index);
    const SMF_FieldMeta& meta = table.schema().getField(index);
    const int mode = static_cast<int>(AXO_Tuple(m_accessor).get(0).toInt());
    const int type = meta.getType();
    m_direct = mode == kFsiModeOwn && (type == kSmfTypeI32 || type == kSmfTypeI64) &&
               meta.transform() == SMF_TransformKind::none && meta.apiObject().isNone();
  }
  //! The ranking value is the stored integer of one column.
  bool direct() const { return m_direct; }
  int index() const { return m_index; }
  int64_t get() {
    if (m_direct) {
      int64_t out = 0;
      m_table.row().field(m_index).asI64(m_table.schema().getField(m_index), out);
      return out;
    }
    AXO_Object value;
    m_table.resolveForeignKey(value, m_accessor);
    return AXO_Object_GetInt64(value);  // not an integer: AssertionError
  }

 private:
  FSI_ReaderTable& m_table;
  int m_index;
  AXO_Object m_accessor;
  bool m_direct = false;
};

//! The option "count" (its integer value), checked on 64 bits.
int64_t fsiFileLargestCount(const AXO_Object& options) {
  AXO_Object value = AXO_Dictionary(options).get("count");
  int64_t count = kFsiFileLargestDefaultCount;
  if (!value.isEmpty()) AXO_Object_AsInt64(value, count);
  if (count < 1 || count > kFsiFileLargestMaxCount) {
    // Callers catch this by its class, AssertionError; the trace keeps the count and the range.
    XPK_Trace trace;
    XPK_ThreadGlobal::traceNumber(count, "count");
    XPK_ThreadGlobal::traceString("reason", "count must lie between 1 and 100000");
    throw XPK_AssertException(kFsiFileLargestSource, __LINE__);
  }
  return count;
}

//! A file the threshold pass kept: its row, the folder entry it was found under, its value.
struct FsiCandidate {
  int64_t row;
  int64_t ipath;
  int64_t value;
};

//! The count largest candidates seen, as the largest-N list keeps its tuples (value, row, ipath):
//! in descending tuple order, cut back to the count once it holds 1000 more, the count-th value
//! then the threshold. Plain records: the threshold pass may keep hundreds of them.
class FsiLargestCandidates {
 public:
  explicit FsiLargestCandidates(int32_t capacity) : m_capacity(static_cast<size_t>(capacity)) {}
  void append(const FsiCandidate& candidate) {
    m_items.push_back(candidate);
    if (m_items.size() > m_capacity + kFsiListLargestSlack) {
      finish();
      if (m_capacity > 0) m_threshold = m_items[m_capacity - 1].value;
    }
  }
  void finish() {
    std::sort(m_items.begin(), m_items.end(), [](const FsiCandidate& a, const FsiCandidate& b) {
      return a.value != b.value ? a.value > b.value : a.row != b.row ? a.row > b.row : a.ipath > b.ipath;
    });
    if (m_items.size() > m_capacity) m_items.resize(m_capacity);
  }
  int64_t threshold() const { return m_threshold; }
  const std::vector<FsiCandidate>& items() const { return m_items; }

 private:
  size_t m_capacity;
  std::vector<FsiCandidate> m_items;
  int64_t m_threshold = 0;
};

//! The values of the rows that entered the candidates while their folders were read, so that
//! the collection shows them instead of seeking back (a Gen A seek decodes on from a restart
//! point, tens of rows). Rows below the count largest values seen so far leave (their objects
//! are reused); past the limit a candidate keeps nothing and the collection seeks to it.
class FsiKeptRows {
 public:
  FsiKeptRows(FSI_ReaderTable& table, int32_t count)
      : m_table(table), m_limit(std::min<size_t>(2 * static_cast<size_t>(count) + 256, kLimit)) {}
  bool active() const { return m_active; }
  void start() { m_active = true; }
  void stop() {
    m_active = false;
    m_rows.clear();
    m_order = {};
    m_spare.clear();
  }
  //! The table's current row entered the candidates with `value`; no row below `least` (when
  //! `known`) can be in the result any more.
  void keep(int64_t row, int64_t value, bool known, int64_t least) {
    if (known) {
      while (!m_order.empty() && m_order.top().first < least) {
        auto gone = m_rows.find(m_order.top().second);
        if (gone != m_rows.end()) {
          m_spare.push_back(std::move(gone->second));
          m_rows.erase(gone);
        }
        m_order.pop();
      }
    }
    if (m_rows.size() >= m_limit || m_rows.count(row) != 0) return;
    std::shared_ptr<SMF_RecordData> spare;
    if (!m_spare.empty()) {
      spare = std::move(m_spare.back());
      m_spare.pop_back();
    }
    m_rows.emplace(row, m_table.keepRow(std::move(spare)));
    m_order.emplace(value, row);
  }
  //! The kept row object of `row`, or null.
  std::shared_ptr<SMF_RecordData>* find(int64_t row) {
    auto hit = m_rows.find(row);
    return hit == m_rows.end() ? nullptr : &hit->second;
  }

 private:
  static constexpr size_t kLimit = 4096;
  FSI_ReaderTable& m_table;
  size_t m_limit;
  bool m_active = false;
  std::unordered_map<int64_t, std::shared_ptr<SMF_RecordData>> m_rows;
  std::priority_queue<std::pair<int64_t, int64_t>, std::vector<std::pair<int64_t, int64_t>>, std::greater<>> m_order;
  std::vector<std::shared_ptr<SMF_RecordData>> m_spare;
};

//! Shows a kept row in the table while it lives; the table's own row object comes back however
//! the scope ends.
class FsiShownRow {
 public:
  FsiShownRow(FSI_ReaderTable& table, std::shared_ptr<SMF_RecordData>& kept) : m_table(table), m_kept(kept) {
    m_table.exchangeRow(m_kept);
  }
  ~FsiShownRow() { m_table.exchangeRow(m_kept); }
  FsiShownRow(const FsiShownRow&) = delete;
  FsiShownRow& operator=(const FsiShownRow&) = delete;

 private:
  FSI_ReaderTable& m_table;
  std::shared_ptr<SMF_RecordData>& m_kept;
};

//! The index's sum over a folder's own files that bounds each of them: PathSize for Size,
//! PathSpace for Space.
enum class FsiFolderBound { none, size, space };

FsiFolderBound fsiFolderBound(const std::string& column) {
  std::string name;
  for (char c : column) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name == "size" ? FsiFolderBound::size : name == "space" ? FsiFolderBound::space : FsiFolderBound::none;
}

//! One folder's own File rows and their bound; `first` -1: its FileIndex and PathFiles are read
//! at (level, row) of the index when the folder is about to be taken, with those next in line.
struct FsiFolderRows {
  int64_t first, rows, bound;
  int32_t level;
  int64_t row;
};

//! The folder entries of "paths": each one's first File row and the rows of its subtree.
struct FsiFolderRun {
  int64_t first = 0;
  int64_t rows = 0;
};

void fsiFileLargestLocate(FSI_PathLevelHelper& levels, const AXO_Object& entry, FsiFolderRun& out) {
  AXO_Object name = AXO_Dictionary(entry).get("name");
  levels.locate(name, true);
  const auto range = levels.treeFileRange();
  out.first = range.first;
  out.rows = range.second;
}

//! The order folders are taken in: the largest sum first, then by level and row.
bool fsiFolderBefore(const FsiFolderRows& a, const FsiFolderRows& b) {
  return a.bound != b.bound ? a.bound > b.bound : a.level != b.level ? a.level < b.level : a.row < b.row;
}

//! The folders of one entry in the order they are taken. Over much of the tree only the first
//! `limit` are kept (those after them can seldom enter, and the rest would cost a record each);
//! `more` says some were left out, `left` is the first of them.
struct FsiFolderSelection {
  std::vector<FsiFolderRows> folders;
  bool more = false;
  FsiFolderRows left{};
  // Where the entry's folders lie, for choosing again.
  int from = 0;
  bool everyFolder = false;
  int64_t firstNumber = 0, lastNumber = 0;
  FSI_LevelColumn sum = kFsiColPathSize;
  size_t limit = 0;
};

//! Rows read at a time from a level's columns.
constexpr int64_t kFsiFolderChunkRows = 4096;

//! Chooses the first `limit` folders of the entry taken after `after` (all of them without it),
//! reading each level's sums in row order; answers how many folders lie in the entry's range.
int64_t fsiChooseFolders(FSI_PathLevelHelper& levels, int64_t total, const FsiFolderRows* after, FsiFolderSelection& out) {
  out.folders.clear();
  out.more = false;
  // A heap whose front is the last folder kept, so a folder taken earlier replaces it.
  auto leaveOut = [&](const FsiFolderRows& folder) {
    if (!out.more || fsiFolderBefore(folder, out.left)) out.left = folder;
    out.more = true;
  };
  std::vector<int64_t> number, sums;
  int64_t seen = 0, inRange = 0;
  for (int level = 0; seen < total && level < kFsiPathLevels; ++level) {
    FSI_PathLevelTable& table = levels.ensureLevel(level);
    const int64_t count = table.table.getRowCount();
    seen += count;
    if (level < out.from || count <= 0) continue;
    for (int64_t first = 1; first <= count; first += kFsiFolderChunkRows) {
      const int64_t n = std::min(kFsiFolderChunkRows, count - first + 1);
      number.clear();
      sums.clear();
      if (!out.everyFolder) table.integers(kFsiColPathIndex, first, n, number);
      table.integers(out.sum, first, n, sums);
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (!out.everyFolder && (number[i] < out.firstNumber || number[i] > out.lastNumber)) continue;
        ++inRange;
        // Most folders lie below the best one left out so far (itself after every one kept):
        // they change nothing.
        if (out.more && sums[i] < out.left.bound && out.folders.size() == out.limit) continue;
        const FsiFolderRows folder{-1, -1, sums[i], level, first + static_cast<int64_t>(i)};
        if (after != nullptr && !fsiFolderBefore(*after, folder)) continue;
        if (out.folders.size() < out.limit) {
          out.folders.push_back(folder);
          std::push_heap(out.folders.begin(), out.folders.end(), fsiFolderBefore);
        } else if (fsiFolderBefore(folder, out.folders.front())) {
          leaveOut(out.folders.front());
          std::pop_heap(out.folders.begin(), out.folders.end(), fsiFolderBefore);
          out.folders.back() = folder;
          std::push_heap(out.folders.begin(), out.folders.end(), fsiFolderBefore);
        } else {
          leaveOut(folder);
        }
      }
    }
  }
  std::sort(out.folders.begin(), out.folders.end(), fsiFolderBefore);
  return inRange;
}

//! The folders of the entry under the levels' cursor (its subtree: numbers p .. p + TreePaths);
//! false when they do not add up (then its rows are read one by one). A small subtree's folders
//! come with their rows and must tile the entry's rows; in much of the tree each level's sums are
//! read in row order, and a folder's rows only as it comes to be taken (the index's build gives every
//! folder the run of File rows it met next, so the runs tile the tree's rows; those taken are
//! checked to lie in the entry's rows without overlapping).
bool fsiFolderRows(FSI_PathLevelHelper& levels, FsiFolderBound bound, const FsiFolderRun& run, size_t limit,
                   FsiFolderSelection& selection) {
  std::vector<FsiFolderRows>& out = selection.folders;
  out.clear();
  selection.more = false;
  const auto numbers = levels.pathNumbers();
  const int64_t last = numbers.first + numbers.second, total = levels.pathCount();
  if (numbers.first < 1 || numbers.second < 0 || last > total) return false;
  const FSI_LevelColumn sum = bound == FsiFolderBound::size ? kFsiColPathSize : kFsiColPathSpace;
  if (numbers.second + 1 >= total / 4) {
    selection.from = static_cast<int>(levels.cursorLevel());
    // The whole tree: every folder is in range, their numbers need not be read.
    selection.everyFolder = numbers.first == 1 && last == total;
    selection.firstNumber = numbers.first;
    selection.lastNumber = last;
    selection.sum = sum;
    selection.limit = limit;
    return fsiChooseFolders(levels, total, nullptr, selection) == numbers.second + 1;
  }
  for (int64_t n = numbers.first; n <= last; ++n) {
    levels.locateNumber(n);
    const auto rows = levels.fileRange();
    out.push_back({rows.first, rows.second, levels.value(sum), 0, 0});
  }
  auto byRow = [](const FsiFolderRows& a, const FsiFolderRows& b) { return a.first < b.first; };
  if (!std::is_sorted(out.begin(), out.end(), byRow)) std::sort(out.begin(), out.end(), byRow);
  int64_t next = run.first;
  for (const FsiFolderRows& folder : out) {
    if (folder.rows < 0) return false;
    if (folder.rows == 0) continue;
    if (folder.first != next) return false;
    next += folder.rows;
  }
  // In taking order, as a heap by sum gives them (their levels and rows are all 0).
  auto later = [](const FsiFolderRows& a, const FsiFolderRows& b) { return fsiFolderBefore(b, a); };
  std::make_heap(out.begin(), out.end(), later);
  std::vector<FsiFolderRows> taking;
  taking.reserve(out.size());
  for (auto end = out.end(); end != out.begin(); --end) {
    taking.push_back(out.front());
    std::pop_heap(out.begin(), end, later);
  }
  out.swap(taking);
  return next == run.first + run.rows;
}

//! Folders resolved at a time: their rows are read from the index in row order, so that its
//! blocks are read once for all of them rather than once or twice for each.
constexpr size_t kFsiResolveBatch = 256;

//! Reads the first File row and the row count of the folders from `from` on (a batch of them,
//! those not yet read), in the index's row order; false when a count is negative.
bool fsiResolveFolders(FSI_PathLevelHelper& levels, std::vector<FsiFolderRows>& folders, size_t from) {
  std::vector<FsiFolderRows*> batch;
  for (size_t k = from; k < folders.size() && batch.size() < kFsiResolveBatch; ++k)
    if (folders[k].first < 0) batch.push_back(&folders[k]);
  std::sort(batch.begin(), batch.end(), [](const FsiFolderRows* a, const FsiFolderRows* b) {
    return a->level != b->level ? a->level < b->level : a->row < b->row;
  });
  for (FsiFolderRows* folder : batch) {
    FSI_PathLevelTable& table = levels.ensureLevel(folder->level);
    table.moveTo(folder->row);
    folder->first = table.number(kFsiColFileIndex);
    folder->rows = table.number(kFsiColPathFiles);
    if (folder->rows < 0) return false;
  }
  return true;
}

int32_t fsiFileLargestEntries(const AXO_Object& paths) {
  if (paths.isEmpty() || paths.is(kAxoNoneType)) return 0;
  return paths->__len__();
}

AXO_Object fsiFileLargestEntry(const AXO_Object& paths, int32_t i) {
  AXO_Object key, entry;
  AXO_Int_Set(key, i);
  paths->__getitem__(entry, key);
  return entry;
}

AXO_Object fsiFileLargestInt(int64_t v) {
  AXO_Object o;
  AXO_Int_Set64(o, v);
  return o;
}
}  // namespace

void FSI_FileLargest_Body(FSI_ReportCall& call) {
  FSI_ReaderTable& files = *call.table;
  FSI_RecordFilter filter(*call.reader, files);
  filter.prepare(call.filter, call.options);
  const bool runFilter = filter.count() > 0;

  // 2. Count, field, the path-level index.
  const int32_t count = static_cast<int32_t>(fsiFileLargestCount(call.options));
  AXO_Object field = AXO_Dictionary(call.options).get("field");
  const std::string fieldName = field.isEmpty() || field.is(kAxoNoneType) ? std::string("size") : AXO_Object_AsString(field);
  FsiRankValue rank(files, files.getFieldIndex(fieldName));  // unknown field: the table's error
  FsiKeptRows kept(files, count);
  FSI_PathLevelHelper levels(*call.reader);
  levels.open(call.options);

  // 3. Counting pass.
  const int32_t entries = fsiFileLargestEntries(call.paths);
  int64_t toVisit = 0;
  FsiFolderRun run;
  for (int32_t i = 0; i < entries; ++i) {
    fsiFileLargestLocate(levels, fsiFileLargestEntry(call.paths, i), run);
    toVisit += run.rows;
  }
  FSI_Progress progress(kFsiChannelPrimitive);
  progress.setMessage("progress.report_threshold", "${0}% Finding the report threshold");
  progress.total = 2 * toVisit;

  // 4. Threshold pass: one integer read per matching file. Each entry remembers where its file
  // lies (value, row, ipath), so that the collection needs no second pass over the rows.
  int64_t matched = 0;
  int64_t threshold = 0;
  std::vector<FsiCandidate> candidates;
  {
    // Only the ranking column and the columns the filter reads decide: the rows decode those
    // alone (the others are passed over).
    std::vector<int> decided;
    const bool fewColumns = rank.direct() && (!runFilter || filter.readColumns(decided));
    decided.push_back(rank.index());
    // Ranked by Size or Space without a filter, a folder whose own files sum to less than the
    // threshold holds none that can enter: its rows are passed over (sizes are never negative).
    FsiFolderBound bound = fewColumns && !runFilter ? fsiFolderBound(files.schema().getField(rank.index()).getName())
                                                          : FsiFolderBound::none;
    // Then only the folders taken are read, a few rows each: Gen A rows decode whole and the
    // candidates keep their values, where they lie too far apart for the collection to decode on
    // from one to the next (a seek costs up to a restart interval of rows; a kept row about ten).
    const int64_t interval = files.schema().restartInterval();
    if (bound != FsiFolderBound::none && files.seeksDecodeRows() && (interval <= 0 || toVisit / interval >= 4 * int64_t{count}))
      kept.start();
    if (fewColumns && !kept.active()) files.decodeOnly(decided);
    auto largest = std::make_unique<FsiLargestCandidates>(count);
    FsiFolderSelection selection;
    // Folders kept at first over much of the tree: a few times the count.
    const size_t folderLimit = static_cast<size_t>(std::max<int64_t>(4 * static_cast<int64_t>(count), 1024));
    // With folder bounds: the count largest values so far (a min-heap), whose least is a
    // threshold no smaller file can pass.
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> top;
    auto pass = [&](int64_t value) {
      if (bound == FsiFolderBound::none) return true;
      if (static_cast<int64_t>(top.size()) < count) {
        top.push(value);
        return true;
      }
      if (value > top.top()) {
        top.pop();
        top.push(value);
      }
      return value >= top.top();
    };
    auto visit = [&](int64_t first, int64_t rows, const AXO_Object& ipath) {
      const int64_t entryNumber = ipath.toInt();
      files.seek(first);
      for (int64_t r = 0; r < rows; ++r) {
        if (r > 0) files.next();
        bool match = true;
        if (runFilter) filter.match(match);
        if (match) {
          ++matched;
          const int64_t value = rank.get();
          if (pass(value) && value >= largest->threshold()) {
            largest->append({first + r, entryNumber, value});
            if (kept.active()) {
              const bool full = static_cast<int64_t>(top.size()) >= count;
              kept.keep(first + r, value, full, full ? top.top() : 0);
            }
          }
        }
        progress.step();
      }
    };
    // Rows passed over count as visited and, without a filter, as matched.
    auto passOver = [&](int64_t rows) {
      matched += rows;
      const int64_t before = progress.current;
      progress.current += rows;
      if (progress.current / progress.interval != before / progress.interval) progress.report();
    };
    // The folders taken, by their rows: they must not overlap (else the index does not add up).
    std::vector<std::pair<int64_t, int64_t>> taken;
    auto fromFolders = [&](const FsiFolderRun& entry, const AXO_Object& ipath) {
      // The folders of the largest sums first: the threshold rises at once, and once a folder's
      // sum lies below it so do the sums of all the folders after it.
      int64_t visited = 0;
      taken.clear();
      FsiFolderRows last{};
      for (;;) {
        bool below = false;
        for (size_t k = 0; k < selection.folders.size(); ++k) {
          FsiFolderRows& folder = selection.folders[k];
          if (static_cast<int64_t>(top.size()) >= count && folder.bound < top.top()) {
            below = true;
            break;
          }
          if (folder.first < 0 && !fsiResolveFolders(levels, selection.folders, k)) return false;
          if (folder.rows > 0) {
            if (folder.first < entry.first || folder.rows > entry.first + entry.rows - folder.first) return false;
            taken.emplace_back(folder.first, folder.rows);
            visit(folder.first, folder.rows, ipath);
            visited += folder.rows;
          }
          last = folder;
        }
        if (below || !selection.more) break;
        if (static_cast<int64_t>(top.size()) >= count && selection.left.bound < top.top()) break;
        // The folders kept are all taken and the next can still enter: choose the next ones.
        selection.limit *= 4;
        fsiChooseFolders(levels, levels.pathCount(), &last, selection);
      }
      std::sort(taken.begin(), taken.end());
      for (size_t k = 1; k < taken.size(); ++k)
        if (taken[k].first < taken[k - 1].first + taken[k - 1].second) return false;
      passOver(entry.rows - visited);
      return true;
    };
    for (int32_t i = 0; i < entries; ++i) {
      fsiFileLargestLocate(levels, fsiFileLargestEntry(call.paths, i), run);
      if (run.rows <= 0) continue;
      const AXO_Object ipath = fsiFileLargestInt(i + 1);
      if (bound == FsiFolderBound::none || !fsiFolderRows(levels, bound, run, folderLimit, selection)) {
        visit(run.first, run.rows, ipath);
      } else if (!fromFolders(run, ipath)) {
        // An index that does not add up: every entry's rows are read one by one, from the start.
        bound = FsiFolderBound::none;
        if (kept.active()) {
          kept.stop();
          if (fewColumns) files.decodeOnly(decided);
        }
        largest = std::make_unique<FsiLargestCandidates>(count);
        matched = 0;
        progress.current = 0;
        i = -1;
      }
    }
    if (fewColumns) files.decodeOnly({});
    largest->finish();
    // T is the count-th value, or the smallest kept when fewer files match (0 with none).
    candidates = largest->items();
    if (!candidates.empty()) threshold = candidates.back().value;
  }

  // 5. Collection: the kept files, in table order, read again with the integer check and turned
  // into records. The rows the threshold pass ruled out count as visited.
  progress.setMessage("progress.file_threshold", "${0}% Finding the largest files");
  std::sort(candidates.begin(), candidates.end(),
            [](const FsiCandidate& a, const FsiCandidate& b) { return a.row != b.row ? a.row < b.row : a.ipath < b.ipath; });
  FSI_ListLargest result(count);
  const AXO_Object pathKey = AXO_String_New("Path");
  const AXO_Object emptyName = AXO_String_New("");
  for (const FsiCandidate& candidate : candidates) {
    std::shared_ptr<SMF_RecordData>* keptRow = kept.find(candidate.row);
    std::optional<FsiShownRow> shown;
    if (keptRow != nullptr) shown.emplace(files, *keptRow);
    else files.seek(candidate.row);  // on the row already: no decoding
    const int64_t value = rank.get();
    if (value < threshold || value < result.threshold()) continue;
    AXO_Object record;
    AXO_Dict_New(record);
    files.get_record(record);
    std::string details;
    AXO_Object_ToString(record, details);
    AXO_Object path;
    AXO_Dict_GetItem(record, pathKey, path);  // no "Path": the dictionary's KeyError
    // Ranked by value first; the row's own order (ipath first) is made at the end.
    AXO_Tuple entry;
    entry.append(fsiFileLargestInt(value));
    entry.append(fsiFileLargestInt(candidate.ipath));
    entry.append(path);
    entry.append(emptyName);
    entry.append(AXO_String_New(details));
    result.append(entry.getObject());
    result.trim();
  }
  progress.current += toVisit;
  progress.report();

  // 6. The rows, largest first, and the about entries.
  result.finish();
  AXO_Object rows;
  AXO_List_New(rows, result.size() + 1);
  for (int32_t i = 0; i < result.size(); ++i) {
    AXO_Tuple ranked(result.get(i));
    AXO_Tuple row;
    row.append(ranked.get(1));
    row.append(ranked.get(0));
    row.append(ranked.get(2));
    row.append(ranked.get(3));
    row.append(ranked.get(4));
    AXO_List_Append(rows, row.getObject());
  }
  call.sendBatch(kFsiFileLargestInsert, rows);
  AXO_Dict_SetItem(call.about, AXO_String_New("header"), call.header);
  AXO_Dict_SetItem(call.about, AXO_String_New("count"), fsiFileLargestInt(matched));
}

void FSI_EntityIndex_Body(FSI_ReportCall& call) {
  FSI_EntityHelper helper(*call.reader);
  helper.openOrBuild();
}

void FSI_PathNameIndex_Body(FSI_ReportCall& call) {
  FSI_PathNameHelper helper(*call.reader);
  helper.openOrBuild();
}
