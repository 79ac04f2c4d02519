// fsi/fsi_reports.h — the bodies of the report natives this build has (the registry's entries
// point at them; the frame around them is FSI_RunNative's).
#pragma once
#include "fsi/fsi_registry.h"

//! "fsi_report.storage.file_largest": the files with the largest value of one File field.
void FSI_FileLargest_Body(FSI_ReportCall& call);
//! The folder reports (fsi_pathreports.cpp).
void FSI_PathSummary_Body(FSI_ReportCall& call);
void FSI_TreeSummary_Body(FSI_ReportCall& call);
void FSI_PathIndex_Body(FSI_ReportCall& call);
void FSI_PathLargest_Body(FSI_ReportCall& call);
void FSI_PathSearch_Body(FSI_ReportCall& call);
void FSI_PathNames_Body(FSI_ReportCall& call);
//! "fsi_report.storage.spacemap" (fsi_spacemap.cpp).
void FSI_SpaceMap_Body(FSI_ReportCall& call);
//! "fsi_helper.entity" and "fsi_helper.path_names": open or build the index, write nothing.
void FSI_EntityIndex_Body(FSI_ReportCall& call);
void FSI_PathNameIndex_Body(FSI_ReportCall& call);

//! The largest-files table and its rows.
inline constexpr char kFsiFileLargestCreate[] = "create table if not exists $table (cache, ipath, value, path, name, details)";
inline constexpr char kFsiFileLargestInsert[] =
    "insert into $table (cache, ipath, value, path, name, details) values ($cache,?,?,?,?,?)";
inline constexpr int64_t kFsiFileLargestMaxCount = 100000;

inline constexpr char kFsiPathLargestCreate[] = "create table if not exists $table (cache, value, path, details, ipath)";
inline constexpr char kFsiPathSearchCreate[] = "create table if not exists $table (cache, path, totalcount, filteredcount, ipath)";
inline constexpr char kFsiPathSearchOffsetsCreate[] = "create table if not exists ${table}_offsets (cache, offset, count)";
inline constexpr char kFsiPathNamesCreate[] = "create table if not exists $table (cache, ipath, path)";
inline constexpr char kFsiSpaceMapCreate[] =
    "create table if not exists $table (cache, path, ipath, id, parent_id, name, size, mode, accessed, psize, pspace)";
inline constexpr char kFsiSpaceMapIndex[] = "create index if not exists ix01_$table on $table (id)";
