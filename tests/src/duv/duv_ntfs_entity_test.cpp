// tests/src/duv/duv_ntfs_entity_test.cpp — entity numbers, the Entity and Local* tables and the
// progress globals, read back from the scan file; accounts against getent under nss_wrapper.
#include "src/duv/duv_ntfs_entity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/src/duv/duv_test_support.h"
#include "tests/support/qv_smbd.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/platform/plat_accounts.h"
#include "xpl/platform/plat_host.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

using duvtest::TableRows;
using duvtest::Str;
using duvtest::Row;

const std::string kEntityFixtures = std::string(QV_SOURCE_DIR) + "/tests/support/nss";

std::string entityHost() {
  std::string name;
  plat::computerName(name);
  return name;
}

std::string entityGlobal(const char* name) {
  AXO_Object v;
  if (!AXO_Globals::getIfExists(name, v)) return "<absent>";
  std::string out;
  AXO_Object_ToString(v, out);
  return out;
}

void entityForget(const char* name) {
  AXO_Object removed;
  AXO_Globals::require().remove(removed, Str(name));
}

//! One scan file with a registry over a resolved target.
class DuvEntity : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* g : {"scan_user_id", "scan_user_lookup", "scan_user_counter"}) entityForget(g);
    saved = plat::accountFiles();
    plat::setAccountFiles({kEntityFixtures + "/passwd", kEntityFixtures + "/group"});
  }
  void TearDown() override { plat::setAccountFiles(saved); }

  //! Opens the file and the registry; `options` as the script passes them.
  void open(const std::string& target, const AXO_Object& options = AXO_Object()) {
    info.resolveTarget(target);
    info.readOptions(options);
    writer = std::make_unique<SMF_Writer>(SMF_GenerationKind::genA);
    writer->open(file());
    entity = std::make_unique<DUV_StorageScan_NTFS::Entity>(info, *writer);
    entity->createTables();
  }
  void close() {
    writer->close();
    entity.reset();
    writer.reset();
  }
  std::string file() const { return dir.file("scan.fsi"); }

  XPK_Trace trace;
  qvtest::TempDir dir;
  plat::AccountFiles saved;
  DUV_StorageScan_NTFS_Info info;
  std::unique_ptr<SMF_Writer> writer;
  std::unique_ptr<DUV_StorageScan_NTFS::Entity> entity;
};

// 1. The first owner met gets 2, later files of the same owner reuse it without a row; an
//    unreadable owner is entity 1.
TEST_F(DuvEntity, OwnersAreNumberedOnceInOrderOfFirstSight) {
  open(dir.path());
  for (const char* name : {"a", "b"}) std::ofstream(dir.file(name)) << name;
  int32_t n = 0;
  entity->ownerOf(n, dir.file("a"));
  EXPECT_EQ(n, 2);
  entity->ownerOf(n, dir.file("b"));
  EXPECT_EQ(n, 2);
  entity->ownerOf(n, dir.file("missing"));
  EXPECT_EQ(n, 1);
  const bool root = ::geteuid() == 0;
  if (root) {
    // A second owner (root can give the file away) takes the next number.
    ASSERT_EQ(::chown(dir.file("b").c_str(), 65534, 65534), 0);
    entity->ownerOf(n, dir.file("b"));
    EXPECT_EQ(n, 3);
  }
  EXPECT_EQ(entityGlobal("scan_user_counter"), root ? "2" : "1");
  // Reading an owner clears the SID shown while one was resolved.
  entity->ownerOf(n, dir.file("a"));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(entityGlobal("scan_user_id"), "''");
  close();

  const std::string me = plat::effectiveUserName();
  const std::string mySid = "S-1-22-1-" + std::to_string(::geteuid());
  std::vector<Row> rows = TableRows(file(), "Entity");
  ASSERT_EQ(rows.size(), root ? 3u : 2u);
  EXPECT_EQ(rows[0]["Number"], "1");
  EXPECT_EQ(rows[0]["Name"], "['[Unknown]']");
  EXPECT_EQ(rows[0]["Type"], "[Unknown]");
  EXPECT_EQ(rows[1]["Number"], "2");
  EXPECT_EQ(rows[1]["SID"], mySid);
  EXPECT_EQ(rows[1]["Type"], "SidTypeUser");
  // The tree lists the domain, then the account (its root, the column being reversed).
  EXPECT_EQ(rows[1]["Name"], "['" + entityHost() + "', '" + me + "']");
  EXPECT_EQ(rows[1]["MaxStorage"], "0");
  EXPECT_EQ(entityGlobal("scan_user_lookup").find("'" + mySid + "': '" + me + "'") != std::string::npos, true)
      << entityGlobal("scan_user_lookup");
}

