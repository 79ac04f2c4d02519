// fsi/fsi_reports.h — the bodies of the report natives this build has (the registry's entries
// point at them; the frame around them is FSI_RunNative's).
#pragma once
#include <memory>

#include "fsi/fsi_registry.h"

//! "fsi_report.storage.file_largest": the files with the largest value of one File field.
void FSI_FileLargest_Body(FSI_ReportCall& call);
//! "fsi_helper.entity" and "fsi_helper.path_names": open or build the index, write nothing.
void FSI_EntityIndex_Body(FSI_ReportCall& call);
void FSI_PathNameIndex_Body(FSI_ReportCall& call);

//! The largest-files table and its rows.
inline constexpr char kFsiFileLargestCreate[] = "create table if not exists $table (cache, ipath, value, path, name, details)";
inline constexpr char kFsiFileLargestInsert[] =
    "insert into $table (cache, ipath, value, path, name, details) values ($cache,?,?,?,?,?)";
inline constexpr int64_t kFsiFileLargestMaxCount = 100000;

//! "fsi_report.storage.file_ages": per day, the measure of files created, accessed, modified.
void FSI_FileAges_Body(FSI_ReportCall& call);
inline constexpr char kFsiFileAgesCreate[] = "create table if not exists $table (cache, date, created, accessed, modified)";
inline constexpr char kFsiFileAgesInsert[] =
    "insert into $table (cache, date, created, accessed, modified) values ($cache,?,?,?,?)";

//! "fsi_report.storage.file_search" and "fsi_report.storage.dacl_search": totals per folder entry,
//! the matching rows as runs, a capped preview.
void FSI_FileSearch_Body(FSI_ReportCall& call);
void FSI_DaclSearch_Body(FSI_ReportCall& call);
inline constexpr char kFsiFileSearchCreate[] =
    "create table if not exists $table (cache, path, size, space, count, filteredsize, filteredspace, filteredcount, ipath)";
inline constexpr char kFsiSearchOffsetsCreate[] = "create table if not exists ${table}_offsets (cache, offset, count)";
inline constexpr char kFsiFileSearchPreviewCreate[] = "create table if not exists ${table}_preview (cache, ipath, path, name, details)";
inline constexpr char kFsiFileSearchInsert[] =
    "insert into $table (cache, path, size, space, count, filteredsize, filteredspace, filteredcount, ipath) values "
    "($cache,?,?,?,?,?,?,?,?)";
inline constexpr char kFsiSearchOffsetsInsert[] = "insert into ${table}_offsets (cache, offset, count) values ($cache,?,?)";
inline constexpr char kFsiFileSearchPreviewInsert[] =
    "insert into ${table}_preview (cache, ipath, path, name, details) values ($cache,?,?,?,?)";
inline constexpr char kFsiDaclSearchCreate[] = "create table if not exists $table (cache, path, count, filteredcount, ipath)";
inline constexpr char kFsiDaclSearchPreviewCreate[] = "create table if not exists ${table}_preview (cache, ipath, path, details)";
inline constexpr char kFsiDaclSearchInsert[] =
    "insert into $table (cache, path, count, filteredcount, ipath) values ($cache,?,?,?,?)";
inline constexpr char kFsiDaclSearchPreviewInsert[] = "insert into ${table}_preview (cache, ipath, path, details) values ($cache,?,?,?)";

//! "fsi_report.storage.file_duplicated": one row per matching file with its fields' digest.
void FSI_FileDuplicated_Body(FSI_ReportCall& call);

//! "fsi_report.storage.group_by_pcre" and "..._date": files grouped by a pattern's first group.
void FSI_GroupByPcre_Body(FSI_ReportCall& call);
void FSI_GroupByPcreDate_Body(FSI_ReportCall& call);
inline constexpr char kFsiGroupByPcreCreate[] = "create table if not exists $table (cache, ipath, value, size, space, count)";
inline constexpr char kFsiGroupByPcreInsert[] =
    "insert into $table (cache, ipath, value, size, space, count) values ($cache,$ipath__c,?,?,?,?)";
inline constexpr char kFsiGroupByPcreDateCreate[] = "create table if not exists $table (cache, ipath, value, size, space, object)";
inline constexpr char kFsiGroupByPcreDateInsert[] =
    "insert into $table (cache, ipath, value, size, space, object) values ($cache,$ipath__c,?,?,?,?)";

//! "fsi_report.storage.iterate": the rows of one table handed to a caller's Lua script.
void FSI_Iterate_Body(FSI_ReportCall& call);

//! The record readers iterate's script calls: a new dictionary (field name -> value) or list of
//! the current record of the report's table. Valid while the report runs; later: RuntimeError.
class FSI_ReaderTable_GetRecordAsDict final : public AXO_Type {
 public:
  FSI_ReaderTable_GetRecordAsDict(FSI_ReaderTable& table, std::shared_ptr<bool> valid);
  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __copy__(AXO_Object& result) override { result = this; }

 private:
  FSI_ReaderTable& m_table;
  std::shared_ptr<bool> m_valid;
};
class FSI_ReaderTable_GetRecordAsList final : public AXO_Type {
 public:
  FSI_ReaderTable_GetRecordAsList(FSI_ReaderTable& table, std::shared_ptr<bool> valid);
  void __call__(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __copy__(AXO_Object& result) override { result = this; }

 private:
  FSI_ReaderTable& m_table;
  std::shared_ptr<bool> m_valid;
};
