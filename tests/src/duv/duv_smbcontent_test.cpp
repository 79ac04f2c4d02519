// tests/src/duv/duv_smbcontent_test.cpp — what a scan reads of the files themselves over SMB
// (shortcut targets, Office properties, directory databases, streams), held cell by cell against
// a local scan of the same folder, with a real smbd on loopback serving it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "src/duv/duv_storagescan_ntfs.h"
#include "tests/src/duv/duv_test_support.h"
#include "tests/support/qv_smbd.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/platform/plat_cfb.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace duvsmbcontent {

using duvtest::Row;
using duvtest::TableRows;

//! A file's folder path below the root ("" for the root) by Path numbers.
class FolderPaths {
 public:
  explicit FolderPaths(const std::string& file) {
    for (Row& r : TableRows(file, "Path")) m_rows[r["Number"]] = r;
  }
  std::string of(const std::string& number) {
    if (number == "1") return "";
    auto known = m_done.find(number);
    if (known != m_done.end()) return known->second;
    Row& row = m_rows.at(number);
    return m_done[number] = of(row["Parent"]) + "/" + row["Name"];
  }

 private:
  std::map<std::string, Row> m_rows;
  std::map<std::string, std::string> m_done;
};

//! The rows of a scan that do not depend on the order folders were listed in: File rows by
//! their path (PathNumber and the property row numbers as the path and rows they point at),
//! property rows and KELVO chunks by the path of what they belong to.
std::map<std::string, std::string> contentByPath(const std::string& file) {
  FolderPaths folders(file);
  std::map<std::string, std::string> out;
  std::vector<Row> files = TableRows(file, "File");
  std::vector<std::string> filePath(files.size() + 1);
  // FileSI / FileDSI rows by Number; FileUDP rows by Number (several rows share one).
  std::map<std::string, std::map<std::string, std::vector<std::string>>> props;
  for (const char* table : {"FileSI", "FileDSI", "FileUDP"})
    for (Row& r : TableRows(file, table)) {
      std::string cells;
      for (auto& [column, value] : r)
        if (column != "Number" && column != "PathNumber" && column != "FileNumber") cells += column + "=" + value + ";";
      props[table][r["Number"]].push_back(cells);
    }
  for (size_t i = 0; i < files.size(); ++i) {
    Row& r = files[i];
    const std::string path = folders.of(r["PathNumber"]) + "/" + r["Name"];
    filePath[i + 1] = path;
    std::string cells;
    for (auto& [column, value] : r) {
      // Attributes come from another source over SMB (Samba maps the archive bit of a file that
      // has no stored DOS attributes): the walk's comparison of the two holds them apart.
      if (column == "PathNumber" || column == "Name" || column == "Attributes") continue;
      if (column == "SI" || column == "DSI" || column == "UDP") {
        const char* table = column == "SI" ? "FileSI" : column == "DSI" ? "FileDSI" : "FileUDP";
        std::string set;
        for (const std::string& p : props[table][value]) set += "{" + p + "}";
        cells += column + "=" + (value == "1" ? "none" : value == "0" ? "empty" : set) + ";";
        continue;
      }
      cells += column + "=" + value + ";";
    }
    out["f " + path] = cells;
  }
  const std::vector<std::string> tables = duvtest::TableNames(file);
  if (std::find(tables.begin(), tables.end(), "KELVO") != tables.end())
    for (Row& r : TableRows(file, "KELVO")) out["k " + folders.of(r["Path"])] += r["Bytes"] + ":" + r["Chunk"] + ";";
  return out;
}

