// tests/fsi/fsi_readertable_test.cpp — value accessors, headers and records of reader tables.
#include "tests/fsi/fsi_test_support.h"
#include "xpl/smf/smf_writer.h"

using namespace fsitest;

namespace {

// A scan-like file with one table of each kind of field:
//   Owners (Number, Name)                       lookup table, Name styled "user"
//   Props (FileNumber, A, B, PropName, Value)   property rows (UDP)
//   Path (Number, Parent, Name, Path)           folders 2 and 3; "Root" (Path) when asked
//   T: n (own), owner (lookup), owner2 (1:1), udp (UDP), folder (Path), clock (a Time column)
// Rows of T (key columns): 1: all keys 0; 2: owner 2, owner2 3, udp 1, folder 3;
//                          3: owner 9 (no such row), owner2 2, udp 2, folder 1 (the base);
//                          4: owner 3, and owner2, udp, folder 9 (no such rows).
std::string fsiAccessorScan(const qvtest::TempDir& dir, bool withRoot) {
  const std::string path = dir.file(withRoot ? "root.fsi" : "plain.fsi");
  SMF_Writer writer(SMF_GenerationKind::genB);
  writer.open(path);
  auto text = [](const char* t) { return SMF_Value::ofText(t); };
  SMF_WriterTable owners;
  owners.addField(kSmfTypeI32, "Number", {{"Format", text("M")}});
  owners.addField(kSmfTypeString, "Name", {{"Format", text("S")}, {"style", text("user")}});
  owners.connect(writer, "Owners", 0, 10);
  for (const char* name : {"[Unknown]", "alice", "bob"}) {
    owners.assignI64(0, owners.getRowCount() + 1);
    owners.assignObject(1, text(name));
    owners.append();
  }
  SMF_WriterTable props;
  for (const char* column : {"FileNumber", "A", "B"}) props.addField(kSmfTypeI32, column, {});
  props.addField(kSmfTypeString, "PropName", {});
  props.addField(kSmfTypeString, "Value", {});
  props.connect(writer, "Props", 0, 10);
  const std::tuple<int, const char*, const char*> propRows[] = {{1, "Author", "ann"}, {2, "Title", "t2"}, {2, "Author", "bo"}};
  for (const auto& [file, name, value] : propRows) {
    props.assignI64(0, file);
    props.assignObject(3, text(name));
    props.assignObject(4, text(value));
    props.append();
  }
  SMF_WriterTable folders;
  folders.addField(kSmfTypeI32, "Number", {});
  folders.addField(kSmfTypeI32, "Parent", {});
  folders.addField(kSmfTypeString, "Name", {});
  folders.addField(kSmfTypeString, "Path", {{"style", text("pathname")}});
  folders.connect(writer, "Path", 0, 10);
  const std::tuple<int, int, const char*, const char*> folderRows[] = {{2, 1, "a", "\\a"}, {3, 2, "b", "\\a\\b"}};
  for (const auto& [number, parent, name, p] : folderRows) {
    folders.assignI64(0, number);
    folders.assignI64(1, parent);
    folders.assignObject(2, text(name));
    folders.assignObject(3, text(p));
    folders.append();
  }
  SMF_WriterTable root;
  if (withRoot) {
    root.addField(kSmfTypeString, "Path", {});
    root.connect(writer, "Root", 0, 10);
    root.assignObject(0, text("\\"));
    root.append();
  }
  SMF_WriterTable t;
  t.addField(kSmfTypeI32, "n", {});
  t.addField(kSmfTypeI32, "owner", {{"FTable", text("Owners")}, {"FShow", text("Name")}});
  t.addField(kSmfTypeI32, "owner2", {{"FTable", text("Owners")}, {"FShow", text("Name")}, {"FMode", text("1:1")}});
  t.addField(kSmfTypeI32, "udp", {{"FTable", text("Props")}, {"FShow", text("Author")}, {"FMode", text("UDP")}});
  t.addField(kSmfTypeI32, "folder", {{"FTable", text("Path")}, {"FShow", text("Path")}});
  t.addField(kSmfTypeTime, "clock", {});
  t.addField(kSmfTypeI32, "badshow", {{"FTable", text("Owners")}, {"FShow", text("Nope")}});
  t.addField(kSmfTypeI32, "level", {{"FTable", text("PathLevel")}, {"FShow", text("Bogus")}});
  t.addField(kSmfTypeI32, "levelsize", {{"FTable", text("PathLevel")}, {"FShow", text("Size")}});
  t.connect(writer, "T", 0, 10);
  const int rows[4][5] = {{1, 0, 0, 0, 0}, {2, 2, 3, 1, 3}, {3, 9, 2, 2, 1}, {4, 3, 9, 9, 9}};
  for (const auto& r : rows) {
    for (int c = 0; c < 5; ++c) t.assignI64(c, r[c]);
    t.append();
  }
  writer.close();
  return path;
}

struct FsiAccessorFixture {
  ScanOwnTables own;  // the scan's own Path table: row n-1 is folder n, Root for the base
  qvtest::TempDir dir;
  std::unique_ptr<FSI_Reader> reader;
  std::unique_ptr<FSI_ReaderTable> table;
  explicit FsiAccessorFixture(bool withRoot) {
    const std::string scan = fsiAccessorScan(dir, withRoot);
    reader = std::make_unique<FSI_Reader>(SourceFor(scan), ScriptedLua({}, {{"T", "{'n','owner','owner2','udp','folder'}"}}));
    table = std::make_unique<FSI_ReaderTable>(*reader);
    table->open("T", true);
  }
  AXO_Object accessor(const char* field) {
    AXO_Object a, p;
    table->getProperty(a, p, table->getFieldIndex(field));
    return a;
  }
};

// 1. Each mode with key 0, a present key and a missing one (the value, or the error it raises).
TEST(FsiReaderTable, AccessorsByModeAndKey) {
  for (bool withRoot : {false, true}) {
    SCOPED_TRACE(withRoot ? "with Root" : "without Root");
    FsiAccessorFixture f(withRoot);
    struct Case {
      const char* field;
      int64_t row;
      const char* value;  // repr, or null when it raises
      const char* error;
    };
    const Case cases[] = {
        {"n", 2, "2", nullptr},
        {"owner", 1, "''", nullptr},          // key 0: the default of a String column
        {"owner", 2, "'alice'", nullptr},
        {"owner", 3, nullptr, "Seek past end of table"},
        {"owner2", 1, "''", nullptr},
        {"owner2", 2, "'bob'", nullptr},
        {"owner2", 3, "'alice'", nullptr},
        {"owner2", 4, nullptr, "Seek past end of table"},
        {"udp", 4, nullptr, "Seek past end of table"},
        {"folder", 4, nullptr, "Seek past end of table"},
        {"owner", 4, "'bob'", nullptr},
        {"udp", 1, "''", nullptr},            // key 0: the empty text
        {"udp", 2, "'ann'", nullptr},
        {"udp", 3, "'bo'", nullptr},          // the second row of key 2 holds the property
        {"folder", 1, "''", nullptr},
        {"folder", 2, "'\\\\a\\\\b'", nullptr},  // folder 3 is the scan's row 2
        // Folder 1, the base: row 1 of Root when the scan has one, else the default.
        {"folder", 3, withRoot ? "'\\\\'" : "''", nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.field) + " row " + std::to_string(c.row));
      AXO_Object a = f.accessor(c.field);
      f.table->seek(c.row);
      if (c.value != nullptr) {
        AXO_Object value;
        f.table->resolveForeignKey(value, a);
        EXPECT_EQ(Repr(value), c.value);
      } else {
        XPK_Exception e = Raised([&] {
          AXO_Object value;
          f.table->resolveForeignKey(value, a);
        });
        EXPECT_STREQ(e.getType(), "DatabaseError");
        EXPECT_EQ(MessageOf(e), c.error);
      }
    }
  }
}

