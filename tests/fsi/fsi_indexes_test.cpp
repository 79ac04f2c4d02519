// tests/fsi/fsi_indexes_test.cpp — the path-name and user indexes: their rows against Python's
// computation from the manifest, the hidden forms, the hiding flags and the build's failures.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "fsi/fsi_indexcache.h"
#include "fsi/fsi_pathlevel.h"
#include "tests/fsi/fsi_test_support.h"
#include "xpl/epa/epa_stringdigest.h"
#include "xpl/smf/smf_field.h"
#include "xpl/smf/smf_writer.h"

using namespace fsitest;

namespace {

std::string fsiOracle(const std::string& arguments) {
  return qvtest::runOracle(std::string(QV_PYTHON) + " " + QV_SOURCE_DIR + "/tests/fsi/pathname_oracle.py " + arguments);
}

//! A reader over `scan` with `base` (empty: none) and the reference layer with `options` (or
//! none at all).
std::unique_ptr<FSI_Reader> fsiIndexReader(const std::string& scan, const std::vector<std::string>& base,
                                           const AXO_Object& options, AXO_Object lua = AXO_Object()) {
  AXO_Object source = SourceFor(scan);
  if (!base.empty()) {
    AXO_Object list = NewList();
    for (const auto& item : base) AXO_List_Append(list, Str(item));
    SetItem(source, "base", list);
  }
  if (lua.isEmpty()) lua = ReferenceLua();
  if (!options.isEmpty()) LuaSet(lua, "options", options);
  return std::make_unique<FSI_Reader>(source, lua);
}

//! "number<TAB>levels<TAB>length<TAB>hex(path)" of every row of the index, as the oracle prints
//! them.
std::string fsiIndexRows(FSI_PathNameHelper& helper) {
  SMF_ReaderTable& table = helper.table();
  const int number = table.getFieldIndex("Number"), levels = table.getFieldIndex("Levels");
  const int length = table.getFieldIndex("Length");
  std::ostringstream out;
  for (int64_t row = 1; row <= table.getRowCount(); ++row) {
    const std::string path = helper.pathOf(row);
    int64_t n = 0, l = 0, bytes = 0;
    table.row().field(number).asI64(table.schema().getField(number), n);
    table.row().field(levels).asI64(table.schema().getField(levels), l);
    table.row().field(length).asI64(table.schema().getField(length), bytes);
    out << n << '\t' << l << '\t' << bytes << '\t' << qvtest::hexOf(path) << '\n';
  }
  return out.str();
}

AXO_Object fsiHideOptions() {
  AXO_Object options = NewDict();
  SetItem(options, "hide_paths", Int(0));  // present hides, whatever the value
  return options;
}

//! A scan of folders (number, parent, name) and no files, for the build's edge cases.
std::string fsiFolderScan(const qvtest::TempDir& dir, const char* name,
                          const std::vector<std::tuple<int, int, std::string>>& folders) {
  FSI_SynthScan scan;
  for (const auto& [number, parent, folder] : folders) {
    FSI_SynthFolder f;
    f.number = number;
    f.parent = parent;
    f.name = folder;
    f.path = "\\" + folder;
    scan.folders.push_back(f);
  }
  const std::string path = dir.file(name);
  FSI_SynthWrite(scan, path, SMF_GenerationKind::genB);
  return path;
}

}  // namespace

