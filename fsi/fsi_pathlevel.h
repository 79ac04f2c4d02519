// fsi/fsi_pathlevel.h — FSI_PathLevelHelper: the path-level index, its cursor and its queries.
//
// The index is a table file in the scan's stream ":~FD<cache name>.SMF" (fsi_indexcache.h):
//   "-PathJump"  row n = folder n (row 1 the top "/"): "Depth" (level) and "Index" (row there)
//   "_PI%03i"    one table per level; level 0 holds "/" alone, level L the folders L steps down
// Rows of a level are written when their folder is complete, so the children of one folder are
// one run of the next level ("ChildIndex", "ChildCount"), and the files and permission entries of
// a subtree are one run of the scan's tables ("FileIndex" + "TreeFiles", "DACLIndex" +
// "TreeDACLs"; the folder's own are the first "PathFiles" / "PathDACLs" of them).
//
// Columns of a level table, in order ("Format" tag; (f) only with a filter, (d) only with digests):
//   Name D, PathIndex M, PathParent M, PathFiles D, PathMatches D (f), PathDACLs D, PathSize D,
//   PathSpace D, PathHash S (d), ChildIndex M, ChildCount M, TreePaths M, TreeFiles D,
//   TreeMatches D (f), TreeDACLs D, TreeSize M, TreeSpace M, TreeHash S (d), TreeMaxCreated D,
//   TreeMaxModified D, TreeMaxAccessed D, FileIndex M, DACLIndex M.
// Counts, sizes and indexes are I32 or I64 as listed in kFsiLevelColumns; the three maxima are
// written as I64 (seconds since 1970 do not fit 32 bits after 2038) and read in either width.
// Without a filter "PathMatches"/"TreeMatches" read "PathFiles"/"TreeFiles".
//
// The build (fsi_pathlevelbuild.cpp) reads "Path", "File" and "PathDACL" (or "Rights") once in
// table order with a gang of per-level accumulators.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fsi/fsi_reader.h"
#include "xpl/smf/smf_reader.h"

inline constexpr int kFsiPathLevelVersion = 16;
inline constexpr int kFsiPathLevels = 512;  //!< levels 0..511
inline constexpr char kFsiPathLevelHeaderPrefix[] = ":~FS";
inline constexpr char kFsiPathLevelDataPrefix[] = ":~FD";

// ORDER LEVEL COLUMNS: the enum, kFsiLevelColumns and the build's row writer.
enum FSI_LevelColumn : int {
  kFsiColName, kFsiColPathIndex, kFsiColPathParent, kFsiColPathFiles, kFsiColPathMatches, kFsiColPathDACLs,
  kFsiColPathSize, kFsiColPathSpace, kFsiColPathHash, kFsiColChildIndex, kFsiColChildCount, kFsiColTreePaths,
  kFsiColTreeFiles, kFsiColTreeMatches, kFsiColTreeDACLs, kFsiColTreeSize, kFsiColTreeSpace, kFsiColTreeHash,
  kFsiColTreeMaxCreated, kFsiColTreeMaxModified, kFsiColTreeMaxAccessed, kFsiColFileIndex, kFsiColDACLIndex,
  kFsiLevelColumnCount
};

struct FSI_LevelColumnLayout {
  const char* name;
  int type;          //!< SMF type code
  const char* format;
  bool filterOnly;
  bool digestOnly;
};
extern const FSI_LevelColumnLayout kFsiLevelColumns[kFsiLevelColumnCount];

//! "%04i-%02i-%02i %02i:%02i:%02i" of `time` (seconds since 1970) in local time;
//! "0000-00-00 00:00:00" when it has no calendar time.
void FSI_TimeText(int64_t time, std::string& out);

//! A reader table on one level table with the column of each of the 23 columns (-1 absent).
struct FSI_PathLevelTable {
  SMF_ReaderTable table;
  std::array<int, kFsiLevelColumnCount> column{};
  //! The column's value on the current row as a 64-bit integer (I32 or I64 alike); an absent
  //! column raises "Field is not connected to a table".
  int64_t number(FSI_LevelColumn which);
  //! The column's text as read (a "Transform" tag applies).
  std::string text(FSI_LevelColumn which);
  //! The column's values on rows first .. first + count - 1 appended to `out` (I32 or I64
  //! alike), read in row order; an absent column raises as `number` does.
  void integers(FSI_LevelColumn which, int64_t first, int64_t count, std::vector<int64_t>& out);
  void integers(FSI_LevelColumn which, int64_t count, std::vector<int64_t>& out) { integers(which, 1, count, out); }
  void moveTo(int64_t row) {
    if (table.getRowNumber() != row) table.seek(row);
  }
};

//! Where a folder lies: its level, its row there, its scan number and its children's run.
struct FSI_PathLocation {
  int64_t level = 0;
  int64_t row = 0;
  int64_t number = 0;
  int64_t childIndex = 0;
  int64_t childCount = 0;
};

class FSI_PathLevelHelper {
 public:
  //! Reads "hide_paths" and "calc_digests" (each an integer, nonzero: on) of the Lua state's
  //! global "options". A reader without a Lua state: AssertionError.
  explicit FSI_PathLevelHelper(FSI_Reader& reader);
  ~FSI_PathLevelHelper();
  FSI_PathLevelHelper(const FSI_PathLevelHelper&) = delete;
  FSI_PathLevelHelper& operator=(const FSI_PathLevelHelper&) = delete;