// 2. The tuples: lookup and one-to-one into the same table share one slot; the Path mode names
//    its column in the root table (or None); property fields describe themselves as texts.
TEST(FsiReaderTable, AccessorTuplesAndProperties) {
  FsiAccessorFixture f(true);
  EXPECT_EQ(Repr(f.accessor("n")), "(0, 0, 0)");
  EXPECT_EQ(Repr(f.accessor("owner")), "(2, 1, 0, 1, {}, '')");
  EXPECT_EQ(Repr(f.accessor("owner2")), "(3, 2, 0, 1, '')");
  EXPECT_EQ(Repr(f.accessor("udp")), "(4, 3, 1, 'Author', '')");
  EXPECT_EQ(Repr(f.accessor("folder")), "(5, 4, 3, 0, '')");
  AXO_Object a, p;
  f.table->getProperty(a, p, f.table->getFieldIndex("owner"));
  EXPECT_EQ(Repr(p), "{'name': 'owner', 'style': 'user', 'type': 'String'}");
  f.table->getProperty(a, p, f.table->getFieldIndex("udp"));
  EXPECT_EQ(Repr(p), "{'label': 'udp', 'name': 'udp', 'type': 'String'}");
  FsiAccessorFixture plain(false);
  EXPECT_EQ(Repr(plain.accessor("folder")), "(5, 4, 3, None, '')");
}