// 1. Every folder's path is the base plus the folder's path below the scan root, as Python's
//    posixpath.relpath gives it, with the base SRV/DATA and with none (the first folder's parent
//    is then the empty top: no path comes out empty); hidden, from the fifth level of the whole
//    path, whatever the base's length (the build once counted three levels below the base, which
//    agrees only for a base of two items); a base of six items has its last two hidden in the
//    folder rows.
TEST(FsiPathNames, PathsAreTheManifestFoldersBelowTheBase) {
  const std::string manifest = SmallManifest();
  const std::string scan = ScanOf(manifest, SMF_GenerationKind::genA);
  struct Case {
    std::vector<std::string> base;
    bool hide;
  } const cases[] = {{{"SRV", "DATA"}, false}, {{}, false},        {{"SRV", "DATA"}, true},
                     {{}, true},               {{"one"}, true},    {{"a", "b", "c", "d", "Echo", "Foxtrot"}, true},
                     {{"a", "b", "c", "d", "Echo", "Foxtrot"}, false}};
  for (const Case& c : cases) {
    std::string base;
    for (const auto& item : c.base) base += " " + item;
    SCOPED_TRACE("base" + base + (c.hide ? " hidden" : ""));
    auto reader = fsiIndexReader(scan, c.base, c.hide ? fsiHideOptions() : NewDict());
    FSI_PathNameHelper helper(*reader);
    EXPECT_EQ(helper.hidePaths(), c.hide);
    helper.openOrBuild();
    EXPECT_EQ(fsiIndexRows(helper), fsiOracle("paths '" + manifest + "/oracle.sqlite' " + (c.hide ? "1" : "0") + base));
  }
  // The first folder: row 2, one level below the base.
  auto reader = fsiIndexReader(scan, {"SRV", "DATA"}, NewDict());
  FSI_PathNameHelper helper(*reader);
  helper.openOrBuild();
  EXPECT_EQ(helper.pathOf(2), "SRV/DATA/docs/");
  EXPECT_EQ(helper.pathOf(1), "SRV/DATA/");
}

// 1.1 Hidden caches carry "~H2": those of the rule that counted levels below the base ("~H1")
//     stay beside them and are never opened; an open cache keeps its name.
TEST(FsiPathNames, HiddenCachesOfTheEarlierRuleAreNotReused) {
  qvtest::TempDir dir;
  const std::string scan = dir.file("names.fsi");
  std::filesystem::copy_file(ScanOf(SmallManifest(), SMF_GenerationKind::genA), scan);
  {
    auto reader = fsiIndexReader(scan, {"SRV"}, fsiHideOptions());
    FSI_PathNameHelper(*reader).openOrBuild();
    auto open = fsiIndexReader(scan, {"SRV"}, NewDict());
    FSI_PathNameHelper(*open).openOrBuild();
  }
  std::vector<std::string> streams;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("names.fsi:~P", 0) == 0) streams.push_back(name.substr(9));
  }
  std::sort(streams.begin(), streams.end());
  EXPECT_EQ(streams, (std::vector<std::string>{":~PD~V32~H2~SRV.SMF", ":~PD~V32~SRV.SMF", ":~PS~V32~H2~SRV.TXT", ":~PS~V32~SRV.TXT"}));
}

// 2. The hidden component form and the file-name mask against Python's hashlib and base64.
TEST(FsiPathNames, HiddenFormsAgreeWithPython) {
  const std::string undecodable = "\xed\xb2\x80\xed\xb3\xbf" "ab";  // U+DC80, U+DCFF as the scan keeps them
  const std::vector<std::string> components = {
      "x", "ab", "abc", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80z", std::string(127, 'a') + std::string(64, 'b') + std::string(64, 'c'),
      undecodable, "\xff\xfe" "raw"};
  const std::vector<std::string> files = {"ab.txt", "report.txt", ".profile", "a.abcdefghijklmnopqrst", "archive.tar.gz"};
  EPA_StringDigest digest;
  std::string ours, hex;
  for (const auto& name : components) {
    FSI_HiddenComponent(name, digest, ours);
    ours = qvtest::hexOf(ours);
    hex = fsiOracle("component " + qvtest::hexOf(name));
    EXPECT_EQ(ours + "\n", hex) << qvtest::hexOf(name);
  }
  FSI_HiddenComponent("ab", digest, ours);
  EXPECT_EQ(ours, "ab");
  FSI_HiddenComponent("abc", digest, ours);
  EXPECT_EQ(ours.size(), 12u);
  EXPECT_EQ(ours.substr(0, 2) + ours.substr(10), "a__c");
  for (const auto& name : files) {
    SMF_MaskName(name, true, digest, ours);
    EXPECT_EQ(qvtest::hexOf(ours) + "\n", fsiOracle("filename " + qvtest::hexOf(name))) << name;
  }
}

