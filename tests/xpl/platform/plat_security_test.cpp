// tests/xpl/platform/plat_security_test.cpp — SIDs, descriptors, SDDL and the security of paths,
// checked against getfacl/setfacl and stat.
#include "xpl/platform/plat_security.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/support/qv_test.h"
#include "tests/xpl/platform/plat_test_util.h"
#include "xpl/platform/plat_sddl.h"
#include "xpl/platform/plat_sid.h"

namespace {

using plattest::quote;
using plattest::run;
using plattest::writeFile;

// ---------------------------------------------------------------------------------------------
// SIDs
// ---------------------------------------------------------------------------------------------

TEST(PlatSid, TextRoundTripsAndRejectsMalformedText) {
  // The accepted limits are visible in pairs. 21 plus 14 more numbers makes 15 sub-authorities and
  // passes, while one more is refused. 4294967295 fits a 32-bit sub-authority and 4294967296 does
  // not. 281474976710656 is 2^48, one past the 48-bit authority. A hex authority that fits 32 bits
  // prints in decimal, so 0x10 becomes 16, while 0x123456789ABC stays hex.
  const struct {
    const char* in;
    const char* out;  // null: rejected
  } cases[] = {
      {"S-1-5-32-544", "S-1-5-32-544"},
      {"s-1-1-0", "S-1-1-0"},
      {"S-1-5", "S-1-5"},
      {"S-1-0x123456789ABC-7", "S-1-0x123456789ABC-7"},
      {"S-1-0x10-4294967295", "S-1-16-4294967295"},
      {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14", "S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14"},
      {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", nullptr},  // 16 sub-authorities
      {"S-2-5-18", nullptr},
      {"S-1-", nullptr},
      {"S-1-5-", nullptr},
      {"S-1-5--1", nullptr},
      {"X-1-5", nullptr},
      {"S-1-5-4294967296", nullptr},
      {"S-1-281474976710656", nullptr},
      {"S-1-5-1a", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    plat::Sid sid;
    bool ok = plat::parseSidText(c.in, sid);
    // This must be an ASSERT: if a row with a null `out` were accepted, the comparison below would
    // be handed a null pointer as text.
    ASSERT_EQ(ok, c.out != nullptr) << c.in;
    if (ok) { EXPECT_EQ(plat::sidToText(sid), c.out) << c.in; }
  }
}

TEST(PlatSid, BinaryFormIsWindowsLayout) {
  plat::Sid sid;
  ASSERT_TRUE(plat::parseSidText("S-1-5-32-544", sid));
  std::string bin;
  plat::appendSidBinary(sid, bin);
  // The bytes are revision 1, a count of 2, the authority 5 as six big-endian bytes, then each
  // sub-authority as four little-endian bytes: 32 is 20 00 00 00 and 544 (0x220) is 20 02 00 00.
  // That makes 8 + 2 * 4 = 16 bytes. The explicit length is needed because the literal contains
  // zero bytes, which would otherwise end the string early.
  EXPECT_EQ(bin, std::string("\x01\x02\x00\x00\x00\x00\x00\x05\x20\x00\x00\x00\x20\x02\x00\x00", 16));
  plat::Sid back;
  size_t used = 0;
  ASSERT_TRUE(plat::parseSidBinary(reinterpret_cast<const uint8_t*>(bin.data()), bin.size(), back, used));
  EXPECT_EQ(used, 16u);
  EXPECT_EQ(back, sid);
  // With two sub-authorities declared, all 16 bytes are required, so each length from 0 to 15 has
  // to be refused.
  for (size_t n = 0; n < bin.size(); ++n)
    EXPECT_FALSE(plat::parseSidBinary(reinterpret_cast<const uint8_t*>(bin.data()), n, back, used)) << n;
  std::string bad = bin;
  // Byte 1 is the sub-authority count. 16 is above the limit of 15, and would also need 8 + 16 * 4
  // = 72 bytes where only 16 are present.
  bad[1] = 16;
  EXPECT_FALSE(plat::parseSidBinary(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), back, used));
}

TEST(PlatSid, UnixAccountsAndWellKnownTable) {
  // Unix accounts live under authority 22: S-1-22-1-<uid> for users and S-1-22-2-<gid> for groups.
  // unixIdOfSid reverses that mapping and returns false for a SID outside it, such as Everyone.
  EXPECT_EQ(plat::sidToText(plat::unixUserSid(65534)), "S-1-22-1-65534");
  EXPECT_EQ(plat::sidToText(plat::unixGroupSid(0)), "S-1-22-2-0");
  bool isGroup = false;
  uint32_t id = 0;
  ASSERT_TRUE(plat::unixIdOfSid(plat::unixGroupSid(42), isGroup, id));
  EXPECT_TRUE(isGroup);
  EXPECT_EQ(id, 42u);
  EXPECT_FALSE(plat::unixIdOfSid(plat::everyoneSid(), isGroup, id));

  // The sets catch duplicate rows, since insert().second is false when the value is already there.
  // A repeated SID or alias would make a lookup depend on table order.
  std::set<std::string> sids, aliases;
  for (const auto& w : plat::wellKnownSids()) {
    plat::Sid sid;
    ASSERT_TRUE(plat::parseSidText(w.sid, sid)) << w.sid;
    EXPECT_EQ(plat::sidToText(sid), w.sid);
    EXPECT_TRUE(sids.insert(w.sid).second) << w.sid;
    // Addresses are compared, not contents: the lookup functions have to return a pointer to the
    // very table entry being visited, so the table must stay in place between calls.
    EXPECT_EQ(plat::findWellKnownSid(sid), &w);
    if (w.alias) {
      EXPECT_TRUE(aliases.insert(w.alias).second) << w.alias;
      EXPECT_EQ(plat::findSidAlias(w.alias), &w);
      // Printing a SID as SDDL prefers its two-letter alias whenever the table gives one, which is
      // why O:S-1-5-18 comes back as O:SY in the round-trip test below.
      EXPECT_EQ(plat::sddlSidText(sid), w.alias);
    }
  }
  ASSERT_NE(plat::findSidAlias("SY"), nullptr);
  EXPECT_STREQ(plat::findSidAlias("SY")->sid, "S-1-5-18");
  EXPECT_STREQ(plat::findSidAlias("BA")->sid, "S-1-5-32-544");
  EXPECT_STREQ(plat::findSidAlias("WD")->sid, "S-1-1-0");
  EXPECT_STREQ(plat::findSidAlias("CO")->sid, "S-1-3-0");
  EXPECT_STREQ(plat::findWellKnownName("everyone")->sid, "S-1-1-0");
}

// ---------------------------------------------------------------------------------------------
// SDDL and the binary descriptor
// ---------------------------------------------------------------------------------------------

TEST(PlatSddl, RoundTripsThroughTextAndBinary) {
  // `canonical` is what the printer emits, which may differ from the input. Parts come out in the
  // order O, G, D, S, outer spaces vanish, and a numeric mask becomes a name if one matches
  // exactly: 268435456 is 0x10000000, printed as GA, and 0x1200a0 is FX. A mask such as 0x1200a9
  // stays in hex. The long CCDC...WO list adds up to 0xF01FF, which lacks the 0x100000 bit of FA
  // (0x1F01FF), so it must not be shortened to FA.
  const struct {
    const char* in;
    const char* canonical;
  } cases[] = {
      {"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;BU)",
       "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;BU)"},
      // FX is the generic execute right alone, without read.
      {"D:(A;;FX;;;WD)(A;;0x1200a0;;;BU)", "D:(A;;FX;;;WD)(A;;FX;;;BU)"},
      {"O:S-1-22-1-0G:S-1-22-2-0D:(A;;FA;;;S-1-22-1-0)(A;;FR;;;WD)",
       "O:S-1-22-1-0G:S-1-22-2-0D:(A;;FA;;;S-1-22-1-0)(A;;FR;;;WD)"},
      {"O:S-1-5-18", "O:SY"},
      {"D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL"},
      {"D:P", "D:P"},
      {"D:ARAI", "D:ARAI"},
      {"D:(D;;FW;;;AN)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)", "D:(D;;FW;;;AN)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"},
      {"D:(A;;GRGX;;;AU)(A;;0x12019f;;;S-1-22-1-65534)", "D:(A;;GRGX;;;AU)(A;;0x12019f;;;S-1-22-1-65534)"},
      {"D:(A;;268435456;;;SY)", "D:(A;;GA;;;SY)"},
      {"S:AI(AU;SAFA;FA;;;WD)", "S:AI(AU;SAFA;FA;;;WD)"},
      {"S:(ML;;NW;;;LW)", "S:(ML;;NW;;;LW)"},
      {"D:(OA;;CR;ab721a53-1e2f-11d0-9819-00aa0040529b;bf967aba-0de6-11d0-a285-00aa003049e2;PS)",
       "D:(OA;;CR;ab721a53-1e2f-11d0-9819-00aa0040529b;bf967aba-0de6-11d0-a285-00aa003049e2;PS)"},
      {"D:(OA;CIIO;RPWP;;bf967aba-0de6-11d0-a285-00aa003049e2;S-1-5-21-1-2-3-512)",
       "D:(OA;CIIO;RPWP;;bf967aba-0de6-11d0-a285-00aa003049e2;S-1-5-21-1-2-3-512)"},
      {"D:S:", "D:S:"},
      {" O:BA G:SY ", "O:BAG:SY"},
      {"S:P(AU;FA;0x0;;;WD)D:AI(A;ID;KR;;;BU)G:BUO:ED", "O:EDG:BUD:AI(A;ID;KR;;;BU)S:P(AU;FA;0x0;;;WD)"},
      {"", ""},
  };
  for (const auto& c : cases) {
    plat::SecurityDescriptor sd;
    plat::SysError e = plat::parseSddl(c.in, sd);
    ASSERT_FALSE(e) << c.in << ": " << e.code;
    EXPECT_EQ(plat::printSddl(sd), c.canonical) << c.in;
    std::string bin;
    ASSERT_FALSE(plat::buildSecurityDescriptor(sd, bin)) << c.in;
    plat::SecurityDescriptor back;
    ASSERT_FALSE(plat::parseSecurityDescriptor(reinterpret_cast<const uint8_t*>(bin.data()), bin.size(), back)) << c.in;
    // Comparing the structures catches a loss in the binary form that the printed text might not
    // show; the text is then compared as well.
    EXPECT_EQ(back, sd) << c.in;
    EXPECT_EQ(plat::printSddl(back), c.canonical) << c.in;
    // Every shorter prefix of the binary form is refused, never read past.
    for (size_t n = 0; n < bin.size(); ++n) {
      plat::SecurityDescriptor cut;
      plat::SysError cutError = plat::parseSecurityDescriptor(reinterpret_cast<const uint8_t*>(bin.data()), n, cut);
      if (!cutError) {
        // Only a prefix that still holds every part the header points at can parse.
        EXPECT_EQ(cut, sd) << c.in << " cut at " << n;
      }
    }
  }
}

// The second argument of printSddl is a mask of parts, and a part left out of it prints nothing,
// not even its prefix. securityPartBit turns a part's name into its mask bit and gives 0 for an
// unknown name, so callers can test the result for zero.
TEST(PlatSddl, PartsAreSelectable) {
  plat::SecurityDescriptor sd;
  ASSERT_FALSE(plat::parseSddl("O:BAG:SYD:(A;;FA;;;WD)S:(AU;SA;FA;;;WD)", sd));
  EXPECT_EQ(plat::printSddl(sd, plat::kSecurityOwner), "O:BA");
  EXPECT_EQ(plat::printSddl(sd, plat::kSecurityGroup), "G:SY");
  EXPECT_EQ(plat::printSddl(sd, plat::kSecurityDacl), "D:(A;;FA;;;WD)");
  EXPECT_EQ(plat::printSddl(sd, plat::kSecuritySacl), "S:(AU;SA;FA;;;WD)");
  EXPECT_EQ(plat::securityPartBit("owner"), plat::kSecurityOwner);
  EXPECT_EQ(plat::securityPartBit("sacl"), plat::kSecuritySacl);
  EXPECT_EQ(plat::securityPartBit("other"), 0u);
}

// Three Windows error codes are told apart: 87 (invalid parameter) for broken syntax, 1337
// (invalid SID) for an empty or malformed SID, and 1332 (none mapped) for a two-letter alias that
// has no SID here. The 87 rows also cover a repeated part, a mask wider than 32 bits, a GUID in an
// ACE that is not an object ACE, and an ACE with too few or too many fields.
TEST(PlatSddl, MalformedTextIsRefusedWithItsCode) {
  const struct {
    const char* text;
    uint32_t code;
  } cases[] = {
      {"X:BA", 87},
      {"O:", 1337},
      {"O:ZZ", 1332},
      {"O:DA", 1332},
      {"O:S-1-x", 1337},
      {"D:(A;;FA;;SY)", 87},
      {"D:(A;;FA;;;SY", 87},
      {"D:(Q;;FA;;;SY)", 87},
      {"D:(A;;QQ;;;SY)", 87},
      {"D:(A;XX;FA;;;SY)", 87},
      {"D:(A;;0x1FFFFFFFF;;;SY)", 87},
      {"O:BAO:SY", 87},
      {"D:(A;;FA;;;SY;extra)", 87},
      {"D:NO_ACCESS_CONTROL(A;;FA;;;SY)", 87},
      {"D:(A;;FA;ab721a53-1e2f-11d0-9819-00aa0040529b;;SY)", 87},
      {"D:(OA;;CR;not-a-guid;;SY)", 87},
      {"D:)(", 87},
      {"D:Z", 87},
  };
  for (const auto& c : cases) {
    plat::SecurityDescriptor sd;
    plat::SysError e = plat::parseSddl(c.text, sd);
    EXPECT_STREQ(e.api, "ConvertStringSecurityDescriptorToSecurityDescriptor") << c.text;
    EXPECT_EQ(e.code, c.code) << c.text;
  }
}

TEST(PlatSecurityDescriptor, KnownBytesAndHostileHeaders) {
  plat::SecurityDescriptor sd;
  ASSERT_FALSE(plat::parseSddl("O:SY", sd));
  std::string bin;
  ASSERT_FALSE(plat::buildSecurityDescriptor(sd, bin));
  // The first 20 bytes are the header: revision 1, a padding byte, control 0x8000 (self-relative)
  // in little-endian order, then the offsets of owner, group, SACL and DACL. The owner offset is
  // 0x14 = 20, directly after the header, and 0 marks an absent part. The 12-byte SID S-1-5-18
  // follows, giving 32 bytes.
  EXPECT_EQ(bin, std::string("\x01\x00\x00\x80\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                             "\x01\x01\x00\x00\x00\x00\x00\x05\x12\x00\x00\x00",
                             32));
  ASSERT_FALSE(plat::parseSddl("D:(A;;FA;;;SY)", sd));
  ASSERT_FALSE(plat::buildSecurityDescriptor(sd, bin));
  // Reduces a parse to its error code, where 0 means success, so each damaged copy below needs
  // just one comparison.
  auto parse = [](const std::string& b) {
    plat::SecurityDescriptor out;
    return plat::parseSecurityDescriptor(reinterpret_cast<const uint8_t*>(b.data()), b.size(), out).code;
  };
  EXPECT_EQ(parse(bin), 0u);
  // Each case starts again from the good bytes and damages one field, so a refusal can be traced
  // to that field. The descriptor has only a DACL, so the ACL begins at 20, right after the
  // header, and its single ACE at 28 after the 8-byte ACL header. The total is 20 + 8 + 20 = 48
  // bytes, well below the 0xF0 = 240 written as the offset.
  std::string hostile = bin;
  hostile[16] = static_cast<char>(0xF0);  // DACL offset past the end
  EXPECT_EQ(parse(hostile), 1338u);
  hostile = bin;
  hostile[20 + 2] = static_cast<char>(0xFF);  // ACL size past the end
  EXPECT_EQ(parse(hostile), 1338u);
  hostile = bin;
  hostile[20 + 4] = static_cast<char>(0xFF);  // more ACEs than fit
  EXPECT_EQ(parse(hostile), 1338u);
  hostile = bin;
  // Bytes 2 and 3 of an ACE hold its size. The header takes 4 bytes and the mask 4 more, so a size
  // of 4 leaves no room for the mask or the SID.
  hostile[20 + 8 + 2] = 4;  // ACE shorter than its header and mask
  EXPECT_EQ(parse(hostile), 1338u);
  hostile = bin;
  // Byte 3 is the high half of the control word, where 0x80 is the self-relative flag. Without
  // that flag the offsets cannot be read as positions in this buffer.
  hostile[3] = 0;  // not self-relative
  EXPECT_EQ(parse(hostile), 1338u);
  EXPECT_EQ(parse(std::string()), 1338u);
}

TEST(PlatSddl, DecodeSplitsTheAcesOfADacl) {
  std::vector<plat::DecodedAce> aces;
  plat::SysError error;
  ASSERT_EQ(plat::decodeSddl("D:PAI(A;OICI;FA;;;SY)(D;;0x1200a9;;;S-1-22-1-65534)(A;IO;GRGW;;;CO)", aces, error),
            plat::SddlDecodeKind::kOk);
  ASSERT_EQ(aces.size(), 3u);
  // Flags and rights are split into their two-letter tokens, while a hex mask stays one token. The
  // trustee is given as a full SID even where the text used an alias, so SY becomes S-1-5-18.
  const struct {
    const char* type;
    std::vector<std::string> flags, rights;
    const char* trustee;
  } expected[] = {
      {"A", {"OI", "CI"}, {"FA"}, "S-1-5-18"},
      {"D", {}, {"0x1200a9"}, "S-1-22-1-65534"},
      {"A", {"IO"}, {"GR", "GW"}, "S-1-3-0"},
  };
  for (size_t i = 0; i < 3; ++i) {
    // The DACL's control letters are repeated on every decoded ACE, because the output has no
    // separate place for them.
    EXPECT_EQ(aces[i].controls, "PAI");
    EXPECT_EQ(aces[i].type, expected[i].type);
    EXPECT_EQ(aces[i].flags, expected[i].flags);
    EXPECT_EQ(aces[i].rights, expected[i].rights);
    EXPECT_EQ(aces[i].trustee, expected[i].trustee);
  }
  // `aces` still holds the three entries from the call above, so finding it empty shows that
  // decodeSddl clears its output rather than appending.
  EXPECT_EQ(plat::decodeSddl("", aces, error), plat::SddlDecodeKind::kOk);
  EXPECT_TRUE(aces.empty());
  EXPECT_EQ(plat::decodeSddl("D:", aces, error), plat::SddlDecodeKind::kOk);
  EXPECT_TRUE(aces.empty());
  EXPECT_EQ(plat::decodeSddl("(A;;FA;;;SY)", aces, error), plat::SddlDecodeKind::kNoColon);
  // 63 control characters are accepted and 64 are not; the two calls pin both sides of that limit.
  EXPECT_EQ(plat::decodeSddl("D:" + std::string(64, 'P') + "(A;;FA;;;SY)", aces, error),
            plat::SddlDecodeKind::kControlsTooLong);
  EXPECT_EQ(plat::decodeSddl("D:" + std::string(63, 'P') + "(A;;FA;;;SY)", aces, error), plat::SddlDecodeKind::kOk);
  EXPECT_EQ(plat::decodeSddl("D:(A;;FA;;;QQ)", aces, error), plat::SddlDecodeKind::kFailed);
  // With kFailed the reason is in `error`, carrying the parser's own codes: 1332 for the unknown
  // alias QQ, 87 for the ACE with missing fields.
  EXPECT_STREQ(error.api, "ConvertStringSecurityDescriptorToSecurityDescriptor");
  EXPECT_EQ(error.code, 1332u);
  EXPECT_EQ(plat::decodeSddl("D:(A;;FA)", aces, error), plat::SddlDecodeKind::kFailed);
  EXPECT_EQ(error.code, 87u);
}

// ---------------------------------------------------------------------------------------------
// Security of paths
// ---------------------------------------------------------------------------------------------

class PlatPathSecurity : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running. The uid check matters because the
  // expected texts hard-code 65534 and one getfacl check expects the name nobody for it.
  void SetUp() override {
    if (run("id -u") != "0") GTEST_SKIP() << "changing owners and ACLs of other users needs root";
    if (run("getent passwd nobody | cut -d: -f3") != "65534") GTEST_SKIP() << "no user nobody with uid 65534";
    if (run("command -v getfacl").empty()) GTEST_SKIP() << "getfacl is not installed";
  }
  // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. After a
  // failed read the error is recorded and the text of whatever `sd` holds is returned, so the
  // caller's comparison still runs.
  std::string dacl(const std::string& path) {
    plat::SecurityDescriptor sd;
    plat::SysError e = plat::getPathSecurity(path, plat::kSecurityDacl, sd);
    EXPECT_FALSE(e) << e.code;
    return plat::printSddl(sd, plat::kSecurityDacl);
  }
  // Returns only the error from storing. A text that does not parse is recorded as a test failure
  // here, so callers can treat the returned code as coming from setPathSecurity.
  plat::SysError setSddl(const std::string& path, uint32_t parts, const std::string& text) {
    plat::SecurityDescriptor sd;
    plat::SysError e = plat::parseSddl(text, sd);
    EXPECT_FALSE(e) << text;
    return plat::setPathSecurity(path, parts, sd);
  }
  // gtest builds a new fixture object for each test, so tests do not share this member and can
  // reuse names such as "f".
  qvtest::TempDir dir;
};

TEST_F(PlatPathSecurity, ModeBitsReadAsAces) {
  writeFile(dir.file("f"), "x");
  std::filesystem::permissions(dir.file("f"), std::filesystem::perms(0640));
  // Starts as kNone so that the check for kPosixAcl proves the call filled it in.
  plat::DaclSourceKind source = plat::DaclSourceKind::kNone;
  plat::SecurityDescriptor sd;
  ASSERT_FALSE(plat::getPathSecurity(dir.file("f"), plat::kSecurityAllParts, sd, &source));
  EXPECT_EQ(source, plat::DaclSourceKind::kPosixAcl);
  EXPECT_EQ(plat::printSddl(sd, plat::kSecurityOwner), "O:S-1-22-1-0");
  EXPECT_EQ(plat::printSddl(sd, plat::kSecurityGroup), "G:S-1-22-2-0");
  // Mode 0640 gives the owner rw-, which is FR | FW = 0x120089 | 0x120116 = 0x12019f, and the
  // group r--, which is FR. The others have no bits, so no ACE for WD appears.
  EXPECT_EQ(plat::printSddl(sd, plat::kSecurityDacl), "D:(A;;0x12019f;;;S-1-22-1-0)(A;;FR;;;S-1-22-2-0)");
  EXPECT_EQ(plat::printSddl(sd, plat::kSecuritySacl), "");
  std::filesystem::permissions(dir.file("f"), std::filesystem::perms(0751));
  // 0751 covers the remaining shapes: rwx reads as FA, r-x as 0x1200a9 (FR | FX), and --x as FX,
  // now with an ACE for WD because the others hold a bit.
  EXPECT_EQ(dacl(dir.file("f")), "D:(A;;FA;;;S-1-22-1-0)(A;;0x1200a9;;;S-1-22-2-0)(A;;FX;;;WD)");
  plat::SysError e = plat::getPathSecurity(dir.file("missing"), plat::kSecurityDacl, sd);
  EXPECT_STREQ(e.api, "GetFileSecurity");
  EXPECT_EQ(e.code, 2u);
}

TEST_F(PlatPathSecurity, GrantingANamedUserShowsInGetfacl) {
  writeFile(dir.file("f"), "x");
  // The ACEs are in the order the reader produces (owner, named user, owning group), so the same
  // string can be compared after the round trip. There is no ACE for WD, which has to end up as
  // other::---.
  const std::string text = "D:(A;;FA;;;S-1-22-1-0)(A;;FR;;;S-1-22-1-65534)(A;;FR;;;S-1-22-2-0)";
  ASSERT_FALSE(setSddl(dir.file("f"), plat::kSecurityDacl, text));
  std::string facl = run("getfacl -pcn " + quote(dir.file("f")));
  EXPECT_NE(facl.find("user::rwx"), std::string::npos) << facl;
  EXPECT_NE(facl.find("user:65534:r--"), std::string::npos) << facl;
  EXPECT_NE(facl.find("group::r--"), std::string::npos) << facl;
  EXPECT_NE(facl.find("other::---"), std::string::npos) << facl;
  EXPECT_NE(run("getfacl -pc " + quote(dir.file("f"))).find("user:nobody:r--"), std::string::npos);
  EXPECT_EQ(dacl(dir.file("f")), text);

  // The ACL mask limits what a named entry grants.
  ASSERT_EQ(std::system(("setfacl -m u:nobody:rwx,m::r " + quote(dir.file("f"))).c_str()), 0);
  // The entry for nobody now says rwx, but the mask r-- leaves it r--, so the DACL still reads FR
  // and the text is unchanged.
  EXPECT_EQ(dacl(dir.file("f")), text);
}

TEST_F(PlatPathSecurity, FolderDefaultsBecomeInheritOnlyAces) {
  std::filesystem::create_directory(dir.file("d"));
  // Inherit-only ACEs (OICIIO) stand for the folder's default ACL: CO becomes default:user::, CG
  // default:group::, WD default:other::, and a Unix SID a named default entry. The first ACE has
  // no flags and sets the access ACL of the folder itself.
  const std::string text = "D:(A;;FA;;;S-1-22-1-0)(A;OICIIO;FA;;;CO)(A;OICIIO;FR;;;S-1-22-1-65534)"
                           "(A;OICIIO;0x1200a9;;;CG)(A;OICIIO;FR;;;WD)";
  ASSERT_FALSE(setSddl(dir.file("d"), plat::kSecurityDacl, text));
  std::string facl = run("getfacl -pcn " + quote(dir.file("d")));
  EXPECT_NE(facl.find("default:user::rwx"), std::string::npos) << facl;
  EXPECT_NE(facl.find("default:user:65534:r--"), std::string::npos) << facl;
  EXPECT_NE(facl.find("default:group::r-x"), std::string::npos) << facl;
  EXPECT_NE(facl.find("default:other::r--"), std::string::npos) << facl;
  EXPECT_EQ(dacl(dir.file("d")), text);
  // A new file inherits what the defaults say.
  writeFile(dir.file("d/child"), "c");
  // The child never had an ACL set on it, so a named entry can come only from the folder's
  // defaults, applied by the kernel when the file was created.
  EXPECT_NE(run("getfacl -pcn " + quote(dir.file("d/child"))).find("user:65534:r--"), std::string::npos);
  // Without inheritable ACEs the defaults go.
  ASSERT_FALSE(setSddl(dir.file("d"), plat::kSecurityDacl, "D:(A;;FA;;;S-1-22-1-0)"));
  // grep -c prints 0 but exits with status 1 when nothing matches; `|| true` keeps that from
  // counting as a failed command.
  EXPECT_EQ(run("getfacl -pcn " + quote(dir.file("d")) + " | grep -c default || true"), "0");
}

TEST_F(PlatPathSecurity, OwnerAndGroupAreChowned) {
  writeFile(dir.file("f"), "x");
  // Both parts go in one call, and the owner SID must be of the user kind (22-1) and the group SID
  // of the group kind (22-2). stat then confirms the numeric ids independently of the library's
  // own reader.
  ASSERT_FALSE(setSddl(dir.file("f"), plat::kSecurityOwner | plat::kSecurityGroup, "O:S-1-22-1-65534G:S-1-22-2-65534"));
  EXPECT_EQ(run("stat -c '%u %g' " + quote(dir.file("f"))), "65534 65534");
  plat::SecurityDescriptor sd;
  ASSERT_FALSE(plat::getPathSecurity(dir.file("f"), plat::kSecurityOwner | plat::kSecurityGroup, sd));
  EXPECT_EQ(plat::printSddl(sd), "O:S-1-22-1-65534G:S-1-22-2-65534");
}

TEST_F(PlatPathSecurity, WhatCannotBeStoredIsRefusedUntouched) {
  writeFile(dir.file("f"), "x");
  std::string before = run("getfacl -pcn " + quote(dir.file("f")));
  // Code 50 (not supported) marks what a POSIX ACL cannot express: a deny ACE, an object ACE or an
  // audit list. Code 1332 marks a SID with no usable Unix id: BA has none without a resolver, and
  // S-1-22-1-5 names a user where a group is needed.
  const struct {
    uint32_t parts;
    const char* text;
    uint32_t code;
  } cases[] = {
      {plat::kSecurityDacl, "D:(D;;FA;;;WD)(A;;FA;;;S-1-22-1-0)", 50},
      {plat::kSecurityDacl, "D:(A;;FA;;;S-1-22-1-0)(OA;;CR;;;WD)", 50},
      {plat::kSecuritySacl, "S:(AU;SA;FA;;;WD)", 50},
      {plat::kSecurityDacl, "D:(A;;FA;;;BA)", 1332},
      {plat::kSecurityOwner, "O:BA", 1332},
      {plat::kSecurityGroup, "G:S-1-22-1-5", 1332},
  };
  for (const auto& c : cases) {
    plat::SysError e = setSddl(dir.file("f"), c.parts, c.text);
    EXPECT_STREQ(e.api, "SetNamedSecurityInfo") << c.text;
    EXPECT_EQ(e.code, c.code) << c.text;
  }
  // The second row puts a storable ACE before the refused one, so an unchanged ACL shows that the
  // whole list is checked before anything is written.
  EXPECT_EQ(run("getfacl -pcn " + quote(dir.file("f"))), before);
  EXPECT_EQ(run("stat -c '%u %g' " + quote(dir.file("f"))), "0 0");
  plat::SecurityDescriptor sd;
  plat::SysError e = plat::setPathSecurity(dir.file("missing"), plat::kSecurityDacl, sd);
  EXPECT_STREQ(e.api, "SetNamedSecurityInfo");
  EXPECT_EQ(e.code, 2u);
}

TEST_F(PlatPathSecurity, SidResolverMapsOtherSids) {
  writeFile(dir.file("f"), "x");
  plat::SecurityDescriptor sd;
  ASSERT_FALSE(plat::parseSddl("D:(A;;FA;;;S-1-22-1-0)(A;;FR;;;BA)", sd));
  // The resolver answers only for BA and returns false for other SIDs. The owner ACE for
  // S-1-22-1-0 is still stored, so Unix SIDs do not depend on it. Setting isGroup makes the ACE a
  // named group entry instead of a user entry, which is the group:65534:r-- looked for below.
  auto resolver = [](const plat::Sid& sid, bool& isGroup, uint32_t& id) {
    if (plat::sidToText(sid) != "S-1-5-32-544") return false;
    isGroup = true;
    id = 65534;
    return true;
  };
  ASSERT_FALSE(plat::setPathSecurity(dir.file("f"), plat::kSecurityDacl, sd, resolver));
  EXPECT_NE(run("getfacl -pcn " + quote(dir.file("f"))).find("group:65534:r--"), std::string::npos);
}

}  // namespace
