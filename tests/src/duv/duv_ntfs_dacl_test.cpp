// tests/src/duv/duv_ntfs_dacl_test.cpp — permission entries from descriptors and from a fake
// NetApp filer, and their rows in PathDACL, ShareDACL and SharePathDACL read back from the file.
#include "src/duv/duv_ntfs_dacl.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/src/duv/duv_test_support.h"
#include "tests/support/qv_smbd.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/object/axo_format.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/platform/plat_filerpipe.h"
#include "xpl/platform/plat_sddl.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/platform/plat_security.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/xpk/xpk_edition.h"

namespace {

using duvtest::TableRows;
using duvtest::Str;
using duvtest::Row;

// Turns security descriptors, filer replies and SMB shares into lists of permission entries, and
// checks both the entries and the table rows written from them. Entries are compared as printed
// text through repr; rows go through a writer that must be closed before the file is read back.
// The agent and the remote scanner editions build different entries and columns, so expectations
// branch on isRemote or a test requires one edition. The filer tests talk to a fake server over a
// pipe, and the last test compares a local read with one over SMB.
std::vector<std::string> daclColumns(const std::string& file, const std::string& table) {
  SMF_Reader reader;
  reader.open(file);
  SMF_ReaderTable t;
  t.connect(reader, table);
  std::vector<std::string> names;
  for (int c = 0; c < t.getFieldCount(); ++c) names.push_back(t.schema().getFieldName(c));
  return names;
}

std::string repr(const AXO_Object& value) {
  std::string out;
  AXO_Object_ToString(value, out);
  return out;
}

// The remote scanner's entries lack the sixth item, 'Y' or 'N' for inherited, and its path tables
// lack the AceInherited column.
bool isRemote() { return XPK_Edition() == XPK_EditionKind::remote_scanner; }

//! The entries of an SDDL descriptor.
AXO_Object entriesOf(const char* sddl) {
  plat::SecurityDescriptor sd;
  // parseSddl returns an error value, so false means that the text was parsed.
  EXPECT_FALSE(plat::parseSddl(sddl, sd)) << sddl;
  AXO_Object entries;
  EXPECT_TRUE(DUV_StorageScan_NTFS::decodeDacl(entries, &sd));
  return entries;
}

//! A scan file with the three permission tables of server SRV1.
class DuvDacl : public ::testing::Test {
 protected:
  // The system tables are created before the permission tables. Members are destroyed in reverse
  // order, so path goes before the writer it was built over, and the writer before the folder that
  // holds its file.
  void SetUp() override {
    options.server = "SRV1";
    writer.open(dir.file("scan.fsi"));
    options.createSystemTables(writer);
    path = std::make_unique<DUV_StorageScan_NTFS::Path>(options, writer);
    path->createTables();
  }
  // Ends all writing: call it after the last row is written, and read tables only from the path it
  // returns.
  std::string close() {
    writer.close();
    return dir.file("scan.fsi");
  }
  qvtest::TempDir dir;
  DUV_StorageScan_NTFS_Info options;
  SMF_Writer writer;
  std::unique_ptr<DUV_StorageScan_NTFS::Path> path;
};

// The names written for mask 2032127 (0x1f01ff). Bit 0x100000 has no name of its own: 983551
// (0xf01ff) gives the same list, and 0x120089, with five bits set, gives the four names
// Rd,Ra,Rx,Rp.
const char kAllMaskNames[] = "Ex,Rd,Ra,Rx,Wd,Ad,Wa,Wx,Ds,De,Rp,Wp,To";

// 1.x: descriptors to entries to PathDACL rows (agent form: six items, AceInherited).
TEST_F(DuvDacl, DescriptorsToRows) {
  QV_REQUIRE_EDITION(agent);
  struct DaclCase {
    const char* what;
    const char* sddl;   //!< null: no descriptor
    const char* entries;
    std::vector<Row> rows;  //!< only the columns named
  };
  // A null DACL grants everything and an empty one nothing, but neither has an entry to list, so
  // one is made up: full access for S-1-1-0 marked N, or mask 0 for S-1-0-0 marked E. Generic
  // rights come out as file rights: GA as 2032127 and GR as 1179785 (0x120089).
  const DaclCase cases[] = {
      {"null DACL", "O:SYD:NO_ACCESS_CONTROL", "[('A', {'CI': 2, 'OI': 1}, 2032127, 'S-1-1-0', {'N': 0}, 'N')]",
       {{{"AceCount", "1"}, {"AceOrder", "1"}, {"AceMask", kAllMaskNames}, {"AceControl", "N"}, {"AceSID", "S-1-1-0"}}}},
      {"no descriptor", nullptr, "[('A', {'CI': 2, 'OI': 1}, 2032127, 'S-1-1-0', {'N': 0}, 'N')]", {}},
      {"empty DACL", "O:SYD:", "[('A', {'CI': 2, 'OI': 1}, 0, 'S-1-0-0', {'E': 0}, 'N')]",
       {{{"AceMask", ""}, {"AceControl", "E"}, {"AceSID", "S-1-0-0"}, {"AceFlags", "CI,OI"}}}},
      {"protected pair", "O:SYD:P(A;;0x120089;;;WD)(A;OICI;0x1f01ff;;;SY)",
       "[('A', {}, 1179785, 'S-1-1-0', {'P': 4096}, 'N'), ('A', {'CI': 2, 'OI': 1}, 2032127, 'S-1-5-18', {'P': 4096}, 'N')]",
       {{{"AceCount", "2"}, {"AceOrder", "1"}, {"AceControl", "P"}, {"AceMask", "Rd,Ra,Rx,Rp"}},
        {{"AceCount", "2"}, {"AceOrder", "2"}, {"AceControl", "P"}, {"AceMask", kAllMaskNames}}}},
      {"inherited deny", "O:SYD:AI(D;ID;0x10000;;;S-1-22-1-5)",
       "[('D', {}, 65536, 'S-1-22-1-5', {'I': 1024}, 'Y')]",
       {{{"AceType", "D"}, {"AceInherited", "Y"}, {"AceControl", "I"}, {"AceMask", "De"}}}},
      {"generic all", "O:SYD:(A;OICIIONP;GA;;;CO)", "[('A', {'CI': 2, 'IO': 8, 'NP': 4, 'OI': 1}, 2032127, 'S-1-3-0', {}, 'N')]",
       {{{"AceMask", kAllMaskNames}, {"AceFlags", "CI,OI,NP,IO"}}}},
      {"built-in group", "O:SYD:(A;;GR;;;BA)", "[('A', {}, 1179785, 'S-1-5-32-544', {}, 'N')]",
       {{{"AceSID", "S-1-5-32-544+SRV1"}, {"AceMask", "Rd,Ra,Rx,Rp"}}}},
  };
  // Incremented before each write, so the first descriptor is folder 11. A case without rows is
  // not written and takes no number: the null DACL is 11, the empty one 12, and both rows of the
  // protected pair are 13.
  int32_t folder = 10;
  std::vector<std::pair<int32_t, Row>> expected;
  for (const DaclCase& c : cases) {
    AXO_Object entries;
    if (c.sddl == nullptr) ASSERT_TRUE(DUV_StorageScan_NTFS::decodeDacl(entries, static_cast<const plat::SecurityDescriptor*>(nullptr)));
    else entries = entriesOf(c.sddl);
    EXPECT_EQ(repr(entries), c.entries) << c.what;
    if (c.rows.empty()) continue;
    path->writeDacl(++folder, entries);
    for (const Row& r : c.rows) expected.emplace_back(folder, r);
  }
  // (The script form prints a dictionary's keys sorted.) All entries of a descriptor share one
  // control dictionary.
  AXO_Object pair = entriesOf("O:SYD:P(A;;FR;;;WD)(A;;FA;;;SY)");
  AXO_Object first, second, c1, c2;
  AXO_List_GetItem(pair, 0, first);
  AXO_List_GetItem(pair, 1, second);
  AXO_Tuple_GetItem(first, 4, c1);
  AXO_Tuple_GetItem(second, 4, c2);
  // Compares addresses, because two separate dictionaries with equal content would print the same.
  EXPECT_EQ(c1.get(), c2.get());

  const std::vector<Row> rows = TableRows(close(), "PathDACL");
  // Must stop the test on a mismatch, since the loop indexes both lists by the same number. Rows
  // are expected in the order they were written.
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].at("Path"), std::to_string(expected[i].first)) << i;
    for (const auto& [column, value] : expected[i].second) EXPECT_EQ(rows[i].at(column), value) << i << " " << column;
  }
}

