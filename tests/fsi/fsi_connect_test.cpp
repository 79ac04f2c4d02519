// tests/fsi/fsi_connect_test.cpp — connecting tables through their Lua schema scripts.
#include "tests/fsi/fsi_test_support.h"

using namespace fsitest;

namespace {

struct FsiConnectFixture {
  ScanOwnTables own;  // the schema scripts over the scan's own tables
  std::unique_ptr<FSI_Reader> reader;
  FsiConnectFixture(const std::map<std::string, std::string>& scripts, const std::map<std::string, std::string>& columns) {
    reader = std::make_unique<FSI_Reader>(SourceFor(ScanOf(SmallManifest(), SMF_GenerationKind::genA)),
                                          ScriptedLua(scripts, columns));
  }
  std::unique_ptr<FSI_ReaderTable> connect(const std::string& name, const AXO_Object& options = NewDict()) {
    auto table = std::make_unique<FSI_ReaderTable>(*reader);
    table->connect(name, options, true);
    return table;
  }
  std::vector<std::string> selectedNames(FSI_ReaderTable& table) {
    std::vector<std::string> out;
    for (int i = 0; i < table.selectedCount(); ++i) out.push_back(table.schema().getFieldName(table.selectedField(i)));
    return out;
  }
};

// 1. A logical table: the script defines its columns and fills its one row.
TEST(FsiConnect, LogicalTableHasOneRowWithTheScriptsValues) {
  FsiConnectFixture f({{"Summary",
                        "function vtable(options)\n"
                        "  addFieldDefault('label', 'String', 'none')\n"
                        "  addFieldDefault('count', 'I32', 5)\n"
                        "  addFieldDefault('total', 'I64', 0)\n"
                        "end\n"
                        "function vtable_record(options)\n"
                        "  fieldSetAXO('ready', 0)\n"
                        "  fieldSetAXO(options.size, 2)\n"
                        "end\n"
                        "columns = {'label', 'count', 'total'}\n"}},
                      {});
  AXO_Object options = NewDict();
  SetItem(options, "size", Int(4096));
  auto table = f.connect("Summary", options);
  EXPECT_EQ(table->getRowCount(), 1);
  AXO_Object header = NewList();
  table->get_header(header);
  table->top();
  table->next();
  AXO_Object record = NewList();
  table->get_record(record);
  // The assigned values, the others the fields' defaults.
  EXPECT_EQ(Repr(record), "['ready', 5, 4096]");
}

// 2. The name cases: unknown tables, exact hasField, case-blind renames, skipped columns.
TEST(FsiConnect, NamesAndColumnLists) {
  FsiConnectFixture f({{"File",
                        "function adjust(options)\n"
                        "  assert(hasField('Name') and not hasField('NAME'))\n"
                        "  assert(toboolean('true') and toboolean(2) and toboolean(true))\n"
                        "  assert(not toboolean(0) and not toboolean('yes') and not toboolean(nil))\n"
                        "  setFieldName('SIZE', 'Bytes')\n"
                        "  setFieldStyle('bytes', 'bytes')\n"
                        "  setFieldTags('nAmE', { label = 'File name' })\n"
                        "  addFieldShadow('Owner', 'ModifiedBy', { FTable = 'Entity', FShow = 'SID' })\n"
                        "  addFieldShadow('Owner', 'Name')\n"  // exists now: nothing happens
                        "  local tags = getFieldTags('NAME')\n"
                        "  assert(tags.label == 'File name' and tags.Format == 'S')\n"
                        "end\n"},
                       {"Path", "view = 1\n"}},
                      {{"File", "{'Name', 'Missing', 'Bytes', 'Owner', 'Name', 'Size'}"}});
  auto file = f.connect("File");
  // Operations on a field that is not there: None, or nothing done.
  for (const char* method : {"getFieldTags", "setFieldStyle", "setFieldName", "noSuchMethod"}) {
    AXO_Tuple args;
    args.appendString(method);
    args.appendString("nothing");
    args.appendString("x");
    AXO_Object result;
    file->callOperation(result, method, args);
    EXPECT_TRUE(result.is(kAxoNoneType)) << method;
  }
  EXPECT_EQ(f.selectedNames(*file), (std::vector<std::string>{"Name", "Bytes", "Owner", "Name"}));
  AXO_Object header = NewList();
  file->get_header(header);
  EXPECT_EQ(Repr(AXO_List(header).get(1)), "{'name': 'Bytes', 'style': 'bytes', 'type': 'I64'}");
  file->seek(1);
  AXO_Object record = NewList();
  file->get_record(record);
  EXPECT_EQ(Repr(record), "['readme.txt', 120, 'S-1-22-1-1002', 'readme.txt']");

  XPK_Exception e = Raised([&] { f.connect("NoSuchTable"); });
  EXPECT_STREQ(e.getType(), "DatabaseError");
  EXPECT_EQ(MessageOf(e), "No physical or logical table named NoSuchTable");
  const char* type = e.findString("type");
  ASSERT_NE(type, nullptr);
  EXPECT_STREQ(type, "Runtime");

  // With "view" in the options and no "columns", nothing is selected (and no list is asked for).
  AXO_Object view = NewDict();
  SetItem(view, "view", Int(1));
  auto path = f.connect("Path", view);
  EXPECT_EQ(path->selectedCount(), 0);
  EXPECT_EQ(path->getRowCount(), 45);
}

// 3. A column list of 257 names is refused; 256 are taken.
TEST(FsiConnect, AtMost256SelectedFields) {
  for (int n : {256, 257}) {
    SCOPED_TRACE(n);
    std::string list = "{";
    for (int i = 0; i < n; ++i) list += "'Name',";
    list += "}";
    FsiConnectFixture f({}, {{"File", list}});
    if (n == 256) {
      EXPECT_EQ(f.connect("File")->selectedCount(), 256);
    } else {
      XPK_Exception e = Raised([&] { f.connect("File"); });
      EXPECT_STREQ(e.getType(), "DatabaseError");
      EXPECT_EQ(MessageOf(e), "Too many selected fields");
    }
  }
}

// 4. Failing schema scripts report the Lua error with its line; bad operations their own errors.
TEST(FsiConnect, FailingSchemaScriptsRaiseWithTheirLine) {
  struct Case {
    const char* script;
    const char* type;
    const char* part;  // a part of the message
  } const cases[] = {
      {"x = 1\ny = = 2\n", "LuaInterpreterException", ":2:"},
      {"function adjust(o)\n  local a = 1\n  error('bad schema')\nend\n", "LuaInterpreterException", ":3: bad schema"},
      // The system's own errors cross the Lua frames unchanged.
      {"function adjust(o) addFieldDefault('x', 'Float', 0) end\n", "DevelopmentError", "Unsupported column type"},
      {"function adjust(o) addFieldShadow('x', 'nothing') end\n", "DatabaseError", "The shadow field x does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FsiConnectFixture f({{"File", c.script}}, {});
    XPK_Exception e = Raised([&] { f.connect("File"); });
    EXPECT_STREQ(e.getType(), c.type);
    EXPECT_NE(MessageOf(e).find(c.part), std::string::npos) << MessageOf(e);
  }
}

// 5. A caller without a usable Lua state is refused before any work.
TEST(FsiConnect, NoLuaStateIsATypeError) {
  FSI_Reader reader(SourceFor(ScanOf(SmallManifest(), SMF_GenerationKind::genA)), Str("not lua"));
  EXPECT_EQ(reader.getLua(), nullptr);
  FSI_ReaderTable table(reader);
  XPK_Exception e = Raised([&] { table.open("File", true); });
  EXPECT_STREQ(e.getType(), "TypeError");
  EXPECT_FALSE(table.isConnected());
}

// 6. The reader shares the caller's dictionary: keys added later are visible.
TEST(FsiConnect, ReaderSharesTheSourceDictionary) {
  AXO_Object source = SourceFor(ScanOf(SmallManifest(), SMF_GenerationKind::genA));
  FSI_Reader reader(source, ReferenceLua());
  SetItem(source, "epoch", Str("20240101"));
  EXPECT_EQ(Repr(reader.parameters().get("epoch")), "'20240101'");
  EXPECT_NE(reader.getLua(), nullptr);
}

}  // namespace
