// tests/xpl/platform/plat_ntacl_test.cpp — stored descriptors: Samba's NT ACL attribute against
// python3-samba's NDR decoder, smbd's own blobs (acl_xattr and nfs4acl_xattr shares, ACLs set
// with smbcacls), the DACL source chain and crafted blobs.
#include "xpl/platform/plat_ntacl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/qv_smbd.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/platform/plat_test_util.h"
#include "xpl/platform/plat_security.h"
#include "xpl/platform/plat_smb.h"

namespace {

// Pasted unquoted into shell command lines by the helpers below, so the path must stay free of
// spaces and shell characters.
const char kPython[] = "/usr/bin/python3";

// A failed import prints nothing on stdout and its traceback is discarded, so the comparison with
// "1" is false and the tests that depend on the module skip instead of failing.
bool havePythonSamba() {
  return plattest::run(std::string(kPython) + " -c 'import samba.dcerpc.xattr; print(1)' 2>/dev/null") == "1";
}

// The descriptor as lines "owner", "group", "control" (P, AI, AR of the DACL) and one per DACL
// entry "type flags mask trustee": the same text the python side prints.
std::string describe(const plat::SecurityDescriptor& sd) {
  std::ostringstream out;
  out << "O " << (sd.owner ? plat::sidToText(*sd.owner) : "-") << "\n";
  out << "G " << (sd.group ? plat::sidToText(*sd.group) : "-") << "\n";
  // Just these three bits are compared, masked the same way in kPythonDescribe and printed in
  // decimal: protected plus auto-inherited is 0x1000 | 0x400, shown as "C 5120".
  out << "C " << (sd.control & (plat::kSeDaclProtected | plat::kSeDaclAutoInherited | plat::kSeDaclAutoInheritReq)) << "\n";
  // A missing DACL and one without entries both add no lines here, so a test that has to tell them
  // apart must look at sd.dacl itself.
  if (sd.dacl)
    for (const plat::Ace& ace : sd.dacl->aces)
      out << int(ace.type) << " " << int(ace.flags) << " " << ace.mask << " " << plat::sidToText(ace.trustee) << "\n";
  return out.str();
}

// Must print exactly the text of describe(): same line order, "-" for a missing SID, decimal
// numbers, and the masks 0x1000, 0x400 and 0x100 for the three control bits. Version 1 holds the
// descriptor directly in info, while later versions wrap it in a hash structure, hence info.sd.
const char kPythonDescribe[] = R"(
import sys
from samba.dcerpc import xattr
from samba.ndr import ndr_unpack
blob = open(sys.argv[1], 'rb').read() if sys.argv[1] != '-' else None
n = ndr_unpack(xattr.NTACL, blob)
sd = n.info if n.version == 1 else n.info.sd
out = []
out.append('O %s' % (sd.owner_sid if sd.owner_sid else '-'))
out.append('G %s' % (sd.group_sid if sd.group_sid else '-'))
out.append('C %d' % (sd.type & (0x1000 | 0x400 | 0x100)))
if sd.dacl:
    for a in sd.dacl.aces:
        out.append('%d %d %d %s' % (a.type, a.flags, a.access_mask, a.trustee))
print('\n'.join(out))
)";

// Takes the version, the SDDL text and the output path. Version 1 packs the bare descriptor; 2 to
// 4 wrap it in that version's hash structure, with a hash type from 3 on and a description and
// time in 4. The domain SID is an argument from_sddl asks for; the aliases used in this file, such
// as BA, SY and WD, do not depend on it.
const char kPythonPack[] = R"(
import sys
from samba.dcerpc import xattr, security
from samba.ndr import ndr_pack
version, sddl, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
sd = security.descriptor.from_sddl(sddl, security.dom_sid('S-1-5-21-1-2-3'))
n = xattr.NTACL(); n.version = version
if version == 1: n.info = sd
else:
    h = {2: xattr.security_descriptor_hash_v2, 3: xattr.security_descriptor_hash_v3,
         4: xattr.security_descriptor_hash_v4}[version]()
    h.sd = sd
    if version >= 3: h.hash_type = 1
    if version == 4: h.description = 'posix_acl'; h.time = 133000000000000000
    n.info = h
open(path, 'wb').write(ndr_pack(n))
)";