// 1.2: an object or an audit entry raises "Unexpected AceType": no entries of that descriptor
// are used (an AceCount without it would disagree with the descriptor).
TEST_F(DuvDacl, OtherAceTypesRaiseUnexpectedAceType) {
  const char* const allowed = "O:SYD:(A;;FA;;;SY)(A;;FR;;;WD)";
  plat::SecurityDescriptor object, audit, plain;
  ASSERT_FALSE(plat::parseSddl("O:SYD:(A;;FA;;;SY)(OA;;CR;ab721a53-1e2f-11d0-9819-00aa0040529b;;WD)(A;;FR;;;WD)", object));
  ASSERT_FALSE(plat::parseSddl(allowed, audit));
  // The audit entry is put in by hand between the two allowed ones, as the object entry is in the
  // other descriptor. One good entry therefore precedes the odd one, and the call must still
  // raise.
  audit.dacl->aces.insert(audit.dacl->aces.begin() + 1, plat::Ace{plat::kAceSystemAudit, 0, 0x1, 0, {}, {}, plat::everyoneSid(), ""});
  ASSERT_FALSE(plat::parseSddl(allowed, plain));
  for (const plat::SecurityDescriptor* sd : {&object, &audit}) {
    std::string bin;
    ASSERT_FALSE(plat::buildSecurityDescriptor(*sd, bin));
    // Both overloads are tried, the parsed descriptor and its binary form, and must raise the same
    // error.
    for (bool binary : {false, true}) {
      AXO_Object entries;
      duvtest::Raised r = duvtest::Catch([&] {
        if (binary) DUV_StorageScan_NTFS::decodeDacl(entries, reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
        else DUV_StorageScan_NTFS::decodeDacl(entries, sd);
      });
      EXPECT_EQ(r.type, "RuntimeError") << binary;
      EXPECT_EQ(r.message, "Unexpected AceType") << binary;
    }
  }
  // The binary form of a descriptor of allowed and denied entries decodes the same; a malformed
  // one raises the descriptor API's error.
  AXO_Object entries;
  ASSERT_TRUE(DUV_StorageScan_NTFS::decodeDacl(entries, &plain));
  ASSERT_EQ(AXO_List_Size(entries), 2);
  std::string bin;
  ASSERT_FALSE(plat::buildSecurityDescriptor(plain, bin));
  AXO_Object fromBinary;
  ASSERT_TRUE(DUV_StorageScan_NTFS::decodeDacl(fromBinary, reinterpret_cast<const uint8_t*>(bin.data()), bin.size()));
  EXPECT_EQ(repr(fromBinary), repr(entries));
  duvtest::Raised r = duvtest::Catch([&] {
    AXO_Object out;
    // A binary descriptor starts with a 20-byte header, so ten bytes cut it short.
    DUV_StorageScan_NTFS::decodeDacl(out, reinterpret_cast<const uint8_t*>(bin.data()), 10);
  });
  EXPECT_TRUE(r.raised);
  EXPECT_NE(r.message.find("GetSecurityDescriptorControl"), std::string::npos) << r.message;
}

// 1.3: the share tables take the same rule; ShareDACL has no flags and no AceInherited.
TEST_F(DuvDacl, ShareTables) {
  AXO_Object entries = entriesOf("O:SYD:P(A;OICI;FA;;;BA)(D;ID;FR;;;WD)");
  options.writeShareDacl("data", entries);
  options.writeSharePathDacl("data", entries);
  const std::string file = close();
  std::vector<std::string> share = {"Share", "AceControl", "AceCount", "AceOrder", "AceType", "AceMask", "AceSID"};
  std::vector<std::string> sharePath = {"Share", "AceControl", "AceCount", "AceOrder", "AceType", "AceInherited",
                                        "AceFlags", "AceMask", "AceSID"};
  std::vector<std::string> pathDacl = {"Path", "AceControl", "AceCount", "AceOrder", "AceType", "AceInherited",
                                       "AceFlags", "AceMask", "AceSID"};
  // Index 5 is AceInherited in both lists.
  if (isRemote()) {
    sharePath.erase(sharePath.begin() + 5);
    pathDacl.erase(pathDacl.begin() + 5);
  }
  EXPECT_EQ(daclColumns(file, "ShareDACL"), share);
  EXPECT_EQ(daclColumns(file, "SharePathDACL"), sharePath);
  EXPECT_EQ(daclColumns(file, "PathDACL"), pathDacl);
  const std::vector<Row> rows = TableRows(file, "SharePathDACL");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("Share"), "data");
  // A built-in SID is the same on every Windows machine, so the server name is appended to tell
  // one server's group from another's.
  EXPECT_EQ(rows[0].at("AceSID"), "S-1-5-32-544+SRV1");
  EXPECT_EQ(rows[1].at("AceType"), "D");
  // The agent reports inheritance in AceInherited and leaves it out of the flags; the remote
  // scanner has only the flag.
  EXPECT_EQ(rows[1].at("AceFlags"), isRemote() ? "ID" : "");
  if (!isRemote()) {
    EXPECT_EQ(rows[1].at("AceInherited"), "Y");
  }
  EXPECT_EQ(TableRows(file, "ShareDACL").size(), 2u);
}