// 3. Folder names of undecodable bytes hide without error, alike wherever they stand; a folder
//    whose parent is no open folder is refused by name; a tree deeper than 511 levels is refused.
TEST(FsiPathNames, BuildEdgeCases) {
  qvtest::TempDir dir;
  const std::string bad = "\xed\xb2\x80\xed\xb3\xbf\xed\xb2\x81";
  const std::string scan = fsiFolderScan(
      dir, "dirty.fsi", {{2, 1, "a"}, {3, 2, "b"}, {4, 3, "c"}, {5, 4, "d"}, {6, 5, bad}, {7, 4, "e"}, {8, 7, bad}});
  auto reader = fsiIndexReader(scan, {}, fsiHideOptions());
  FSI_PathNameHelper helper(*reader);
  helper.openOrBuild();
  const std::string hidden = helper.pathOf(6);  // the fifth level: the first hidden one
  EXPECT_EQ(hidden.substr(0, 8), "a/b/c/d/");
  EXPECT_EQ(helper.pathOf(8), "a/b/c/e/" + hidden.substr(8));
  const std::string expected = fsiOracle("component " + qvtest::hexOf(bad));
  EXPECT_EQ(qvtest::hexOf(hidden.substr(8, hidden.size() - 9)) + "\n", expected);

  const std::string orphan = fsiFolderScan(dir, "orphan.fsi", {{2, 1, "a"}, {3, 2, "b"}, {4, 9, "c"}});
  auto orphanReader = fsiIndexReader(orphan, {}, NewDict());
  FSI_PathNameHelper orphanHelper(*orphanReader);
  XPK_Exception e = Raised([&] { orphanHelper.openOrBuild(); });
  EXPECT_STREQ(e.getType(), "ValueError");
  EXPECT_EQ(MessageOf(e), "Folder 4 names the parent 9, which is not a folder above it");

  std::vector<std::tuple<int, int, std::string>> chain;
  for (int i = 0; i < 512; ++i) chain.emplace_back(i + 2, i + 1, "d");
  const std::string deep = fsiFolderScan(dir, "deep.fsi", chain);
  auto deepReader = fsiIndexReader(deep, {}, NewDict());
  FSI_PathNameHelper deepHelper(*deepReader);
  e = Raised([&] { deepHelper.openOrBuild(); });
  EXPECT_STREQ(e.getType(), "AssertionError");
  EXPECT_EQ(MessageOf(e), "Folder 513 lies deeper than the index's 511 levels");
}