// Writes the script into dir on each call and runs it on the blob. The newline is added back
// because run() returns the output without its last one, while describe() ends every line with
// one.
std::string pythonDescribe(const qvtest::TempDir& dir, const std::string& blobPath) {
  plattest::writeFile(dir.file("describe.py"), kPythonDescribe);
  return plattest::run(std::string(kPython) + " " + dir.file("describe.py") + " " + plattest::quote(blobPath)) + "\n";
}

// Copies by length, so the zero bytes that fill much of an NDR blob do not end the copy early.
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// 1.x: blobs that python3-samba packs decode to what it unpacks, in every version.
TEST(PlatNtAcl, EveryVersionMatchesPythonSamba) {
  if (!havePythonSamba()) GTEST_SKIP() << "python3-samba is not installed";
  qvtest::TempDir dir;
  plattest::writeFile(dir.file("pack.py"), kPythonPack);
  // In turn: a protected, auto-inherited DACL with an inheritable entry; a deny entry with the
  // inherited flag beside inherit-only and no-propagate ones; the auto-inherit request flag with a
  // null DACL; and a protected DACL with no entries. Packed in four versions, they make sixteen
  // blobs.
  const char* sddls[] = {
      "O:S-1-22-1-1000G:S-1-22-2-100D:PAI(A;OICI;FA;;;S-1-22-1-1000)(A;;0x120089;;;WD)",
      "O:BAG:SYD:(D;ID;FR;;;S-1-22-1-5)(A;OICIIOID;GA;;;CO)(A;NP;0x1301bf;;;S-1-5-32-544)",
      "O:S-1-22-1-0G:S-1-22-2-0D:ARNO_ACCESS_CONTROL",
      "O:S-1-22-1-0G:S-1-22-2-0D:P",
  };
  for (int version = 1; version <= 4; ++version)
    for (const char* sddl : sddls) {
      const std::string blobPath = dir.file("blob");
      plattest::run(std::string(kPython) + " " + dir.file("pack.py") + " " + std::to_string(version) + " " +
                    plattest::quote(sddl) + " " + blobPath);
      const std::vector<uint8_t> blob = bytesOf(plattest::readFile(blobPath));
      ASSERT_FALSE(blob.empty()) << sddl;
      plat::SecurityDescriptor sd;
      ASSERT_TRUE(plat::decodeNtAclBlob(blob.data(), blob.size(), sd)) << "v" << version << " " << sddl;
      EXPECT_EQ(describe(sd), pythonDescribe(dir, blobPath)) << "v" << version << " " << sddl;
    }
}

// 2.x: damaged blobs are refused, never read past their end.
TEST(PlatNtAcl, CraftedBlobsAreRefused) {
  if (!havePythonSamba()) GTEST_SKIP() << "python3-samba is not installed";
  qvtest::TempDir dir;
  plattest::writeFile(dir.file("pack.py"), kPythonPack);
  // Version 4 is used because it has the description string that the last check of this test
  // needs.
  plattest::run(std::string(kPython) + " " + dir.file("pack.py") + " 4 'O:BAG:SYD:P(A;;FA;;;WD)' " + dir.file("blob"));
  const std::vector<uint8_t> good = bytesOf(plattest::readFile(dir.file("blob")));
  // Keeps the fixed offsets used below, up to the 78-byte prefix, well inside the blob.
  ASSERT_GT(good.size(), 160u);
  plat::SecurityDescriptor sd;
  ASSERT_TRUE(plat::decodeNtAclBlob(good.data(), good.size(), sd));
  // Every truncation fails cleanly.
  for (size_t size = 0; size < good.size() - 1; ++size) {
    // A vector of exactly the cut length, so a read beyond the cut leaves the buffer instead of
    // landing in the rest of the good blob. Size 0 also covers an empty vector, whose data() may
    // be null.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(plat::decodeNtAclBlob(cut.data(), cut.size(), sd)) << size;
  }
  // One edit of the good version 4 blob: the offset, the byte to store there and the text shown on
  // failure. Offset 0 is the version, 2 the union switch, 4 the pointer to the versioned structure
  // and 8 the pointer to its descriptor.
  struct Patch {
    size_t at;
    uint8_t value;
    const char* what;
  };
  for (const Patch& p : {Patch{0, 5, "unknown version"}, Patch{2, 3, "switch differs from the version"},
                         Patch{4, 0, "no structure"}, Patch{8, 0, "no descriptor"}}) {
    std::vector<uint8_t> bad = good;
    bad[p.at] = p.value;
    // An NDR pointer is null only if all four of its bytes are zero, so the two pointer cases
    // clear the whole word rather than one byte.
    if (p.at == 4 || p.at == 8) std::fill(bad.begin() + static_cast<std::ptrdiff_t>(p.at), bad.begin() + static_cast<std::ptrdiff_t>(p.at) + 4, 0);
    EXPECT_FALSE(plat::decodeNtAclBlob(bad.data(), bad.size(), sd)) << p.what;
  }
  // A description without its terminator.
  std::vector<uint8_t> open(good.begin(), good.begin() + 78);
  // The description starts at offset 78: 2 bytes version, 2 switch, 4 pointer, 4 descriptor
  // pointer, 2 hash type and 64 hash. With 40 'x' bytes from there to the end, a search for the
  // terminating zero finds none.
  open.insert(open.end(), 40, 'x');
  EXPECT_FALSE(plat::decodeNtAclBlob(open.data(), open.size(), sd));
}