// 1.4: the remote scanner's entries: five items, inheritance and audit flags in the dictionary.
TEST_F(DuvDacl, RemoteScannerForm) {
  QV_REQUIRE_EDITION(remote_scanner);
  plat::SecurityDescriptor sd;
  ASSERT_FALSE(plat::parseSddl("O:SYD:(D;OIID;FR;;;WD)", sd));
  // The two audit flags are added to the parsed entry, giving 1 + 16 + 64 + 128. The dictionary
  // prints its keys sorted, with FA first, while the AceFlags column uses the writer's own order
  // and ends with it.
  sd.dacl->aces[0].flags |= plat::kAceSuccessfulAccess | plat::kAceFailedAccess;
  AXO_Object entries;
  ASSERT_TRUE(DUV_StorageScan_NTFS::decodeDacl(entries, &sd));
  EXPECT_EQ(repr(entries), "[('D', {'FA': 128, 'ID': 16, 'OI': 1, 'SA': 64}, 1179785, 'S-1-1-0', {})]");
  path->writeDacl(3, entries);
  const std::vector<Row> rows = TableRows(close(), "PathDACL");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("AceFlags"), "OI,ID,SA,FA");
  EXPECT_EQ(rows[0].count("AceInherited"), 0u);
}

TEST(DuvDaclNames, NetAppPipeName) {
  // Only the host is taken from the path, with either kind of slash, and the result always uses
  // backslashes.
  EXPECT_EQ(DUV_StorageScan_NTFS::netAppPipeName("\\\\filer\\share\\dir"), "\\\\filer\\PIPE\\NETAPPSVC");
  EXPECT_EQ(DUV_StorageScan_NTFS::netAppPipeName("//FILER1/vol/x"), "\\\\FILER1\\PIPE\\NETAPPSVC");
  EXPECT_EQ(DUV_StorageScan_NTFS::netAppPipeName("\\\\lone"), "\\\\lone\\PIPE\\NETAPPSVC");
  // The 602 characters of host and leading backslashes are cut to 511, then the 15 of
  // "\PIPE\NETAPPSVC" follow, 526 in all.
  EXPECT_EQ(DUV_StorageScan_NTFS::netAppPipeName("\\\\" + std::string(600, 'f')).size(), 511u + 15u);
}

