// tests/xpl/axo/builtins/axo_builtin_time_test.cpp — time builtins under two time zones against Python's
// time module, locale information against `locale -k`, the language commands, and the host
// builtins against hostname, /proc/meminfo, findmnt and df.
#include <chrono>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/builtins/axo_builtin_time.h"
#include "xpl/axo/object/axo_exception.h"
#include "xpl/platform/plat_env.h"
#include "xpl/platform/plat_lcid.h"
#include "xpl/platform/plat_process.h"
#include "xpl/xpk/xpk_threadglobal.h"

using namespace axotest;

namespace {

AXO_Object InvokeTime(AXO_BridgeFunction fn, std::initializer_list<AXO_Object> args) {
  AXO_Object r;
  AXO_Tuple t = T(args);
  fn(r, t, AXO_Dictionary());
  return r;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

//! Sets an environment variable for the scope and restores it after.
class EnvScope {
 public:
  EnvScope(const char* name, const std::optional<std::string>& value) : m_name(name), m_old(plat::getEnv(name)) {
    plat::setEnv(m_name, value);
    tzset();
  }
  ~EnvScope() {
    plat::setEnv(m_name, m_old);
    tzset();
  }

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

const int64_t kTimes[] = {1, 31536000, 951782400, 1700000000, 1711846799, 1711846800, 1729994400, 1735689599,
                          32535244798};

}  // namespace

class BuiltinTime : public ::testing::TestWithParam<const char*> {};

TEST_P(BuiltinTime, AgreesWithPython) {
  QV_REQUIRE_SERVER();
  EnvScope tz("TZ", std::string(GetParam()));
  std::string args;
  for (int64_t t : kTimes) args += " " + std::to_string(t);
  // Per time: the local fields, two strftime forms, the weekday (0 = Sunday) and mktime of the fields.
  std::string out = qvtest::runOracle(
      std::string("TZ=") + GetParam() +
      " /usr/bin/python3 -c 'import sys,time\n"
      "for a in sys.argv[1:]:\n"
      "  l=time.localtime(int(a))\n"
      "  print(\" \".join(str(v) for v in l[:6]), time.strftime(\"%Y-%m-%d %H:%M:%S\", l),"
      " time.strftime(\"%a %d %b %Y %j %U\", l), (l.tm_wday+1)%7,"
      " int(time.mktime((l[0],l[1],l[2],l[3],l[4],l[5],0,0,-1))), sep=\"|\")'" + args);
  std::vector<std::string> lines = Split(out, '\n');
  ASSERT_EQ(lines.size(), std::size(kTimes));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> want = Split(lines[i], '|');
    ASSERT_EQ(want.size(), 5u);
    int64_t t = kTimes[i];
    SCOPED_TRACE(std::to_string(t));
    std::vector<std::string> f = Split(want[0], ' ');
    std::string tuple = "(" + f[0] + ", " + f[1] + ", " + f[2] + ", " + f[3] + ", " + f[4] + ", " + f[5] + ")";
    EXPECT_EQ(Repr(InvokeTime(AXO_Builtin_localtime, {I(t)})), tuple);
    EXPECT_EQ(Str(InvokeTime(AXO_Builtin_strftime, {I(t)})), want[1]);
    EXPECT_EQ(Str(InvokeTime(AXO_Builtin_strftime, {I(t), S("%a %d %b %Y %j %U")})), want[2]);
    auto n = [](const std::string& s) { return I(std::stoll(s)); };
    EXPECT_EQ(Str(InvokeTime(AXO_Builtin_weekday, {n(f[0]), n(f[1]), n(f[2])})), want[3]);
    EXPECT_EQ(Str(InvokeTime(AXO_Builtin_weekday, {T({n(f[0]), n(f[1]), n(f[2])}).getObject()})), want[3]);
    // The fields, the packed texts and the dashed texts all make the same time back.
    AXO_Object fields = T({n(f[0]), n(f[1]), n(f[2]), n(f[3]), n(f[4]), n(f[5])}).getObject();
    EXPECT_EQ(Str(InvokeTime(AXO_Builtin_maketime, {fields})), want[4]);
    std::string packed = Str(InvokeTime(AXO_Builtin_strftime, {I(t), S("%Y%m%d%H%M%S")}));
    std::string dashed = Str(InvokeTime(AXO_Builtin_strftime, {I(t), S("%Y-%m-%d %H:%M:%S")}));
    EXPECT_EQ(Str(InvokeTime(AXO_Builtin_maketime, {S(packed)})), want[4]);
    EXPECT_EQ(Str(InvokeTime(AXO_Builtin_maketime, {S(dashed + ".123")})), want[4]);
    EXPECT_EQ(Str(InvokeTime(AXO_Builtin_maketime, {S(packed.substr(0, 8))})),
              Str(InvokeTime(AXO_Builtin_maketime, {S(dashed.substr(0, 10))})));
  }
  // A year alone is its first of January at midnight.
  std::string jan1 = qvtest::runOracle(std::string("TZ=") + GetParam() +
                                       " /usr/bin/python3 -c 'import time; print(int(time.mktime((2024,1,1,0,0,0,0,0,-1))))'");
  jan1.pop_back();
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_maketime, {T({I(2024)}).getObject()})), jan1);
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_maketime, {L({I(2024)}).getObject()})), jan1);
}