class DuvSmbContent : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() + "/tree";
    out = dir.path() + "/out";
    ::mkdir(root.c_str(), 0755);
    ::mkdir(out.c_str(), 0755);
    AXO_Globals::set("ui_version", AXO_String_New("7.1.2"));
  }
  void TearDown() override {
    plat::SmbContext::releaseThread();
    plat::setSmbSettings(plat::SmbSettings());
    XPK_Testing_ResetProcessState();
  }
  void put(const std::string& rel, const std::string& bytes) {
    std::ofstream(root + "/" + rel, std::ios::binary) << bytes;
  }
  void copyFixture(const std::string& fixture, const std::string& rel) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/src/duv/fixtures/office/" + fixture, std::ios::binary);
    ASSERT_TRUE(in.good()) << fixture;
    std::ofstream(root + "/" + rel, std::ios::binary) << in.rdbuf();
  }
  duvtest::Raised scan(std::string& file, const std::string& target, const std::string& sub, AXO_Object options) {
    const std::string folder = out + "/" + sub + "/";
    ::mkdir(folder.c_str(), 0755);
    file = folder;
    return duvtest::Catch([&] {
      DUV_StorageScan_NTFS scanner;
      scanner.scan(file, target, options);
    });
  }
  qvtest::TempDir dir;
  std::string root, out;
};

TEST_F(DuvSmbContent, ShortcutsDocumentsAndDatabasesEqualTheLocalScan) {
  ::mkdir((root + "/sub").c_str(), 0755);
  ::mkdir((root + "/sub/deeper").c_str(), 0755);
  copyFixture("props.doc", "props.doc");
  copyFixture("props.xls", "sub/Budget.XLS");
  copyFixture("nouser.doc", "sub/deeper/deck.ppt");  // a compound file under the third name
  copyFixture("plain.doc", "plain.doc");              // a ".doc" that is no compound file
  put("local.lnk", duvtest::ShellLinkLocal("C:\\data\\", "report.doc"));
  put("sub/unc.LNK", duvtest::ShellLinkUnc("\\\\filer\\share", "dir\\plan.xls"));
  put("sub/crafted.lnk", duvtest::ShellLinkLocal("D:\\", "x.txt").substr(0, 90));
  put("notes.txt", "notes");
  // The databases: one small, one of more than a window of the reader (and of a Base64 slice).
  put(".kelvo", "kelvo database of the root");
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>((i * 7919) >> 3);
  put("sub/deeper/.kelvo", big);

  // Streams as smbd's streams_xattr keeps them ("user.DosStream.<name>:$DATA" of the file),
  // written through the share.
  qvtest::SmbServer server(root, "data", "  vfs objects = streams_xattr\n");
  if (!server.ok()) GTEST_SKIP() << server.skipReason();
  std::ofstream(dir.file("payload"), std::ios::binary) << std::string(1234, 'p');
  const std::string put = "smbclient -s " + server.clientConfig() + " -p " + std::to_string(server.port()) + " " +
                          server.unc() + " -U '" + server.user() + "%" + server.password() + "' -c 'put " +
                          dir.file("payload") + " notes.txt:s; put " + dir.file("payload") + " \"notes.txt:with space\"; put " +
                          dir.file("payload") + " sub/Budget.XLS:extra' >/dev/null 2>&1 && echo ok";
  ASSERT_EQ(duvtest::Shell(put), "ok") << server.log();

  const auto options = [] {
    return duvtest::Dict({{"nodacls", duvtest::Int(1)}, {"msdoc", duvtest::Int(1)}, {"links", duvtest::Int(1)},
                          {"kelvo", duvtest::Int(1)}, {"delay", duvtest::Int(0)}, {"streams", duvtest::Int(1)},
                          {"users", duvtest::Int(1)}});
  };
  std::string local;
  auto raised = scan(local, root, "local", options());
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message;

  duvtest::UseSmbServer(server);
  std::string viaSmb;
  raised = scan(viaSmb, server.unc(), "smb", options());
  // The author as link text, the other way the documents are read.
  std::string authorLocal, authorSmb;
  auto authorOptions = [] {
    return duvtest::Dict({{"nodacls", duvtest::Int(1)}, {"linkstoauthor", duvtest::Int(1)}});
  };
  auto authorRaised = scan(authorSmb, server.unc(), "author-smb", authorOptions());
  plat::SmbContext::releaseThread();
  ASSERT_FALSE(raised.raised) << raised.type << " " << raised.message << server.log();
  ASSERT_FALSE(authorRaised.raised) << authorRaised.type << " " << authorRaised.message;
  ASSERT_FALSE(scan(authorLocal, root, "author-local", authorOptions()).raised);

  const auto direct = contentByPath(local), remote = contentByPath(viaSmb);
  // The local scan read what there is to read (else the comparison proves nothing).
  ASSERT_EQ(direct.count("f /local.lnk"), 1u);
  EXPECT_NE(direct.at("f /local.lnk").find("LinksTo=C:\\data\\report.doc;"), std::string::npos);
  EXPECT_NE(direct.at("f /sub/unc.LNK").find("LinksTo=\\\\filer\\share\\dir\\plan.xls;"), std::string::npos);
  EXPECT_NE(direct.at("f /sub/Budget.XLS").find("SI={"), std::string::npos);
  EXPECT_NE(direct.at("f /sub/deeper/deck.ppt").find("DSI={"), std::string::npos);
  EXPECT_NE(direct.at("f /plain.doc").find("SI=none;"), std::string::npos);
  for (const char* stream : {"f /notes.txt:s", "f /notes.txt:with space", "f /sub/Budget.XLS:extra"}) {
    ASSERT_EQ(direct.count(stream), 1u) << stream;
    EXPECT_NE(direct.at(stream).find("Size=1234;"), std::string::npos) << stream;
  }
  ASSERT_EQ(direct.count("k "), 1u);
  ASSERT_EQ(direct.count("k /sub/deeper"), 1u);
  EXPECT_EQ(direct.count("f /.kelvo"), 0u);
  // Cell by cell, the same through the share.
  for (const auto& [key, cells] : direct) {
    auto it = remote.find(key);
    ASSERT_NE(it, remote.end()) << key;
    EXPECT_EQ(it->second, cells) << key;
  }
  EXPECT_EQ(remote.size(), direct.size());
  EXPECT_TRUE(TableRows(viaSmb, "Error").empty());

  const auto authorsLocal = contentByPath(authorLocal), authorsSmb = contentByPath(authorSmb);
  EXPECT_EQ(authorsLocal.at("f /props.doc").find("LinksTo=;"), std::string::npos);  // an author is there
  EXPECT_EQ(authorsSmb, authorsLocal);
}