using duvtest::FakeFiler;

// Connects a pipe to a fake filer whose socket lies in the test's own folder. The pipe settings
// are process-wide, so they are saved first and put back afterwards.
class DuvDaclFiler : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = plat::filerPipeSettings();
    plat::FilerPipeSettings s;
    s.socketFolder = dir.path();
    s.timeoutMs = 10000;
    plat::setFilerPipeSettings(s);
    // The filer has to exist before the pipe is opened, and in TearDown the pipe is closed before
    // the filer goes.
    filer = std::make_unique<FakeFiler>(dir.path());
    ASSERT_FALSE(plat::FilerPipe::open(DUV_StorageScan_NTFS::netAppPipeName("//FILER1/vol/home"), pipe));
    plattestFile = dir.file("local");
    ASSERT_EQ(::mkdir(plattestFile.c_str(), 0750), 0);
  }
  void TearDown() override {
    pipe.reset();
    filer.reset();
    plat::setFilerPipeSettings(saved);
  }
  // Asks for the "dacl" item alone over the open pipe and returns its entry list. An exception
  // from readPathSecurity passes through to the caller.
  AXO_Object read(const std::string& path) {
    AXO_Object result, wanted;
    AXO_List_New(wanted);
    AXO_List_AppendString(wanted, "dacl");
    DUV_StorageScan_NTFS::readPathSecurity(result, Str(path), wanted, pipe.get(), "FILER1");
    AXO_Object dacl;
    AXO_Dict_GetItem(result, Str("dacl"), dacl);
    return dacl;
  }
  qvtest::TempDir dir;
  plat::FilerPipeSettings saved;
  std::unique_ptr<FakeFiler> filer;
  std::unique_ptr<plat::FilerPipe> pipe;
  std::string plattestFile;
};