INSTANTIATE_TEST_SUITE_P(Zones, BuiltinTime, ::testing::Values("UTC", "Europe/Berlin"));

TEST(BuiltinTimeEdges, LimitsAndErrors) {
  QV_REQUIRE_SERVER();
  EXPECT_EQ(Repr(InvokeTime(AXO_Builtin_localtime, {I(0)})), "(0, 0, 0, 0, 0, 0)");
  EXPECT_EQ(Repr(InvokeTime(AXO_Builtin_localtime, {I(-5)})), "(0, 0, 0, 0, 0, 0)");
  EXPECT_RAISES(InvokeTime(AXO_Builtin_localtime, {I(32535244799)}), "RuntimeError",
                "The value passed to localtime exceeds the maximum allowed!");
  EXPECT_FALSE(Catch([] { InvokeTime(AXO_Builtin_localtime, {I(32535244798)}); }).raised);

  const char* unknown = "Packed date passed to maketime() is not in a known format";
  EXPECT_RAISES(InvokeTime(AXO_Builtin_maketime, {S("202401011")}), "ValueError", unknown);
  // Non-digits where digits belong are refused instead of read as character codes.
  EXPECT_RAISES(InvokeTime(AXO_Builtin_maketime, {S("2024O101")}), "ValueError", unknown);
  EXPECT_RAISES(InvokeTime(AXO_Builtin_maketime, {S("2024-01-0x")}), "ValueError", unknown);
  // Separators are not examined.
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_maketime, {S("2024/01/02")})), Str(InvokeTime(AXO_Builtin_maketime, {S("20240102")})));
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_maketime, {S("")})), "0");
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_maketime, {S(".5")})), "0");
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_maketime, {None()})), "0");
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_maketime, {I(12345)})), "12345");
  EXPECT_RAISES(InvokeTime(AXO_Builtin_maketime, {F(1.5)}), "RuntimeException",
                XPK_EditionText("maketime failed to convert $value", "maketime failed to convert %(value)s"));
  int64_t now = plat::unixTime();
  int64_t made = InvokeTime(AXO_Builtin_maketime, {}).toInt();
  EXPECT_LE(std::abs(made - now), 2);

  EXPECT_EQ(Repr(InvokeTime(AXO_Builtin_strftime, {I(0)})), "None");
  EXPECT_EQ(Repr(InvokeTime(AXO_Builtin_strftime, {None()})), "None");
  // A result longer than the buffer gives an empty text, never a cut or unfilled one.
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_strftime, {I(1700000000), S(std::string(200, 'x'))})), "");

  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_weekday, {I(2000), I(1), I(1)})), "6");
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_weekday, {T({I(2000), I(1), I(1)}).getObject()})), "6");
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_weekday, {T({I(2024), I(12), I(15)}).getObject()})), "0");
  int64_t today = InvokeTime(AXO_Builtin_weekday, {}).toInt();
  EXPECT_GE(today, 0);
  EXPECT_LE(today, 6);
  EXPECT_RAISES(InvokeTime(AXO_Builtin_weekday, {L({I(2000), I(1), I(1)}).getObject()}), "TypeError",
                "Require a '$need' but given a '$have'");
}

