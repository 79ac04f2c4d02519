// tests/src/duv/duv_ntfs_system_test.cpp — the system tables of a scan of a local folder, held
// against date, testparm, stat -f, /proc/meminfo, sharesec and getfacl.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/duv/duv_ntfs_dacl.h"
#include "src/duv/duv_ntfs_info.h"
#include "tests/src/duv/duv_test_support.h"
#include "tests/support/qv_smbd.h"
#include "tests/support/qv_test.h"
#include "xpl/platform/plat_smb.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_shares.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

using duvtest::TableRows;
using duvtest::Shell;
using SysRow = duvtest::Row;

// Answers a list of pairs instead of a map, so tests can check the order of the rows and would
// notice a repeated key.
std::vector<std::pair<std::string, std::string>> sysPairs(const std::string& file, const char* table, const char* k,
                                                          const char* v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (SysRow& r : TableRows(file, table)) out.emplace_back(r[k], r[v]);
  return out;
}

// Fixture for the system tables. config() writes an smb.conf and points the options at it, and
// run() resolves the folder, writes the system records and answers the closed scan file. A test
// calls config() first, since the workgroup and the shares come from that file. Option changes
// must also come before run().
class DuvSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    zone = plat::getEnv("TZ");
    root = dir.path() + "/tree";
    ::mkdir(root.c_str(), 0755);
    // Samba's tools get state folders of their own through config(), so storing a share ACL in a
    // test does not touch the machine's Samba data.
    for (const char* d : {"state", "priv", "lock", "cache"}) ::mkdir(dir.file(d).c_str(), 0700);
    // Set for each test, because the system records cannot be written without it and
    // MissingVersionRaises removes it.
    AXO_Globals::set("ui_version", AXO_String_New("7.1.2"));
  }
  void TearDown() override { plat::setEnv("TZ", zone); }
  // The text is appended after [global], so shares have to begin with a section line of their own;
  // anything before that would count as a global setting.
  void config(const std::string& shares) {
    std::ofstream(dir.file("smb.conf")) << "[global]\n  workgroup = TESTGRP\n  state directory = " << dir.file("state")
                                        << "\n  private dir = " << dir.file("priv") << "\n  lock directory = "
                                        << dir.file("lock") << "\n  cache directory = " << dir.file("cache") << "\n"
                                        << shares;
    options.sambaConfig = dir.file("smb.conf");
  }
  std::string run() {
    // Fills in the server, root, resource and subPath that the records are written from.
    options.resolveTarget(root);
    // Set by hand because prepare(), which also makes the file name, is not called here. Tests use
    // it to work out the expected TStart.
    options.startTime = static_cast<int64_t>(::time(nullptr));
    const std::string file = dir.file("scan.fsi");
    SMF_Writer writer;
    writer.open(file);
    options.writeSystemRecords(writer);
    writer.close();
    return file;
  }
  std::optional<std::string> zone;
  qvtest::TempDir dir;
  std::string root;
  DUV_StorageScan_NTFS_Info options;
};