TEST(DuvSmbFile, WindowedReadsEqualTheBytes) {
  qvtest::TempDir share;
  std::string bytes;
  for (int i = 0; i < 3 * 65536 + 123; ++i) bytes += static_cast<char>(i * 31 + (i >> 9));
  std::ofstream(share.file("blob.bin"), std::ios::binary) << bytes;
  ::mkdir(share.file("folder.doc").c_str(), 0755);
  qvtest::SmbServer server(share.path(), "data");
  if (!server.ok()) GTEST_SKIP() << server.skipReason();
  duvtest::UseSmbServer(server);
  plat::SysError error;
  plat::SmbContext* smb = plat::SmbContext::forThread(error);
  ASSERT_NE(smb, nullptr) << error.api << " " << error.code;
  plat::SmbFile file;
  ASSERT_FALSE(smb->open(server.unc("blob.bin"), file));
  EXPECT_EQ(file.size(), bytes.size());
  // Offsets inside one window, across two, backwards, at the very end, and past it.
  struct Case {
    uint64_t offset;
    size_t size;
    bool ok;
  };
  const std::vector<Case> cases = {{0, 512, true},           {65000, 1000, true},   {512, 512, true},
                                   {131072, 65536 + 5, true}, {bytes.size() - 7, 7, true}, {bytes.size() - 7, 8, false},
                                   {bytes.size() + 1, 0, false}};
  for (const Case& c : cases) {
    std::string got(c.size, '\0');
    EXPECT_EQ(file.readAt(c.offset, c.size, got.data()), c.ok) << c.offset << "+" << c.size;
    if (c.ok) {
      EXPECT_EQ(got, bytes.substr(c.offset, c.size)) << c.offset << "+" << c.size;
    }
  }
  std::string all;
  ASSERT_FALSE(file.readAll(all, 100000));
  EXPECT_EQ(all, bytes.substr(0, 100000));
  ASSERT_FALSE(file.readAll(all, bytes.size() + 10));
  EXPECT_EQ(all, bytes);
  file.close();
  // A folder is no file to read; a missing file is its own error.
  const plat::SysError folder = smb->open(server.unc("folder.doc"), file);
  EXPECT_TRUE(folder.failed());
  const plat::SysError missing = smb->open(server.unc("nothing.doc"), file);
  ASSERT_TRUE(missing.failed());
  EXPECT_STREQ(missing.api, "CreateFile");
  EXPECT_EQ(missing.code, plat::kErrorFileNotFound);
  plat::SmbContext::releaseThread();
}

}  // namespace duvsmbcontent

