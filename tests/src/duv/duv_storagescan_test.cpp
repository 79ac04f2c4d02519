// tests/src/duv/duv_storagescan_test.cpp — the Scanner script type: the summary and key `open`
// reads from crafted scan heads, and a whole scan read back through it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "src/duv/duv_storagescan.h"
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
  const std::string file = dir.file("head.fsi");
  SMF_Writer writer;
  writer.open(file);
  SMF_WriterTable image;
  SMF_String key, value;
  key.connect(image, "Key", nullptr, "S");
  value.connect(image, "Value", nullptr, "S");
  image.connect(writer, "Image", 4096, 100);
  for (const auto& [k, v] : rows) {
    key.set(k.c_str());
    value.set(v.c_str());
    image.append();
  }
  SMF_WriterTable other;
  SMF_String column;
  if (extra != nullptr) {
    column.connect(other, "X", nullptr, "S");
    other.connect(writer, extra, 4096, 100);
  }
  writer.close();
  return file;
}

std::string field(const AXO_Object& dict, const char* name) {
  AXO_Object v;
  AXO_Dict_Find(dict, AXO_String_New(name), v);
  if (v.isEmpty()) return "<absent>";
  std::string text;
  if (v.is(kAxoStringType)) AXO_String_GetText(v, text);
  else AXO_Object_ToString(v, text);
  return text;
}

}  // namespace

TEST(DuvScanner, OpenGivesTheKeyOfTheHead) {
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
    EXPECT_EQ(field(r, "key"), std::string("PMRC:") + c.platform + ":SRV1:C:" + c.captured);
    EXPECT_EQ(field(r, "domain"), "<absent>");
    EXPECT_EQ(field(r, "urls"), "[[1, 'file', '" + file + "']]");
  }
  // A different WinName: the machine did not report itself, so NT.
  qvtest::TempDir dir;
  AXO_Object r;
  DUV_StorageScanType::openFile(
      r, headFile(dir, {{"Machine", "a"}, {"Resource", "r"}, {"WinName", "b"}, {"Group", "DOM"},
                        {"WinOS", "Windows XP (Professional)"}, {"TStart", "2020/08/07 09:30"}}));
  EXPECT_EQ(field(r, "platform"), "NT");
  EXPECT_EQ(field(r, "domain"), "DOM");
  EXPECT_EQ(field(r, "key"), "PMRC:NT:A:R:20200807093000");
}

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

TEST(DuvScanner, FileSystemOfAVirtualDriveIsNtfs) {
  AXO_Globals::set("vdrives", duvtest::Dict({{"V:", duvtest::Str("x")}}));
  EXPECT_EQ(DUV_StorageScanType::fileSystem("V:"), "NTFS");
  AXO_Object removed;
  AXO_Globals::require().remove(removed, AXO_String_New("vdrives"));
  // In a chroot the root need not be a mount point: then no volume holds it.
  if (duvtest::Shell("findmnt -n -o TARGET --target /").empty()) GTEST_SKIP() << "no mount holds / here (a chroot)";
  EXPECT_EQ(DUV_StorageScanType::fileSystem("/"), "NTFS");
}

TEST(DuvScanner, FileSystemOfAShareIsAskedOverSmb) {
  // A share was once looked up as a local path ("//srv/share" is the local "/srv/share").
  qvtest::TempDir dir;
  qvtest::SmbServer server(dir.path(), "data");
  if (!server.ok()) GTEST_SKIP() << server.skipReason();
  duvtest::UseSmbServer(server);
  const bool remote = XPK_Edition() == XPK_EditionKind::remote_scanner;
  struct Case {
    std::string drive;
    bool answers;
  };
  const std::vector<Case> cases = {{server.unc(), true}, {"//127.0.0.1/nosuch", false}, {"\\\\127.0.0.1\\data", true}};
  for (const Case& c : cases) {
    std::string name;
    auto raised = duvtest::Catch([&] { name = DUV_StorageScanType::fileSystem(c.drive); });
    if (c.answers || !remote) {
      EXPECT_FALSE(raised.raised) << c.drive << ": " << raised.message;
      EXPECT_EQ(name, "NTFS") << c.drive;
    } else {
      EXPECT_EQ(raised.type, "ApplicationError") << c.drive;
      EXPECT_EQ(raised.message, "Unable to determine filesystem for drive " + c.drive);
    }
  }
  plat::SmbContext::releaseThread();
  plat::setSmbSettings(plat::SmbSettings());
}