TEST_F(DuvDaclFiler, UnixModeGivesSyntheticEntries) {
  // Each mode digit with rights becomes one entry: 7 gives the owner 983551 (0xf01ff), 5 gives the
  // group 131241 (0x200a9), and 0 gives others no entry.
  filer->setReply(FakeFiler::unixReply(500, 100, 040750));
  // The "\\?\UNC\" prefix is reduced to "\\" and a closing backslash is added before the path is
  // sent, as the request text below shows.
  AXO_Object dacl = read("\\\\?\\UNC\\FILER1\\vol\\home");
  const std::string tail = isRemote() ? "{'S': 0})" : "{'S': 0}, 'N')";
  EXPECT_EQ(repr(dacl), "[('A', {'IO': 8, 'OI': 1}, 983551, 'U-1-500+FILER1', " + tail +
                            ", ('A', {'IO': 8, 'OI': 1}, 131241, 'G-1-100+FILER1', " + tail + "]");
  // The request: code 107, then "\\FILER1\vol\home\" in UTF-16LE, zero-filled to 522 bytes.
  const std::vector<uint8_t> request = filer->lastRequest();
  ASSERT_EQ(request.size(), 522u);
  EXPECT_EQ(request[0], 107);
  EXPECT_EQ(request[1], 0);
  std::string text;
  // Takes the low byte of each two-byte unit, which is enough for an ASCII path, and stops at the
  // first zero unit.
  for (size_t i = 2; i + 1 < request.size() && (request[i] || request[i + 1]); i += 2) text += static_cast<char>(request[i]);
  EXPECT_EQ(text, "\\\\FILER1\\vol\\home\\");
  // The text has 18 characters, so the zero fill starts at byte 2 + 36 = 38.
  for (size_t i = 2 + 2 * text.size(); i < request.size(); ++i) ASSERT_EQ(request[i], 0) << i;

  // Rows: U with rwx, G with rx, both synthetic, OI and IO.
  qvtest::TempDir out;
  DUV_StorageScan_NTFS_Info options;
  options.server = "FILER1";
  SMF_Writer writer;
  writer.open(out.file("scan.fsi"));
  DUV_StorageScan_NTFS::Path p(options, writer);
  p.createTables();
  p.writeDacl(1, dacl);
  writer.close();
  const std::vector<Row> rows = TableRows(out.file("scan.fsi"), "PathDACL");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("AceSID"), "U-1-500+FILER1");
  EXPECT_EQ(rows[0].at("AceMask"), kAllMaskNames);
  EXPECT_EQ(rows[1].at("AceSID"), "G-1-100+FILER1");
  EXPECT_EQ(rows[1].at("AceMask"), "Ex,Rd,Ra,Rx,Rp");
  for (const Row& r : rows) {
    EXPECT_EQ(r.at("AceControl"), "S");
    EXPECT_EQ(r.at("AceFlags"), "OI,IO");
  }
  // Other with rights, and a mode without any: "O-1" has no id.
  filer->setReply(FakeFiler::unixReply(0, 0, 0704));
  EXPECT_EQ(repr(read("//FILER1/vol/x")).find("'O-1+FILER1'") != std::string::npos, true);
}

