// tests/xpl/platform/plat_accounts_test.cpp — account look-ups, user details and the local
// passwd/group files; against getent under nss_wrapper (the "Nss" tests, their own ctest entry).
#include "xpl/platform/plat_accounts.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/xpl/platform/plat_test_util.h"
#include "xpl/platform/plat_host.h"

namespace {

using plattest::run;
using plattest::writeFile;

// Compares account look-ups with three sources: small files written to a temporary folder, tables
// of fixed cases, and what the id and getent commands print on the running system. The file tests
// need no system accounts, while SidLookups uses the effective user and group of the process. The
// last test runs only when QV_NSS_FIXTURES is set and carries its count of users from the getent
// loop to the final file read. acctHost supplies the computer name, which is the domain expected
// for Unix accounts.
std::string acctHost() {
  std::string name;
  EXPECT_TRUE(plat::computerName(name));
  return name;
}

plat::Sid acctSid(const char* text) {
  plat::Sid sid;
  EXPECT_TRUE(plat::parseSidText(text, sid)) << text;
  return sid;
}

// 1. Lines that do not parse are skipped; the rest keep file order.
TEST(PlatAccounts, LocalFilesSkipMalformedLines) {
  qvtest::TempDir dir;
  // Only root and ann survive. The others have a wrong number of fields, an empty name, or a uid
  // that is negative, missing or too large. 4294967295 is the largest value of 32 bits and is
  // accepted, while 4294967296 is one past it. The carriage return at the end of ann's line does
  // not get the line refused.
  writeFile(dir.file("passwd"),
            "root:x:0:0:root:/root:/bin/bash\n"
            "# a comment\n"
            "\n"
            "short:x:1\n"
            "toomany:x:1:1:g:/h:/s:extra\n"
            ":x:5:5::/:/bin/sh\n"
            "neg:x:-1:5::/:/bin/sh\n"
            "big:x:4294967296:5::/:/bin/sh\n"
            "+nis::::::\n"
            "ann:x:4294967295:7:Ann,,,:/home/ann:/bin/sh\r\n");
  std::vector<plat::LocalUser> users;
  ASSERT_TRUE(plat::readLocalUsers(dir.file("passwd"), users));
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].name, "root");
  EXPECT_EQ(users[1].name, "ann");
  EXPECT_EQ(users[1].uid, 4294967295u);
  EXPECT_EQ(users[1].gid, 7u);
  EXPECT_EQ(users[1].gecos, "Ann,,,");
  EXPECT_EQ(users[1].homeDir, "/home/ann");
  // The vector still holds two users from the call above, so this also shows that a failed read
  // empties it.
  EXPECT_FALSE(plat::readLocalUsers(dir.file("missing"), users));
  EXPECT_TRUE(users.empty());
}

