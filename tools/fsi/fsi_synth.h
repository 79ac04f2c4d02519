// tools/fsi/fsi_synth.h — synthesised scans: the test bed's stand-in for a scanner's output.
//
// A scan here is its rows: folders in walk order (each before the folders below it, numbered 2,
// 3, ... in table order, the first folder's parent 1), files grouped by folder in folder order,
// owners (entity 1 is "[Unknown]") and permission entries grouped by folder. FSI_SynthWrite
// writes them in the scanner's tables, columns, formats and tags ("Path", "PathDACL", "File",
// "Entity", "HardLink", "Image"; "Root" when asked), in either generation; the folder table also
// stores each folder's path text in "Path". FSI_SynthReadCsv reads the CSV files that
// tests/fsi/gen_manifest.py writes.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "xpl/smf/smf_header.h"

struct FSI_SynthTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct FSI_SynthFolder {
  int32_t number = 0;
  int32_t parent = 0;
  std::string name;
  std::string path;  //!< "\a\b": the folder's path below the scan root
  int32_t owner = 1;
  FSI_SynthTime created;
};

struct FSI_SynthFile {
  int32_t pathNumber = 0;
  std::string name;
  int64_t size = 0;
  int64_t space = 0;
  FSI_SynthTime modified, created, accessed;
  int32_t owner = 1;
  std::vector<std::string> attributes;  //!< flag short names ("R", "H", ...)
};

struct FSI_SynthEntity {
  int32_t number = 0;
  std::vector<std::string> name;  //!< tree components, e.g. {"CORP", "jsmith"}
  std::string type, sid, fullName;
};

struct FSI_SynthAce {
  int32_t path = 0;
  int32_t count = 0, order = 0;
  std::string type, inherited, sid;
  std::vector<std::string> control, flags, mask;
};

//! A user-defined document property of one file (the scanner's "FileUDP" rows).
struct FSI_SynthProperty {
  int64_t file = 0;  //!< the file's 1-based row in "File"
  std::string name, value;
};

struct FSI_SynthScan {
  std::vector<FSI_SynthFolder> folders;
  std::vector<FSI_SynthFile> files;
  std::vector<FSI_SynthEntity> entities;  //!< written after the "[Unknown]" row
  std::vector<FSI_SynthAce> aces;
  //! With properties: a "FileUDP" table (row 1 the scanner's empty first row, then one row per
  //! property, a file's rows together, in file order) and a "UDP" column in "File" holding the
  //! Number of the file's first row (1 for a file without properties).
  std::vector<FSI_SynthProperty> properties;
  bool withRoot = false;    //!< write a "Root" table whose row 1 describes the base folder
  bool withDacl = true;     //!< write the "PathDACL" table (a scan without permissions has none)
  std::string rootPath = "\\";
  //! "Image" rows written after the tool's own (a scanner's header values: "Machine",
  //! "TStart", "TStop", ...); a reader takes the last row of a key.
  std::vector<std::pair<std::string, std::string>> image;
};

//! Reads folders.csv, files.csv, entities.csv and aces.csv of `folder`. A missing file or a
//! malformed row raises IOError naming the file and line.
void FSI_SynthReadCsv(const std::string& folder, FSI_SynthScan& scan);
//! Writes the scan file. The generation decides the block format (Gen A: the agent's).
void FSI_SynthWrite(const FSI_SynthScan& scan, const std::string& path, SMF_GenerationKind generation);
//! "YYYY-MM-DD HH:MM:SS" (or "" for zeros).
bool FSI_SynthParseTime(const std::string& text, FSI_SynthTime& out);
