// tests/src/duv/duv_storagescan_test.cpp — the Scanner script type: the summary and key `open`
// reads from crafted scan heads, and a whole scan read back through it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/duv/duv_storagescan.h"
#include "src/duv/duv_storagescan_ntfs.h"
#include "tests/src/duv/duv_test_support.h"
#include "tests/support/qv_smbd.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/smf/smf_record.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_edition.h"

namespace {

using ImageRows = std::vector<std::pair<std::string, std::string>>;

//! A scan file of an `Image` table and, optionally, one more empty table.
std::string headFile(const qvtest::TempDir& dir, const ImageRows& rows, const char* extra = nullptr) {
  // The name is fixed, so a second call with the same dir writes to the same path; callers that
  // loop over cases make a fresh TempDir for each one.
  const std::string file = dir.file("head.fsi");
  SMF_Writer writer;
  writer.open(file);
  SMF_WriterTable image;
  SMF_String key, value;
  // The columns are bound to the table before the table is bound to the writer, and only then are
  // rows appended. Each append takes the values last set in key and value.
  key.connect(image, "Key", nullptr, "S");
  value.connect(image, "Value", nullptr, "S");
  image.connect(writer, "Image", 4096, 100);
  for (const auto& [k, v] : rows) {
    key.set(k.c_str());
    value.set(v.c_str());
    image.append();
  }
  // Declared outside the if so that both objects still exist when writer.close() runs; without an
  // extra name they stay unconnected and the file holds only Image.
  SMF_WriterTable other;
  SMF_String column;
  if (extra != nullptr) {
    column.connect(other, "X", nullptr, "S");
    other.connect(writer, extra, 4096, 100);
  }
  writer.close();
  return file;
}

// Gives a dict entry as text for comparison. A missing key becomes "<absent>", which keeps it
// apart from an entry that is present but an empty string.
std::string field(const AXO_Object& dict, const char* name) {
  AXO_Object v;
  AXO_Dict_Find(dict, AXO_String_New(name), v);
  if (v.isEmpty()) return "<absent>";
  std::string text;
  // A string gives its bare text, while other types go through the script's string conversion, so
  // a list comes out with brackets and quotes, as the "urls" check expects.
  if (v.is(kAxoStringType)) AXO_String_GetText(v, text);
  else AXO_Object_ToString(v, text);
  return text;
}

}  // namespace

// The cases show the order in which the platform is decided. An extra table wins: RightsMask gives
// NW even with a Windows XP row, and Root gives UX. Otherwise "Windows XP (Professional)" and
// "Windows 98" give PC, and the server, the emulated system and a missing WinOS give NT. The time
// comes from TStart, with seconds 00 if it has none, or from the separate Start cells padded to
// two digits, so 2019, 1, 2, 3, 4, 5 becomes 20190102030405.
TEST(DuvScanner, OpenGivesTheKeyOfTheHead) {
  // Machine and WinName are equal here because the PC cases depend on it; the block after the loop
  // shows the same XP row giving NT when they differ.
  const ImageRows base = {{"Machine", "srv1"}, {"Resource", "c"}, {"WinName", "srv1"}};
  struct Case {
    ImageRows extra;
    const char* extraTable;
    const char* platform;
    const char* captured;
  } cases[] = {
      {{{"WinOS", "Emulated OS: Linux 6.1"}, {"TStart", "2020/08/07 09:30:05"}}, nullptr, "NT", "20200807093005"},
      {{{"TStart", "2020/08/07 09:30"}}, nullptr, "NT", "20200807093000"},
      {{{"WinOS", "Windows XP (Professional)"}, {"TStart", "2020/08/07 09:30"}}, nullptr, "PC", "20200807093000"},
      {{{"WinOS", "Windows 98"}, {"TStart", "2020/08/07 09:30"}}, nullptr, "PC", "20200807093000"},
      {{{"WinOS", "Windows 2000 (Server)"}, {"TStart", "2020/08/07 09:30"}}, nullptr, "NT", "20200807093000"},
      {{{"WinOS", "Windows XP (Professional)"}, {"TStart", "2020/08/07 09:30"}}, "RightsMask", "NW", "20200807093000"},
      {{{"TStart", "2020/08/07 09:30"}}, "Root", "UX", "20200807093000"},
      {{{"StartYear", "2019"}, {"StartMonth", "1"}, {"StartDay", "2"}, {"StartHour", "3"}, {"StartMin", "4"},
        {"StartSec", "5"}},
       nullptr, "NT", "20190102030405"},
  };
  for (const Case& c : cases) {
    qvtest::TempDir dir;
    ImageRows rows = base;
    rows.insert(rows.end(), c.extra.begin(), c.extra.end());
    const std::string file = headFile(dir, rows, c.extraTable);
    AXO_Object r;
    DUV_StorageScanType::openFile(r, file);
    EXPECT_EQ(field(r, "platform"), c.platform) << c.captured;
    EXPECT_EQ(field(r, "captured"), c.captured);
    // Machine and resource are upper-cased in the key, so srv1 and c appear as SRV1 and C, while
    // the captured time is the same text as in its own field.
    EXPECT_EQ(field(r, "key"), std::string("PMRC:") + c.platform + ":SRV1:C:" + c.captured);
    EXPECT_EQ(field(r, "domain"), "<absent>");
    EXPECT_EQ(field(r, "urls"), "[[1, 'file', '" + file + "']]");
  }
  // A different WinName: the machine did not report itself, so NT.
  qvtest::TempDir dir;
  AXO_Object r;
  // This head also has a Group row, which is what makes "domain" appear; the cases above have none
  // and expect it absent.
  DUV_StorageScanType::openFile(
      r, headFile(dir, {{"Machine", "a"}, {"Resource", "r"}, {"WinName", "b"}, {"Group", "DOM"},
                        {"WinOS", "Windows XP (Professional)"}, {"TStart", "2020/08/07 09:30"}}));
  EXPECT_EQ(field(r, "platform"), "NT");
  EXPECT_EQ(field(r, "domain"), "DOM");
  EXPECT_EQ(field(r, "key"), "PMRC:NT:A:R:20200807093000");
}