// 2. A SID no account answers for gets a row of its own, typed SidTypeError, and maps to itself.
TEST_F(DuvEntity, UnresolvableSidsAreRecorded) {
  open(dir.path());
  int32_t first = 0, again = 0;
  entity->lookupSid("S-1-5-21-1-2-3-1001", first);
  EXPECT_EQ(entityGlobal("scan_user_id"), "'S-1-5-21-1-2-3-1001'");
  entity->lookupSid("S-1-5-21-1-2-3-1001", again);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(again, 2);
  int32_t everyone = 0, admins = 0;
  plat::Sid sid;
  ASSERT_TRUE(plat::parseSidText("S-1-1-0", sid));
  entity->lookupSid(sid, everyone);
  entity->lookupSid("S-1-5-32-544", admins);
  EXPECT_EQ(everyone, 3);
  EXPECT_EQ(admins, 4);
  const std::string lookup = entityGlobal("scan_user_lookup");
  for (const char* entry : {"'S-1-5-21-1-2-3-1001': 'S-1-5-21-1-2-3-1001'", "'S-1-1-0': 'Everyone'",
                            "'S-1-5-32-544': 'Administrators'"})
    EXPECT_NE(lookup.find(entry), std::string::npos) << lookup;
  close();
  std::vector<Row> rows = TableRows(file(), "Entity");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1]["Name"], "['S-1-5-21-1-2-3-1001']");
  EXPECT_EQ(rows[1]["Type"], "SidTypeError");
  EXPECT_EQ(rows[1]["FullName"], "");
  // A well-known group without a domain is its name alone; a built-in one keeps its plain SID.
  EXPECT_EQ(rows[2]["Name"], "['Everyone']");
  EXPECT_EQ(rows[2]["Type"], "SidTypeWellKnownGroup");
  EXPECT_EQ(rows[3]["Name"], "['BUILTIN', 'Administrators']");
  EXPECT_EQ(rows[3]["SID"], "S-1-5-32-544");
  EXPECT_EQ(rows[3]["Type"], "SidTypeAlias");
}

TEST(DuvEntityNames, SidTypeNames) {
  const std::map<int, std::string> names = {{1, "SidTypeUser"},           {2, "SidTypeGroup"},
                                            {3, "SidTypeDomain"},         {4, "SidTypeAlias"},
                                            {5, "SidTypeWellKnownGroup"}, {6, "SidTypeDeletedAccount"},
                                            {7, "SidTypeInvalid"},        {8, "SidTypeUnknown"},
                                            {9, "SidTypeComputer"},       {10, "SidTypeUnknown"},
                                            {0, "SidTypeUnknown"}};
  for (const auto& [use, name] : names) EXPECT_EQ(DUV_StorageScan_NTFS::Entity::typeName(use), name) << use;
  EXPECT_EQ(DUV_StorageScan_NTFS::Entity::localSidText("S-1-5-32-544", "SRV1"), "S-1-5-32-544+SRV1");
  EXPECT_EQ(DUV_StorageScan_NTFS::Entity::localSidText("S-1-22-1-5", "SRV1"), "S-1-22-1-5");
}

// 3. The local accounts come from the passwd and group files; a built-in group carries the
//    server in its SID, its members keep plain SIDs; a member without an account is left out.
TEST_F(DuvEntity, LocalAccountTables) {
  open(dir.path());
  close();
  const std::string host = entityHost();
  std::vector<Row> users = TableRows(file(), "LocalUser");
  ASSERT_EQ(users.size(), 5u);
  EXPECT_EQ(users[1]["SID"], "S-1-22-1-1001");
  EXPECT_EQ(users[1]["Name"], "alice");
  EXPECT_EQ(users[1]["FullName"], "Alice Liddell");
  EXPECT_EQ(users[1]["Domain"], host);
  EXPECT_EQ(users[2]["FullName"], "");
  std::vector<Row> groups = TableRows(file(), "LocalGroup");
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[3]["Name"], "Administrators");
  EXPECT_EQ(groups[3]["SID"], "S-1-5-32-544+" + host);
  EXPECT_EQ(groups[3]["Domain"], "BUILTIN");
  EXPECT_EQ(groups[2]["SID"], "S-1-22-2-1001");
  std::multimap<std::string, std::string> members;
  for (Row& r : TableRows(file(), "LocalGroupMembers")) members.emplace(r["GroupSID"], r["MemberSID"]);
  const std::multimap<std::string, std::string> expected = {
      {"S-1-22-2-100", "S-1-22-1-1001"},  {"S-1-22-2-100", "S-1-22-1-1002"},  // listed, then primary
      {"S-1-22-2-1001", "S-1-22-1-1002"}, {"S-1-22-2-1001", "S-1-22-1-1001"},
      {"S-1-5-32-544+" + host, "S-1-22-1-1001"},
      {"S-1-22-2-1003", "S-1-22-1-1003"}, {"S-1-22-2-1003", "S-1-22-1-1004"},
      {"S-1-22-2-0", "S-1-22-1-0"}};
  EXPECT_EQ(members, expected);
  EXPECT_EQ(TableRows(file(), "Group").size(), 0u);
}