namespace duvsmbcontent {

TEST(DuvSmbStreams, ABatchKeepsEachFilesStreams) {
  qvtest::TempDir share;
  ::mkdir(share.file("d e").c_str(), 0755);
  for (const char* name : {"d e/one.txt", "d e/two.txt", "d e/semi;colon.txt", "d e/plain.txt"})
    std::ofstream(share.file(name)) << "x";
  qvtest::SmbServer server(share.path(), "data", "  vfs objects = streams_xattr\n");
  if (!server.ok()) GTEST_SKIP() << server.skipReason();
  std::ofstream(share.file("three"), std::ios::binary) << "abc";
  std::ofstream(share.file("five"), std::ios::binary) << "abcde";
  const std::string put = "smbclient -s " + server.clientConfig() + " -p " + std::to_string(server.port()) + " " +
                          server.unc() + " -U '" + server.user() + "%" + server.password() + "' -c 'put " +
                          share.file("three") + " \"d e/one.txt:x\"; put " + share.file("five") + " \"d e/two.txt:y\"; put " +
                          share.file("three") + " \"d e/two.txt:z\"' >/dev/null 2>&1 && echo ok";
  ASSERT_EQ(duvtest::Shell(put), "ok") << server.log();
  duvtest::UseSmbServer(server);
  plat::SysError error;
  plat::SmbContext* smb = plat::SmbContext::forThread(error);
  ASSERT_NE(smb, nullptr);
  // A name no command can carry, a missing file and one without streams between the others.
  const std::vector<std::string> names = {"semi;colon.txt", "one.txt", "missing.txt", "plain.txt", "two.txt"};
  std::vector<std::vector<plat::SmbStream>> out;
  ASSERT_FALSE(smb->streams(server.unc("d e/"), names, out));
  ASSERT_EQ(out.size(), names.size());
  auto text = [](const std::vector<plat::SmbStream>& streams) {
    std::string t;
    for (const plat::SmbStream& s : streams) t += s.name + "=" + std::to_string(s.size) + ";";
    return t;
  };
  EXPECT_EQ(text(out[0]), "");
  EXPECT_EQ(text(out[1]), "x=3;");
  EXPECT_EQ(text(out[2]), "");
  EXPECT_EQ(text(out[3]), "");
  std::vector<plat::SmbStream> two = out[4];
  std::sort(two.begin(), two.end(), [](const plat::SmbStream& a, const plat::SmbStream& b) { return a.name < b.name; });
  EXPECT_EQ(text(two), "y=5;z=3;");
  // A server that is gone is a failure, not a file without streams.
  server.stop();
  plat::SmbContext::releaseThread();
  smb = plat::SmbContext::forThread(error);
  ASSERT_NE(smb, nullptr);
  EXPECT_TRUE(smb->streams(server.unc("d e/"), names, out).failed());
  plat::SmbContext::releaseThread();
  plat::setSmbSettings(plat::SmbSettings());
}

}  // namespace duvsmbcontent