// 3.x: NFSv4 ACLs in both XDR forms.
std::string xdr32(uint32_t v) {
  std::string s(4, '\0');
  // XDR is big-endian: the shifts are 24, 16, 8 and 0, so 0x1F01FF becomes 00 1F 01 FF.
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  return s;
}
std::string xdrAce(uint32_t type, uint32_t flags, uint32_t mask, const std::string& who) {
  std::string s = xdr32(type) + xdr32(flags) + xdr32(mask) + xdr32(static_cast<uint32_t>(who.size())) + who;
  // XDR pads strings to a multiple of four without counting the padding in the length. "EVERYONE@"
  // has 9 bytes and gets 3 zeros; the outer % 4 makes a 20-byte name get none instead of four.
  s.append((4 - who.size() % 4) % 4, '\0');
  return s;
}

TEST(PlatNtAcl, Nfs4Forms) {
  const std::string aces = xdrAce(1, 0, 0x120089, "EVERYONE@") + xdrAce(0, 0x3, 0x1F01FF, "OWNER@") +
                           xdrAce(0, 0xC0, 0x1200A9, "GROUP@") + xdrAce(0, 0x48, 0x20089, "77@example.test") +
                           xdrAce(2, 0, 0x1, "EVERYONE@") + xdrAce(0, 0, 0x1, "no-such-account-qv@x");
  plat::SecurityDescriptor sd;
  const std::string v40 = xdr32(6) + aces;
  ASSERT_TRUE(plat::decodeNfs4AclBlob(reinterpret_cast<const uint8_t*>(v40.data()), v40.size(), 500, 100, sd));
  EXPECT_EQ(describe(sd),
            "O S-1-22-1-500\nG S-1-22-2-100\nC 0\n1 0 1179785 S-1-1-0\n0 3 2032127 S-1-22-1-500\n"
            "0 16 1179817 S-1-22-2-100\n0 8 131209 S-1-22-2-77\n");
  // The 4.1 form puts a word of ACL flags before the count. Bit 1 is auto-inherit and bit 2 is
  // protected, so 0x3 must set both control bits.
  const std::string v41 = xdr32(0x3) + xdr32(6) + aces;
  ASSERT_TRUE(plat::decodeNfs4AclBlob(reinterpret_cast<const uint8_t*>(v41.data()), v41.size(), 500, 100, sd));
  EXPECT_EQ(sd.control & (plat::kSeDaclProtected | plat::kSeDaclAutoInherited),
            plat::kSeDaclProtected | plat::kSeDaclAutoInherited);
  // Counts beyond the data, a trustee running past the end, trailing bytes: refused.
  for (const std::string& bad : {xdr32(0x7FFFFFFF) + aces, xdr32(6) + aces.substr(0, aces.size() - 2),
                                 xdr32(1) + xdr32(0) + xdr32(0) + xdr32(1) + xdr32(0xFFFFFFF0) + "abcd",
                                 std::string("\0\0", 2)}) {
    // The third blob claims a name of 0xFFFFFFF0 bytes, which would wrap a 32-bit end offset. The
    // last is two bytes, less than one word; its length is given explicitly because a plain
    // literal would stop at the first zero and be empty.
    EXPECT_FALSE(plat::decodeNfs4AclBlob(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), 0, 0, sd));
  }
}