TEST_F(DuvSystem, ImageRowsInOrder) {
  // A zone with daylight saving time, so both zone names and the DSTEnabled row have something to
  // show. TearDown puts the old zone back.
  plat::setEnv("TZ", std::string("America/New_York"));
  config("");
  options.linksToAuthor = true;
  const std::string file = run();
  auto image = sysPairs(file, "Image", "Key", "Value");
  // The list keeps the row order for the comparison with expected, while the map serves the
  // look-ups by key.
  std::vector<std::string> keys;
  std::map<std::string, std::string> value;
  for (auto& [k, v] : image) {
    keys.push_back(k);
    value[k] = v;
  }
  const std::vector<std::string> expected = {"Version", "WinName", "WinUser", "WinOS", "TZName", "TZOffset",
                                             "DSTName", "DSTEnabled", "Group", "Machine", "TStart", "Label",
                                             "Serial", "Features", "Root", "Resource", "IP Addresses"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(value["Version"], "7.1.2");
  EXPECT_EQ(value["WinName"], Shell("hostname | cut -d. -f1"));
  EXPECT_EQ(value["WinUser"], Shell("id -un"));
  EXPECT_EQ(value["WinOS"].rfind("Emulated OS: ", 0), 0u);
  EXPECT_EQ(value["TZName"], "EST");
  EXPECT_EQ(value["DSTName"], "EDT");
  EXPECT_EQ(value["DSTEnabled"], "1");
  // December: standard time, so the bias is minus what date +%z prints.
  const std::string z = Shell("TZ=America/New_York date -d @" + std::to_string(options.startTime) + " +%z");
  // The offset is compared only while standard time is in force. During daylight saving, date
  // prints an offset that is an hour away from the standard bias.
  if (z.size() == 5 && Shell("TZ=America/New_York date -d @" + std::to_string(options.startTime) + " +%Z") == "EST") {
    const int sign = z[0] == '-' ? -1 : 1;
    // For "-0500" the sign is -1 and seconds is -(5 * 3600 + 0) = -18000, so the row must hold
    // "18000": positive west of Greenwich.
    const int seconds = sign * (std::stoi(z.substr(1, 2)) * 3600 + std::stoi(z.substr(3, 2)) * 60);
    EXPECT_EQ(value["TZOffset"], std::to_string(-seconds));
  }
  EXPECT_EQ(value["Group"], Shell("testparm -s --parameter-name=workgroup '" + dir.file("smb.conf") + "' 2>/dev/null"));
  EXPECT_EQ(value["Machine"], options.server);
  EXPECT_EQ(value["TStart"], Shell("TZ=America/New_York date -d @" + std::to_string(options.startTime) + " '+%Y/%m/%d %H:%M:%S'"));
  EXPECT_EQ(value["Features"], "LinksToAuthor");
  EXPECT_EQ(value["Root"], options.subPath);
  EXPECT_EQ(value["Resource"], options.resource);
  EXPECT_EQ(value["Serial"].size(), 8u);
  // Label and serial against blkid on the device holding the root (where it can tell them).
  // A bind mount's SOURCE reads "/dev/vda[/folder]": the device is the text before the folder.
  const std::string device = Shell("findmnt -n -o SOURCE --target '" + root + "' | sed 's/\\[.*//'");
  // Sources such as "tmpfs" or "overlay" name no device, and blkid has nothing to say about them.
  if (!device.empty() && device[0] == '/') {
    EXPECT_EQ(value["Label"], Shell("blkid -o value -s LABEL '" + device + "' 2>/dev/null"));
    std::string uuid = Shell("blkid -o value -s UUID '" + device + "' 2>/dev/null"), hex;
    for (char c : uuid)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (hex.size() >= 8) {
      // The serial is the last eight hex digits of the UUID without leading zeros, padded on the
      // left with spaces: an ending of "00ab12cd" gives "  AB12CD". One digit is kept even if they
      // are all zero.
      std::string want = hex.substr(hex.size() - 8);
      while (want.size() > 1 && want[0] == '0') want.erase(0, 1);
      EXPECT_EQ(value["Serial"], std::string(8 - want.size(), ' ') + want);
    }
  }
}

TEST_F(DuvSystem, VolumeInfoEqualsStatfsAndMeminfo) {
  config("");
  // Read before the scan, because the counter is shared by the whole process and may already hold
  // the sums of earlier tests.
  const int64_t usedBefore = AXO_Globals::inc(AXO_String_New("scan_disk_used"), 0);
  const std::string file = run();
  std::map<std::string, int64_t> v;
  std::vector<std::string> names;
  for (auto& [k, val] : sysPairs(file, "VolumeInfo", "Name", "Value")) {
    v[k] = std::stoll(val);
    names.push_back(k);
  }
  // Checked before the fixed positions below are read, as names[17] needs all 18 rows.
  ASSERT_EQ(names.size(), 18u);
  EXPECT_EQ(names.front(), "Case Sensitive Search");
  EXPECT_EQ(names[14], "Volume Size");
  EXPECT_EQ(names[17], "Available Memory");
  EXPECT_EQ(v["Case Sensitive Search"], 1);
  // %b and %f are the total and free blocks, with the free ones including those reserved for root,
  // and %S is the block size they are counted in.
  const std::string sf = Shell("stat -f -c '%b %f %S' '" + root + "'");
  long long blocks = 0, freeBlocks = 0, size = 0;
  ASSERT_EQ(std::sscanf(sf.c_str(), "%lld %lld %lld", &blocks, &freeBlocks, &size), 3);
  EXPECT_EQ(v["Volume Size"], blocks * size);
  // Other processes can write to the disk between the scan and stat, so the free space may differ
  // by up to 64 MiB. The total does not move and is compared exactly.
  EXPECT_NEAR(static_cast<double>(v["Free Space"]), static_cast<double>(freeBlocks * size), 64.0 * 1024 * 1024);
  // /proc/meminfo counts in KiB, hence the factor 1024.
  EXPECT_EQ(v["Physical Memory"], std::stoll(Shell("awk '/^MemTotal:/ {print $2}' /proc/meminfo")) * 1024);
  EXPECT_GT(v["Available Memory"], 0);
  // Uses the scan's own two values, so a change in free space since then cannot upset the sum.
  EXPECT_EQ(AXO_Globals::inc(AXO_String_New("scan_disk_used"), 0) - usedBefore, v["Volume Size"] - v["Free Space"]);
}

TEST_F(DuvSystem, MissingVersionRaises) {
  config("");
  XPK_Trace trace;
  AXO_Object removed;
  // Takes away the value SetUp stored. The next test gets it back from its own SetUp.
  AXO_Globals::require().remove(removed, AXO_String_New("ui_version"));
  auto r = duvtest::Catch([&] { run(); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.type, "RuntimeError");
  EXPECT_EQ(r.message, "Null object passed to AXO_Object_AsString");
}

TEST_F(DuvSystem, SharesOfTheConfiguration) {
  // Parents come before children, as mkdir makes one level at a time.
  for (const char* d : {"/a", "/b", "/m", "/m/x"}) ::mkdir((root + d).c_str(), 0755);
  std::ofstream(dir.file("extra.conf")) << "[limited]\n  path = " << root << "/b\n  max connections = 5\n";
  // Each share tests one rule. "outside" has a folder above the root, "mounted" lies below a
  // listed mount point and "printers" is printable, so these three are left out. "limited" comes
  // in through the include, at that place in the order. "gone" is kept although its folder does
  // not exist.
  config("[inside]\n  path = " + root + "/a\n  comment = Inside share\n" +
         "[outside]\n  path = " + dir.path() + "\n" +
         "[mounted]\n  path = " + root + "/m/x\n" +
         "include = " + dir.file("extra.conf") + "\n" +
         "[printers]\n  path = " + root + "/a\n  printable = yes\n" +
         "[gone]\n  path = " + root + "/gone\n");
  // Stores an ACL for "inside" and also shows whether sharesec works here with the test's own
  // state folders.
  if (Shell("sharesec -s '" + dir.file("smb.conf") + "' inside --add=S-1-5-32-544:ALLOWED/0x0/READ >/dev/null 2>&1 && echo ok") != "ok")
    GTEST_SKIP() << "sharesec cannot store a share ACL here";
  // Setting a file ACL may fail on this file system, so only the SharePathDACL check depends on
  // it.
  const bool acl = Shell("setfacl -m u:65534:rx '" + root + "/a' 2>/dev/null && echo ok") == "ok";
  AXO_List_New(options.mounts);
  AXO_List_Append(options.mounts, AXO_String_New(root + "/m/"));
  const std::string file = run();
  std::map<std::string, SysRow> shares;
  std::vector<std::string> order;
  for (SysRow& r : TableRows(file, "Share")) {
    order.push_back(r["Name"]);
    shares[r["Name"]] = r;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"inside", "limited", "gone"}));
  EXPECT_EQ(shares["inside"]["Folder"], root + "/a/");
  EXPECT_EQ(shares["inside"]["Remarks"], "Inside share");
  // Without "max connections" the share has no limit, written as the largest 32-bit number.
  EXPECT_EQ(shares["inside"]["MaximumUses"], "4294967295");
  EXPECT_EQ(shares["limited"]["MaximumUses"], "5");

  // ShareDACL: the SIDs sharesec shows, in its order.
  std::vector<std::string> sids, want;
  for (SysRow& r : TableRows(file, "ShareDACL"))
    if (r["Share"] == "inside") sids.push_back(r["AceSID"]);
  // Cuts the SID from each line, the text between "ACL:" and the next colon, and drops other lines
  // such as REVISION.
  std::string view = Shell("sharesec -s '" + dir.file("smb.conf") + "' inside --view | sed -n 's/^ACL:\\([^:]*\\):.*/\\1/p'");
  for (size_t at = 0; at < view.size();) {
    size_t nl = view.find('\n', at);
    std::string sid = view.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // Built-in groups exist on each computer separately, so the scan adds the server to their SID:
    // "S-1-5-32-544" becomes "S-1-5-32-544+" and the server name.
    if (sid.rfind("S-1-5-32", 0) == 0) sid += "+" + options.server;
    want.push_back(sid);
    at = nl == std::string::npos ? view.size() : nl + 1;
  }
  EXPECT_EQ(sids, want);
  // A share without a stored ACL is Everyone full control.
  bool everyone = false;
  for (SysRow& r : TableRows(file, "ShareDACL"))
    if (r["Share"] == "limited" && r["AceSID"] == "S-1-1-0") everyone = true;
  EXPECT_TRUE(everyone);
  if (acl) {
    bool nobody = false;
    for (SysRow& r : TableRows(file, "SharePathDACL"))
      if (r["Share"] == "inside" && r["AceSID"] == "S-1-22-1-65534") nobody = true;
    EXPECT_TRUE(nobody) << Shell("getfacl -n '" + root + "/a'");
  }
  // The folder that is not there: an Error row, and the scan goes on.
  bool error = false;
  for (SysRow& r : TableRows(file, "Error"))
    if (r["System"] == "PathDACL" && r["Object"].find("/gone") != std::string::npos) error = true;
  EXPECT_TRUE(error);
}