// Each row spoils one thing in an otherwise readable head: a Flow table is refused although its
// rows are good, a TStart with wrong separators fails an assertion, and a missing Machine or start
// time is a KeyError.
TEST(DuvScanner, OpenRefusesWhatIsNoCurrentHead) {
  struct Case {
    ImageRows rows;
    const char* extraTable;
    const char* type;
  } cases[] = {
      {{{"Machine", "m"}, {"Resource", "r"}, {"TStart", "2020/08/07 09:30"}}, "Flow", "V1ImageError"},
      {{{"Machine", "m"}, {"Resource", "r"}, {"TStart", "2020-08-07 09:30:05"}}, nullptr, "AssertionError"},
      {{{"Machine", "m"}, {"Resource", "r"}, {"TStart", "2020/08/07 09:30!05"}}, nullptr, "AssertionError"},
      {{{"Resource", "r"}, {"TStart", "2020/08/07 09:30"}}, nullptr, "KeyError"},
      {{{"Machine", "m"}, {"Resource", "r"}}, nullptr, "KeyError"},
  };
  for (const Case& c : cases) {
    qvtest::TempDir dir;
    const std::string file = headFile(dir, c.rows, c.extraTable);
    auto raised = duvtest::Catch([&] {
      AXO_Object r;
      DUV_StorageScanType::openFile(r, file);
    });
    EXPECT_EQ(raised.type, c.type) << raised.message;
  }
}

// "finished": the end record of a whole scan, absent from a head without it or with failure rows.
TEST(DuvScanner, OpenTellsAWholeScanFromAnUnfinishedOne) {
  const ImageRows base = {{"Machine", "m"}, {"Resource", "r"}, {"TStart", "2020/08/07 09:30"}};
  // A stop time alone is not enough: the last case has TStop and still counts as unfinished
  // because an xType row is there too. A head with neither opens normally and reports 0.
  const struct {
    ImageRows extra;
    const char* finished;
  } cases[] = {
      {{{"TStop", "2020/08/07 09:31:00"}, {"TElapsed", "60"}}, "1"},
      {{}, "0"},
      {{{"xType", "ScanSkipError"}}, "0"},
      {{{"TStop", "2020/08/07 09:31:00"}, {"xType", "IOError"}}, "0"},
  };
  for (const auto& c : cases) {
    qvtest::TempDir dir;
    ImageRows rows = base;
    rows.insert(rows.end(), c.extra.begin(), c.extra.end());
    AXO_Object r;
    DUV_StorageScanType::openFile(r, headFile(dir, rows));
    EXPECT_EQ(field(r, "finished"), c.finished) << c.extra.size();
  }
}

