// tests/xpl/platform/plat_smb_test.cpp — SMB through libsmbclient against a loopback smbd: the
// share's listing, stat, space and descriptor equal the local view of its folder.
#include "xpl/platform/plat_smb.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/qv_serverprocess.h"
#include "tests/support/qv_smbd.h"
#include "tests/support/qv_test.h"
#include "xpl/platform/plat_accounts.h"
#include "xpl/platform/plat_fs.h"
#include "xpl/platform/plat_security.h"

namespace {

// Compares what the SMB client layer reports through a loopback smbd with what local file calls
// say about the same folder, and checks the URL, descriptor and testparm text handling without a
// server. The PlatSmbServer tests share one server and one folder, both made once for the suite.
// Each test has its settings installed first, then fetches the thread's SmbContext and queries
// through it; TearDown releases the context and restores default settings, so nothing carries over
// to the next test. Where smbd cannot be started, the tests that need it are skipped.
TEST(PlatSmb, Urls) {
  struct UrlCase {
    const char* path;
    int port;
    bool ok;
    const char* url;
  };
  // Backslashes become slashes, a trailing separator is dropped, and reserved characters are
  // percent-encoded, so "%x" turns into "%25x" while "$" stays. Port 0 leaves the port out of the
  // URL. A path needs two leading separators followed directly by a server name.
  for (const UrlCase& c : {UrlCase{"//srv/share/a b/%x", 0, true, "smb://srv/share/a%20b/%25x"},
                           UrlCase{"\\\\srv\\share\\dir\\", 0, true, "smb://srv/share/dir"},
                           UrlCase{"//srv/share", 1445, true, "smb://srv:1445/share"},
                           UrlCase{"//srv", 1445, true, "smb://srv:1445"},
                           UrlCase{"//srv/C$/f?#", 0, true, "smb://srv/C$/f%3F%23"},
                           UrlCase{"/local/x", 0, false, ""}, UrlCase{"//", 0, false, ""},
                           UrlCase{"///x", 0, false, ""}}) {
    std::string url;
    EXPECT_EQ(plat::smbUrlOf(c.path, url, c.port), c.ok) << c.path;
    // The URL is compared only for accepted paths; a refused one promises nothing about its
    // content.
    if (c.ok) {
      EXPECT_EQ(url, c.url) << c.path;
    }
  }
}

TEST(PlatSmb, DescriptorTexts) {
  plat::SecurityDescriptor sd;
  // An ACL entry reads trustee:type/flags/mask, so "0/3/0x00120089" is type 0 with flags 3 and
  // that access mask.
  ASSERT_TRUE(plat::parseSmbDescriptorText(
      "REVISION:1,OWNER:S-1-5-21-1-2-3-1000,GROUP:S-1-22-2-0,ACL:S-1-1-0:0/3/0x00120089,ACL:S-1-22-2-5:1/0/0x1f01ff", sd));
  ASSERT_TRUE(sd.owner && sd.group && sd.dacl);
  EXPECT_EQ(plat::sidToText(*sd.owner), "S-1-5-21-1-2-3-1000");
  EXPECT_EQ(plat::sidToText(*sd.group), "S-1-22-2-0");
  ASSERT_EQ(sd.dacl->aces.size(), 2u);
  EXPECT_EQ(sd.dacl->aces[0].flags, 3);
  EXPECT_EQ(sd.dacl->aces[0].mask, 0x120089u);
  EXPECT_EQ(sd.dacl->aces[1].type, 1);
  // In order: an account name where a SID belongs, an entry without a mask, a mask wider than 32
  // bits, a type too large for a byte, an item without a colon, and an unknown key.
  for (const char* bad : {"OWNER:QVTEST\\root", "ACL:S-1-1-0:0/3", "ACL:S-1-1-0:0/3/0x1ffffffff", "ACL:S-1-1-0:999/0/1",
                          "NOCOLON", "WHAT:1"})
    EXPECT_FALSE(plat::parseSmbDescriptorText(bad, sd)) << bad;
  // `sd` is reused from the parses above, so a text without an ACL must leave daclPresent false
  // whatever they put there.
  EXPECT_TRUE(plat::parseSmbDescriptorText("REVISION:1", sd));
  EXPECT_FALSE(sd.daclPresent);
}

//! One smbd for the suite: starting one costs a second or more on a loaded machine.
class PlatSmbServer : public ::testing::Test {
 protected:
  // The folder is filled before the server starts on it. Both objects hang on static pointers
  // because gtest runs the suite set-up without a fixture object.
  static void SetUpTestSuite() {
    share = new qvtest::TempDir;
    std::ofstream(share->file("a.txt")) << "hello";
    // 70000 bytes exceed 65535, so a size cut down to 16 bits would be noticed.
    std::ofstream(share->file("big.bin")) << std::string(70000, 'x');
    ::mkdir(share->file("sub").c_str(), 0755);
    std::ofstream(share->file("sub/inner")) << "1";
    ::chmod(share->file("a.txt").c_str(), 0640);
    smbd = new qvtest::SmbServer(share->path());
  }
  // The server goes first, as it is still serving the folder that is deleted next.
  static void TearDownTestSuite() {
    delete smbd;
    smbd = nullptr;
    delete share;
    share = nullptr;
  }
  void SetUp() override {
    // The skip stands here and not in the suite set-up, so each test reports the reason for
    // itself.
    if (!smbd->ok()) GTEST_SKIP() << "no loopback smbd: " << smbd->skipReason();
    use(smbd->password());
  }
  void TearDown() override {
    // The context is released while its settings are still in force; only then are the defaults
    // put back.
    plat::SmbContext::releaseThread();
    plat::setSmbSettings(plat::SmbSettings());
  }
  // The password is a parameter so that a test can install a wrong one with everything else
  // unchanged.
  static void use(const std::string& password) {
    plat::SmbSettings s;
    s.user = smbd->user();
    s.password = password;
    s.port = smbd->port();
    s.configFile = smbd->clientConfig();
    s.timeoutMs = 10000;
    plat::setSmbSettings(s);
  }
  // Uses EXPECT because gtest's ASSERT macros only work in functions that return void.
  static plat::SmbContext& context() {
    plat::SysError e;
    plat::SmbContext* c = plat::SmbContext::forThread(e);
    EXPECT_NE(c, nullptr) << (e.api ? e.api : "") << " " << e.code;
    return *c;
  }