TEST(DuvShares, ConfigurationAndSharesecLines) {
  std::vector<plat::ShareEntry> shares;
  // Names are read in either letter case, and a trailing backslash joins the next line, with both
  // spaces kept in "c  continued". "[b" has no closing bracket, "[d]" has no path and "[homes]" is
  // left out, so two shares remain. A limit of 0 and one that is no number both mean unlimited.
  plat::parseSambaShares("[global]\npath = /x\n[a]\n Path = /a\n Max Connections = 0\n comment = c \\\n continued\n"
                         "[b\n[c]\n path = /c\n max connections = many\n[d]\n[homes]\n path = /h\n",
                         ".", shares);
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].name, "a");
  EXPECT_EQ(shares[0].comment, "c  continued");
  EXPECT_EQ(shares[0].maxUses, 4294967295u);
  EXPECT_EQ(shares[1].name, "c");
  EXPECT_EQ(shares[1].maxUses, 4294967295u);
  // FULL becomes the mask 0x1f01ff, the flags 0x3 become OICI, and output without ACL lines means
  // Everyone with full control. Refused are an unknown type, a mask beyond 32 bits, a line without
  // flags and mask, and a SID with a semicolon, which would shift the fields of the SDDL text.
  struct Case {
    const char* output;
    bool ok;
    const char* sddl;
  } cases[] = {
      {"REVISION:1\nACL:S-1-1-0:ALLOWED/0x0/FULL\n", true, "D:(A;;0x1f01ff;;;S-1-1-0)"},
      {"ACL:S-1-5-32-544:DENIED/0x3/0x1200a9\n", true, "D:(D;OICI;0x1200a9;;;S-1-5-32-544)"},
      {"REVISION:1\n", true, "D:(A;;0x1f01ff;;;S-1-1-0)"},
      {"ACL:S-1-1-0:MAYBE/0x0/FULL\n", false, ""},
      {"ACL:S-1-1-0;x:ALLOWED/0x0/FULL\n", false, ""},
      {"ACL:S-1-1-0:ALLOWED/0x0/0x1ffffffff\n", false, ""},
      {"ACL:S-1-1-0:ALLOWED\n", false, ""},
  };
  for (const Case& c : cases) {
    std::string sddl;
    EXPECT_EQ(plat::sharesecToSddl(c.output, sddl), c.ok) << c.output;
    if (c.ok) { EXPECT_EQ(sddl, c.sddl) << c.output; }
  }
}

