// tests/xpl/xpk/xpk_numtext_test.cpp — number text helpers and the system description.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "xpl/platform/plat_osinfo.h"
#include "xpl/xpk/xpk_numtext.h"
#include "xpl/xpk/xpk_osversion.h"

namespace {

// Checks the number text helpers against exact strings and values, then the one-line system
// description built from a version record. The number tests call the parse and format functions
// directly, with buffers sized by the library's constants or deliberately too small. The
// description tests go through a fake kit that hands OSVersion_Describe a prepared record, so
// their expected texts do not depend on the machine. The last test asks the real system and
// compares the text with what plat::osInfo reports.
TEST(NumberText, ParseIntegers) {
  // Parsing takes an optional minus and then digits up to the first other character, so "-0042x"
  // gives -42 and "17.9" gives 17. A plus sign or a leading space already ends the number, which
  // is why "+5" and " 5" give 0.
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {{"-0042x", -42}, {"abc", 0}, {"000", 0}, {"", 0}, {"+5", 0}, {" 5", 0}, {"17.9", 17},
               {"-", 0}, {"2147483647", 2147483647}, {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(XPK_ParseInt64(c.text), c.value) << c.text;
  EXPECT_EQ(XPK_ParseInt32("-0042x"), -42);
  EXPECT_EQ(XPK_ParseInt32("2147483648"), INT32_MIN);  // wraps, no overflow check
  EXPECT_EQ(XPK_ParseInt32(nullptr), 0);
}

TEST(NumberText, FormatIntegersIncludingTheSmallest) {
  char buf[kXpkInt64Chars];
  // INT64_MIN has no positive counterpart in int64_t, so a formatter that simply negated its input
  // would overflow here. The buffer constant must also hold its 20 characters and the terminator.
  XPK_FormatInt64(buf, sizeof buf, INT64_MIN);
  EXPECT_STREQ(buf, "-9223372036854775808");
  XPK_FormatInt64(buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "0");
  XPK_FormatInt32(buf, sizeof buf, INT32_MIN);
  EXPECT_STREQ(buf, "-2147483648");
  XPK_FormatInt32(buf, sizeof buf, 120);
  EXPECT_STREQ(buf, "120");
  char small[4];
  XPK_FormatInt64(small, sizeof small, 123456);
  EXPECT_STREQ(small, "123");  // cut, never past the buffer
}

TEST(NumberText, FormatDouble) {
  // The fixed form carries 17 decimals. 1e13 would need 14 digits, the point and those decimals,
  // 32 characters in all, and takes the exponent form, written without a plus sign.
  struct Case {
    double value;
    const char* text;
  } cases[] = {{3, "3.00000000000000000"}, {-0.5, "-0.50000000000000000"}, {0, "0.00000000000000000"},
               {1e20, "1e20"}, {-1.5e300, "-1.5e300"}, {1e13, "1e13"}};
  for (const auto& c : cases) {
    char buf[kXpkDoubleChars];
    XPK_FormatDouble(c.value, buf);
    EXPECT_STREQ(buf, c.text) << c.value;
  }
  // Anything too long for the fixed form reads back exactly.
  for (double v : {123456789012345.678, 1.0 / 3.0 * 1e17, -9.87654321e200, 1.7976931348623157e308}) {
    char buf[kXpkDoubleChars];
    XPK_FormatDouble(v, buf);
    EXPECT_LT(std::strlen(buf), kXpkDoubleChars);
    // The comparison is exact, with no tolerance, so losing even the last significant digit fails.
    EXPECT_EQ(std::strtod(buf, nullptr), v) << buf;
  }
  char buf[kXpkDoubleChars];
  XPK_FormatDouble(std::numeric_limits<double>::quiet_NaN(), buf);
  EXPECT_STREQ(buf, "nan");
  XPK_FormatDouble(-std::numeric_limits<double>::infinity(), buf);
  EXPECT_STREQ(buf, "-1e9999");  // a number literal that reads back as the infinity
  // isinf accepts either sign; the minus is pinned by the text comparison above.
  EXPECT_TRUE(std::isinf(std::strtod(buf, nullptr)));
  // Where the fixed text would drop digits, the exponent form keeps them.
  struct Exact {
    // With 17 decimals 1e-18 would print as zeros only, so it needs the exponent form. 0.1 and 1/3
    // stay fixed because 17 decimals are enough to read them back.
    double value;
    const char* text;
  } exact[] = {{1e-18, "1e-18"}, {1.234e-16, "1.234e-16"}, {5e-324, "5e-324"}, {0.1, "0.10000000000000001"},
               {1.0 / 3.0, "0.33333333333333331"}, {1.7976931348623157e308, "1.7976931348623157e308"}};
  for (const auto& c : exact) {
    XPK_FormatDouble(c.value, buf);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(std::strtod(buf, nullptr), c.value) << buf;
  }
}

TEST(NumberText, FormatFixed) {
  struct Case {
    // 1.005 is stored slightly below its decimal value and so rounds down to 1.00. 0.25 and 2.5
    // are exact ties and go to the even digit, 0.2 and 2. A negative count of decimals acts as 0.
    int decimals;
    double value;
    const char* text;
  } cases[] = {{3, 2.5, "2.500"}, {2, 1.005, "1.00"}, {1, 0.25, "0.2"}, {0, 2.5, "2"}, {-4, 7.25, "7"}};
  for (const auto& c : cases) {
    char buf[64];
    XPK_FormatFixed(c.decimals, buf, sizeof buf, c.value);
    EXPECT_STREQ(buf, c.text) << c.decimals;
  }
  char tiny[5];
  // The full text, 1234.5000000000, has 15 characters; five bytes keep the first four and the
  // terminator.
  XPK_FormatFixed(10, tiny, sizeof tiny, 1234.5);
  EXPECT_STREQ(tiny, "1234");
}

TEST(NumberText, SprintfIsBounded) {
  char buf[6];
  // The result is the length of the whole text, "abcdef-42", not of the five characters stored, so
  // a caller can detect the cut by comparing it with the buffer size.
  EXPECT_EQ(XPK_Sprintf(buf, sizeof buf, "%s-%d", "abcdef", 42), 9);
  EXPECT_STREQ(buf, "abcde");
}

// ---- Descriptions from a fake kit ----

struct FakeKit : XPK_OSVersionKit {
  XPK_OSVersionInfo info;
  bool ok = true;
  // The flag is ignored, so differences between the two forms of the description come from
  // OSVersion_Describe. The record is filled in even when the call reports failure.
  bool getVersion(XPK_OSVersionInfo& out, bool) override {
    out = info;
    return ok;
  }
};

// Fields not set here keep the defaults of XPK_OSVersionInfo. Processor 1 is described as x86;
// tests that want x64 overwrite it with 6.
XPK_OSVersionInfo nt(uint32_t major, uint32_t minor, uint32_t build, XPK_OSEdition edition = XPK_OSEdition::none,
                     XPK_OSProductType type = XPK_OSProductType::workstation) {
  XPK_OSVersionInfo v;
  v.platform = XPK_OSPlatform::windowsNT;
  v.major = major;
  v.minor = minor;
  v.build = build;
  v.edition = edition;
  v.productType = type;
  v.processor = 1;
  return v;
}

XPK_OSVersionInfo win9x(uint32_t minor, uint32_t build) {
  XPK_OSVersionInfo v;
  v.platform = XPK_OSPlatform::windows9x;
  v.major = 4;
  v.minor = minor;
  v.build = build;
  v.processor = 1;
  return v;
}

TEST(OSDescription, ComposesTheTable) {
  using E = XPK_OSEdition;
  using T = XPK_OSProductType;
  XPK_OSVersionInfo sp6a = nt(4, 0, 1381, E::none, T::server);
  sp6a.spMajor = 6;
  // On NT 4 a minor service pack of 1 becomes the letter in "6a", while the minor 2 of the 2003
  // record below is printed as "0.2".
  sp6a.spMinor = 1;
  XPK_OSVersionInfo xp = nt(5, 1, 2600, E::professional);
  xp.spMajor = 3;
  XPK_OSVersionInfo w10 = nt(10, 0, 19041, E::professional);
  w10.processor = 6;
  w10.release = XPK_OSRelease::v2004;
  XPK_OSVersionInfo s2019 = nt(10, 0, 17763, E::none, T::domainController);
  s2019.processor = 6;
  s2019.release = XPK_OSRelease::activeBranch;
  XPK_OSVersionInfo s2003 = nt(5, 2, 3790, E::none, T::server);
  s2003.r2 = true;
  s2003.enterpriseEdition = true;
  s2003.spMinor = 2;
  XPK_OSVersionInfo unknownCpu = nt(6, 1, 7601, E::ultimate);
  unknownCpu.processor = 44;
  XPK_OSVersionInfo ce;
  ce.platform = XPK_OSPlatform::windowsCE;
  // No build is set for CE or DOS, and their expected texts have no build part.
  ce.major = 5;
  ce.processor = 9;
  XPK_OSVersionInfo dos;
  dos.platform = XPK_OSPlatform::dos;
  dos.major = 6;
  dos.minor = 22;
  dos.processor = 1;

  struct Case {
    XPK_OSVersionInfo info;
    const char* text;
  } cases[] = {
      {win9x(0, 950), "Windows 95, (x86 Processor) v4.0 Build:950"},
      {win9x(0, 1111), "Windows 95 B [aka OSR2], (x86 Processor) v4.0 Build:1111"},
      {win9x(10, 1998), "Windows 98, (x86 Processor) v4.1 Build:1998"},
      {win9x(10, 2222), "Windows 98 Second Edition, (x86 Processor) v4.1 Build:2222"},
      {win9x(90, 3000), "Windows Millenium Edition, (x86 Processor) v4.9 Build:3000"},
      {sp6a, "Windows NT (Server), (x86 Processor) v4.0 Build:1381 Service Pack: 6a"},
      {xp, "Windows XP (Professional), (x86 Processor) v5.1 Build:2600 Service Pack:3"},
      {s2003, "Windows Server 2003 R2, (Enterprise Edition), (x86 Processor) v5.2 Build:3790 Service Pack:0.2"},
      {w10, "Windows 10 (Pro), (version 2004), (x64 Processor) v10.0 Build:19041"},
      {s2019, "Windows Server 2019 (Domain Controller), (vNext aka Active Development Branch), (x64 Processor) v10.0 Build:17763"},
      {unknownCpu, "Windows 7 (Ultimate), (Unknown Processor) v6.1 Build:7601"},
      {ce, "Windows CE .NET, (ARM Processor) v5.0"},
      {dos, "DOS, (x86 Processor) v6.22"},
  };
  FakeKit kit;
  for (const auto& c : cases) {
    kit.info = c.info;
    EXPECT_EQ(OSVersion_Describe(kit, false), c.text);
  }
  // The kit still holds the DOS record of the last case, so the failure text must follow from the
  // return value, not from an empty record.
  kit.ok = false;
  EXPECT_EQ(OSVersion_Describe(kit, false), "Failed in call to GetOSVersion\n");
}

TEST(OSDescription, UnderlyingAddsRevisionEditionsAndDeviceForm) {
  XPK_OSVersionInfo v = nt(10, 0, 19045, XPK_OSEdition::enterprise);
  v.processor = 6;
  v.ubr = 3803;
  v.editionWords = {14, 32};  // Education, LTSB
  v.deviceForm = 22;          // Notebook
  FakeKit kit;
  kit.info = v;
  EXPECT_EQ(OSVersion_Describe(kit, true),
            "Windows 10 (Enterprise), (x64 Processor) v10.0 Build:19045.3803, (Education), (LTSB), Notebook");
  // The same record without the underlying flag loses the revision, the edition words and the
  // device form.
  EXPECT_EQ(OSVersion_Describe(kit, false), "Windows 10 (Enterprise), (x64 Processor) v10.0 Build:19045");
  // The named form 22 is still set, so this also shows that the number wins. 0x2A is padded to
  // eight hex digits.
  kit.info.deviceFormAsNumber = true;
  kit.info.deviceFormValue = 0x2A;
  kit.info.editionWords.clear();
  EXPECT_EQ(OSVersion_Describe(kit, true), "Windows 10 (Enterprise), (x64 Processor) v10.0 Build:19045.3803 Device Form:0x0000002A");
}

TEST(OSDescription, TheRunningSystemInTheSameShape) {
  plat::OsInfo info;
  ASSERT_TRUE(plat::osInfo(info));
  std::string text = OSVersion_DescribeUnderlying();
  EXPECT_NE(text.find(", (Linux " + info.kernelRelease + ")"), std::string::npos) << text;
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  if (!info.prettyName.empty()) { EXPECT_EQ(text.rfind(info.prettyName, 0), 0u) << text; }
  if (info.machine == "x86_64") { EXPECT_NE(text.find(", (x64 Processor) v"), std::string::npos) << text; }
  EXPECT_EQ(OSVersion_DescribeEmulated(), text);
}

}  // namespace