// 2. Members are the listed ones, then the users whose primary group it is, each once.
TEST(PlatAccounts, GroupMembersIncludePrimaryUsers) {
  qvtest::TempDir dir;
  // In wheel the second ann and the empty names are dropped, and bob, whose primary group is 10,
  // is not added again. Group staff lists nobody but gains ann and cy through their primary group
  // 20. The lines with a gid of "ten" and with only three fields are skipped, which leaves three
  // groups.
  writeFile(dir.file("group"),
            "wheel:x:10:ann,bob,ann,,\n"
            "bad:x:ten:ann\n"
            "staff:x:20:\n"
            "empty:x:30:\n"
            "three:x:40\n");
  const std::vector<plat::LocalUser> users = {{"ann", 1, 20, "", ""}, {"bob", 2, 10, "", ""}, {"cy", 3, 20, "", ""}};
  std::vector<plat::LocalGroup> groups;
  ASSERT_TRUE(plat::readLocalGroups(dir.file("group"), users, groups));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].name, "wheel");
  EXPECT_EQ(groups[0].members, (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(groups[1].members, (std::vector<std::string>{"ann", "cy"}));
  EXPECT_TRUE(groups[2].members.empty());
}

TEST(PlatAccounts, GecosAndShadowRules) {
  struct GecosCase {
    const char* gecos;
    const char* fullName;
    const char* comment;
  };
  // The first comma ends the full name and the rest is the comment without its trailing commas:
  // "Ann Lee,Room 4,555," gives "Ann Lee" and "Room 4,555". Commas inside the comment stay.
  for (const GecosCase& c : {GecosCase{"", "", ""}, GecosCase{"Ann", "Ann", ""}, GecosCase{"Ann,,,", "Ann", ""},
                             GecosCase{"Ann Lee,Room 4,555,", "Ann Lee", "Room 4,555"}, GecosCase{",x", "", "x"}}) {
    std::string fullName, comment;
    plat::splitGecos(c.gecos, fullName, comment);
    EXPECT_EQ(fullName, c.fullName) << c.gecos;
    EXPECT_EQ(comment, c.comment) << c.gecos;
  }
  struct ShadowCase {
    const char* password;
    long expire;
    long today;
    bool disabled;
  };
  // A leading "!" disables the account, but "*" alone does not. The expiry day itself already
  // counts as expired: with 20000 the account is enabled on day 19999 and disabled on day 20000.
  // -1 means no expiry, whereas 0 is a real day, so day 1 is past it.
  for (const ShadowCase& c : {ShadowCase{"$6$x", -1, 20000, false}, ShadowCase{"!$6$x", -1, 20000, true},
                              ShadowCase{"!", -1, 0, true}, ShadowCase{"*", -1, 20000, false},
                              ShadowCase{"$6$x", 20000, 19999, false}, ShadowCase{"$6$x", 20000, 20000, true},
                              ShadowCase{"$6$x", 0, 1, true}})
    EXPECT_EQ(plat::shadowDisabled(c.password, c.expire, c.today), c.disabled) << c.password << " " << c.expire;
}

// 3. SIDs: Unix accounts through NSS with the computer as domain, the well-known table, nothing
//    for other SIDs.
TEST(PlatAccounts, SidLookups) {
  plat::AccountName a;
  // The effective ids are used because id -un and id -gn print the effective names.
  ASSERT_TRUE(plat::lookupAccountSid(plat::unixUserSid(::geteuid()), a));
  EXPECT_EQ(a.name, run("id -un"));
  EXPECT_EQ(a.domain, acctHost());
  EXPECT_EQ(a.use, plat::SidUseKind::kUser);
  ASSERT_TRUE(plat::lookupAccountSid(plat::unixGroupSid(::getegid()), a));
  EXPECT_EQ(a.name, run("id -gn"));
  EXPECT_EQ(a.use, plat::SidUseKind::kGroup);
  struct WellKnownCase {
    const char* sid;
    const char* name;
    const char* domain;
    plat::SidUseKind use;
  };
  // S-1-5-32 is itself the BUILTIN domain, while S-1-5-32-544 below it is an alias inside that
  // domain. Everyone is expected with an empty domain.
  for (const WellKnownCase& c : {WellKnownCase{"S-1-5-32-544", "Administrators", "BUILTIN", plat::SidUseKind::kAlias},
                                 WellKnownCase{"S-1-1-0", "Everyone", "", plat::SidUseKind::kWellKnownGroup},
                                 WellKnownCase{"S-1-5-18", "SYSTEM", "NT AUTHORITY", plat::SidUseKind::kWellKnownGroup},
                                 WellKnownCase{"S-1-5-32", "BUILTIN", "BUILTIN", plat::SidUseKind::kDomain},
                                 WellKnownCase{"S-1-16-12288", "High Mandatory Level", "Mandatory Label",
                                               plat::SidUseKind::kLabel}}) {
    ASSERT_TRUE(plat::lookupAccountSid(acctSid(c.sid), a)) << c.sid;
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.domain, c.domain);
    EXPECT_EQ(a.use, c.use) << c.sid;
  }
  EXPECT_FALSE(plat::lookupAccountSid(acctSid("S-1-5-21-1-2-3-1001"), a));
  // Names: only the exact spelling of a built-in group stands for it.
  plat::Sid sid;
  ASSERT_TRUE(plat::lookupAccountName("Administrators", sid, a));
  EXPECT_EQ(plat::sidToText(sid), "S-1-5-32-544");
  EXPECT_FALSE(plat::builtinGroupSid("administrators", sid));
  EXPECT_FALSE(plat::lookupAccountName("", sid, a));
}

