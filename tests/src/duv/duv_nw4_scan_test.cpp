// tests/src/duv/duv_nw4_scan_test.cpp — whole NetWare scans over small server fixtures, read back
// from the scan file: set-up and image records, the walk's numbering and records, trustees and
// inherited rights filters, and the Scanner type's "NWFS" road. Expected rows are worked out by
// hand from each fixture; masked names are held against Python's hashlib.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <functional>
#include <optional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "nwsim/nwsim.h"
#include "src/duv/duv_nw4.h"
#include "src/duv/duv_storagescan.h"
#include "tests/src/duv/duv_test_support.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/builtins/axo_builtin_fs.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_inmemoryfile.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_process.h"
#include "xpl/platform/plat_volume.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

using duvtest::TableRows;
using duvtest::TableNames;
using duvtest::Dict;
using duvtest::Int;
using duvtest::Str;
using duvtest::Row;

// The directory of every fixture: the server object grants ADMIN supervisor rights.
const char kNwScanObjects[] = R"(
  "objects": [
    {"id": 100, "name": "SRV1.CORP", "classes": ["NCP Server"],
     "ACL": [{"attribute": "[Entry Rights]", "subject": "ADMIN.CORP", "rights": 16}]},
    {"id": 101, "name": "ADMIN.CORP", "classes": ["User"]},
    {"id": 102, "name": "BOB.CORP", "classes": ["User"]},
    {"id": 103, "name": "CAROL.CORP", "classes": ["User"]},
    {"name": "CORP", "classes": ["Organization"]},
    {"name": "[Root]", "classes": ["Top"]}])";

//! A server SRV1 with volume VOL1 whose root is `root` (JSON of the root's keys); `volume` adds
//! keys to the volume, `extra` top-level keys.
std::string nwFixture(const std::string& root, const std::string& volume = "", const std::string& extra = "") {
  return std::string(R"({"server": {"name": "SRV1", "tree": "CORP_TREE_______", "dn": "SRV1.CORP"},)") +
         kNwScanObjects + R"(, "volumes": [{"name": "VOL1", "number": 1, "root": {)" + root + "}" + volume + "}]" +
         extra + "}";
}

//! The rows of `table` as "a|b|c" of the named columns.
std::vector<std::string> nwPick(const std::string& file, const std::string& table, const std::vector<std::string>& columns) {
  std::vector<std::string> out;
  for (Row& r : TableRows(file, table)) {
    std::string text;
    for (size_t i = 0; i < columns.size(); ++i) text += (i ? "|" : "") + r[columns[i]];
    out.push_back(text);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> nwImage(const std::string& file) {
  std::vector<std::pair<std::string, std::string>> out;
  for (Row& r : TableRows(file, "Image")) out.emplace_back(r["Key"], r["Value"]);
  return out;
}

std::string nwImageValue(const std::string& file, const std::string& key) {
  for (auto& [k, v] : nwImage(file))
    if (k == key) return v;
  return "<absent>";
}

std::vector<std::string> nwFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".fsi") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

std::string nwGlobal(const char* name) {
  AXO_Object value;
  if (!AXO_Globals::getIfExists(name, value)) return "<absent>";
  std::string text;
  if (value.is(kAxoStringType)) AXO_String_GetText(value, text);
  else if (value.is(kAxoIntType)) text = std::to_string(AXO_Object_GetInt64(value));
  else AXO_Object_ToString(value, text);
  return text;
}

struct NwRaised {
  bool raised = false;
  std::string type;
  std::string message;
};

NwRaised nwCatch(const std::function<void()>& body) {
  NwRaised r;
  try {
    body();
  } catch (const XPK_Exception& e) {
    r.raised = true;
    r.type = e.getType();
    char message[512];
    e.getMessage(message, sizeof message);
    r.message = message;
  }
  return r;
}

class DuvNw4Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_LATER();
    NWSim_Reset();
    NWSim_SetFixtureFolder(fixtures.path().c_str());
    for (const char* g : {"scan_delay", "scan_skip", "scan_path_counter", "scan_file_counter", "scan_file_total",
                          "scan_disk_used", "scan_path_name", "scan_file_name"}) {
      AXO_Object removed;
      if (AXO_Globals::exists(g)) AXO_Globals::require().remove(removed, AXO_String_New(g));
    }
  }
  void TearDown() override {
    XPK_Testing_ResetProcessState();
    NWSim_Reset();
    NWSim_SetFixtureFolder("");
  }
  void fixture(const std::string& text, const std::string& server = "SRV1") {
    std::ofstream(fixtures.file(server + ".json")) << text;
  }
  //! A scan through the Scanner type's own road; the scan file's path.
  std::string scan(const std::string& target = "\\\\SRV1\\VOL1", const AXO_Object& options = AXO_Object(),
                   const qvtest::TempDir* folder = nullptr) {
    std::string buffer = (folder ? folder->path() : out.path()) + "/";
    DUV_StorageScan_NW4 scanner;
    scanner.scan(buffer, target, options.isEmpty() ? Dict({}) : options);
    return buffer;
  }
  //! The client resources a finished scan must have handed back.
  void expectReleased() {
    EXPECT_EQ(NWSim_OpenDirHandles(), 0);
    EXPECT_EQ(NWSim_OpenConnections(), 0);
    EXPECT_EQ(NWSim_OpenContexts(), 0);
    EXPECT_EQ(NWSim_OpenBuffers(), 0);
    EXPECT_EQ(NWSim_OpenIterations(), 0);
  }

  qvtest::TempDir fixtures;
  qvtest::TempDir out;
};

