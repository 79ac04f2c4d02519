// tests/xpl/platform/plat_ads_test.cpp — the directory provider's decoders of what servers and
// callers hand it, by tables: ADsPaths, server text, directory times, syntaxes, canonical names.
// The provider against a real slapd is tested with its script modules (tests/src/axo_nt).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xpl/platform/plat_ads.h"

namespace {

// Runs the directory decoders over tables that pair an input with its expected result, so a new
// case is usually one more row. For refused input only the return value is checked; the output
// fields are compared just for rows marked ok. Inputs are std::string rather than C strings where
// they may hold a NUL byte.
TEST(PlatAds, PathsParseOrAreRefused) {
  struct Case {
    std::string path;
    bool ok;
    std::string host;
    int port;
    std::string dn;
  };
  // A first part that contains "=" is taken as the DN, with no host. A missing port is reported as
  // 0, but a written 0 or an empty port is refused. The DN loses the backslash before an escaped
  // slash. The explicit length of 16 keeps the NUL and the "t" after it in the last path.
  const std::vector<Case> cases = {
      {"LDAP://dc1.example.test/OU=a,DC=example,DC=test", true, "dc1.example.test", 0, "OU=a,DC=example,DC=test"},
      {"LDAP://dc1:3890/CN=x\\/y,DC=t", true, "dc1", 3890, "CN=x/y,DC=t"},
      {"LDAP://DC=example,DC=test", true, "", 0, "DC=example,DC=test"},
      {"LDAP://dc1", true, "dc1", 0, ""},
      {"LDAP://dc1:0/DC=t", false, "", 0, ""},
      {"LDAP://dc1:/DC=t", false, "", 0, ""},
      {"LDAP://dc1/DC", false, "", 0, ""},
      {"GC://dc1/DC=t", false, "", 0, ""},
      {std::string("LDAP://dc1/DC=\0t", 16), false, "", 0, ""},
  };
  for (const Case& c : cases) {
    plat::ads::AdsPath p;
    EXPECT_EQ(plat::ads::parseAdsPath(c.path, p), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(p.host, c.host) << c.path;
      EXPECT_EQ(p.port, c.port) << c.path;
      EXPECT_EQ(p.dn, c.dn) << c.path;
    }
  }
}

TEST(PlatAds, ServerTextIsMadeSafe) {
  struct Case {
    std::string bytes;
    std::u16string text;
  };
  // Each bad byte becomes its own U+FFFD, so the cut-off two-byte sequence gives two. Tab,
  // carriage return and line feed are kept, while NUL and 0x07 are replaced.
  const std::vector<Case> cases = {
      {"plain", u"plain"},
      {"tab\tand\r\nlines", u"tab\tand\r\nlines"},
      {std::string("nul\0bell\x07", 9), u"nul\uFFFDbell\uFFFD"},
      {"\xff\xfe" "bad", u"\uFFFD\uFFFDbad"},
      {"caf\xc3\xa9", u"caf\u00e9"},
      {"\xe2\x82", u"\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::ads::sanitizedText(c.bytes), c.text);
}

TEST(PlatAds, DirectoryTimesAndTypes) {
  struct Case {
    std::string text;
    bool ok;
    double days;
  };
  // Days since 1899-12-30: 2024-01-02 is day 45293.
  const std::vector<Case> cases = {
      {"20240102000000Z", true, 45293.0},
      {"20240102120000Z", true, 45293.5},
      {"20240102120000.5Z", true, 45293.5 + 0.5 / 86400},
      {"20240102140000+0200", true, 45293.5},
      {"240102120000Z", true, 45293.5},
      {"20241302000000Z", false, 0},
      {"2024010200000Zjunk", false, 0},
      {"", false, 0},
  };
  // The tolerance of 1e-9 days is about 86 microseconds, fine enough to notice a lost half second.
  // The offset is subtracted: 14:00 at +0200 is 12:00 UTC, hence 45293.5.
  for (const Case& c : cases) {
    double days = 0;
    EXPECT_EQ(plat::ads::parseDirectoryTime(c.text, days), c.ok) << c.text;
    if (c.ok) { EXPECT_NEAR(days, c.days, 1e-9) << c.text; }
  }
  EXPECT_EQ(plat::ads::adsTypeOf("1.3.6.1.4.1.1466.115.121.1.12", "member"), 1);
  EXPECT_EQ(plat::ads::adsTypeOf("1.3.6.1.4.1.1466.115.121.1.15", "cn"), 3);
  EXPECT_EQ(plat::ads::adsTypeOf("1.3.6.1.4.1.1466.115.121.1.7", "x"), 6);
  EXPECT_EQ(plat::ads::adsTypeOf("1.3.6.1.4.1.1466.115.121.1.27", "x"), 7);
  EXPECT_EQ(plat::ads::adsTypeOf("1.3.6.1.4.1.1466.115.121.1.40", "x"), 8);
  EXPECT_EQ(plat::ads::adsTypeOf("1.3.6.1.4.1.1466.115.121.1.24", "x"), 9);
  // The attribute name can override the syntax: the same syntax gives 7 for "x" above but 10 for
  // pwdLastSet.
  EXPECT_EQ(plat::ads::adsTypeOf("1.3.6.1.4.1.1466.115.121.1.27", "pwdLastSet"), 10);
  EXPECT_EQ(plat::ads::adsTypeOf("1.3.6.1.4.1.1466.115.121.1.40", "nTSecurityDescriptor"), 25);
  // The DC parts join with dots, the remaining parts follow in reverse order, and a slash inside a
  // name is escaped.
  EXPECT_EQ(plat::ads::canonicalName("CN=a/b,OU=x,DC=example,DC=test"), "example.test/x/a\\/b");
  EXPECT_EQ(plat::ads::canonicalName("not a dn"), "");
}

}  // namespace