// 4. Under nss_wrapper: look-ups and details equal what getent reads from the fixtures.
TEST(PlatAccounts, NssLookupsEqualGetent) {
  // The count of five users and names such as carol hold only for the fixture accounts, not for
  // those of the host.
  if (std::getenv("QV_NSS_FIXTURES") == nullptr) QV_SKIP_NOT_FOR_THIS_RUN() << "runs in the nss_wrapper entry";
  std::istringstream passwd(run("getent passwd"));
  std::string line;
  int seen = 0;
  while (std::getline(passwd, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string part;
    while (std::getline(fields, part, ':')) f.push_back(part);
    // Reading with getline yields no field after a final colon, so a line with an empty shell
    // gives six parts. Six are enough, as f[5] is the highest one read.
    ASSERT_GE(f.size(), 6u) << line;
    plat::AccountName a;
    ASSERT_TRUE(plat::lookupAccountSid(plat::unixUserSid(static_cast<uint32_t>(std::stoul(f[2]))), a)) << line;
    EXPECT_EQ(a.name, f[0]);
    plat::Sid sid;
    ASSERT_TRUE(plat::lookupAccountName(f[0], sid, a));
    EXPECT_EQ(plat::sidToText(sid), "S-1-22-1-" + f[2]);
    plat::UserDetails d;
    ASSERT_TRUE(plat::userDetails(f[0], d));
    EXPECT_EQ(d.homeDir, f[5]);
    // Without a comma, find returns npos and substr takes the whole field.
    EXPECT_EQ(d.fullName, f[4].substr(0, f[4].find(',')));
    ++seen;
  }
  // The fixed count keeps the test from passing when getent prints nothing and the loop never
  // runs.
  EXPECT_EQ(seen, 5);
  std::istringstream group(run("getent group"));
  while (std::getline(group, line)) {
    std::string name = line.substr(0, line.find(':'));
    // This finds the second colon, after which the gid starts; stoul then stops at the third. For
    // "staff:x:20:" the colons are at 5 and 7, and "20:" reads as 20.
    size_t a = line.find(':', line.find(':') + 1);
    uint32_t gid = static_cast<uint32_t>(std::stoul(line.substr(a + 1)));
    plat::AccountName account;
    ASSERT_TRUE(plat::lookupAccountSid(plat::unixGroupSid(gid), account)) << line;
    EXPECT_EQ(account.name, name);
  }
  struct DisabledCase {
    const char* user;
    bool disabled;
  };
  for (const DisabledCase& c : {DisabledCase{"alice", false}, DisabledCase{"carol", true}, DisabledCase{"dave", true}}) {
    plat::UserDetails d;
    ASSERT_TRUE(plat::userDetails(c.user, d));
    EXPECT_EQ(d.disabled, c.disabled) << c.user;
  }
  plat::UserDetails none;
  EXPECT_FALSE(plat::userDetails("nobody_here", none));
  // The enumeration reads the same files getent does.
  std::vector<plat::LocalUser> users;
  ASSERT_TRUE(plat::readLocalUsers(std::string(std::getenv("QV_NSS_FIXTURES")) + "/passwd", users));
  EXPECT_EQ(static_cast<int>(users.size()), seen);
}

}  // namespace
