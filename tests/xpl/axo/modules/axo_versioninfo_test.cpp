// tests/xpl/axo/modules/axo_versioninfo_test.cpp — version information from the build's table; the
// table this program carries is read back with readelf.
#include <cstdio>

#include "tests/support/qv_oracle.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/modules/axo_versioninfo.h"
#include "xpl/platform/plat_lcid.h"

using namespace axotest;

namespace {
// A table in the generated layout.
std::string Table(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  // The length is given because the marker ends in a NUL that belongs to the table: 12 characters
  // and the NUL make 13. Built from the bare literal, the string would stop before it.
  std::string t("QV-VERSION-1\0", 13);
  for (const auto& [k, v] : pairs) {
    t += k;
    t += '\0';
    t += v;
    t += '\0';
  }
  // One more NUL where the next key would start: an empty key ends the list.
  t += '\0';
  return t;
}
std::string Key(const std::string& name) { return "\\StringFileInfo\\040904B0\\" + name; }
// Language and code page with the two bytes of each swapped: 09 04 B0 04 stands for 0409 and 04B0,
// the block that Key() names.
const std::pair<std::string, std::string> kTranslation{"\\VarFileInfo\\Translation", "0904B004"};

// Puts a table in place for one scope and gives up the override on leaving, also when an assertion
// returns early. The last test depends on this, as it reads the program's own table.
struct TableScope {
  explicit TableScope(const std::string& table) { AXO_VersionInfo_SetTable(table, true); }
  ~TableScope() { AXO_VersionInfo_SetTable({}, false); }
};

// Tells two kinds of absence apart: "<unset>" is an attribute the object does not have, "None" one
// that exists without a value.
std::string Attr(const AXO_Object& v, const char* name) {
  AXO_Object r;
  v->__getattr__(r, S(name), 0);
  if (r.isEmpty()) return "<unset>";
  return r.is(kAxoNoneType) ? "None" : Str(r);
}
std::string Item(const AXO_Object& v, const char* name) {
  AXO_Object r;
  v->__getitem__(r, S(name));
  return r.is(kAxoNoneType) ? "None" : Str(r);
}
}  // namespace

TEST(AxoVersionInfo, FieldsOfTheProductVersionAndTheStamp) {
  // "build" is the fourth part of the product version, and a fifth is ignored. With fewer than
  // four parts it comes from the stamp: "1,2" with build-45 gives 45, and of build-1 and build-2x
  // the later one counts. Spaces around parts are dropped.
  struct Case {
    const char* product;  // nullptr: no ProductVersion
    const char* stamp;
    const char* major;
    const char* minor;
    const char* revision;
    const char* build;
  } cases[] = {
      {"3, 2, 0, 17", "repo/trunk/server", "3", "2", "0", "17"},
      {"3, 2, 0", "repo/trunk/server", "3", "2", "0", "(dev build)"},
      {"1,2", "repo/tags/build-45/src", "1", "2", "<unset>", "45"},
      {" 7", "a/build-1/b/build-2x", "7", "<unset>", "<unset>", "2x"},
      {"4, 5, 6, 7, 8", "plain/path", "4", "5", "6", "7"},
      {nullptr, "x/trunk", "<unset>", "<unset>", "<unset>", "(dev build)"},
      {nullptr, "x/y", "<unset>", "<unset>", "<unset>", "<unset>"},
  };
  for (const Case& c : cases) {
    TableScope scope(c.product ? Table({kTranslation, {Key("ProductVersion"), c.product}, {Key("FileVersion"), "9.9"}})
                               : Table({kTranslation, {Key("FileVersion"), "9.9"}}));
    AXO_Object v(new AXO_VersionInfo(c.stamp));
    EXPECT_EQ(Attr(v, "Major"), c.major) << c.stamp;
    EXPECT_EQ(Attr(v, "Minor"), c.minor) << c.stamp;
    EXPECT_EQ(Attr(v, "Revision"), c.revision) << c.stamp;
    EXPECT_EQ(Attr(v, "build"), c.build) << c.stamp;
    EXPECT_EQ(Attr(v, "svnurl"), c.stamp);
    EXPECT_EQ(Attr(v, "FileVersion"), "9.9");
    EXPECT_EQ(Attr(v, "LegalCopyright"), "None");
    EXPECT_EQ(Attr(v, "ProductVersion"), c.product ? c.product : "None");
  }
  // The fields are texts, not numbers.
  TableScope scope(Table({kTranslation, {Key("ProductVersion"), "3, 2, 0, 17"}}));
  AXO_Object v(new AXO_VersionInfo("x"));
  AXO_Object major;
  v->__getattr__(major, S("Major"), 0);
  EXPECT_TRUE(major.is(kAxoStringType));
}

