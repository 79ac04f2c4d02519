// fsi/fsi_pathname.h — FSI_PathNameHelper: the path-name index, one row per folder with its path.
//
// The index is a table file in the scan's stream ":~PD<cache name>.SMF" (fsi_indexcache.h),
// version 14, with one table "PathName": row 1 the base, row n the folder numbered n. Columns:
//   Number S, Owner M, Group M, Mode M, Levels M, Length M, Path S (style "pathname")
// "Path" is the base items and the folder names from the top down, each followed by "/". With
// "hide_paths" (present in the options, whatever its value) a folder row writes every level of
// the whole path from the fifth on, base items included, in the hidden component form
// (FSI_HiddenComponent); the base row keeps the base as it reads. Hidden caches are named "~H2".
//
// The helper serves the logical "Path" table of the scan reader (FSI_IndexHelper), the reader
// tables' PathName fields and the path conditions of FSI_FTableFilter, whose own record filter
// over the index's table it keeps (created empty; the foreign-field filter compiles into it).
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "fsi/fsi_reader.h"
#include "fsi/fsi_recordfilter.h"
#include "xpl/epa/epa_stringdigest.h"
#include "xpl/smf/smf_reader.h"

inline constexpr int kFsiPathNameVersion = 14;
inline constexpr char kFsiPathNameHeaderPrefix[] = ":~PS";
inline constexpr char kFsiPathNameDataPrefix[] = ":~PD";
inline constexpr char kFsiPathNameTable[] = "PathName";

//! The hidden component form of one folder name: one or two characters unchanged, else the first
//! character, "_", the first 8 Base64 characters of the SHA-1 of its bytes ("/" as "-"), "_" and
//! the last character. Undecodable bytes count as one character each. It is the table format's
//! PathName mask, so the index and a "Transform" column hide a name alike.
void FSI_HiddenComponent(std::string_view name, EPA_StringDigest& digest, std::string& out);

//! "key present" in the Lua state's global "options" (a dictionary; anything else is the
//! dictionary cast's TypeError; no global: false). The rule the user and path-name indexes hide
//! by; the path-level index reads "hide_paths" as an integer instead.
bool FSI_OptionPresent(FSI_Reader& reader, const char* key);

class FSI_PathNameHelper final : public FSI_IndexHelper {
 public:
  //! Reads "hide_paths" (FSI_OptionPresent). A reader without a Lua state: AssertionError.
  explicit FSI_PathNameHelper(FSI_Reader& reader);
  ~FSI_PathNameHelper() override;
  FSI_PathNameHelper(const FSI_PathNameHelper&) = delete;
  FSI_PathNameHelper& operator=(const FSI_PathNameHelper&) = delete;

  //! Opens the cache for these settings ("~H2" when hidden, "~" + each base item) or builds it.
  void openOrBuild();
  void openData(const std::string& dataName);
  void build(const std::string& dataName, const std::string& lockName);

  SMF_Reader& indexReader() override { return *m_data; }
  const char* servedTable() const override { return kFsiPathNameTable; }

  //! The index's table and the path text of folder `number` (seeks; beyond the end: the seek's
  //! DatabaseError).
  SMF_ReaderTable& table() { return *m_table; }
  const std::string& pathOf(int64_t number);
  //! The record filter over the index's table (empty until someone compiles into it).
  FSI_RecordFilter& filter() { return *m_filter; }
  bool hidePaths() const { return m_hidePaths; }

 private:
  FSI_Reader& m_reader;
  bool m_hidePaths = false;
  EPA_StringDigest m_digest;
  std::unique_ptr<SMF_Reader> m_data;
  std::unique_ptr<SMF_ReaderTable> m_table;
  std::unique_ptr<FSI_RecordFilter> m_filter;
  int m_pathColumn = -1;
};

//! The maker FSI_Reader uses for its path-name index.
std::unique_ptr<FSI_IndexHelper> FSI_PathNameHelper_Make(FSI_Reader& reader);