TEST(BuiltinTimeEdges, Timer) {
  QV_REQUIRE_SERVER();
  AXO_Object start = InvokeTime(AXO_Builtin_timer, {});
  ASSERT_TRUE(start.is(kAxoIntType));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  AXO_Object elapsed = InvokeTime(AXO_Builtin_timer, {start});
  ASSERT_TRUE(elapsed.is(kAxoFloatType));
  double seconds = 0;
  AXO_Object_AsDouble(elapsed, seconds);
  EXPECT_GE(seconds, 0.025);
  EXPECT_LT(seconds, 10.0);
}

// ---- Locale -------------------------------------------------------------------------------------

namespace {

std::map<std::string, std::string> LocaleKeywords(const std::string& locale) {
  std::map<std::string, std::string> out;
  std::string text = qvtest::runOracle("LC_ALL=" + locale +
                                       " locale -k LC_NUMERIC LC_MONETARY LC_TIME LC_ADDRESS LC_TELEPHONE "
                                       "LC_MEASUREMENT LC_IDENTIFICATION LC_PAPER");
  for (const std::string& line : Split(text, '\n')) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out[line.substr(0, eq)] = value;
  }
  return out;
}

std::string Info(const char* key) { return Str(InvokeTime(AXO_Builtin_localeinfo, {S(key)})); }

std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

struct LocaleCase {
  uint32_t lcid;
  const char* locale;
  const char* shortDate;
  const char* timeFormat;
  const char* ansi;
};

class BuiltinLocale : public ::testing::TestWithParam<LocaleCase> {
 protected:
  void TearDown() override { AXO_SetThreadLanguage(0); }
};

TEST_P(BuiltinLocale, AgreesWithLocaleK) {
  QV_REQUIRE_SERVER();
  const LocaleCase& c = GetParam();
  std::map<std::string, std::string> k = LocaleKeywords(c.locale);
  ASSERT_FALSE(k["decimal_point"].empty()) << c.locale << " is not installed";
  InvokeTime(AXO_Builtin__system, {S("setlanguage"), I(c.lcid)});
  const std::pair<const char*, std::string> direct[] = {
      {"SDECIMAL", k["decimal_point"]},        {"STHOUSAND", k["thousands_sep"]},
      {"SCURRENCY", k["currency_symbol"]},     {"SINTLSYMBOL", Trim(k["int_curr_symbol"])},
      {"SMONDECIMALSEP", k["mon_decimal_point"]}, {"SMONTHOUSANDSEP", k["mon_thousands_sep"]},
      {"SPOSITIVESIGN", k["positive_sign"]},   {"SNEGATIVESIGN", k["negative_sign"]},
      {"ICURRDIGITS", k["frac_digits"]},       {"IINTLCURRDIGITS", k["int_frac_digits"]},
      {"IPOSSYMPRECEDES", k["p_cs_precedes"]}, {"IPOSSEPBYSPACE", k["p_sep_by_space"]},
      {"INEGSYMPRECEDES", k["n_cs_precedes"]}, {"INEGSEPBYSPACE", k["n_sep_by_space"]},
      {"IPOSSIGNPOSN", k["p_sign_posn"]},      {"INEGSIGNPOSN", k["n_sign_posn"]},
      {"S1159", Split(k["am_pm"] + ";", ';')[0]}, {"S2359", Split(k["am_pm"] + ";;", ';').size() > 1 ? Split(k["am_pm"], ';').back() : ""},
      {"SISO639LANGNAME", k["lang_ab"]},       {"SISO3166CTRYNAME", k["country_ab2"]},
      {"SABBREVCTRYNAME", k["country_ab3"]},   {"SNATIVECTRYNAME", k["country_name"]},
      {"SNATIVELANGNAME", k["lang_name"]},     {"ICOUNTRY", k["int_prefix"]},
      {"SENGCOUNTRY", k["territory"]},         {"IMEASURE", k["measurement"] == "2" ? "1" : "0"},
      {"IPAPERSIZE", k["height"] == "279" ? "1" : "9"},
  };
  for (const auto& [key, want] : direct) EXPECT_EQ(Info(key), want) << key;
  // Windows lists days from Monday, glibc from Sunday.
  std::vector<std::string> days = Split(k["day"], ';'), abdays = Split(k["abday"], ';');
  std::vector<std::string> months = Split(k["mon"], ';'), abmonths = Split(k["abmon"], ';');
  ASSERT_EQ(days.size(), 7u);
  ASSERT_EQ(months.size(), 12u);
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(Info(("SDAYNAME" + std::to_string(i)).c_str()), days[i % 7]);
    EXPECT_EQ(Info(("SABBREVDAYNAME" + std::to_string(i)).c_str()), abdays[i % 7]);
  }
  for (int i = 1; i <= 12; ++i) {
    EXPECT_EQ(Info(("SMONTHNAME" + std::to_string(i)).c_str()), months[i - 1]);
    EXPECT_EQ(Info(("SABBREVMONTHNAME" + std::to_string(i)).c_str()), abmonths[i - 1]);
  }
  EXPECT_EQ(Info("SMONTHNAME13"), "");
  EXPECT_EQ(Info("SSHORTDATE"), c.shortDate);
  EXPECT_EQ(Info("STIMEFORMAT"), c.timeFormat);
  EXPECT_EQ(Info("IDEFAULTANSICODEPAGE"), c.ansi);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04x", c.lcid);
  EXPECT_EQ(Info("ILANGUAGE"), hex);
  // Every key of the table answers a text.
  EXPECT_EQ(plat::localeInfoKeyCount(), 110);
  for (const char* key : {"SLANGUAGE", "SENGLANGUAGE", "SABBREVLANGNAME", "SLIST", "SGROUPING", "SLONGDATE", "SDATE",
                          "STIME", "IDATE", "ILDATE", "ITIME", "ITIMEMARKPOSN", "ICENTURY", "ITLZERO", "IDAYLZERO",
                          "IMONLZERO", "ICALENDARTYPE", "IFIRSTDAYOFWEEK", "IFIRSTWEEKOFYEAR", "SENGCURRNAME",
                          "SNATIVECURRNAME", "SYEARMONTH", "SSORTNAME", "IDIGITSUBSTITUTION", "IDEFAULTCODEPAGE",
                          "IDEFAULTMACCODEPAGE", "IDEFAULTEBCDICCODEPAGE", "ICURRENCY", "INEGCURR", "FONTSIGNATURE"})
    EXPECT_TRUE(InvokeTime(AXO_Builtin_localeinfo, {S(key)}).is(kAxoStringType)) << key;
  EXPECT_EQ(Repr(InvokeTime(AXO_Builtin_localeinfo, {S("NOSUCHKEY")})), "None");
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin__system, {S("getansicodepage"), I(c.lcid)})), c.ansi);
}

