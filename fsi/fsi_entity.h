// fsi/fsi_entity.h — FSI_EntityHelper: the user index, the scan's owners as display records.
//
// The index is a table file in the scan's stream ":~UD<cache name>.SMF", version 10, with one
// table "Entity": "Number" (the scan's own), one String column per item of the caller's
// api_call("GetImageEntitySchema") in its order (its "format", "S" by default, and its
// "style"), then "Security" (left empty). Each row's texts are what api_call("GetImageEntity",
// parameters, record) answers for the scan's entity record; with "hide_users" present in the
// options (whatever its value) the record carries Number 1, so the script cannot tell owners
// apart, and the cache name carries "~H1". Rows follow the scan's "Entity" table, so a foreign
// key into "Entity" reads the same row number here.
#pragma once
#include <memory>
#include <string>

#include "fsi/fsi_reader.h"
#include "xpl/smf/smf_reader.h"

inline constexpr int kFsiEntityVersion = 10;
inline constexpr char kFsiEntityHeaderPrefix[] = ":~US";
inline constexpr char kFsiEntityDataPrefix[] = ":~UD";

class FSI_EntityHelper final : public FSI_IndexHelper {
 public:
  //! Reads "hide_users". A reader without a Lua state: AssertionError.
  explicit FSI_EntityHelper(FSI_Reader& reader);
  ~FSI_EntityHelper() override;
  FSI_EntityHelper(const FSI_EntityHelper&) = delete;
  FSI_EntityHelper& operator=(const FSI_EntityHelper&) = delete;

  void openOrBuild();
  void openData(const std::string& dataName);
  void build(const std::string& dataName, const std::string& lockName);

  SMF_Reader& indexReader() override { return *m_data; }
  const char* servedTable() const override { return "Entity"; }
  SMF_ReaderTable& table() { return *m_table; }
  bool hideUsers() const { return m_hideUsers; }

 private:
  FSI_Reader& m_reader;
  bool m_hideUsers = false;
  std::unique_ptr<SMF_Reader> m_data;
  std::unique_ptr<SMF_ReaderTable> m_table;
  int m_nameColumn = -1;
};

//! The maker FSI_Reader uses for its user index.
std::unique_ptr<FSI_IndexHelper> FSI_EntityHelper_Make(FSI_Reader& reader);