// 4. Without DACLs the account tables exist and stay empty.
TEST_F(DuvEntity, NoDaclsLeavesTheLocalTablesEmpty) {
  open(dir.path(), duvtest::Dict({{"nodacls", duvtest::Int(1)}}));
  close();
  SMF_Reader reader;
  reader.open(file());
  for (const char* table : {"Entity", "Group", "LocalUser", "LocalGroup", "LocalGroupMembers"})
    EXPECT_TRUE(reader.hasTable(table)) << table;
  for (const char* table : {"LocalUser", "LocalGroup", "LocalGroupMembers"})
    EXPECT_EQ(TableRows(file(), table).size(), 0u) << table;
  EXPECT_EQ(TableRows(file(), "Entity").size(), 1u);
}

// 5. Under nss_wrapper (its own ctest entry): the accounts are the fixture's, as getent shows
//    them; user details come from the GECOS field and the shadow entry.
TEST_F(DuvEntity, NssAccountsEqualGetent) {
  open(dir.path());
  int32_t alice = 0, bob = 0, carol = 0, dave = 0;
  entity->lookupSid("S-1-22-1-1001", alice);
  entity->lookupSid("S-1-22-1-1002", bob);
  entity->lookupSid("S-1-22-1-1003", carol);
  entity->lookupSid("S-1-22-1-1004", dave);
  int32_t staff = 0;
  entity->lookupSid("S-1-22-2-1001", staff);
  close();
  std::vector<Row> rows = TableRows(file(), "Entity");
  ASSERT_EQ(rows.size(), 6u);
  const std::string host = entityHost();
  EXPECT_EQ(rows[1]["Name"], "['" + host + "', 'alice']");
  EXPECT_EQ(rows[1]["FullName"], "Alice Liddell");
  EXPECT_EQ(rows[1]["Comment"], "Room 1");
  EXPECT_EQ(rows[1]["HomePath"], "/home/alice");
  EXPECT_EQ(rows[1]["LoginDisabled"], "0");
  EXPECT_EQ(rows[2]["FullName"], "bob");  // empty GECOS: the account name
  EXPECT_EQ(rows[3]["LoginDisabled"], "1");  // locked
  EXPECT_EQ(rows[4]["LoginDisabled"], "1");  // expired
  EXPECT_EQ(rows[5]["Type"], "SidTypeGroup");
  EXPECT_EQ(rows[5]["Name"], "['" + host + "', 'staff']");

  // The LocalUser rows against getent's view of the same database.
  std::vector<Row> users = TableRows(file(), "LocalUser");
  std::istringstream getent(duvtest::Shell("getent passwd"));
  std::string line;
  size_t index = 0;
  while (std::getline(getent, line)) {
    ASSERT_LT(index, users.size()) << line;
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string part;
    while (std::getline(fields, part, ':')) f.push_back(part);
    f.resize(7);
    EXPECT_EQ(users[index]["Name"], f[0]);
    EXPECT_EQ(users[index]["SID"], "S-1-22-1-" + f[2]);
    EXPECT_EQ(users[index]["FullName"], f[4].substr(0, f[4].find(',')));
    ++index;
  }
  EXPECT_EQ(index, users.size());
  std::vector<Row> groups = TableRows(file(), "LocalGroup");
  std::istringstream groupLines(duvtest::Shell("getent group"));
  index = 0;
  while (std::getline(groupLines, line)) {
    ASSERT_LT(index, groups.size()) << line;
    EXPECT_EQ(groups[index]["Name"], line.substr(0, line.find(':')));
    ++index;
  }
  EXPECT_EQ(index, groups.size());
}

// 6. An SMB root names owners as the server does and enumerates no accounts.
TEST_F(DuvEntity, SmbOwnersTakeTheServersNames) {
  qvtest::TempDir share;
  std::ofstream(share.file("f.txt")) << "x";
  std::ofstream(share.file("g.txt")) << "y";
  qvtest::SmbServer smbd(share.path());
  if (!smbd.ok()) GTEST_SKIP() << "no loopback smbd: " << smbd.skipReason();
  if (!smbd.descriptorsReachable()) GTEST_SKIP() << "smbd is not on the standard port (no private network namespace)";
  duvtest::UseSmbServer(smbd);
  open(smbd.unc());
  ASSERT_TRUE(info.isSmb);
  int32_t n = 0;
  entity->ownerOf(n, smbd.unc("f.txt"));
  EXPECT_EQ(n, 2);
  entity->ownerOf(n, smbd.unc("g.txt"));  // the same owner: the cached number, no row
  EXPECT_EQ(n, 2);
  entity->ownerOf(n, smbd.unc("missing.txt"));
  EXPECT_EQ(n, 1);
  plat::SmbContext::releaseThread();
  plat::setSmbSettings(plat::SmbSettings());
  close();
  std::vector<Row> rows = TableRows(file(), "Entity");
  ASSERT_EQ(rows.size(), 2u);
  // The server names the local owner; its "+" form is DOMAIN\name.
  const std::string owner = plat::effectiveUserName();
  EXPECT_NE(rows[1]["Name"].find("'" + owner + "'"), std::string::npos) << rows[1]["Name"];
  EXPECT_NE(rows[1]["Type"], "SidTypeError");
  EXPECT_EQ(TableRows(file(), "LocalUser").size(), 0u);
  EXPECT_EQ(TableRows(file(), "LocalGroup").size(), 0u);
}

}  // namespace