INSTANTIATE_TEST_SUITE_P(
    Locales, BuiltinLocale,
    ::testing::Values(LocaleCase{1033, "en_US.UTF-8", "MM/dd/yyyy", "hh:mm:ss tt", "1252"},
                      LocaleCase{1031, "de_DE.UTF-8", "dd.MM.yyyy", "HH:mm:ss", "1252"},
                      LocaleCase{1041, "ja_JP.UTF-8", "yyyy\xe5\xb9\xb4MM\xe6\x9c\x88" "dd\xe6\x97\xa5",
                                 "HH\xe6\x99\x82mm\xe5\x88\x86ss\xe7\xa7\x92", "932"}));

TEST(BuiltinLocaleDerived, WindowsFormsOfTheUsLocale) {
  QV_REQUIRE_SERVER();
  AXO_SetThreadLanguage(1033);
  const std::pair<const char*, const char*> cases[] = {
      {"SDATE", "/"}, {"STIME", ":"}, {"IDATE", "0"}, {"ITIME", "0"}, {"ICENTURY", "1"}, {"SGROUPING", "3;0"},
      {"ICURRENCY", "0"}, {"INEGCURR", "1"}, {"SLIST", ","}, {"IFIRSTDAYOFWEEK", "6"}, {"SLANGUAGE", "English (United States)"},
      {"SABBREVLANGNAME", "ENU"}, {"IDEFAULTCODEPAGE", "437"}, {"SENGCURRNAME", "US Dollar"}};
  for (const auto& [key, want] : cases) EXPECT_EQ(Info(key), want) << key;
  AXO_SetThreadLanguage(1031);
  const std::pair<const char*, const char*> german[] = {
      {"SDATE", "."}, {"IDATE", "1"}, {"ITIME", "1"}, {"ICURRENCY", "3"}, {"INEGCURR", "8"}, {"SLIST", ";"},
      {"IFIRSTDAYOFWEEK", "0"}, {"SSHORTDATE", "dd.MM.yyyy"}};
  for (const auto& [key, want] : german) EXPECT_EQ(Info(key), want) << key;
  AXO_SetThreadLanguage(0);
}