  static qvtest::TempDir* share;
  static qvtest::SmbServer* smbd;
};
qvtest::TempDir* PlatSmbServer::share = nullptr;
qvtest::SmbServer* PlatSmbServer::smbd = nullptr;

TEST_F(PlatSmbServer, ListingAndStatEqualTheLocalFolder) {
  std::vector<plat::SmbStat> entries;
  // A SysError tests true on failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(context().list(smbd->unc(), entries)) << smbd->log();
  std::map<std::string, plat::SmbStat> byName;
  for (const auto& e : entries) byName[e.name] = e;
  // Three names: the listing leaves out "." and "..", and does not descend to sub/inner.
  EXPECT_EQ(byName.size(), 3u);
  for (const char* name : {"a.txt", "big.bin", "sub"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(byName.count(name));
    struct stat st;
    ASSERT_EQ(::stat(share->file(name).c_str(), &st), 0);
    const plat::SmbStat& e = byName[name];
    EXPECT_EQ(e.isDirectory, S_ISDIR(st.st_mode));
    // 0x10 is the Windows directory attribute, which must agree with the local file type.
    EXPECT_EQ((e.attributes & 0x10) != 0, S_ISDIR(st.st_mode));
    if (!S_ISDIR(st.st_mode)) {
      EXPECT_EQ(e.size, static_cast<uint64_t>(st.st_size));
    }
    // st_mtime counts whole seconds, so the nanoseconds are cut down before comparing.
    EXPECT_EQ(e.modifiedNs / 1000000000, static_cast<int64_t>(st.st_mtime));
    plat::SmbStat one;
    ASSERT_FALSE(context().stat(smbd->unc(name), one));
    EXPECT_EQ(one.name, name);
    EXPECT_EQ(one.isDirectory, e.isDirectory);
    if (!e.isDirectory) {
      EXPECT_EQ(one.size, e.size);
    }
    EXPECT_EQ(one.modifiedNs / 1000000000, static_cast<int64_t>(st.st_mtime));
    EXPECT_EQ(one.attributes & 0x10, e.attributes & 0x10);
    // A creation time of 0 counts as not supplied, so the two are compared only when both answers
    // carry one.
    if (one.createdNs != 0 && e.createdNs != 0) {
      EXPECT_EQ(one.createdNs / 1000000000, e.createdNs / 1000000000);
    }
  }
  // Failures carry Windows codes.
  plat::SmbStat missing;
  plat::SysError e = context().stat(smbd->unc("nothing"), missing);
  ASSERT_TRUE(e);
  // 2 is the Windows code for a file that was not found.
  EXPECT_EQ(e.code, 2u);
  e = context().list(smbd->unc("a.txt"), entries);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(e.api), "FindFirstFile");
  // The share's space is its folder's volume.
  plat::SmbSpace space;
  ASSERT_FALSE(context().space(smbd->unc(), space));
  plat::FreeSpace local;
  ASSERT_FALSE(plat::freeSpace(share->path(), local));
  // Allows 0.1 percent plus one million bytes: for a volume of 100 GB that is 101 MB. Only the
  // total is compared, since free space can change between the two calls.
  EXPECT_NEAR(static_cast<double>(space.totalBytes), static_cast<double>(local.totalBytes), local.totalBytes * 0.001 + 1e6);
}

TEST_F(PlatSmbServer, DescriptorEqualsTheLocalView) {
  if (!smbd->descriptorsReachable()) GTEST_SKIP() << "smbd is not on the standard port (no private network namespace)";
  plat::SecurityDescriptor remote, local;
  ASSERT_FALSE(context().security(smbd->unc("a.txt"), remote)) << smbd->log();
  ASSERT_FALSE(plat::getPathSecurity(share->file("a.txt"), plat::kSecurityAllParts, local));
  ASSERT_TRUE(remote.dacl && local.dacl);
  // smbd names the owner by its own account SID; the names and the rights are the local ones.
  std::string names;
  // The trailing "+" asks libsmbclient for account names in place of numeric SIDs, which lets the
  // entries be matched with local names.
  ASSERT_FALSE(context().attribute(smbd->unc("a.txt"), "system.nt_sec_desc.*+", names));
  // Cuts "QVTEST\root" to "root". Without a backslash rfind gives npos, and npos + 1 wraps to 0,
  // so the whole name is kept.
  auto leaf = [](const std::string& name) { return name.substr(name.rfind('\\') + 1); };
  std::vector<std::pair<std::string, uint32_t>> remoteAces, localAces;
  size_t at = 0;
  // Each round steps past "ACL:", takes the trustee up to the next colon and then the mask after
  // "/0x". Up to eight characters are handed to stoul, which stops at the first that is not a hex
  // digit, so a shorter mask is read correctly too.
  while ((at = names.find("ACL:", at)) != std::string::npos) {
    at += 4;
    size_t colon = names.find(':', at);
    std::string trustee = names.substr(at, colon - at);
    size_t mask = names.find("/0x", colon);
    const uint32_t rights = static_cast<uint32_t>(std::stoul(names.substr(mask + 3, 8), nullptr, 16));
    // smbd lists "other" with no rights too; the local view leaves such an entry out.
    if (rights != 0) remoteAces.emplace_back(leaf(trustee), rights);
  }
  for (const plat::Ace& ace : local.dacl->aces) {
    plat::AccountName a;
    ASSERT_TRUE(plat::lookupAccountSid(ace.trustee, a));
    localAces.emplace_back(a.name, ace.mask);
  }
  // The two sides may list their entries in different orders, so both are sorted before the
  // comparison.
  std::sort(remoteAces.begin(), remoteAces.end());
  std::sort(localAces.begin(), localAces.end());
  EXPECT_EQ(remoteAces, localAces) << names;
  std::string sid, owner;
  ASSERT_FALSE(context().owner(smbd->unc("a.txt"), sid, owner));
  plat::AccountName localOwner;
  ASSERT_TRUE(plat::lookupAccountSid(*local.owner, localOwner));
  EXPECT_EQ(leaf(owner), localOwner.name);
  EXPECT_EQ(sid, plat::sidToText(*remote.owner));
  // The group is a Unix group SID on both sides.
  EXPECT_EQ(plat::sidToText(*remote.group), plat::sidToText(*local.group));
}

TEST_F(PlatSmbServer, WrongPasswordIsAccessDenied) {
  // Replaces the settings from SetUp before this test fetches its context, so the first connection
  // already uses the wrong password.
  use(smbd->password() + "x");
  std::vector<plat::SmbStat> entries;
  plat::SysError e = context().list(smbd->unc(), entries);
  ASSERT_TRUE(e);
  // 5 is the Windows code for access denied.
  EXPECT_EQ(e.code, 5u);
  EXPECT_TRUE(entries.empty());
}

TEST_F(PlatSmbServer, NetShareEnumLevels1And502) {
  std::vector<plat::SmbShareInfo> shares;
  ASSERT_FALSE(plat::netShareEnum("127.0.0.1", 1, shares));
  std::map<std::string, plat::SmbShareInfo> byName;
  for (const plat::SmbShareInfo& s : shares) byName[s.name] = s;
  ASSERT_TRUE(byName.count("data"));
  EXPECT_EQ(byName["data"].type, 0u);
  // Level 1 carries no path, so the field must stay empty.
  EXPECT_EQ(byName["data"].path, "");
  ASSERT_TRUE(byName.count("IPC$"));
  // The share type for IPC is 3; the high bit marks a special share.
  EXPECT_EQ(byName["IPC$"].type, 0x80000003u);
  // Level 502: the path as the server's own configuration holds it.
  ASSERT_FALSE(plat::netShareEnum("127.0.0.1", 502, shares, smbd->serverConfig()));
  // Without clearing, a share missing from the second answer would still be found from the first.
  byName.clear();
  for (const plat::SmbShareInfo& s : shares) byName[s.name] = s;
  EXPECT_EQ(byName["data"].path, share->path());
  // Level 2 is not supported and gives 124, the Windows code for an invalid level. `shares` still
  // held the level 502 entries, so the call has to empty it.
  const plat::SysError bad = plat::netShareEnum("127.0.0.1", 2, shares);
  EXPECT_EQ(bad.code, 124u);
  EXPECT_TRUE(shares.empty());
}

// smbd starts samba-dcerpcd (and its rpcd_* workers) for the first RPC, in a session of its own:
// ending smbd's group leaves them, so the harness ends them too.
TEST(PlatSmbServerStop, EndsTheRpcHelpersSmbdStarted) {
  // This test stops its server, so it starts one of its own and leaves the shared one alone. The
  // folder is declared first and therefore outlives the server.
  qvtest::TempDir share;
  qvtest::SmbServer smbd(share.path());
  if (!smbd.ok()) GTEST_SKIP() << "no loopback smbd: " << smbd.skipReason();
  plat::SmbSettings s;
  s.user = smbd.user();
  s.password = smbd.password();
  s.port = smbd.port();
  s.configFile = smbd.clientConfig();
  s.timeoutMs = 10000;
  plat::setSmbSettings(s);
  std::vector<plat::SmbShareInfo> shares;
  // The share enumeration is the RPC that makes smbd start its helpers.
  EXPECT_FALSE(plat::netShareEnum("127.0.0.1", 1, shares));
  plat::SmbContext::releaseThread();
  plat::setSmbSettings(plat::SmbSettings());
  // Processes are found by the server's configuration path. At least one must exist at this point,
  // or the empty list after the stop would prove nothing.
  ASSERT_FALSE(qvtest::ProcessesNaming(smbd.serverConfig()).empty()) << "the RPC started no helper: " << smbd.log();
  smbd.stop();
  EXPECT_EQ(qvtest::ProcessesNaming(smbd.serverConfig()), std::vector<pid_t>());
}

TEST(PlatSmbTestparm, SharePathsBySection) {
  std::vector<std::pair<std::string, std::string>> paths;
  // One share survives: [global] and [printers] are passed over, [empty] has no path, and "[odd"
  // lacks its closing bracket. The name comes back in lower case, and the space inside the path is
  // kept.
  plat::parseTestparmPaths(
      "# Global parameters\n[global]\n\tpath = /nothing\n\n[Data]\n\tcomment = x = y\n\tpath = /srv/data dir\n"
      "[printers]\n\tpath = /var/spool\n[empty]\n\tread only = No\n[odd\n\tpath = /odd\n",
      paths);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].first, "data");
  EXPECT_EQ(paths[0].second, "/srv/data dir");
}

}  // namespace
