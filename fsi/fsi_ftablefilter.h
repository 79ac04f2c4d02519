// fsi/fsi_ftablefilter.h — FSI_FTableFilter: a filter condition on what a field points to.
//
// The record filter makes one for a field with FTable or FMode tags. Modes:
//   1        path (unc) ...            the folder's row of the path-name index, by its own filter
//   2        path.field ...            the folder's row of the table "Path" ("UNC")
//   3        FMode "1:1", FTable "FileSI"/"FileDSI"   the foreign row; results of keys 0-7 cached
//   5        FMode "1:1", any other FTable            the foreign row; a capped key cache
//   4        FMode "UDP"               the property rows (key, ..., name, value) named by FShow
//   6        FMode "Compare"           the field's resolved value against a number
//   100-104  FTable "PathLevel"        the folder's PathFiles, TreeSize, TreeSpace, TreeFiles or
//                                      depth in the path-level index, against a number (FShow
//                                      "Size" or "TreeSize", "Space" or "TreeSpace", "Files" or
//                                      "TreeFiles" alike)
// In modes 1-5 the field's value is the key (0: no row, false), and consecutive records with the
// same key reuse the last result. A foreign condition is written as "Owner contains 'x'" (the
// FShow field of the foreign row) or "Owner.FullName contains 'x'".
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "fsi/fsi_reader.h"
#include "xpl/smf/smf_filter.h"

class FSI_RecordFilter;
class FSI_ReaderTable;
class FSI_PathNameHelper;
class FSI_PathLevelHelper;

//! Mode 5 keeps at most this many keys; a full cache starts over.
inline constexpr size_t kFsiKeyCacheMaxKeys = 65536;

class FSI_FTableFilter final : public SMF_FieldFilter {
 public:
  FSI_FTableFilter(FSI_RecordFilter& owner, int index, FSI_Reader& reader);
  ~FSI_FTableFilter() override;

  void parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List* tokens) override;
  void test(bool& result) override;
  //! An operator (eq ne lt gt le ge, = == <> < <= > >=, words in any case) and a quoted text or
  //! a number with an optional unit (b kb mb gb tb); anything else is a syntax error.
  void parseComparison(SMF_FilterTokenizer& tok);

  int32_t mode() const { return m_mode; }
  int32_t comparisonOperator() const { return m_operator; }
  int64_t comparisonNumber() const { return m_number; }
  const std::string& comparisonText() const { return m_text; }
  //! How often the sub-filter (or the index filter) ran: the caches' effect is observable.
  int64_t subFilterRuns() const { return m_runs; }

 private:
  int64_t key() const;
  bool compare(int64_t value) const;
  bool evaluate(int64_t key);
  //! The foreign table `name` (index substitution) and a sub-filter over it with the options.
  void openForeign(const std::string& name);

  FSI_Reader& m_reader;
  int m_index;
  int32_t m_mode = 0;
  int32_t m_operator = 0;
  int64_t m_number = 0;
  std::string m_text;
  std::string m_property;
  std::string m_propertyFolded;
  AXO_Object m_accessor;  //!< mode 6
  bool m_slotValid[8] = {};
  bool m_slotResult[8] = {};
  int64_t m_lastKey = -1;
  bool m_lastResult = false;
  int64_t m_runs = 0;
  bool m_indexServed = false;  //!< mode 2: the Path table is the path-name index (row n = folder n)
  std::unique_ptr<FSI_ReaderTable> m_foreign;
  std::unique_ptr<FSI_RecordFilter> m_sub;
  std::unique_ptr<FSI_PathNameHelper> m_pathNames;
  std::unique_ptr<FSI_PathLevelHelper> m_pathLevels;
  std::unordered_map<int64_t, bool> m_keyCache;
};