TEST_F(DuvDaclFiler, NoUnixAnswerFallsBackToThePath) {
  AXO_Object local;
  AXO_Object wanted;
  AXO_List_New(wanted);
  AXO_List_AppendString(wanted, "dacl");
  AXO_Object direct;
  // Reading with no pipe gives the entries that every unusable reply has to fall back to.
  DUV_StorageScan_NTFS::readPathSecurity(direct, Str(plattestFile), wanted, nullptr, "FILER1");
  AXO_Dict_GetItem(direct, Str("dacl"), local);
  struct ReplyCase {
    const char* what;
    std::vector<uint8_t> reply;
  };
  const ReplyCase cases[] = {
      {"flag 0x08", FakeFiler::unixReply(500, 100, 0750, 0x08)},
      {"reply under 416 bytes", FakeFiler::unixReply(500, 100, 0750, 0, 414)},
      {"empty reply", {}},
  };
  for (const ReplyCase& c : cases) {
    filer->setReply(c.reply);
    const int before = filer->requests();
    AXO_Object dacl = read(plattestFile);
    // The filer must still have been asked once, so the fallback comes after its answer and not
    // instead of the request.
    EXPECT_EQ(filer->requests(), before + 1) << c.what;
    EXPECT_EQ(repr(dacl), repr(local)) << c.what;
  }
}