TEST(BuiltinLanguage, PerThreadAndCodePages) {
  QV_REQUIRE_SERVER();
  EXPECT_EQ(Repr(InvokeTime(AXO_Builtin__system, {S("setlanguage"), I(1031)})), "None");
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin__system, {S("getlanguage")})), "1031");
  std::string other;
  std::thread([&] {
    InvokeTime(AXO_Builtin__system, {S("setlanguage"), I(1041)});
    other = Str(InvokeTime(AXO_Builtin__system, {S("getlanguage")}));
  }).join();
  EXPECT_EQ(other, "1041");
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin__system, {S("getlanguage")})), "1031");
  // The low 32 bits, read unsigned; a missing argument is 0.
  InvokeTime(AXO_Builtin__system, {S("setlanguage"), I(0x1FFFFFFFFLL)});
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin__system, {S("getlanguage")})), "4294967295");
  InvokeTime(AXO_Builtin__system, {S("setlanguage")});
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin__system, {S("getlanguage")})), "0");

  EXPECT_EQ(Str(InvokeTime(AXO_Builtin__system, {S("getansicodepage"), I(1033)})), "1252");
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin__system, {S("getansicodepage"), I(1049)})), "1251");
  EXPECT_EQ(Repr(InvokeTime(AXO_Builtin__system, {S("getansicodepage"), I(0x7777)})), "None");
  {
    EnvScope all("LC_ALL", std::nullopt), messages("LC_MESSAGES", std::nullopt), lang("LANG", std::string("de_DE.UTF-8"));
    EXPECT_EQ(Str(InvokeTime(AXO_Builtin__system, {S("getsystemlanguage")})), "1031");
  }
  {
    EnvScope all("LC_ALL", std::string("C"));
    EXPECT_EQ(Str(InvokeTime(AXO_Builtin__system, {S("getsystemlanguage")})), "1033");
  }
  EXPECT_LT(InvokeTime(AXO_Builtin__system, {S("getsystemlanguage")}).toInt(), 65536);
  EXPECT_EQ(Repr(InvokeTime(AXO_Builtin__system, {S("other"), I(5)})), "None");
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin__system, {S("getlanguage")})), "0");
  EXPECT_RAISES(InvokeTime(AXO_Builtin__system, {}), "RuntimeError", "Null object passed to AXO_Object_AsString");
}

// ---- Host ---------------------------------------------------------------------------------------

TEST(BuiltinHost, NameMemoryAndDomain) {
  QV_REQUIRE_SERVER();
  // The computer name is the host name up to its first ".".
  std::string host = qvtest::runOracle("hostname | cut -d. -f1");
  host.pop_back();
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_hostos, {S("name")})), host);
  std::string totalKb = qvtest::runOracle("awk '/^MemTotal:/{print $2}' /proc/meminfo");
  AXO_Object memory = InvokeTime(AXO_Builtin_hostos, {S("memory"), S("unused")});
  AXO_Dictionary dict(memory);
  EXPECT_EQ(dict.size(), 2);
  EXPECT_EQ(dict.get("capacity").toInt(), std::stoll(totalKb) * 1024);
  EXPECT_GT(dict.get("available").toInt(), 0);
  EXPECT_LE(dict.get("available").toInt(), dict.get("capacity").toInt());
  EXPECT_EQ(Repr(InvokeTime(AXO_Builtin_hostos, {})), "None");
  EXPECT_EQ(Repr(InvokeTime(AXO_Builtin_hostos, {S("version")})), "None");
  EXPECT_TRUE(InvokeTime(AXO_Builtin_hostos, {S("domain")}).is(kAxoStringType));
  EXPECT_FALSE(Str(InvokeTime(AXO_Builtin_hostos, {S("domain")})).empty());
}