// 1. Set-up and image records.

// 1.1 The target's parts: the file name, Root, and the Image keys in their order.
TEST_F(DuvNw4Scan, TargetGivesFileNameAndRoot) {
  fixture(nwFixture(R"("entries": [{"name": "DATA", "folder": true, "entries": [{"name": "X", "folder": true}]}])"));
  const struct {
    const char* target;
    const char* root;
  } cases[] = {{"\\\\SRV1\\VOL1", "\\"}, {"\\\\SRV1\\VOL1\\", "\\"}, {"\\\\SRV1\\VOL1\\DATA\\X", "\\DATA\\X"}};
  for (const auto& c : cases) {
    const std::string file = scan(c.target);
    const std::string name = file.substr(file.rfind('/') + 1);
    EXPECT_TRUE(std::regex_match(name, std::regex("SRV1_VOL1_[0-9]{14}\\.fsi"))) << name;
    EXPECT_EQ(nwImageValue(file, "Root"), c.root) << c.target;
    std::vector<std::string> keys;
    for (auto& [k, v] : nwImage(file)) keys.push_back(k);
    std::vector<std::string> expected = {"Version", "WinUser", "WinOS", "WinName", "Group",   "TZName",   "TZOffset",
                                         "DSTName", "DSTEnabled", "TStart", "Machine", "Resource", "Root",  "Label",
                                         "TStop",   "TElapsed"};
    EXPECT_EQ(keys, expected) << c.target;
    EXPECT_EQ(nwImageValue(file, "Version"), "3.3.1");
    // The same text as an NTFS scan's: the system as reported to the process, with its prefix.
    EXPECT_EQ(nwImageValue(file, "WinOS"), DUV_EmulatedOsText());
    EXPECT_EQ(nwImageValue(file, "WinOS").rfind("Emulated OS: ", 0), 0u) << nwImageValue(file, "WinOS");
    EXPECT_EQ(nwImageValue(file, "Machine"), "SRV1");
    EXPECT_EQ(nwImageValue(file, "Resource"), "VOL1");
    EXPECT_EQ(nwImageValue(file, "Label"), "VOL1");
    EXPECT_TRUE(std::regex_match(nwImageValue(file, "TElapsed"), std::regex("[0-9]+")));
    EXPECT_TRUE(std::regex_match(nwImageValue(file, "TStart"), std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
    expectReleased();
  }
  EXPECT_EQ(nwGlobal("scan_disk_name"), "\\\\SRV1\\VOL1\\DATA\\X");
}

// 1.2 Targets the scanner cannot take raise before any file exists.
TEST_F(DuvNw4Scan, BadTargetsRaiseBeforeAFileExists) {
  fixture(nwFixture(""));
  const struct {
    std::string target;
    const char* type;
    std::string message;
  } cases[] = {
      {"", "ScanError", "Unsupported scan target "},
      {"\\\\", "ScanError", "Unsupported scan target \\\\"},
      {"C:\\DATA", "ScanError", "Unsupported scan target C:\\DATA"},
      {"\\x", "ScanError", "Unsupported scan target \\x"},
      {"\\\\SRV1", "ScanError", "Expecting \\ after server name"},
      {"\\\\NOSUCH\\VOL1", "APIFailure", "NWCCOpenConnByName failed with return code ( 34887 )"},
      {"\\\\SRV1\\NOVOL", "APIFailure", "NWGetVolumeNumber failed with return code ( 35224 )"},
  };
  for (const auto& c : cases) {
    const NwRaised r = nwCatch([&] { scan(c.target); });
    EXPECT_TRUE(r.raised) << c.target;
    EXPECT_EQ(r.type, c.type) << c.target;
    EXPECT_EQ(r.message, c.message) << c.target;
    expectReleased();
  }
  // A missing volume is only known once the file is open: that file is closed with its failure
  // and set aside in bad/, out of the uploads' reach.
  EXPECT_TRUE(nwFilesIn(out.path()).empty());
  const std::vector<std::string> files = nwFilesIn(out.path() + "/bad");
  ASSERT_EQ(files.size(), 1u);
  const std::string file = out.file("bad/" + files[0]);
  EXPECT_EQ(nwImageValue(file, "xType"), "APIFailure");
  EXPECT_EQ(nwImageValue(file, "xResource"), "\\\\SRV1\\NOVOL");
}

// 1.2b Name parts come from the target: characters that would leave the folder, name a stream
// sibling or hide in a listing become "_" in the file name (the Image rows keep the names).
TEST_F(DuvNw4Scan, FileNamePartsAreSanitized) {
  fixture(R"({"server": {"name": "A:B", "tree": "T"}, "volumes": [{"name": "V/1", "number": 1}, {"name": "X\u0001Y", "number": 2}]})",
          "A:B");
  const struct {
    std::string target;
    const char* pattern;
    std::string resource;
  } cases[] = {{"\\\\A:B\\V/1", "A_B_V_1_[0-9]{14}\\.fsi", "V/1"},
               {"\\\\A:B\\X\x01Y\\", "A_B_X_Y_[0-9]{14}\\.fsi", "X\x01Y"}};
  for (const auto& c : cases) {
    qvtest::TempDir folder;
    const std::string file = scan(c.target, AXO_Object(), &folder);
    EXPECT_EQ(file.substr(0, folder.path().size() + 1), folder.path() + "/");
    const std::string name = file.substr(folder.path().size() + 1);
    EXPECT_TRUE(std::regex_match(name, std::regex(c.pattern))) << name;
    EXPECT_EQ(nwFilesIn(folder.path()).size(), 1u);
    EXPECT_EQ(nwImageValue(file, "Resource"), c.resource);
    EXPECT_EQ(nwImageValue(file, "Machine"), "A:B");
  }
  expectReleased();
}

// 1.3 A server without the directory service, and a refused connection by fault.
TEST_F(DuvNw4Scan, ConnectionFailuresNameTheCall) {
  fixture(R"({"server": {"name": "PLAIN", "ds": false}, "volumes": [{"name": "VOL1"}]})", "PLAIN");
  fixture(nwFixture("", "", R"(, "faults": [{"call": "NWCCOpenConnByName", "result": 34831}])"));
  NwRaised r = nwCatch([&] { scan("\\\\PLAIN\\VOL1"); });
  EXPECT_EQ(r.type, "RuntimeError");
  EXPECT_EQ(r.message, "Server PLAIN does not support NDS");
  r = nwCatch([&] { scan("\\\\SRV1\\VOL1"); });
  EXPECT_EQ(r.type, "APIFailure");
  EXPECT_EQ(r.message, "NWCCOpenConnByName failed with return code ( 34831 )");
  EXPECT_TRUE(nwFilesIn(out.path()).empty());
  expectReleased();
}

// 1.4 The tree: trailing "_" trimmed into Group; the context is pointed at it only when its own
// tree differs ignoring case.
TEST_F(DuvNw4Scan, TreeNameAndContext) {
  fixture(nwFixture(""));
  const struct {
    const char* contextTree;  // "" a fresh context
    int sets;
  } cases[] = {{"", 2}, {"corp_tree", 0}, {"CORP_TREE", 0}};
  for (const auto& c : cases) {
    NWSim_Reset();
    NWSim_SetFixtureFolder(fixtures.path().c_str());
    NWDSContextHandle ctx = 0;
    ASSERT_EQ(NWDSCreateContextHandle(&ctx), 0);
    if (*c.contextTree) {
      // The simulated context takes the tree of a loaded fixture only: load it through a connection.
      NWCONN_HANDLE conn = 0;
      ASSERT_EQ(NWCCOpenConnByName(0, "SRV1", 2, 1, 0x8000, &conn), 0);
      NWCCCloseConn(conn);
      ASSERT_EQ(NWDSSetContext(ctx, DCK_TREE_NAME, c.contextTree), 0);
    }
    const int setsBefore = NWSim_CallCount("NWDSSetContext");
    {
      DUV_StorageScan_NW4::Info info(ctx);
      info.connect("\\\\SRV1\\VOL1");
      EXPECT_EQ(info.tree, "CORP_TREE");
      EXPECT_EQ(info.server, "SRV1");
      EXPECT_EQ(info.volume, "VOL1");
    }
    EXPECT_EQ(NWSim_CallCount("NWDSSetContext") - setsBefore, c.sets) << c.contextTree;
    NWDSFreeContext(ctx);
    EXPECT_EQ(NWSim_OpenConnections(), 0);
  }
  const std::string file = scan();
  EXPECT_EQ(nwImageValue(file, "Group"), "CORP_TREE");
}

// 1.5 In-memory file mode names the file without the time.
TEST_F(DuvNw4Scan, MemoryModeNamesTheFileWithoutTime) {
  fixture(nwFixture(""));
  EPA_InMemoryFile::setMemoryMode(true);
  std::string buffer = out.path() + "/";
  NwRaised r = nwCatch([&] {
    NWDSContextHandle ctx = 0;
    NWDSCreateContextHandle(&ctx);
    DUV_StorageScan_NW4::Info named(ctx);
    NWCONN_HANDLE conn = 0;
    named.open(buffer, "\\\\SRV1\\VOL1", conn);
    NWDSFreeContext(ctx);
  });
  EPA_InMemoryFile::setMemoryMode(false);
  EXPECT_FALSE(r.raised) << r.message;
  EXPECT_EQ(buffer, out.path() + "/SRV1_VOL1.fsi");
  expectReleased();
}

// 1.6 Zone values of the C runtime: one hour east of Greenwich is -3600.
TEST_F(DuvNw4Scan, TimeZoneRows) {
  fixture(nwFixture(""));
  const std::optional<std::string> zone = plat::getEnv("TZ");
  const struct {
    const char* tz;
    const char* offset;
    const char* dst;
  } cases[] = {{"Europe/Berlin", "-3600", "1"}, {"UTC", "0", "0"}, {"America/New_York", "18000", "1"}};
  for (const auto& c : cases) {
    plat::setEnv("TZ", std::string(c.tz));
    const std::string file = scan();
    EXPECT_EQ(nwImageValue(file, "TZOffset"), c.offset) << c.tz;
    EXPECT_EQ(nwImageValue(file, "DSTEnabled"), c.dst) << c.tz;
  }
  plat::setEnv("TZ", zone);
}

// 1.7 VolumeInfo: 38 rows, products in 64 bits; "scan_disk_used" grows by size minus free.
TEST_F(DuvNw4Scan, VolumeInfoRows) {
  fixture(nwFixture("", R"(, "info": {"sectorSize": 512, "sectorsPerCluster": 8, "volSizeInClusters": 600000000,
      "freedClusters": 1000, "subAllocFreeableClusters": 10, "freeableLimboSectors": 5, "statusFlag": 21,
      "volType": 3, "subAllocClusters": 7, "clustersUsedByFAT": 2, "oldestDeletedFileAgeInTicks": 99,
      "totalExtendedDirectoryExtants": 4000000000})"));
  const std::string file = scan();
  const std::vector<Row> rows = TableRows(file, "VolumeInfo");
  ASSERT_EQ(rows.size(), 38u);
  std::map<std::string, std::string> v;
  for (const Row& r : rows) v[r.at("Name")] = r.at("Value");
  const int64_t size = int64_t{512} * 8 * 600000000;
  const int64_t free = ((1000 + 10) * 8 + 5) * int64_t{512};
  const struct {
    const char* name;
    int64_t value;
  } cases[] = {
      {"Volume Size", 2457600000000},    {"Total Sectors", 4800000000}, {"Free Space", free},
      {"Bytes per Cluster", 4096},       {"SubAlloc Enabled", 1},       {"Compression Enabled", 0},
      {"Migration Enabled", 1},          {"Auditing Enabled", 0},       {"ReadOnly Enabled", 1},
      {"Volume Type", 3},                {"UsedBy SubAlloc Sectors", 56}, {"Freeable SubAlloc Sectors", 80},
      {"FAT Table Sectors", 16},         {"Oldest File Age In Ticks", 99}, {"Oldest Deleted File Age In Ticks", 99},
      {"Total Extened Directory Extants", 4000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(v[c.name], std::to_string(c.value)) << c.name;
  EXPECT_EQ(rows.front().at("Name"), "Volume Size");
  EXPECT_EQ(rows[1].at("Name"), "Free Space");
  EXPECT_EQ(rows[2].at("Name"), "Volume Type");
  EXPECT_EQ(rows.back().at("Name"), "Extended Attributes Extants Used");
  EXPECT_EQ(nwGlobal("scan_disk_used"), std::to_string(size - free));
}

// 2. The walk.

//! A folder entry; `inner` adds keys (entries, irf, ...).
std::string nwFolder(const std::string& name, const std::string& inner = "") {
  return R"({"name": ")" + name + R"(", "folder": true)" + (inner.empty() ? "" : ", " + inner) + "}";
}
std::string nwFile(const std::string& name, const std::string& inner = "") {
  return R"({"name": ")" + name + R"(", "size": 10, "space": 4096)" + (inner.empty() ? "" : ", " + inner) + "}";
}

// 2.1 Numbering in pre-order, files of a folder before its subfolders are found, the progress
// globals, and a folder the client refuses to open taking no number.
TEST_F(DuvNw4Scan, WalkNumbersFoldersInPreOrder) {
  const struct {
    const char* name;
    std::string root;
    std::string faults;
    std::vector<std::string> paths;  // Number|Parent|Name
    std::vector<std::string> files;  // PathNumber|Name
  } cases[] = {
      {"two root files", R"("entries": [)" + nwFile("a") + "," + nwFile("b") + "]", "", {}, {"1|a", "1|b"}},
      {"A(B, C)",
       R"("entries": [)" + nwFile("r") + "," +
           nwFolder("A", R"("entries": [)" + nwFolder("B", R"("entries": [)" + nwFile("b1") + "]") + "," +
                             nwFolder("C", R"("entries": [)" + nwFile("c1") + "]") + "," + nwFile("a1") + "]") +
           "]",
       "",
       {"2|1|A", "3|2|B", "4|2|C"},
       {"1|r", "2|a1", "3|b1", "4|c1"}},
      {"refused folder",
       R"("entries": [)" + nwFolder("A", R"("entries": [)" + nwFile("lost") + "]") + "," + nwFolder("B") + "]",
       R"(, "faults": [{"call": "NWAllocTempNSDirHandle2", "match": "A", "result": 35228}])",
       {"2|1|B"},
       {}},
  };
  for (const auto& c : cases) {
    NWSim_Reset();
    NWSim_SetFixtureFolder(fixtures.path().c_str());
    fixture(nwFixture(c.root, "", c.faults));
    AXO_Object removed;
    for (const char* g : {"scan_path_counter", "scan_file_counter", "scan_file_total"})
      if (AXO_Globals::exists(g)) AXO_Globals::require().remove(removed, AXO_String_New(g));
    const std::string file = scan();
    EXPECT_EQ(nwPick(file, "Path", {"Number", "Parent", "Name"}), c.paths) << c.name;
    EXPECT_EQ(nwPick(file, "File", {"PathNumber", "Name"}), c.files) << c.name;
    EXPECT_EQ(nwGlobal("scan_path_counter"), c.paths.empty() ? "<absent>" : std::to_string(c.paths.size())) << c.name;
    EXPECT_EQ(nwGlobal("scan_file_counter"), c.files.empty() ? "<absent>" : std::to_string(c.files.size())) << c.name;
    if (!c.files.empty()) { EXPECT_EQ(nwGlobal("scan_file_total"), std::to_string(4096 * c.files.size())) << c.name; }
    expectReleased();
  }
}

// 2.2 "scan_path_name" as each folder is entered: seen through a skip request raised at the
// first file of the folder.
TEST_F(DuvNw4Scan, PathNameOfTheFolderEntered) {
  fixture(nwFixture(R"("entries": [)" + nwFile("top") + "," +
                    nwFolder("A", R"("entries": [)" + nwFolder("B", R"("entries": [)" + nwFile("deep") + "]") + "]") + "]"));
  const std::string file = scan();
  EXPECT_EQ(nwGlobal("scan_path_name"), "\\A\\B\\");
  EXPECT_EQ(nwGlobal("scan_file_name"), "deep");
  // A skip request ends the scan at the next file; the file is closed with the failure recorded.
  fixture(nwFixture(R"("entries": [)" + nwFile("top") + "]"));
  NWSim_Reset();
  NWSim_SetFixtureFolder(fixtures.path().c_str());
  AXO_Globals::set("scan_skip", Int(1));
  qvtest::TempDir skipped;
  const NwRaised r = nwCatch([&] { scan("\\\\SRV1\\VOL1", AXO_Object(), &skipped); });
  EXPECT_EQ(r.type, "ScanSkipError");
  EXPECT_FALSE(AXO_Globals::exists("scan_skip"));
  EXPECT_EQ(nwGlobal("scan_path_name"), "\\");
  // The failed scan's file is set aside in bad/.
  EXPECT_TRUE(nwFilesIn(skipped.path()).empty());
  const std::vector<std::string> files = nwFilesIn(skipped.path() + "/bad");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(nwImageValue(skipped.file("bad/" + files[0]), "xType"), "ScanSkipError");
  EXPECT_EQ(nwImageValue(skipped.file("bad/" + files[0]), "xCWD"), "\\");
  EXPECT_EQ(TableRows(skipped.file("bad/" + files[0]), "File").size(), 0u);
  expectReleased();
}

// 2.3 File records: stamps (a time half of 0 is "never"), name spaces, attributes, sizes, owners.
TEST_F(DuvNw4Scan, FileRecordFields) {
  // 0x50A16000: date 0x50A1 = 2020-05-01, time 0x6000 = 12:00:00; 0x50A10000 has no time half.
  fixture(nwFixture(R"("entries": [
      {"name": "a.txt", "size": 4294967295, "space": 8192, "attributes": 1048609, "modified": 1352753152,
       "created": 1352728576, "archived": 0, "accessed": "2021-02-03", "creator": 102, "modifier": 103,
       "archiver": 0, "nameSpace": 5},
      {"name": "b", "nameSpace": 0, "modified": "2020-01-02T03:04:06", "creator": 103},
      {"name": "D", "folder": true, "attributes": 65542, "created": "2019-03-04T05:06:08", "creator": 101,
       "archiver": 102}])"));
  const std::string file = scan();
  const std::vector<Row> rows = TableRows(file, "File");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("Size"), "4294967295");
  EXPECT_EQ(rows[0].at("Space"), "8192");
  EXPECT_EQ(rows[0].at("Modified"), "2020-05-01 12:00:00");
  EXPECT_EQ(rows[0].at("Created"), "0000-00-00 00:00:00");
  EXPECT_EQ(rows[0].at("Archived"), "0000-00-00 00:00:00");
  EXPECT_EQ(rows[0].at("Accessed"), "2021-02-03");
  EXPECT_EQ(rows[0].at("NameSpace"), "????");
  EXPECT_EQ(rows[1].at("NameSpace"), "DOS");
  EXPECT_EQ(rows[1].at("Modified"), "2020-01-02 03:04:06");
  EXPECT_EQ(rows[1].at("Accessed"), "0000-00-00");
  // Entities are numbered as met (ADMIN, the supervisor, is 2): modifier (CAROL) before creator
  // (BOB) in the first row. The reader shows ModifiedBy, CreatedBy and ArchivedBy of an "NW4"
  // table as Modifier, Owner and Archiver.
  EXPECT_EQ(rows[0].at("Modifier"), "3");
  EXPECT_EQ(rows[0].at("Owner"), "4");
  EXPECT_EQ(rows[0].at("Archiver"), "1");
  EXPECT_EQ(rows[1].at("Owner"), "3");
  // 1048609 = 0x100021: ReadOnly, Archive and a bit no flag stands for.
  EXPECT_EQ(rows[0].at("Attributes"), "Ro,A");
  // A folder: eight flags of its own (65542 = 0x10006: Hidden, System, Purge), its stamps and owners.
  EXPECT_EQ(nwPick(file, "Path", {"Number", "Name", "Attributes", "Created", "Modified"}),
            std::vector<std::string>{"2|D|H,Sy,P|2019-03-04 05:06:08|0000-00-00 00:00:00"});
  SMF_Reader reader;
  reader.open(file);
  SMF_ReaderTable table;
  table.connect(reader, "File");
  const SMF_Value* type = SMF_FindTag(table.schema().getTags(), "Type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(SMF_ValueText(*type), "NW4");
}

// 2.4 A DOS-only volume is walked with DOS names throughout.
TEST_F(DuvNw4Scan, DosOnlyVolumeUsesDosNames) {
  fixture(nwFixture(R"("entries": [)" + nwFolder("Long Folder", R"("dos": "LONGFOLD", "entries": [{"name": "long file.text", "dos": "LONGFILE.TXT"}])") + "]",
                    R"(, "nameSpaces": [0])"));
  const std::string file = scan();
  EXPECT_EQ(nwPick(file, "Path", {"Name"}), std::vector<std::string>{"LONGFOLD"});
  EXPECT_EQ(nwPick(file, "File", {"Name"}), std::vector<std::string>{"LONGFILE.TXT"});
  EXPECT_EQ(NWSim_CallCount("NWAllocTempNSDirHandle2"), 3);  // long root refused, DOS root, folder
  expectReleased();
}

// 2.5 "maskfilenames": the upper-cased stem, its MD5 (held against Python's hashlib), the
// extension unchanged; folder names stay.
TEST_F(DuvNw4Scan, MaskedNamesMatchHashlib) {
  const char* names[] = {"report.doc", "noext", ".x", "a.b.c", "été.pdf"};
  std::string entries;
  for (const char* n : names) entries += std::string(entries.empty() ? "" : ",") + nwFile(n);
  fixture(nwFixture(R"("entries": [)" + entries + "," + nwFolder("secret") + "]"));
  const std::string file = scan("\\\\SRV1\\VOL1", Dict({{"maskfilenames", Int(1)}}));
  const std::vector<std::string> got = nwPick(file, "File", {"Name"});
  ASSERT_EQ(got.size(), 5u);
  const std::string expected = duvtest::Shell(
      "/usr/bin/python3 -c \"import hashlib\nfor n in ['report.doc','noext','.x','a.b.c','été.pdf']:\n"
      "  s,d,e=n.rpartition('.')\n  s,e=(s,d+e) if d else (e,'')\n  u=s.upper()\n"
      "  print(u+hashlib.md5(u.encode()).hexdigest().upper()+e)\"");
  ASSERT_FALSE(expected.empty());
  std::string joined;
  for (const std::string& g : got) joined += (joined.empty() ? "" : "\n") + g;
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(nwPick(file, "Path", {"Name"}), std::vector<std::string>{"secret"});
}

// 2.6 Non-integer "scan_delay" or "maskfilenames" raise AssertionError.
TEST_F(DuvNw4Scan, NonIntegerSettingsRaiseAssertion) {
  fixture(nwFixture(R"("entries": [)" + nwFile("a") + "]"));
  NwRaised r = nwCatch([&] { scan("\\\\SRV1\\VOL1", Dict({{"maskfilenames", Str("yes")}})); });
  EXPECT_EQ(r.type, "AssertionError");
  AXO_Globals::set("scan_delay", Str("slow"));
  r = nwCatch([&] { scan(); });
  EXPECT_EQ(r.type, "AssertionError");
  expectReleased();
}

// 2.7 The 101st file sleeps the delay before it is written; a stop during that sleep wakes it
// and the file is not written: SystemExit, and the scan file is closed with its failure rows.
std::thread nwStopAfter(int ms) {
  return std::thread([ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    XPK_RunShutdownFunctions();
  });
}

TEST_F(DuvNw4Scan, HundredAndFirstFileSleepsThenStops) {
  std::string entries;
  for (int i = 1; i <= 120; ++i) entries += std::string(i > 1 ? "," : "") + nwFile("f" + std::to_string(i));
  fixture(nwFixture(R"("entries": [)" + entries + "]"));
  AXO_Globals::set("scan_delay", Int(300));
  int64_t start = plat::monotonicMs();
  const std::string file = scan();
  const int64_t whole = plat::monotonicMs() - start;
  EXPECT_GE(whole, 300);  // one sleep: file 101
  EXPECT_EQ(TableRows(file, "File").size(), 120u);

  // The stop comes once the first hundred files are surely written (they took less than the
  // whole scan above; a loaded machine can take seconds), in the minute's sleep before file 101.
  AXO_Globals::set("scan_delay", Int(60000));
  qvtest::TempDir stopped;
  start = plat::monotonicMs();
  std::thread stopper = nwStopAfter(static_cast<int>(std::min<int64_t>(std::max<int64_t>(300, 2 * whole), 20000)));
  const NwRaised r = nwCatch([&] { scan("\\\\SRV1\\VOL1", AXO_Object(), &stopped); });
  stopper.join();
  XPK_Testing_ResetProcessState();
  EXPECT_EQ(r.type, "SystemExit");
  EXPECT_LT(plat::monotonicMs() - start, 30000);  // the stop cut the minute's sleep short
  expectReleased();
  // The failed scan's file is set aside in bad/.
  EXPECT_TRUE(nwFilesIn(stopped.path()).empty());
  const std::vector<std::string> files = nwFilesIn(stopped.path() + "/bad");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(nwImageValue(stopped.file("bad/" + files[0]), "xType"), "SystemExit");
  EXPECT_EQ(TableRows(stopped.file("bad/" + files[0]), "File").size(), 100u);
}

// 3. Trustees and inherited rights filters.
TEST_F(DuvNw4Scan, RightsAndFilters) {
  std::string many;
  for (int i = 0; i < 23; ++i) many += std::string(i ? "," : "") + R"({"id": )" + std::to_string(101 + i % 3) + R"(, "rights": )" + std::to_string(1 << (i % 9)) + "}";
  fixture(nwFixture(R"("trustees": [{"id": 101, "rights": 511}, {"id": 102, "rights": 4}, {"id": 103, "rights": 3}],
      "entries": [
        {"name": "f1", "irf": 511}, {"name": "f2", "irf": 65535}, {"name": "f3", "irf": 507}, {"name": "f4", "irf": 1},
        {"name": "D1", "folder": true, "irf": 511, "trustees": [)" + many + R"(]},
        {"name": "D2", "folder": true, "irf": 1}, {"name": "D3", "folder": true, "irf": 507},
        {"name": "D4", "folder": true, "irf": 65535}])"));
  const std::string file = scan();
  const std::vector<std::string> rights = nwPick(file, "Rights", {"Path", "File", "Trustee", "Virtual", "Rights"});
  ASSERT_GE(rights.size(), 1u + 3u + 23u);
  // Supervisors first: ADMIN (entity 2) with only Supervisor set.
  EXPECT_EQ(rights[0], "1|0|2|1|S");
  EXPECT_EQ(rights[1], "1|0|2|0|S,R,W,C,E,M,F,A");
  EXPECT_EQ(rights[2], "1|0|3|0|");
  EXPECT_EQ(rights[3], "1|0|4|0|R,W");
  ASSERT_EQ(rights.size(), 4u + 23u);
  const char* masks[] = {"R", "W", "", "C", "E", "A", "F", "M", "S"};
  for (int i = 0; i < 23; ++i)
    EXPECT_EQ(rights[4 + i], "2|0|" + std::to_string(2 + i % 3) + "|0|" + masks[i % 9]) << i;
  // Filters: file 0x1FF all seven, 0xFFFF and 0x1FB none, 0x1 Read; folders: 0x1FF none, 0x1 Read.
  EXPECT_EQ(nwPick(file, "RightsMask", {"Path", "File", "IRF"}),
            (std::vector<std::string>{"1|1|R,W,C,E,M,F,A", "1|4|R", "3|0|R"}));
}

// 4. The Scanner type: "NWFS" runs this scanner; the table order; `open`'s key; the volume
// layer's answer for the client's volumes; a stop mid-scan.
TEST_F(DuvNw4Scan, ScannerTypeRunsNetWareScans) {
  fixture(nwFixture(R"("entries": [)" + nwFolder("A", R"("entries": [)" + nwFile("x") + "]") + "]",
                    R"(, "mapped": ")" + fixtures.path() + R"(/mnt")"));
  auto* type = new DUV_StorageScanType();
  AXO_Object scanner(type);
  scanner.initialize();
  auto call = [&](int method, std::initializer_list<AXO_Object> items) {
    AXO_Object result;
    AXO_Tuple args;
    for (const AXO_Object& o : items) args.append(o);
    type->callMethod(result, method, args, AXO_Dictionary());
    return result;
  };
  AXO_Object path = call(2, {Str(out.path() + "/"), Str("NWFS"), Str("\\\\SRV1\\VOL1"), Dict({})});
  std::string file;
  AXO_String_GetText(path, file);
  EXPECT_EQ(TableNames(file), (std::vector<std::string>{"Image", "VolumeInfo", "Entity", "EntityGroup", "EntityEqual", "Path",
                                                      "File", "Rights", "RightsMask", "DirectoryQuota"}));
  AXO_Object head = call(4, {Str(file)});
  AXO_Object key;
  AXO_Dict_Find(head, AXO_String_New("key"), key);
  std::string keyText;
  AXO_String_GetText(key, keyText);
  EXPECT_TRUE(std::regex_match(keyText, std::regex("PMRC:NW:SRV1:VOL1:[0-9]{14}"))) << keyText;
  AXO_Object domain;
  AXO_Dict_Find(head, AXO_String_New("domain"), domain);
  EXPECT_EQ(AXO_Object_AsString(domain), "CORP_TREE");

  plat::setForeignVolumeProbe(&DUV_StorageScan_NW4::declaredVolume);
  const struct {
    std::string drive;
    const char* fs;
  } drives[] = {{"\\\\SRV1\\VOL1", "NWFS"}, {"\\\\srv1\\vol1\\A", "NWFS"}, {fixtures.path() + "/mnt", "NWFS"},
                {fixtures.path() + "/mnt/sub", "NWFS"}, {fixtures.path(), "NTFS"}, {out.path(), "NTFS"}};
  for (const auto& d : drives) {
    EXPECT_EQ(AXO_Object_AsString(call(3, {Str(d.drive)})), d.fs) << d.drive;
  }
  // Only the client's own volumes and mapped folders are claimed.
  EXPECT_EQ(NWSim_DeclaredVolume("\\\\SRV1\\NOVOL", nullptr, nullptr), 0);
  EXPECT_EQ(NWSim_DeclaredVolume((fixtures.path() + "/mntx").c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(NWSim_DeclaredVolume("\\\\NOSUCH\\VOL1", nullptr, nullptr), 0);
  char server[kNWMaxDNBytes], volume[kNWMaxDNBytes];
  EXPECT_EQ(NWSim_DeclaredVolume("//srv1/vol1/A", server, volume), 1);
  EXPECT_STREQ(server, "SRV1");
  EXPECT_STREQ(volume, "VOL1");
  AXO_Object info;
  AXO_Tuple fsArgs;
  fsArgs.append(Str("fsinfo"));
  fsArgs.append(Str("\\\\SRV1\\VOL1"));
  AXO_Builtin_fs(info, fsArgs, AXO_Dictionary());
  AXO_Object fsType;
  AXO_Dict_Find(info, AXO_String_New("type"), fsType);
  EXPECT_EQ(AXO_Object_AsString(fsType), "NWFS");
  plat::setForeignVolumeProbe(nullptr);

  // A stop mid-scan: the file is closed with its failure rows; every client resource is back.
  // The eleventh folder sleeps the delay; the stop wakes it and the next pass ends the walk.
  std::string folders;
  for (int i = 1; i <= 12; ++i) folders += std::string(i > 1 ? "," : "") + nwFolder("d" + std::to_string(i));
  fixture(nwFixture(R"("entries": [)" + folders + "]"));
  NWSim_Reset();
  NWSim_SetFixtureFolder(fixtures.path().c_str());
  AXO_Globals::set("scan_delay", Int(60000));
  qvtest::TempDir stopped;
  std::thread stopper = nwStopAfter(300);
  const NwRaised r = nwCatch([&] { call(2, {Str(stopped.path() + "/"), Str("NWFS"), Str("\\\\SRV1\\VOL1"), Dict({})}); });
  stopper.join();
  XPK_Testing_ResetProcessState();
  EXPECT_EQ(r.type, "SystemExit");
  // Every handle taken (the root and the eleven folders found) is handed back by the scanner
  // itself, not only by the closing connection.
  EXPECT_EQ(NWSim_CallCount("NWAllocTempNSDirHandle2"), 12);
  EXPECT_EQ(NWSim_CallCount("NWDeallocateDirectoryHandle"), 12);
  expectReleased();
  // The failed scan's file is set aside in bad/.
  EXPECT_TRUE(nwFilesIn(stopped.path()).empty());
  const std::vector<std::string> files = nwFilesIn(stopped.path() + "/bad");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(nwImageValue(stopped.file("bad/" + files[0]), "xType"), "SystemExit");
  EXPECT_EQ(nwImageValue(stopped.file("bad/" + files[0]), "xResource"), "\\\\SRV1\\VOL1");
  EXPECT_EQ(TableRows(stopped.file("bad/" + files[0]), "Path").size(), 11u);
}

}  // namespace