TEST(AxoVersionInfo, BuildLabels) {
  // Labels go by whole path segments. A "trunk" segment wins wherever it stands, but "trunks" is
  // none; "build-" must begin its segment, so "mybuild-4" gives no label, while a bare "build-"
  // gives an empty one.
  struct Case {
    const char* stamp;
    const char* label;
  } cases[] = {
      {"svn/trunk", "(dev build)"},   {"trunk", "(dev build)"},        {"build-3/trunk", "(dev build)"},
      {"trunk/build-3", "(dev build)"}, {"x/trunks/build-9", "9"},      {"a/build-/b", ""},
      {"a/mybuild-4", nullptr},        {"", nullptr},                   {"a/b/c", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> got = AXO_VersionInfo_BuildLabel(c.stamp);
    // No label and an empty label are different results, so nullptr is checked apart from "".
    if (c.label == nullptr)
      EXPECT_FALSE(got) << c.stamp;
    else
      EXPECT_EQ(got.value_or("<none>"), c.label) << c.stamp;
  }
}

TEST(AxoVersionInfo, ItemsAreReadAtTheTimeOfTheCall) {
  TableScope scope(Table({kTranslation, {Key("ProductVersion"), "1, 0"}, {Key("Comments"), "first"}}));
  AXO_Object v(new AXO_VersionInfo("x/trunk"));
  EXPECT_EQ(Item(v, "Major"), "1");  // an attribute wins
  EXPECT_EQ(Item(v, "Comments"), "first");
  EXPECT_EQ(Item(v, "CompanyName"), "None");
  // The new table has no ProductVersion, so the "1, 0" still found below can only come from the
  // object itself.
  AXO_VersionInfo_SetTable(Table({kTranslation, {Key("Comments"), "second"}}), true);
  EXPECT_EQ(Item(v, "Comments"), "second");
  EXPECT_EQ(Item(v, "ProductVersion"), "1, 0");  // attributes were fixed at construction
  // A translation entry of another language picks its block; none (or a malformed one) takes the
  // user's default language with code page 04B0.
  AXO_VersionInfo_SetTable(Table({{"\\VarFileInfo\\Translation", "07040000"}, {"\\StringFileInfo\\04070000\\Comments", "de"}}), true);
  EXPECT_EQ(Item(v, "Comments"), "de");
  char block[16];
  // The mask keeps the language half of the locale id, so the block name is always eight digits,
  // such as 040904B0.
  std::snprintf(block, sizeof block, "%04X04B0", plat::systemDefaultLcid() & 0xFFFF);
  const std::string fallback = std::string("\\StringFileInfo\\") + block + "\\Comments";
  // One entry that is too short, one of the right length that is not hexadecimal, and no entry at
  // all.
  for (const char* translation : std::initializer_list<const char*>{"0904B0", "0904B0ZZ", nullptr}) {
    if (translation)
      AXO_VersionInfo_SetTable(Table({{"\\VarFileInfo\\Translation", translation}, {fallback, "fallback"}}), true);
    else
      AXO_VersionInfo_SetTable(Table({{fallback, "fallback"}}), true);
    EXPECT_EQ(Item(v, "Comments"), "fallback") << (translation ? translation : "none");
  }
}

TEST(AxoVersionInfo, WithoutATable) {
  // No bytes, no marker, and a correct marker followed by a key "k" that has neither an end nor a
  // value.
  for (const std::string& table : {std::string(), std::string("garbage"), std::string("QV-VERSION-1\0k", 14)}) {
    TableScope scope(table);
    AXO_Object v(new AXO_VersionInfo("r/trunk"));
    for (const char* name : {"LegalCopyright", "FileVersion", "ProductVersion", "ProductName", "InternalName"})
      EXPECT_EQ(Attr(v, name), "None") << name;
    EXPECT_EQ(Attr(v, "Major"), "<unset>");
    // The label comes from the stamp, so it is there even without a table.
    EXPECT_EQ(Attr(v, "build"), "(dev build)");
    EXPECT_EQ(Item(v, "Comments"), "None");
  }
}

TEST(AxoVersionInfo, TheProgramsOwnTableAsReadelfShowsIt) {
  // readelf runs as another process, for which /proc/self would be its own program, so the path
  // carries this test's process id.
  const std::string sections = qvtest::runOracle("readelf -p .qv_version /proc/" + std::to_string(getpid()) + "/exe");
  EXPECT_NE(sections.find("3, 2, 0, 17"), std::string::npos) << sections;
  EXPECT_NE(sections.find("\\StringFileInfo\\040904B0\\ProductVersion"), std::string::npos) << sections;
  AXO_Object v;
  AXO_VersionInfo_Create(v, T({}), AXO_Dictionary());
  EXPECT_EQ(Attr(v, "ProductVersion"), "3, 2, 0, 17");
  EXPECT_EQ(Attr(v, "Major"), "3");
  // The fourth part of the table's version, so this holds whatever the source stamp says.
  EXPECT_EQ(Attr(v, "build"), "17");
  EXPECT_EQ(Attr(v, "InternalName"), "axo_tests");
  EXPECT_EQ(Attr(v, "svnurl"), AXO_VersionInfo_SourceStamp());
  EXPECT_NE(sections.find("axo_tests"), std::string::npos);
}