// 4.x: the source chain on a local file: the stored NT ACL wins, then NFSv4, then POSIX.
TEST(PlatNtAcl, SourceChainPrefersStoredDescriptors) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing security.* attributes needs root";
  if (!havePythonSamba()) GTEST_SKIP() << "python3-samba is not installed";
  qvtest::TempDir dir;
  const std::string file = dir.file("f");
  plattest::writeFile(file, "x");
  plattest::writeFile(dir.file("pack.py"), kPythonPack);
  plattest::run(std::string(kPython) + " " + dir.file("pack.py") +
                " 3 'O:S-1-5-21-9-9-9-500G:S-1-22-2-7D:PAI(D;;0x1f01ff;;;S-1-22-1-3)' " + dir.file("blob"));
  const std::string blob = plattest::readFile(dir.file("blob"));
  if (::setxattr(file.c_str(), "security.NTACL", blob.data(), blob.size(), 0) != 0)
    GTEST_SKIP() << "this file system takes no security.* attributes";
  plat::SecurityDescriptor sd;
  plat::DaclSourceKind source{};
  // The SysError result is true on failure, so ASSERT_FALSE is the success check here and in the
  // calls below.
  ASSERT_FALSE(plat::getPathSecurity(file, plat::kSecurityAllParts, sd, &source));
  EXPECT_EQ(source, plat::DaclSourceKind::kNtAcl);
  // The domain SID of the owner cannot come from the file's uid, which shows that the owner was
  // read from the blob too. 5120 is 0x1400, the P and AI of the SDDL.
  EXPECT_EQ(describe(sd), "O S-1-5-21-9-9-9-500\nG S-1-22-2-7\nC 5120\n1 0 2032127 S-1-22-1-3\n");

  // A NFSv4 attribute under a user.* name, once the setting names it and the NT ACL is gone.
  const std::string nfs = xdr32(1) + xdrAce(0, 0, 0x120089, "EVERYONE@");
  ASSERT_EQ(::setxattr(file.c_str(), "user.qvnfs4", nfs.data(), nfs.size(), 0), 0);
  // The source settings outlive this test, so the old ones are kept and put back near its end.
  plat::SecuritySourceSettings saved = plat::securitySourceSettings();
  plat::SecuritySourceSettings names = saved;
  names.nfs4AclName = "user.qvnfs4";
  plat::setSecuritySourceSettings(names);
  ASSERT_FALSE(plat::getPathSecurity(file, plat::kSecurityAllParts, sd, &source));
  // Both attributes are now on the file and both are looked for, so this checks the ranking and
  // not just the lookup.
  EXPECT_EQ(source, plat::DaclSourceKind::kNtAcl);
  // Writing a DACL drops the stored NT ACL, which would hide the write.
  plat::SecurityDescriptor write;
  write.daclPresent = true;
  write.dacl = plat::Acl{};
  plat::Ace everyone;
  everyone.mask = plat::kPosixReadRights;
  everyone.trustee = plat::everyoneSid();
  write.dacl->aces.push_back(everyone);
  ASSERT_FALSE(plat::setPathSecurity(file, plat::kSecurityDacl, write));
  ASSERT_FALSE(plat::getPathSecurity(file, plat::kSecurityDacl, sd, &source));
  // The source proves the drop: with security.NTACL still in place it would have stayed kNtAcl, as
  // it did before the write.
  EXPECT_EQ(source, plat::DaclSourceKind::kNfs4Acl);
  ASSERT_TRUE(sd.dacl);
  ASSERT_EQ(sd.dacl->aces.size(), 1u);
  EXPECT_EQ(plat::sidToText(sd.dacl->aces[0].trustee), "S-1-1-0");
  plat::setSecuritySourceSettings(saved);
  ASSERT_FALSE(plat::getPathSecurity(file, plat::kSecurityDacl, sd, &source));
  // The attribute name is no longer configured, so the chain passes over user.qvnfs4.
  EXPECT_NE(source, plat::DaclSourceKind::kNfs4Acl);
}