  // ---- Opening ----
  //! openOrBuild with `options` and no filter.
  void open(const AXO_Object& options);
  //! Opens the cached index for these settings or builds it. `options` (a dictionary or empty)
  //! goes to the filter's preparation.
  void openOrBuild(const AXO_Object& options, const std::string& filter);
  //! Opens a data stream and its "-PathJump" table.
  void openData(const std::string& dataName);
  //! Writes the data stream (fsi_pathlevelbuild.cpp).
  void build(const std::string& dataName, const std::string& lockName, const AXO_Object& options);
  //! The names of the cache these settings use (after openOrBuild).
  const std::string& dataStreamName() const { return m_dataName; }

  // ---- Levels and the cursor ----
  //! The level's table, opened on first use; above 511 AssertionError.
  FSI_PathLevelTable& ensureLevel(int level);
  //! An integer: the folder of that scan number ("Seek past end of table" beyond the last); a
  //! tuple (level, row): there; a text: locatePath. Anything else: false, cursor unchanged.
  bool locate(const AXO_Object& value, bool mustExist);
  bool locateNumber(int64_t number);
  //! The path from the top ("/docs/a/"), exact names first, then ignoring case. A path beginning
  //! with a backslash: DevelopmentError. Missing: PathNotFoundException with mustExist, else false at
  //! (0, 0).
  bool locatePath(const std::string& path, bool mustExist);
  int64_t cursorLevel() const { return m_level; }
  //! The number of folders the index knows (rows of "-PathJump", the top included).
  int64_t pathCount() const { return m_jump ? m_jump->getRowCount() : 0; }
  int64_t cursorRow() const { return m_row; }

  // ---- The folder under the cursor (zeros at (0, 0)) ----
  std::pair<int64_t, int64_t> fileRange();
  std::pair<int64_t, int64_t> treeFileRange();
  std::pair<int64_t, int64_t> daclRange();
  std::pair<int64_t, int64_t> treeDaclRange();
  std::pair<int64_t, int64_t> pathNumbers();
  int64_t pathSize();
  int64_t pathSpace();
  int64_t treeSize();
  int64_t treeSpace();
  //! Any numeric column of the cursor row (0 at (0, 0)).
  int64_t value(FSI_LevelColumn which);
  std::string treeMaxAccessed();
  //! TreeSize, TreeSpace, TreeMatches, the three maxima as time texts, TreeHash with digests;
  //! at (0, 0) three zeros.
  void appendTreeTotals(AXO_Tuple& out);
  //! One tuple per subfolder: Name, TreeSize, TreeSpace, TreeMatches, the maxima as texts (and
  //! TreeHash with digests).
  void listChildTotals(const AXO_Object& list);
  //! One tuple per subfolder: Name, TreeDACLs, PathDACLs, the maxima as texts.
  void listChildRights(const AXO_Object& list);
  //! The base items joined by "/" (with `withBase`), then "/", then each level name and "/".
  void pathText(std::string& out, bool withBase);

  bool hidePaths() const { return m_hidePaths; }
  bool digests() const { return m_digests; }
  FSI_Reader& reader() const { return m_reader; }

 private:
  struct Children {
    std::vector<std::string> names;
    std::vector<FSI_PathLocation> locations;
    std::unordered_map<std::string, size_t> byName;
    std::unordered_map<std::string, std::string> byLowerName;
    bool lowerBuilt = false;
  };
  //! The children of folder `number` (cached).
  Children& children(int64_t number);
  //! The child's name equal to `name` ignoring case, or "".
  std::string matchChildName(int64_t number, const std::string& name);
  //! The cursor's level table moved to the cursor row, or null at (0, 0).
  FSI_PathLevelTable* cursorTable();
  void appendTimeText(AXO_Tuple& out, FSI_PathLevelTable& table, FSI_LevelColumn which);
  //! The level names of a cursor placed by number or by (level, row).
  void fillLevelNames();

  FSI_Reader& m_reader;
  bool m_hidePaths = false;
  bool m_digests = false;
  std::string m_filter;
  std::string m_dataName;
  std::array<std::unique_ptr<FSI_PathLevelTable>, kFsiPathLevels> m_levels;
  std::unique_ptr<SMF_Reader> m_data;
  std::unique_ptr<SMF_ReaderTable> m_jump;
  int m_jumpDepth = -1;
  int m_jumpIndex = -1;
  int64_t m_level = 0;
  int64_t m_row = 0;
  std::array<std::string, kFsiPathLevels> m_levelNames;
  bool m_namesStale = false;
  //! The row of each level whose name m_levelNames holds (-1: not known).
  std::array<int64_t, kFsiPathLevels> m_nameRows = fsiUnknownRows();
  static std::array<int64_t, kFsiPathLevels> fsiUnknownRows() {
    std::array<int64_t, kFsiPathLevels> rows{};
    rows.fill(-1);
    return rows;
  }
  std::unordered_map<int64_t, FSI_PathLocation> m_locations;
  std::unordered_map<int64_t, Children> m_children;
  // The build's filter and File table, made before the cache is named (the name depends on
  // whether the compiled filter is cacheable) and kept for the build.
  std::unique_ptr<class FSI_ReaderTable> m_buildFiles;
  std::unique_ptr<class FSI_RecordFilter> m_buildFilter;
};