TEST_F(DuvDaclFiler, DeepPathIsRefusedBeforeSending) {
  filer->setReply(FakeFiler::unixReply(1, 1, 0700));
  const int before = filer->requests();
  // The prefix has 13 characters, and 13 + 247 = 260.
  std::string deep = "//FILER1/vol/" + std::string(247, 'd');  // 260 characters
  ASSERT_EQ(deep.size(), 260u);
  duvtest::Raised r = duvtest::Catch([&] { read(deep); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.type, "RuntimeError");
  EXPECT_NE(r.message.find("Path too deep for NetApp APIs..."), std::string::npos) << r.message;
  // An unchanged count shows that the length is checked before anything is sent.
  EXPECT_EQ(filer->requests(), before);
  // 259 characters pass (in characters, not bytes: "é" is two bytes).
  std::string fits = "//FILER1/vol/" + std::string(244, 'd') + "\xC3\xA9";
  EXPECT_NO_THROW(read(fits));
  EXPECT_EQ(filer->requests(), before + 1);
}

TEST_F(DuvDaclFiler, MissingPathRaisesGetFileSecurity) {
  duvtest::Raised r = duvtest::Catch([&] {
    AXO_Object result, wanted;
    AXO_List_New(wanted);
    AXO_List_AppendString(wanted, "dacl");
    // Without a pipe the path is read from the local file system, where a missing file raises an
    // error naming the call that failed.
    DUV_StorageScan_NTFS::readPathSecurity(result, Str(dir.file("missing")), wanted, nullptr, "");
  });
  EXPECT_TRUE(r.raised);
  EXPECT_NE(r.message.find("GetFileSecurity"), std::string::npos) << r.message;
}

// 3.x: a share on Samba's acl_xattr: smbcacls sets a protected DACL with a deny entry, smbd
// stores it, and the entries read locally (from the stored NT ACL) and over libsmbclient agree.
TEST(DuvDaclSmb, StoredNtAclLocallyAndOverSmb) {
  qvtest::TempDir share;
  qvtest::SmbServer smbd(share.path(), "nt", "  vfs objects = acl_xattr\n");
  if (!smbd.ok()) GTEST_SKIP() << smbd.skipReason();
  if (!smbd.descriptorsReachable()) GTEST_SKIP() << "smbd is not on the standard port (no private network namespace)";
  ASSERT_EQ(::mkdir(share.file("d").c_str(), 0755), 0);
  {
    // The temporary stream is closed at the end of this statement, so the login is on disk before
    // smbcacls reads it.
    std::ofstream(share.file("auth")) << "username = " << smbd.user() << "\npassword = " << smbd.password() << "\n";
  }
  // Shell returns only text, so the exit code is echoed into it and looked for as "rc=0"; error
  // output is kept for the failure message.
  const std::string set = duvtest::Shell("smbcacls -s " + smbd.clientConfig() + " -A " + share.file("auth") +
                                         " //127.0.0.1/nt d --sddl -S 'O:S-1-22-1-0G:S-1-22-2-0D:P(D;;0x10000;;;S-1-22-1-7)"
                                         "(A;OICI;0x1f01ff;;;S-1-22-1-0)(A;;0x120089;;;BA)' 2>&1; echo rc=$?");
  ASSERT_NE(set.find("rc=0"), std::string::npos) << set;
  AXO_Object wanted, local, remote, localDacl, remoteDacl;
  AXO_List_New(wanted);
  AXO_List_AppendString(wanted, "dacl");
  DUV_StorageScan_NTFS::readPathSecurity(local, Str(share.file("d")), wanted, nullptr, "QVTEST");
  AXO_Dict_GetItem(local, Str("dacl"), localDacl);
  const std::string tail = isRemote() ? "{'P': 4096})" : "{'P': 4096}, 'N')";
  // The entries keep the order in which they were set, the deny entry first, and all three carry
  // the P mark of the protected DACL.
  EXPECT_EQ(repr(localDacl), "[('D', {}, 65536, 'S-1-22-1-7', " + tail + ", ('A', {'CI': 2, 'OI': 1}, 2032127, 'S-1-22-1-0', " +
                                 tail + ", ('A', {}, 1179785, 'S-1-5-32-544', " + tail + "]");
  duvtest::UseSmbServer(smbd);
  duvtest::Raised r = duvtest::Catch([&] {
    DUV_StorageScan_NTFS::readPathSecurity(remote, Str(smbd.unc("d")), wanted, nullptr, "QVTEST");
  });
  // The exception is held in r, so the SMB context and settings are put back even if the read
  // failed and the next check ends the test.
  plat::SmbContext::releaseThread();
  plat::setSmbSettings(plat::SmbSettings());
  ASSERT_FALSE(r.raised) << r.message << smbd.log();
  AXO_Dict_GetItem(remote, Str("dacl"), remoteDacl);
  // libsmbclient's descriptor text carries no control flags: the entries agree apart from "P".
  std::string remoteText = repr(remoteDacl), localText = repr(localDacl);
  // Erases the nine characters of 'P': 4096 wherever they occur, leaving {} in both texts.
  for (std::string* text : {&remoteText, &localText})
    for (size_t at; (at = text->find("'P': 4096")) != std::string::npos;) text->erase(at, 9);
  EXPECT_EQ(remoteText, localText);
}

}  // namespace