// 5.x: smbd writes the blobs itself; smbcacls sets the ACLs.
class PlatNtAclServer : public ::testing::Test {
 protected:
  // One smbd serves the whole suite. The share directories come first because their paths go into
  // its configuration.
  static void SetUpTestSuite() {
    ntShare = std::make_unique<qvtest::TempDir>();
    nfsShare = std::make_unique<qvtest::TempDir>();
    // The extra text continues the "nt" section with its first line and then opens a second
    // section, "nfs", so the two shares store their ACLs through different modules of one server.
    smbd = std::make_unique<qvtest::SmbServer>(ntShare->path(), "nt",
                                                "  vfs objects = acl_xattr\n"
                                                "[nfs]\n  path = " + nfsShare->path() + "\n  read only = no\n"
                                                "  vfs objects = nfs4acl_xattr\n  nfs4acl_xattr:encoding = nfs\n"
                                                "  nfs4acl_xattr:xattr_name = user.nfs4acl\n");
  }
  // The order matters: the client context is released while the server still runs, and the server
  // stops before its share directories go.
  static void TearDownTestSuite() {
    plat::SmbContext::releaseThread();
    smbd.reset();
    ntShare.reset();
    nfsShare.reset();
  }
  // ok() is asked before anything else about the server. The settings are applied for each test
  // because TearDown resets them.
  void SetUp() override {
    if (!smbd->ok()) GTEST_SKIP() << smbd->skipReason();
    if (!smbd->descriptorsReachable()) GTEST_SKIP() << "smbcacls needs smbd on the standard port (no private network)";
    if (!havePythonSamba()) GTEST_SKIP() << "python3-samba is not installed";
    plat::SmbSettings s;
    s.user = smbd->user();
    s.password = smbd->password();
    s.port = smbd->port();
    s.configFile = smbd->clientConfig();
    s.timeoutMs = 10000;
    plat::setSmbSettings(s);
  }
  // GoogleTest also calls this after a skip in SetUp, when no settings were applied, so it must
  // not rely on them.
  void TearDown() override {
    plat::SmbContext::releaseThread();
    plat::setSmbSettings(plat::SmbSettings());
  }
  //! smbcacls -S on a file of a share; its output on failure.
  std::string setAcl(const std::string& share, const std::string& file, const std::string& acl) {
    // The two spellings of an ACL are told apart by the nine characters "REVISION:"; text without
    // that prefix is passed as SDDL.
    const bool sddl = acl.compare(0, 9, "REVISION:") != 0;
    qvtest::TempDir auth;
    plattest::writeFile(auth.file("auth"), "username = " + smbd->user() + "\npassword = " + smbd->password() + "\n");
    // run() hands back output and no exit status, so the shell echoes the status as a last line,
    // after the merged error text.
    const std::string out = plattest::run("smbcacls -s " + smbd->clientConfig() + " -A " + auth.file("auth") +
                                          " //127.0.0.1/" + share + " " + file + (sddl ? " --sddl" : "") + " -S " + plattest::quote(acl) +
                                          " 2>&1; echo rc=$?");
    // Searching from the end finds the echoed status even if smbcacls printed "rc=" itself. The
    // whole tail is compared, so a status such as 10 does not pass for 0.
    return out.substr(out.rfind("rc=")) == "rc=0" ? "" : out;
  }
  static std::unique_ptr<qvtest::TempDir> ntShare, nfsShare;
  static std::unique_ptr<qvtest::SmbServer> smbd;
};
std::unique_ptr<qvtest::TempDir> PlatNtAclServer::ntShare, PlatNtAclServer::nfsShare;
std::unique_ptr<qvtest::SmbServer> PlatNtAclServer::smbd;