TEST(BuiltinHost, DrivesAgainstFindmntAndDf) {
  QV_REQUIRE_SERVER();
  std::string want = qvtest::runOracle(
      "findmnt -rn -o TARGET,MAJ:MIN | while read t m; do [ -e /sys/dev/block/$m ] && printf '%b\\n' \"$t\"; done; true");
  AXO_Object drives = InvokeTime(AXO_Builtin_drive_list, {});
  std::string have;
  AXO_List list(drives);
  for (int i = 0; i < list.size(); ++i) have += Str(list.get(i)) + "\n";
  EXPECT_EQ(have, want);
  if (list.size() == 0) GTEST_SKIP() << "no block-device file system is mounted here (a container or chroot)";

  std::string root = Str(list.get(0));
  std::vector<std::string> df = Split(qvtest::runOracle("df -B1 --output=size,used '" + root + "' | tail -1"), ' ');
  std::vector<std::string> numbers;
  for (const std::string& f : df)
    if (!f.empty()) numbers.push_back(f);
  ASSERT_EQ(numbers.size(), 2u);
  AXO_Dictionary size(InvokeTime(AXO_Builtin_drive_size, {S(root)}));
  EXPECT_EQ(size.size(), 2);
  EXPECT_EQ(size.get("capacity").toInt(), std::stoll(numbers[0]));
  // Other programs write to the disk meanwhile: ours is read between two of df's reads.
  const int64_t capacity = std::stoll(numbers[0]);
  EXPECT_TRUE(qvtest::betweenOracleReads(
      [&] { return capacity - std::stoll(qvtest::runOracle("df -B1 --output=used '" + root + "' | tail -1")); },
      [&] { return AXO_Dictionary(InvokeTime(AXO_Builtin_drive_size, {S(root)})).get("available").toInt(); }));
  EXPECT_EQ(AXO_Dictionary(InvokeTime(AXO_Builtin_drive_size, {S("/no/such/volume/here")})).size(), 0);
}

namespace {
std::string g_boxText, g_boxTitle;
bool g_boxError = false;
int FakeBox(const std::string& text, const std::string& title, bool isError) {
  g_boxText = text;
  g_boxTitle = title;
  g_boxError = isError;
  return 1;
}
int g_timeShutdownRuns = 0;
void CountTimeShutdown(void*) { ++g_timeShutdownRuns; }
}  // namespace

TEST(BuiltinHost, MessageBox) {
  QV_REQUIRE_SERVER();
  // Without a presenter (no windowing layer) the text goes to the debugger output.
  AXO_SetMessageBoxPresenter(nullptr);
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_messagebox, {S("hello")})), "0");
  EnvScope display("DISPLAY", std::string(":99"));
  AXO_SetMessageBoxPresenter(FakeBox);
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_messagebox, {I(42)})), "1");
  EXPECT_EQ(g_boxText, "42");
  EXPECT_EQ(g_boxTitle, "Information");
  EXPECT_FALSE(g_boxError);
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_messagebox, {S("x"), S("Title"), S("unused")})), "1");
  EXPECT_EQ(g_boxTitle, "Title");

  AXO_Dictionary details;
  details.setString("decode", "Disk full");
  details.setString("statement", "write(x)");
  details.setString("file", "a.axo");
  details.setInt("line", 7);
  details.setString("raised", "IOError");
  AXO_Object exception(new AXO_ExceptionType(details.getObject()));
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_messagebox, {exception})), "1");
  EXPECT_EQ(g_boxText, "Disk full\n\nwrite(x)\na.axo ( 7 )\n");
  EXPECT_EQ(g_boxTitle, "IOError");
  EXPECT_TRUE(g_boxError);

  // A service never shows a box.
  g_boxText.clear();
  AXO_SetServiceMode(true);
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_messagebox, {S("quiet")})), "0");
  EXPECT_EQ(g_boxText, "");
  AXO_SetServiceMode(false);
  AXO_SetMessageBoxPresenter(nullptr);
}

TEST(BuiltinHost, ThreadIdAndSysExit) {
  QV_REQUIRE_SERVER();
  EXPECT_EQ(Str(InvokeTime(AXO_Builtin_threadid, {})), "0");
  XPK_Testing_ResetProcessState();
  g_timeShutdownRuns = 0;
  XPK_AddShutdownFunction(CountTimeShutdown, nullptr);
  EXPECT_EQ(Repr(InvokeTime(AXO_Builtin_sys_exit, {S("ignored")})), "None");
  InvokeTime(AXO_Builtin_sys_exit, {});
  EXPECT_EQ(g_timeShutdownRuns, 1);
  XPK_Testing_ResetProcessState();
}