// A scan that fails never leaves a "*.fsi" in its folder for a sweep to take: its closed file
// (with the failure rows) goes to bad/, where it replaces the failed scans of the same device;
// whole scans and files that cannot be read, kept there for another reason, stay.
TEST(DuvScanner, AFailedScanIsSetAsideInBad) {
  qvtest::TempDir dir;
  // The trailing slash on work matters, since the paths below are built by appending "bad/" or a
  // file name directly to it.
  const std::string tree = dir.file("tree"), work = dir.file("work/");
  std::filesystem::create_directories(tree + "/sub");
  std::ofstream(tree + "/sub/a.txt") << "abc";
  std::filesystem::create_directories(work);
  AXO_Globals::set("ui_version", AXO_String_New("7.1.2"));
  // Runs one scan of the tree and returns the path of its file. The scanner gets the folder in
  // buffer and replaces it with the file's path, also when it raises, which is how the test finds
  // the file in bad/.
  auto scan = [&](bool fail) {
    std::string buffer = work;
    // Makes the scan raise. The lambda does not unset it afterwards, so the scan that has to
    // succeed is run before the failing ones.
    if (fail) AXO_Globals::set("scan_skip", duvtest::Int(1));
    const duvtest::Raised raised = duvtest::Catch([&] {
      DUV_StorageScan_NTFS scanner;
      scanner.scan(buffer, tree, duvtest::Dict({{"nodacls", duvtest::Int(1)}}));
    });
    EXPECT_EQ(raised.raised, fail) << raised.type << " " << raised.message;
    return buffer;
  };
  // Lists regular files of one folder without descending, so the bad/ folder inside work neither
  // appears nor adds its contents.
  auto names = [](const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.is_regular_file()) out.insert(e.path().filename().string());
    return out;
  };
  const std::string whole = scan(false);
  const std::string failed = scan(true);
  EXPECT_EQ(names(work), std::set<std::string>{std::filesystem::path(whole).filename().string()});
  // The 4 is the length of "bad/". This is an ASSERT because the steps below copy and remove files
  // by this path.
  ASSERT_EQ(failed.substr(0, work.size() + 4), work + "bad/");
  AXO_Object r;
  DUV_StorageScanType::openFile(r, failed);
  EXPECT_EQ(field(r, "finished"), "0");
  DUV_StorageScanType::openFile(r, whole);
  EXPECT_EQ(field(r, "finished"), "1");
  // Older files of the device in bad/: a failed scan, a whole one, one that cannot be read.
  const std::string name = std::filesystem::path(failed).filename().string();
  // Keeps the name up to and including its last underscore, leaving off the time stamp:
  // "other_DEVICE_20200101000003.fsi" would give "other_DEVICE_". Searching from the end allows
  // for underscores within the device part.
  const std::string device = name.substr(0, name.rfind('_') + 1);
  // The copies carry the same device prefix and differ in content, so the outcome shows that a
  // file is judged by what it holds and not by its name alone.
  std::filesystem::copy_file(failed, work + "bad/" + device + "20200101000000.fsi");
  std::filesystem::copy_file(whole, work + "bad/" + device + "20200101000001.fsi");
  std::ofstream(work + "bad/" + device + "20200101000002.fsi") << "not a scan";
  std::ofstream(work + "bad/other_DEVICE_20200101000003.fsi") << "not a scan";
  // With the first failure gone, the planted copy ending in 000000 is the only failed scan left
  // for the next one to replace.
  std::filesystem::remove(failed);
  const std::string again = scan(true);
  // Of the four planted files only the 000000 copy has disappeared, and the new failure has taken
  // its place.
  EXPECT_EQ(names(work + "bad"),
            (std::set<std::string>{std::filesystem::path(again).filename().string(), device + "20200101000001.fsi",
                                   device + "20200101000002.fsi", "other_DEVICE_20200101000003.fsi"}));
  EXPECT_EQ(names(work).size(), 1u);  // still only the whole scan
}

TEST(DuvScanner, FileSystemOfAVirtualDriveIsNtfs) {
  // The drive is known only through this global, so the answer for "V:" does not need a real
  // volume.
  AXO_Globals::set("vdrives", duvtest::Dict({{"V:", duvtest::Str("x")}}));
  EXPECT_EQ(DUV_StorageScanType::fileSystem("V:"), "NTFS");
  // Taken out again before "/" is asked, so that lookup and later tests do not see the virtual
  // drive.
  AXO_Object removed;
  AXO_Globals::require().remove(removed, AXO_String_New("vdrives"));
  // In a chroot the root need not be a mount point: then no volume holds it.
  if (duvtest::Shell("findmnt -n -o TARGET --target /").empty()) GTEST_SKIP() << "no mount holds / here (a chroot)";
  // The answer is NTFS whatever file system is really mounted there.
  EXPECT_EQ(DUV_StorageScanType::fileSystem("/"), "NTFS");
}

TEST(DuvScanner, FileSystemOfAShareIsAskedOverSmb) {
  // A share was once looked up as a local path ("//srv/share" is the local "/srv/share").
  qvtest::TempDir dir;
  qvtest::SmbServer server(dir.path(), "data");
  if (!server.ok()) GTEST_SKIP() << server.skipReason();
  duvtest::UseSmbServer(server);
  // The edition decides what a share that cannot be found leads to: the remote scanner raises an
  // error, the others still answer NTFS.
  const bool remote = XPK_Edition() == XPK_EditionKind::remote_scanner;
  struct Case {
    std::string drive;
    bool answers;
  };
  // A share that exists, one the server does not have, and the existing one again written with
  // backslashes, which must be recognised as a share as well.
  const std::vector<Case> cases = {{server.unc(), true}, {"//127.0.0.1/nosuch", false}, {"\\\\127.0.0.1\\data", true}};
  for (const Case& c : cases) {
    std::string name;
    auto raised = duvtest::Catch([&] { name = DUV_StorageScanType::fileSystem(c.drive); });
    if (c.answers || !remote) {
      EXPECT_FALSE(raised.raised) << c.drive << ": " << raised.message;
      EXPECT_EQ(name, "NTFS") << c.drive;
    } else {
      EXPECT_EQ(raised.type, "ApplicationError") << c.drive;
      // The message repeats the drive exactly as the caller wrote it.
      EXPECT_EQ(raised.message, "Unable to determine filesystem for drive " + c.drive);
    }
  }
  // Drops this thread's SMB context and restores default settings, so later tests in the process
  // do not go on using a server that ends with this test.
  plat::SmbContext::releaseThread();
  plat::setSmbSettings(plat::SmbSettings());
}