TEST_F(PlatNtAclServer, SmbdBlobsDecodeAsPythonSamba) {
  struct AclCase {
    const char* file;
    const char* acl;
  };
  // The "d" case needs a directory because its OICI entry is meant to be inherited by children;
  // the other cases use plain files made in the loop.
  ASSERT_EQ(::mkdir(ntShare->file("d").c_str(), 0755), 0);
  const AclCase cases[] = {
      {"deny", "REVISION:1,OWNER:S-1-22-1-0,GROUP:S-1-22-2-0,ACL:S-1-1-0:DENIED/0x0/0x120089,ACL:S-1-22-1-0:ALLOWED/0x0/FULL"},
      {"d", "O:S-1-22-1-0G:S-1-22-2-0D:PAI(A;OICI;FA;;;S-1-22-1-0)(A;;FR;;;S-1-5-32-544)"},
      {"inherited", "REVISION:1,OWNER:S-1-22-1-0,GROUP:S-1-22-2-0,ACL:S-1-22-1-0:ALLOWED/0x10/FULL,"
                    "ACL:S-1-22-2-0:DENIED/0x10/0x100116"},
  };
  for (const AclCase& c : cases) {
    if (std::string(c.file) != "d") plattest::writeFile(ntShare->file(c.file), "x");
    ASSERT_EQ(setAcl("nt", c.file, c.acl), "") << c.file;
    const std::string path = ntShare->file(c.file);
    // 65536 bytes is the Linux limit for one attribute value, so no stored blob can be too large
    // for the buffer.
    std::vector<uint8_t> blob(65536);
    ssize_t size = ::getxattr(path.c_str(), "security.NTACL", blob.data(), blob.size());
    ASSERT_GT(size, 0) << c.file << ": smbd stored no NT ACL";
    blob.resize(static_cast<size_t>(size));
    // Saved to a file because the python side reads its blob from a path.
    plattest::writeFile(ntShare->file("blob.bin"), std::string(blob.begin(), blob.end()));
    plat::SecurityDescriptor sd;
    ASSERT_TRUE(plat::decodeNtAclBlob(blob.data(), blob.size(), sd)) << c.file;
    EXPECT_EQ(describe(sd), pythonDescribe(*ntShare, ntShare->file("blob.bin"))) << c.file;
    plat::SecurityDescriptor viaPath;
    plat::DaclSourceKind source{};
    ASSERT_FALSE(plat::getPathSecurity(path, plat::kSecurityAllParts, viaPath, &source));
    EXPECT_EQ(source, plat::DaclSourceKind::kNtAcl);
    // The path lookup must give the same descriptor as decoding the attribute directly.
    EXPECT_EQ(describe(viaPath), describe(sd));
    // The descriptor libsmbclient reads is the stored one (the text form has no control flags).
    plat::SysError error;
    plat::SmbContext* context = plat::SmbContext::forThread(error);
    ASSERT_NE(context, nullptr);
    plat::SecurityDescriptor remote;
    ASSERT_FALSE(context->security(smbd->unc(c.file), remote)) << smbd->log();
    // Copying the control bits makes the "C" lines equal by construction, so the comparison covers
    // owner, group and entries.
    remote.control = sd.control;
    EXPECT_EQ(describe(remote), describe(sd)) << c.file;
  }
  plat::SecurityDescriptor dir;
  ASSERT_FALSE(plat::getPathSecurity(ntShare->file("d"), plat::kSecurityDacl, dir));
  // "D:PAI" was set on this directory, so the protected bit must survive the way through smbd and
  // the stored blob.
  EXPECT_TRUE(dir.control & plat::kSeDaclProtected);
}

TEST_F(PlatNtAclServer, SmbdNfs4BlobGivesTheAcesSet) {
  plattest::writeFile(nfsShare->file("f"), "x");
  ASSERT_EQ(setAcl("nfs", "f",
                   "REVISION:1,OWNER:S-1-22-1-0,GROUP:S-1-22-2-0,ACL:S-1-1-0:DENIED/0x0/0x120089,"
                   "ACL:S-1-22-1-0:ALLOWED/0x0/FULL,ACL:S-1-22-2-0:ALLOWED/0x10/READ"),
            "");
  plat::SecuritySourceSettings saved = plat::securitySourceSettings();
  plat::SecuritySourceSettings names = saved;
  names.nfs4AclName = "user.nfs4acl";
  plat::setSecuritySourceSettings(names);
  plat::SecurityDescriptor sd;
  plat::DaclSourceKind source{};
  plat::SysError e = plat::getPathSecurity(nfsShare->file("f"), plat::kSecurityDacl, sd, &source);
  // Restored before the result is checked, since a failed ASSERT leaves the function and would
  // carry the attribute name into later tests.
  plat::setSecuritySourceSettings(saved);
  ASSERT_FALSE(e);
  EXPECT_EQ(source, plat::DaclSourceKind::kNfs4Acl);
  struct stat st;
  ASSERT_EQ(::stat(nfsShare->file("f").c_str(), &st), 0);
  // smbd keeps the owner as the file's owner (OWNER@) and the group as GROUP@.
  const std::string owner = plat::sidToText(plat::unixUserSid(st.st_uid));
  const std::string group = plat::sidToText(plat::unixGroupSid(st.st_gid));
  std::string aces;
  ASSERT_TRUE(sd.dacl);
  for (const plat::Ace& ace : sd.dacl->aces)
    aces += std::to_string(ace.type) + " " + std::to_string(ace.flags) + " " + std::to_string(ace.mask) + " " +
            plat::sidToText(ace.trustee) + "\n";
  // In decimal, 0x120089 is 1179785, FULL (0x1F01FF) is 2032127 and READ (0x1200A9) is 1179817.
  // The 16 is the inherited flag 0x10 given to the group entry, which has to survive the NFSv4
  // form.
  EXPECT_EQ(aces, "1 0 1179785 S-1-1-0\n0 0 2032127 " + owner + "\n0 16 1179817 " + group + "\n");
}

}  // namespace