// 4. The user index: columns follow the caller's schema (format, style), texts come from
//    GetImageEntity, non-texts write the empty text; a hidden and an open cache stand side by side.
TEST(FsiEntity, ColumnsFollowTheSchemaAndHiddenCachesStandApart) {
  const std::string scan = ScanOf(SmallManifest(), SMF_GenerationKind::genB);
  const char* layer =
      "local base = api_call\n"
      "function api_call(command, a, b)\n"
      "  if command == 'GetImageEntitySchema' then\n"
      "    return { { name = 'Name', style = 'user' }, { name = 'Who', format = 'D' }, { name = 'Kind' } }\n"
      "  elseif command == 'GetImageEntity' then\n"
      "    return { Name = base(command, a, b).Name, Who = 'n' .. tostring(b.Number), Kind = 7 }\n"
      "  end\n"
      "  return base(command, a, b)\n"
      "end\n";
  auto rowsOf = [&](bool hide) {
    AXO_Object lua = ReferenceLua();
    LuaCompile(lua, layer);
    AXO_Object options = NewDict();
    if (hide) SetItem(options, "hide_users", Int(0));
    auto reader = fsiIndexReader(scan, {}, options, lua);
    FSI_EntityHelper helper(*reader);
    EXPECT_EQ(helper.hideUsers(), hide);
    helper.openOrBuild();
    SMF_ReaderTable& t = helper.table();
    std::string out;
    for (int i = 0; i < t.getFieldCount(); ++i) {
      const SMF_FieldMeta& meta = t.schema().getField(i);
      const SMF_Value* format = SMF_FindTag(meta.tags(), "Format");
      const SMF_Value* style = SMF_FindTag(meta.tags(), "style");
      out += meta.getName() + "/" + (format ? SMF_ValueText(*format) : "") + "/" + (style ? SMF_ValueText(*style) : "") + " ";
    }
    out += "|";
    for (int64_t row = 1; row <= std::min<int64_t>(t.getRowCount(), 3); ++row) {
      t.seek(row);
      for (int i = 0; i < t.getFieldCount(); ++i) {
        SMF_Value v;
        t.getValue(v, i);
        out += " " + SMF_ValueText(v);
      }
      out += " |";
    }
    return out;
  };
  const std::string columns = "Number/S/ Name/S/user Who/D/ Kind/S/ Security/S/ |";
  const std::string open = rowsOf(false);
  const std::string hidden = rowsOf(true);
  EXPECT_EQ(open, columns + " 1 [Unknown] n1   | 2 SYNTH\\user002 n2   | 3 SYNTH\\user003 n3   |");
  // Hidden: the script saw Number 1 for everyone; the index keeps the real numbers.
  EXPECT_EQ(hidden, columns + " 1 [Unknown] n1   | 2 SYNTH\\user002 n1   | 3 SYNTH\\user003 n1   |");
  EXPECT_EQ(rowsOf(false), open);  // each reopens its own cache
  EXPECT_EQ(rowsOf(true), hidden);
}

// 5. In the user and path-name indexes a present flag hides, whatever its value; the path-level
//    index reads "hide_paths" as an integer, so 0 (and None) show its names (it once hid for any
//    value present). Absent flags hide nowhere.
TEST(FsiEntity, PresentFlagsHideInAllThreeIndexes) {
  const std::string scan = ScanOf(SmallManifest(), SMF_GenerationKind::genA);
  struct Case {
    AXO_Object value;
    bool levelsHidden;
  } const cases[] = {{Int(0), false}, {AXO_Object(AXO_None()), false}, {Int(1), true}, {Int(-2), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Repr(c.value));
    AXO_Object options = NewDict();
    SetItem(options, "hide_users", c.value);
    SetItem(options, "hide_paths", c.value);
    auto reader = fsiIndexReader(scan, {}, options);
    EXPECT_TRUE(FSI_EntityHelper(*reader).hideUsers());
    EXPECT_TRUE(FSI_PathNameHelper(*reader).hidePaths());
    EXPECT_EQ(FSI_PathLevelHelper(*reader).hidePaths(), c.levelsHidden);
  }
  {
    AXO_Object options = NewDict();
    SetItem(options, "hide_users", Str(""));
    SetItem(options, "hide_paths", Str(""));
    auto reader = fsiIndexReader(scan, {}, options);
    EXPECT_TRUE(FSI_EntityHelper(*reader).hideUsers());
    EXPECT_TRUE(FSI_PathNameHelper(*reader).hidePaths());
  }
  auto reader = fsiIndexReader(scan, {}, NewDict());
  EXPECT_FALSE(FSI_EntityHelper(*reader).hideUsers());
  EXPECT_FALSE(FSI_PathNameHelper(*reader).hidePaths());
  EXPECT_FALSE(FSI_PathLevelHelper(*reader).hidePaths());
  auto noOptions = fsiIndexReader(scan, {}, AXO_Object());
  EXPECT_FALSE(FSI_EntityHelper(*noOptions).hideUsers());
  auto textOptions = fsiIndexReader(scan, {}, Str("hide_users"));
  EXPECT_STREQ(Raised([&] { FSI_EntityHelper helper(*textOptions); }).getType(), "TypeError");
}