// Single-file mode in a private mount namespace of a child process: the root is a tmpfs of
// 64 MiB, an ext4 volume of the test's own (a loop device) is bound below it twice, and a tmpfs
// of 32 MiB, a mount that is no volume, lies below it too.
TEST_F(DuvSystem, SingleFileMountsCountAVolumeOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  config("");
  options.singlefsi = true;
  // Lies beside the root and not below it, so the volume's first mount is outside the scan and
  // just the two binds are seen.
  const std::string other = dir.file("other");
  ::mkdir(other.c_str(), 0755);
  // Both paths are outside root, since the tmpfs mounted over root is gone with the child and the
  // parent could not read files in it.
  const std::string file = dir.file("scan.fsi"), result = dir.file("child.txt");
  // The mounts belong to the child's namespace and vanish when it ends, so the parent has nothing
  // to unmount.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Reports through the result file, as a gtest result set in the child would not reach the
    // parent. The child leaves by _exit, which runs no destructors, so the temporary folder stays
    // for the parent.
    auto fail = [&](const char* what) {
      std::ofstream(result) << "skip mounting " << what << " failed: " << std::strerror(errno);
      ::_exit(0);
    };
    if (const std::string why = qvtest::privateMountNamespace(); !why.empty()) {
      std::ofstream(result) << "skip " << why;
      ::_exit(0);
    }
    // Mounted before the folders below are made, because it hides whatever root held until then.
    if (::mount("qvroot", root.c_str(), "tmpfs", 0, "size=64m") != 0) fail("tmpfs");
    if (const std::string why = qvtest::mountExt4Volume(dir.file("other.img"), other, 16); !why.empty()) {
      std::ofstream(result) << "skip " << why;
      ::_exit(0);
    }
    struct statvfs vfs;
    if (::statvfs(other.c_str(), &vfs) != 0) fail("statvfs");
    ::mkdir((root + "/b1").c_str(), 0755);
    ::mkdir((root + "/b2").c_str(), 0755);
    ::mkdir((root + "/mem").c_str(), 0755);
    if (::mount(other.c_str(), (root + "/b1").c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind");
    if (::mount(other.c_str(), (root + "/b2").c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind");
    if (::mount("qvmem", (root + "/mem").c_str(), "tmpfs", 0, "size=32m") != 0) fail("tmpfs");
    // An exception must not leave the child, or a second copy of the test run would carry on from
    // here.
    try {
      run();
    } catch (...) {
      std::ofstream(result) << "raised";
      ::_exit(1);
    }
    // The run changed the child's copy of the options, so the duplicates have to travel to the
    // parent as text.
    std::string duplicates;
    AXO_Object_ToString(options.duplicateMounts, duplicates);
    // The stream is a temporary and is flushed when the statement ends. _exit would not do that.
    std::ofstream(result) << "ok " << static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize << " " << duplicates;
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::string line;
  std::getline(std::ifstream(result), line);
  // The child writes "skip" with a reason when the machine does not allow the mounts, and the
  // parent turns that into a skipped test.
  if (line.rfind("skip ", 0) == 0) GTEST_SKIP() << line.substr(5);
  ASSERT_EQ(line.rfind("ok ", 0), 0u) << line;
  // stoll stops at the blank after the number, so the duplicates that follow on the line do no
  // harm.
  const int64_t volumeBytes = std::stoll(line.substr(3));
  auto mounts = TableRows(file, "Mount");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0]["Name"], root + "/");
  // With a block size of 1 the Blocks column holds bytes: 64 << 20 = 67108864.
  EXPECT_EQ(mounts[0]["Blocks"], std::to_string(64 << 20));
  EXPECT_EQ(mounts[0]["BSize"], "1");
  const std::string bound = mounts[1]["Name"];
  // Which of the two binds is met first is left open; the other must then be listed as its
  // duplicate.
  EXPECT_TRUE(bound == root + "/b1/" || bound == root + "/b2/") << bound;
  EXPECT_EQ(mounts[1]["Blocks"], std::to_string(volumeBytes));
  // BAvail holds the used bytes.
  EXPECT_EQ(std::stoll(mounts[1]["BAvail"]), std::stoll(mounts[1]["Blocks"]) - std::stoll(mounts[1]["BFree"]));
  const std::string twin = bound == root + "/b1/" ? root + "/b2/" : root + "/b1/";
  EXPECT_NE(line.find(twin), std::string::npos) << line;
  EXPECT_EQ(line.find(root + "/mem/"), std::string::npos) << line;  // no volume: not even a duplicate
  std::map<std::string, int64_t> v;
  for (auto& [k, val] : sysPairs(file, "VolumeInfo", "Name", "Value")) v[k] = std::stoll(val);
  // The volume is added once in spite of its two mounts, and the 32 MiB of the second tmpfs are
  // not in the sum.
  EXPECT_EQ(v["Volume Size"], (int64_t{64} << 20) + volumeBytes);
}

// An SMB root: the sizes are the share's statvfs over SMB (the same as the served folder's),
// no Share rows (libsmbclient tells no share's folder).
TEST_F(DuvSystem, SmbRootSizedOverSmb) {
  config("");
  qvtest::SmbServer smbd(root, "data");
  if (!smbd.ok()) GTEST_SKIP() << smbd.skipReason();
  duvtest::UseSmbServer(smbd);
  // run() would resolve the local folder, so the steps are repeated here with the UNC path of the
  // share.
  options.resolveTarget(smbd.unc());
  options.startTime = static_cast<int64_t>(::time(nullptr));
  const std::string file = dir.file("scan.fsi");
  // Caught so that the SMB context and settings below are reset even if the scan raises. The
  // assertion on it comes after that.
  duvtest::Raised r = duvtest::Catch([&] {
    SMF_Writer writer;
    writer.open(file);
    options.writeSystemRecords(writer);
    writer.close();
  });
  plat::SmbContext::releaseThread();
  plat::setSmbSettings(plat::SmbSettings());
  ASSERT_FALSE(r.raised) << r.message << smbd.log();
  std::map<std::string, std::string> image;
  for (auto& [k, v] : sysPairs(file, "Image", "Key", "Value")) image[k] = v;
  EXPECT_EQ(image["Machine"], "127.0.0.1");
  EXPECT_EQ(image["Resource"], "DATA");
  EXPECT_EQ(image["Root"], "/");
  std::map<std::string, int64_t> v;
  for (auto& [k, val] : sysPairs(file, "VolumeInfo", "Name", "Value")) v[k] = std::stoll(val);
  const std::string sf = Shell("stat -f -c '%b %S' '" + root + "'");
  long long blocks = 0, size = 0;
  ASSERT_EQ(std::sscanf(sf.c_str(), "%lld %lld", &blocks, &size), 2);
  EXPECT_EQ(v["Volume Size"], blocks * size);
  EXPECT_TRUE(TableRows(file, "Share").empty());
}

// sharesec cannot answer (its state folder cannot be made): an Error row "ShareInfo", the Share
// row is still written and its folder's permissions are still read.
TEST_F(DuvSystem, UnreadableShareAclIsAnErrorRow) {
  ::mkdir((root + "/a").c_str(), 0755);
  config("[inside]\n  path = " + root + "/a\n");
  {
    std::ifstream in(dir.file("smb.conf"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "state directory = " + dir.file("state");
    // The parent folder "missing" does not exist, so the state folder cannot be made. replace()
    // needs the text to be found, so this line depends on how config() writes the setting.
    text.replace(text.find(from), from.size(), "state directory = " + dir.file("missing/state"));
    std::ofstream(dir.file("smb.conf")) << text;
  }
  if (Shell("command -v sharesec").empty()) GTEST_SKIP() << "sharesec is not installed";
  const std::string file = run();
  auto errors = TableRows(file, "Error");
  // The failure is reported once and does not end the scan.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["System"], "ShareInfo");
  EXPECT_EQ(errors[0]["Object"], "inside");
  EXPECT_EQ(errors[0]["Decode"], "");
  EXPECT_EQ(TableRows(file, "Share").size(), 1u);
  EXPECT_TRUE(TableRows(file, "ShareDACL").empty());
  EXPECT_FALSE(TableRows(file, "SharePathDACL").empty());
}

}  // namespace