// 3. Fields that cannot be described.
TEST(FsiReaderTable, UndescribableFieldsRaise) {
  FsiAccessorFixture f(false);
  struct Case {
    const char* field;
    const char* type;
    const char* message;
  } const cases[] = {
      {"clock", "SystemError", "Invalid database field type"},  // a Time column has no type name
      {"badshow", "DatabaseError", "Nope is not a property on Owners objects."},
      {"level", "DatabaseError", "Bogus is not a property on PathLevel objects."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    XPK_Exception e = Raised([&] { f.accessor(c.field); });
    EXPECT_STREQ(e.getType(), c.type);
    EXPECT_EQ(MessageOf(e), c.message);
  }
  XPK_Exception e = Raised([&] {
    AXO_Object a, p;
    f.table->getProperty(a, p, 99);
  });
  EXPECT_EQ(MessageOf(e), "Field index out of range");
  AXO_Object bad;
  AXO_Tuple tuple;
  tuple.appendInt(77);
  tuple.appendInt(0);
  tuple.appendInt(0);
  e = Raised([&] {
    AXO_Object v;
    f.table->resolveForeignKey(v, tuple.getObject());
  });
  EXPECT_STREQ(e.getType(), "DevelopmentError");
  EXPECT_EQ(MessageOf(e), "Bad foreign key type #77 in FSI_ReaderTable");
}

// 4. Records into each container, in selection order; other containers are refused.
TEST(FsiReaderTable, RecordsIntoListsTuplesAndDictionaries) {
  FsiAccessorFixture f(true);
  AXO_Object header = NewList();
  f.table->get_header(header);
  EXPECT_EQ(AXO_List_Size(header), 5);
  f.table->seek(2);
  AXO_Object list = NewList(), dict = NewDict();
  AXO_Tuple tuple;
  f.table->get_record(list);
  f.table->get_record(tuple.getObject());
  f.table->get_record(dict);
  EXPECT_EQ(Repr(list), "[2, 'alice', 'bob', 'ann', '\\\\a\\\\b']");
  EXPECT_EQ(Repr(tuple.getObject()), "(2, 'alice', 'bob', 'ann', '\\\\a\\\\b')");
  EXPECT_EQ(Repr(dict), "{'folder': '\\\\a\\\\b', 'n': 2, 'owner': 'alice', 'owner2': 'bob', 'udp': 'ann'}");
  XPK_Exception e = Raised([&] { f.table->get_record(Str("text")); });
  EXPECT_EQ(MessageOf(e), "Unsupported type passed to FSI_ReaderTable::get_record()");
  // A table that never described its header has no accessors.
  FSI_ReaderTable fresh(*f.reader);
  fresh.open("T", true);
  fresh.seek(1);
  e = Raised([&] { fresh.get_record(NewList()); });
  EXPECT_STREQ(e.getType(), "RuntimeError");
}

}  // namespace

namespace {

// An index stand-in that serves "Path" from a file of its own, table "PathName": row n is folder
// n, row 1 the base.
class FsiTestPathIndex final : public FSI_IndexHelper {
 public:
  explicit FsiTestPathIndex(const std::string& path) { m_reader.open(path); }
  SMF_Reader& indexReader() override { return m_reader; }
  const char* servedTable() const override { return "PathName"; }

 private:
  SMF_Reader m_reader;
};

std::string g_fsiTestIndexPath;
std::unique_ptr<FSI_IndexHelper> fsiTestMakePathIndex(FSI_Reader&) {
  return std::make_unique<FsiTestPathIndex>(g_fsiTestIndexPath);
}

// 5. With an index serving "Path", folder keys read its rows directly (the base is row 1), and
//    the schema script resolved for "Path" still adjusts the served table.
TEST(FsiReaderTable, IndexServedPathFollowsTheRowConvention) {
  qvtest::TempDir dir;
  const std::string scan = fsiAccessorScan(dir, false);
  g_fsiTestIndexPath = dir.file("index.smf");
  {
    SMF_Writer writer(SMF_GenerationKind::genB);
    writer.open(g_fsiTestIndexPath);
    SMF_WriterTable names;
    names.addField(kSmfTypeI32, "Number", {});
    names.addField(kSmfTypeString, "Path", {});
    names.connect(writer, "PathName", 0, 10);
    for (const char* p : {"SRV\\DATA", "SRV\\DATA\\a", "SRV\\DATA\\a\\b"}) {
      names.assignI64(0, names.getRowCount() + 1);
      names.assignObject(1, SMF_Value::ofText(p));
      names.append();
    }
    writer.close();
  }
  FSI_Reader_SetIndexMakers(nullptr, fsiTestMakePathIndex);
  {
    FSI_Reader reader(SourceFor(scan),
                      ScriptedLua({{"Path", "function adjust(o) addFieldDefault('Marked', 'I32', 1) end\n"}}, {}));
    FSI_ReaderTable path(reader);
    path.open("Path", true);
    EXPECT_TRUE(path.isIndexServed());
    EXPECT_EQ(path.getRowCount(), 3);
    EXPECT_TRUE(path.hasField("Marked"));
    FSI_ReaderTable t(reader);
    t.open("T", true);
    AXO_Object a, p;
    t.getProperty(a, p, t.getFieldIndex("folder"));
    const std::pair<int64_t, const char*> rows[] = {{1, "''"}, {2, "'SRV\\\\DATA\\\\a\\\\b'"}, {3, "'SRV\\\\DATA'"}};
    for (const auto& [row, expected] : rows) {
      t.seek(row);
      AXO_Object value;
      t.resolveForeignKey(value, a);
      EXPECT_EQ(Repr(value), expected) << "row " << row;
    }
  }
  FSI_Reader_SetIndexMakers(nullptr, nullptr);
}

}  // namespace