std::string names0(FSI_Reader& reader, const FSI_IndexCacheLayout& layout) {
  FSI_IndexCacheNames names;
  FSI_IndexCacheNamesOf(reader, layout, names);
  return names.header;
}

// 6. Bad answers of the caller's script fail the build by name, write no header and free the
//    lock: the next build of the same cache succeeds.
TEST(FsiEntity, BadSchemaAnswersFailCleanly) {
  qvtest::TempDir dir;
  const std::string scan = dir.file("entity.fsi");
  std::filesystem::copy_file(ScanOf(SmallManifest(), SMF_GenerationKind::genA), scan);
  struct Case {
    const char* schema;
    const char* entity;
    const char* type;
  } const cases[] = {
      {"{ { format = 'S' } }", "{}", "KeyError"},
      {"{ 'Name' }", "{}", "TypeError"},
      {"'Name'", "{}", "TypeError"},
      {"{ { name = 'Name' } }", "'text'", "TypeError"},
  };
  FSI_IndexCacheLayout layout{kFsiEntityHeaderPrefix, kFsiEntityDataPrefix, kFsiEntityVersion, "", ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    AXO_Object lua = ReferenceLua();
    LuaCompile(lua, std::string("local base = api_call\nfunction api_call(command, a, b)\n"
                                "  if command == 'GetImageEntitySchema' then return ") + c.schema +
                        " end\n  if command == 'GetImageEntity' then return " + c.entity + " end\n"
                        "  return base(command, a, b)\nend\n");
    auto reader = fsiIndexReader(scan, {}, NewDict(), lua);
    FSI_IndexCacheNames names;
    FSI_IndexCacheNamesOf(*reader, layout, names);
    FSI_EntityHelper helper(*reader);
    XPK_Exception e = Raised([&] { helper.openOrBuild(); });
    EXPECT_STREQ(e.getType(), c.type) << MessageOf(e);
    // The header holds no cache line: nothing was committed.
    EXPECT_TRUE(!std::filesystem::exists(names.header) || std::filesystem::file_size(names.header) == 0);
  }
  auto reader = fsiIndexReader(scan, {}, NewDict());
  FSI_EntityHelper helper(*reader);
  helper.openOrBuild();
  EXPECT_EQ(helper.table().getRowCount(), 5);  // "[Unknown]" and the four owners
  EXPECT_GT(std::filesystem::file_size(names0(*reader, layout)), 0u);
}

// 7. Reader tables read PathName fields through the index, Path and UNC alike.
TEST(FsiPathNames, PathNameFieldsReadTheIndex) {
  const std::string scan = ScanOf(SmallManifest(), SMF_GenerationKind::genA);
  AXO_Object lua = ScriptedLua({{"File", "function adjust(options)\n"
                                         "  addFieldShadow('Folder', 'PathNumber', { FTable = 'PathName', FShow = 'Path' })\n"
                                         "  addFieldShadow('Share', 'PathNumber', { FTable = 'PathName', FShow = 'UNC' })\n"
                                         "end\n"}},
                               {{"File", "{'Name', 'Folder', 'Share'}"}});
  AXO_Object source = SourceFor(scan);
  AXO_Object base = NewList();
  AXO_List_Append(base, Str("S"));
  SetItem(source, "base", base);
  FSI_Reader reader(source, lua);
  FSI_ReaderTable files(reader);
  files.open("File", true);
  AXO_Object header = NewList();
  files.get_header(header);
  EXPECT_EQ(Repr(AXO_List(header).get(1)), "{'name': 'Folder', 'style': 'pathname', 'type': 'String'}");
  std::string seen;
  for (int64_t row : {int64_t{1}, int64_t{3}, int64_t{6}}) {
    files.seek(row);
    AXO_Object record = NewList();
    files.get_record(record);
    seen += Repr(record);
  }
  EXPECT_EQ(seen, "['readme.txt', 'S/', 'S/']['report.txt', 'S/docs/', 'S/docs/']['caf\xc3\xa9.doc', 'S/docs/a/', 'S/docs/a/']");
}
