// tests/xpl/smf/smf_scripttypes_test.cpp — "smf.reader", "smf.writer" and "smf.cursor" from scripts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "tests/support/qv_test.h"
#include "tests/xpl/smf/smf_test_util.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/smf/smf_axovalue.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_scripttypes.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_edition.h"

namespace {

//! Print writes the strings inside containers in double quotes, and the later revision writes
//! truth values as numbers.
std::string dq(std::string s) {
  // Applied to the expected texts, so each is written once for both editions. The replacement is
  // plain text work: an apostrophe or the word True inside the data would be changed too.
  for (char& c : s)
    if (c == '\'') c = '"';
  if (!XPK_IsServer()) {
    // The search goes on from the place just replaced. "1" and "0" contain neither word, so the
    // loop comes to an end.
    for (auto [from, to] : {std::pair<const char*, const char*>{"True", "1"}, {"False", "0"}})
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) s.replace(at, std::strlen(from), to);
  }
  return s;
}

// SetUp writes source.fsi with three tables: "Data" with ten rows and a column of nearly each
// type, "File" and "file" with one row each. run() executes a script against it in an interpreter
// of its own, so no variable or open reader passes from one script to the next.
class SmfScriptTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script language must be started before the smf types are registered with it.
    AXO_Module_Start();
    SMF_ScriptTypes_Register(true, nullptr, nullptr);
    source = dir.file("source.fsi");
    // An XPK_Exception while building the source is turned into a test failure that shows its type
    // and text.
    try {
      SMF_Writer writer(SMF_GenerationKind::genA);
      writer.open(source);
      SMF_WriterTable t;
      t.addField(kSmfTypeString, "Name", {});
      t.addField(kSmfTypeI64, "Size", {});
      t.addField(kSmfTypeI32, "Count", {});
      t.addField(kSmfTypeFlag, "Attr", {{"SN", SMF_Value::ofText("R;H;S")}});
      t.addField(kSmfTypeTree, "Path", {{"R", SMF_Value::ofText("F")}});
      t.addField(kSmfTypeDate, "Made", {});
      t.addField(kSmfTypeDateTime, "When", {{"Format", SMF_Value::ofText("D")}});
      // The leading underscore matters: a cursor lists this column on connect but leaves it out of
      // its records until header() names it.
      t.addField(kSmfTypeString, "_note", {});
      t.connect(writer, "Data", 0, 3);
      // The odd rows, counted from 1, end in ".tmp". The filter tests depend on this order.
      const char* names[] = {"a.tmp", "b.txt", "c.tmp", "d.log", "e.tmp", "f", "g.tmp", "h", "i.tmp", "j"};
      for (int i = 0; i < 10; ++i) {
        t.row().field(0).assignUTF8(names[i]);
        // Size is the index in units of 1 MiB and Count is the row number from 1, so the expected
        // rows of a filter can be worked out by hand.
        t.assignI64(1, int64_t{1048576} * i);
        t.assignI64(2, i + 1);
        t.row().field(3).assignUTF8(i % 2 == 0 ? "R,H" : "S");
        t.row().field(4).assignUTF8(i % 3 == 0 ? "vol.dir.file" : "vol.other");
        t.row().field(5).assignUTF8("2006-06-18");
        t.row().field(6).assignUTF8("2006-06-19 11:47:22");
        t.row().field(7).assignUTF8("note");
        t.append();
      }
      // "File" and "file" differ in case alone. A reader created with 1 refuses the rows of the
      // first and serves those of the second, which shows that the restriction goes by the exact
      // name.
      SMF_WriterTable file;
      file.addField(kSmfTypeString, "Name", {});
      file.connect(writer, "File", 0, 3);
      file.row().field(0).assignUTF8("secret.doc");
      file.append();
      SMF_WriterTable lower;
      lower.addField(kSmfTypeString, "Name", {});
      lower.connect(writer, "file", 0, 3);
      lower.row().field(0).assignUTF8("open.doc");
      lower.append();
      writer.close();
    } catch (const XPK_Exception& e) {
      FAIL() << e.getType() << ": " << e.describe();
    }
  }

  //! Runs the script with SRC and DST bound to the two file names; answers its output.
  std::string run(const std::string& body, AXO_ScriptOutcome* outcome = nullptr) {
    const std::string script = "SRC = '" + source + "'\nDST = '" + dir.file("copy.fsi") + "'\n" + body;
    AXO_Interpreter interp;
    AXO_ScriptOutcome out;
    AXO_RunScript(interp, script, "main.axo", out);
    // A caller that passes an outcome expects to judge the failure itself. Without one, a failed
    // script fails the test and shows its error.
    if (outcome != nullptr) *outcome = out;
    else EXPECT_FALSE(out.failed) << out.errorClass << ": " << out.errorText << " (line " << out.errorLine << ")";
    std::string s;
    // Carriage returns are dropped so that the expected texts can use a plain newline.
    for (char c : out.output)
      if (c != '\r') s += c;
    return s;
  }

  qvtest::TempDir dir;
  std::string source;
};

TEST_F(SmfScriptTypes, CopiesATableThroughItsSchemaAndReadsItBack) {
  // Copies "Data" through its schema and compares both tables row by row, then opens the copy with
  // a cursor. The table object is released before the writer closes, and the new file is opened
  // after that.
  const std::string out = run(
      "import smf.reader\n"
      "import smf.writer\n"
      "import smf.cursor\n"
      "r = smf.reader.create()\n"
      "r.open(SRC)\n"
      "print r.tables(), r.options()\n"
      "t = r.table('Data')\n"
      "s = t.schema()\n"
      "w = smf.writer.create()\n"
      "w.options({'compressed': 1})\n"
      "w.open(DST)\n"
      "o = w.table('Copy', s)\n"
      "t.top()\n"
      "while t.more():\n"
      "    o.append(t.record())\n"
      "    t.next()\n"
      "o = None\n"
      "w.close()\n"
      "r2 = smf.reader.create()\n"
      "r2.open(DST)\n"
      "print r2.tables(), r2.options()\n"
      "c = r2.table('Copy')\n"
      "print c.rows()\n"
      "if c.fields() == t.fields():\n"
      "    print 'same fields'\n"
      "if c.schema()[1] == s[1]:\n"
      "    print 'same columns'\n"

      "t.top()\n"
      "c.top()\n"
      "same = 1\n"
      "while c.more():\n"
      "    if c.record() != t.record():\n"
      "        same = 0\n"
      "        print 'differs', c.record(), t.record()\n"
      "    c.next()\n"
      "    t.next()\n"
      "print 'same', same, t.more()\n"
      "c.seek(2)\n"
      "print c.get('Name'), c.get(1), c.record()[4]\n"
      "k = smf.cursor.create()\n"
      "print k.open(DST)\n"
      "print k.connect('Copy')\n"
      "k.filter('size >= 5mb and name = \"[.]tmp$\"')\n"
      "k.header(['NAME', 'nosuch', 'size'])\n"
      "k.range()\n"
      "while k:\n"
      "    print k.tellp(), k.record(1)\n");
  // A table's seek counts from 0, so seek(2) is the third row, c.tmp with 2 * 1048576 = 2097152,
  // and its Path prints the last part first. The cursor counts from 1: the filter asks for 5 MiB
  // or more and a name ending in .tmp, which leaves rows 7 and 9. The unknown name "nosuch" is
  // dropped from the header.
  EXPECT_EQ(out, dq(
            "[\"Data\", \"File\", \"file\"] {\"compressed\": False}\n"
            "[\"Copy\"] {\"compressed\": True}\n"
            "10\n"
            "same fields\n"
            "same columns\n"
            "same 1 False\n"
            "c.tmp 2097152 [\"other\", \"vol\"]\n"
            "[\"Copy\"]\n"
            "[\"Name\", \"Size\", \"Count\", \"Attr\", \"Path\", \"Made\", \"When\", \"_note\"]\n"
            "7 {\"Name\": \"g.tmp\", \"Size\": 6291456}\n"
            "9 {\"Name\": \"i.tmp\", \"Size\": 8388608}\n"));
}

TEST_F(SmfScriptTypes, CursorRangesAndFilters) {
  // Testing the cursor for truth moves it to the next selected row, so walk() needs no other step
  // and collects the row numbers. A bare "k" as a statement, used in some cases below, advances it
  // by one row in the same way.
  const std::string prelude =
      "import smf.cursor\n"
      "k = smf.cursor.create()\n"
      "k.open(SRC)\n"
      "k.connect('Data')\n"
      "def walk(k):\n"
      "    rows = []\n"
      "    while k:\n"
      "        rows.append(k.tellp())\n"
      "    return rows\n";
  struct Case {
    const char* body;
    const char* expected;
  };
  // range takes a first row and a count: (3, 2) gives rows 3 and 4, and (10, 5) stops at the last
  // row with just 10. A first row alone selects nothing, while no argument at all selects the
  // whole table. Setting a new range after a finished walk starts the cursor afresh. Column names
  // in filters and headers ignore case.
  const Case cases[] = {
      {"print walk(k)\n", "[]\n"},  // no range: nothing
      {"k.range()\nprint walk(k)\n", "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n"},
      {"k.range(3, 2)\nprint walk(k)\n", "[3, 4]\n"},
      {"k.range(3)\nprint walk(k)\n", "[]\n"},
      {"k.range(10, 5)\nprint walk(k)\n", "[10]\n"},
      {"k.range(0, 3)\nprint walk(k)\n", "[0, 1, 2]\n"},
      {"k.filter('name = \"tmp\"')\nk.range()\nprint walk(k)\n", "[1, 3, 5, 7, 9]\n"},
      // The range ends the filter's scan too: rows beyond it are never selected.
      {"k.filter('count >= 8')\nk.range(2, 3)\nprint walk(k)\n", "[]\n"},
      {"k.filter('count >= 3')\nk.range(2, 3)\nprint walk(k)\n", "[3, 4]\n"},
      // Past the end the agent's reader numbers the row 0.
      {"k.filter('count = 99')\nk.range()\nprint walk(k), k.tellp()\n", XPK_IsServer() ? "[] 10\n" : "[] 0\n"},
      {"k.filter('')\nk.range(4, 2)\nprint walk(k)\n", "[4, 5]\n"},
      // Compiling twice appends: the last step decides.
      {"k.filter('count = 2')\nk.filter('count = 3')\nk.range()\nprint walk(k)\n", "[3]\n"},
      {"print k.filter('count = 2', {'date_epoch': 0})\nk.range()\nprint walk(k)\n", "{}\n[2]\n"},
      {"k.range()\nk\nprint k.record()\n", R"(['a.tmp', 0, 1, 'R,H', ['file', 'dir', 'vol'], '2006-06-18', '2006-06-19 11:47:22']
)"},
      {"k.range()\nk\nprint k.record(1)['Count'], k.header(['_note', 'count']), k.record()\n",
       R"(1 [{'name': '_note', 'type': 'String'}, {'name': 'Count', 'type': 'I32'}] ['note', 1]
)"},
      {"print k.header()[0]\n", R"({'name': 'Name', 'type': 'String'}
)"},
      {"k.range()\nprint walk(k)\nk.range(9, 5)\nprint walk(k)\n", "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n[9, 10]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case runs the prelude again in a fresh interpreter, so a filter or range set by one
    // case cannot reach the next.
    EXPECT_EQ(run(prelude + c.body), dq(c.expected));
  }
}

TEST_F(SmfScriptTypes, ErrorsReachTheScript) {
  struct Case {
    const char* body;
    const char* errorClass;
    const char* text;  //!< null: only the class
  };
  // The restricted cases differ in when they fail. A reader still answers rows() and top() and
  // raises at record(), while a cursor raises at filter() already. For the writer, the schema
  // argument is a pair of table options and column list: a missing option is a KeyError, a missing
  // column list an IndexError, and a column type that is no number an AssertionError.
  const Case cases[] = {
      {"import smf.cursor\nk = smf.cursor.create()\nk.open(SRC)\nk.connect('Nope')\n", "DatabaseError",
       XPK_IsServer() ? "Unable to determine internal table location Nope" : "Database does not have a table named Nope"},
      // The agent's reader seeks to the row after the last (past the end), not beyond.
      {XPK_IsServer() ? "import smf.cursor\nk = smf.cursor.create()\nk.open(SRC)\nk.connect('Data')\nk.range(11)\n"
                      : "import smf.cursor\nk = smf.cursor.create()\nk.open(SRC)\nk.connect('Data')\nk.range(12)\n",
       "DatabaseError",
       "Seek past end of table"},
      {"import smf.cursor\nk = smf.cursor.create()\nk.open(SRC)\nk.connect('Data')\nk.filter('size >')\n",
       "InvalidFilterException", nullptr},
      {"import smf.cursor\nk = smf.cursor.create()\nk.open(7)\n", "TypeError", nullptr},
      {"import smf.cursor\nk = smf.cursor.create()\nk.tellp()\n", "DatabaseError", "Not connected"},
      {"import smf.reader\nr = smf.reader.create()\nr.open(SRC)\nt = r.table('Data')\nt.top()\nt.get('name')\n",
       "KeyError", nullptr},
      {XPK_IsServer() ? "import smf.reader\nr = smf.reader.create()\nr.open(SRC)\nt = r.table('Data')\nt.seek(11)\n"
                      : "import smf.reader\nr = smf.reader.create()\nr.open(SRC)\nt = r.table('Data')\nt.seek(12)\n",
       "DatabaseError",
       "Seek past end of table"},
      {"import smf.reader\nr = smf.reader.create(1)\nr.open(SRC)\nt = r.table('File')\nprint t.rows()\nt.top()\nt.record()\n",
       "SecurityException", "Access to this table is restricted"},
      {"import smf.cursor\nk = smf.cursor.create(1)\nk.open(SRC)\nk.connect('File')\nk.range()\nk\nk.record()\n",
       "SecurityException", "Access to this table is restricted"},
      {"import smf.cursor\nk = smf.cursor.create(1)\nk.open(SRC)\nk.connect('File')\nk.filter('name = \"s\"')\n",
       "SecurityException", "Access to this table is restricted"},
      {"import smf.writer\nw = smf.writer.create()\nw.open(DST)\nw.table('X', ({'size': 4096, 'zero': 10}, [{'type': 'x', 'name': 'a', 'tags': {}}]))\n",
       "AssertionError", nullptr},
      {"import smf.writer\nw = smf.writer.create()\nw.open(DST)\nw.table('X', ({'size': 4096}, []))\n", "KeyError", nullptr},
      {"import smf.writer\nw = smf.writer.create()\nw.open(DST)\nw.table('X', ({'size': 4096, 'zero': 1},))\n", "IndexError", nullptr},
      {"import smf.writer\nw = smf.writer.create()\nw.open(DST)\no = w.table('X', ({'size': 4096, 'zero': 1}, [{'type': 3, 'name': 'a', 'tags': {}}, {'type': 3, 'name': 'b', 'tags': {}}]))\no.append([1])\n",
       "IndexError", "list index out of range"},
      {"import smf.writer\nw = smf.writer.create()\nw.open(DST)\no = w.table('X', ({'size': 4096, 'zero': 1}, []))\no.append((1,))\n",
       "TypeError", nullptr},
      // A table object outliving the close of its writer refuses rows instead of writing them.
      {"import smf.writer\nw = smf.writer.create()\nw.open(DST)\no = w.table('X', ({'size': 4096, 'zero': 1}, []))\nw.close()\no.append([])\n",
       "DatabaseError", "Not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    AXO_ScriptOutcome outcome;
    // Passing the outcome keeps run() from reporting the expected failure as one of its own.
    run(c.body, &outcome);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.errorClass, c.errorClass) << outcome.errorText;
    // Where no text is given, the wording of the message is left open and just the class is
    // compared.
    if (c.text != nullptr) {
      EXPECT_EQ(outcome.errorText, c.text);
    }
  }
}

TEST_F(SmfScriptTypes, RestrictedReadersStillCountWalkAndDescribe) {
  // The reader is created with 1, the restricted kind. Counting rows, moving, and reading the
  // schema of "File" stay allowed; "file" and "Data" are read in full.
  const std::string out = run(
      "import smf.reader\n"
      "r = smf.reader.create(1)\n"
      "r.open(SRC)\n"
      "t = r.table('File')\n"
      "t.top()\n"
      "print t.rows(), t.more(), t.schema()[1][0]['name'], t.fields()\n"
      "u = r.table('file')\n"
      "u.top()\n"
      "print u.record(), u.get(0)\n"
      "d = r.table('Data')\n"
      "d.seek(0)\n"
      "print d.get('Name')\n");
  // The agent's reader serves a File table in the current layout: link and added columns follow
  // the stored ones.
  if (XPK_IsServer()) {
    EXPECT_EQ(out, dq(R"(1 True Name {'Name': 0}
['open.doc'] open.doc
a.tmp
)"));
  } else {
    // Index 0 is the stored column and 1 to 8 are the added ones. For the row of "file" these give
    // two zero dates for Accessed and Created, an empty LinksTo, and 1 for the remaining five.
    EXPECT_EQ(out, dq(R"(1 True Name {'Accessed': 1, 'Created': 2, 'DSI': 7, 'LinksTo': 3, 'Name': 0, 'Owner': 4, 'OwnerName': 5, 'SI': 6, 'UDP': 8}
['open.doc', '0000-00-00 00:00:00', '0000-00-00 00:00:00', '', 1, 1, 1, 1, 1] open.doc
a.tmp
)"));
  }
}

TEST_F(SmfScriptTypes, ReopeningKeepsTablesOfTheEarlierFile) {
  // The copy has one table "Y" with one row; the tables of the first file stay readable.
  const std::string out = run(
      "import smf.writer\n"
      "import smf.reader\n"
      "import smf.cursor\n"
      "w = smf.writer.create()\n"
      "w.open(DST)\n"
      "o = w.table('Y', ({'size': 4096, 'zero': 10}, [{'type': 0, 'name': 'n', 'tags': {}}]))\n"
      "o.append(['only'])\n"
      "w.close()\n"
      "r = smf.reader.create()\n"
      "r.open(SRC)\n"
      "t = r.table('Data')\n"
      "r.open(DST)\n"
      "u = r.table('Y')\n"
      "t.seek(4)\n"
      "u.top()\n"
      "print t.get('Name'), u.record(), r.tables()\n"
      "r.close()\n"
      "print r.tables(), t.get('Count')\n"
      "k = smf.cursor.create()\n"
      "k.open(SRC)\n"
      "k.connect('Data')\n"
      "k.filter('count = 2')\n"
      "k.open(DST)\n"
      "k.connect('Y')\n"
      "k.range()\n"
      "while k:\n"
      "    print k.record()\n");
  // The table taken from the first file still reads row index 4, e.tmp, after the reader has
  // opened another file, and even after it was closed. The cursor behaves differently: its filter
  // on count is gone after the second open, or the single row of "Y", which has no such column,
  // could not be selected.
  EXPECT_EQ(out, dq("e.tmp ['only'] ['Y']\n[] 5\n['only']\n"));
}

TEST_F(SmfScriptTypes, WriterOptionsAndLongRows) {
  // The second options call is empty and puts compression back to off, so a call replaces the
  // earlier options instead of adding to them. The first row has one value more than there are
  // columns, and the extra one is dropped; a row that is too short is an error, as
  // ErrorsReachTheScript shows.
  const std::string out = run(
      "import smf.writer\n"
      "import smf.reader\n"
      "w = smf.writer.create()\n"
      "w.options({'compressed': 1})\n"
      "w.options({})\n"
      "w.open(DST)\n"
      "o = w.table('X', ({'size': 4096, 'zero': 10, 'tags': {'Owner': 'me'}}, [{'type': 3, 'name': 'a', 'tags': {}}, {'type': 0, 'name': 'b', 'tags': {}}]))\n"
      "o.append([1, 'one', 'ignored'])\n"
      "o.append([2, 'two'])\n"
      "w.close()\n"
      "r = smf.reader.create()\n"
      "r.open(DST)\n"
      "print r.options()\n"
      "t = r.table('X')\n"
      "t.top()\n"
      "while t.more():\n"
      "    print t.record()\n"
      "    t.next()\n");
  EXPECT_EQ(out, dq(R"({'compressed': False}
[1, 'one']
[2, 'two']
)"));
  // The 'tags' entry of the script's schema must end up as the table's own tags, which is checked
  // here through the native reader.
  SMF_Reader reader;
  reader.open(dir.file("copy.fsi"));
  SMF_ReaderTable table;
  table.connect(reader, "X");
  const SMF_Value* owner = SMF_FindTag(table.schema().getTags(), "Owner");
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->text, "me");
}

// Gen B keeps a tag's or an option's text form: True, False and tuples come back as what they
// were. Texts that older writers stored ("1", lists) read as before.
TEST_F(SmfScriptTypes, GenBTagsAndOptionsKeepTheirKinds) {
  if (!XPK_IsServer()) QV_SKIP_NOT_FOR_THIS_RUN() << "only the server writes Gen B";
  // The tags cover a truth value, a tuple within a tuple, an empty tuple within a list, and a
  // plain integer, the kinds most easily mistaken for one another once stored as text.
  const std::string out = run(
      "import smf.writer\n"
      "import smf.reader\n"
      "w = smf.writer.create()\n"
      "w.open(DST)\n"
      "o = w.table('X', ({'size': 4096, 'zero': 10}, [{'type': 3, 'name': 'a', "
      "'tags': {'Off': False, 'Span': (2, (3,)), 'List': [4, ()], 'Count': 1}}]))\n"
      "o.append([1])\n"
      "o = None\n"
      "w.close()\n"
      "r = smf.reader.create()\n"
      "r.open(DST)\n"
      "tags = r.table('X').schema()[1][0]['tags']\n"
      "print repr(tags['Off']), repr(tags['Span']), repr(tags['List']), repr(tags['Count'])\n"
      "print type(tags['Off']), type(tags['Span']), type(tags['Span'][1]), type(tags['List']), type(tags['Count'])\n");
  // A tuple with one element prints as (3), without a comma, and so looks like a number in
  // brackets. The line of type names is what proves it came back as a tuple, and that False did
  // not turn into the integer 0.
  EXPECT_EQ(out, "False (2, (3)) [4, ()] 1\nFalseType TupleType TupleType ListType IntType\n");
  // Table options the same way (a native writer's; the script's are texts).
  const std::string file = dir.file("options.fsi");
  {
    SMF_Writer writer(SMF_GenerationKind::genB);
    writer.open(file);
    SMF_WriterTable t;
    t.addField(kSmfTypeI32, "a", {});
    SMF_Value pairValue = SMF_Value::ofList({SMF_Value::ofInt(1), SMF_Value::ofText("a")});
    // A tuple is a list value with a different form mark. Without this line the pair would be
    // stored as a list and come back as one.
    pairValue.form = SMF_Value::Form::tuple;
    // The tags are set before connect, which is where the table and its options are handed to the
    // writer.
    t.schema().setTags({{"On", SMF_Value::ofBool(true)}, {"Pair", pairValue}});
    t.connect(writer, "X", 0, 10);
    writer.close();
  }
  SMF_Reader reader;
  reader.open(file);
  ASSERT_TRUE(reader.isGenB());
  SMF_ReaderTable table;
  table.connect(reader, "X");
  // The expected text has just the two tags set above: the block size and restart interval passed
  // to connect do not show up among them.
  EXPECT_EQ(SMF_TagsRepr(table.schema().getTags()), "{'On': True, 'Pair': (1, 'a')}");
  AXO_Object options;
  // The native values are also turned into script objects, to check that the kinds survive this
  // last step and not just the reading.
  SMF_TagsToObject(table.schema().getTags(), options);
  AXO_Object on, pair;
  AXO_Dict_GetItem(options, AXO_String_New("On"), on);
  AXO_Dict_GetItem(options, AXO_String_New("Pair"), pair);
  EXPECT_TRUE(on.is(kAxoTrueType));
  EXPECT_TRUE(pair.is(kAxoTupleType));
  // What earlier writers stored reads as it always did.
  for (const char* old : {"1", "[1, 'a']", "{'Default': 1}"}) {
    // These texts carry no mark of a special kind. "1" must stay an integer and not become True,
    // and each value must print again as exactly the text it was read from.
    SMF_Value v;
    ASSERT_TRUE(SMF_ValueFromText(old, v)) << old;
    EXPECT_EQ(SMF_ValueRepr(v), old);
    EXPECT_EQ(v.form, SMF_Value::Form::plain);
  }
}

// A String column with an "API" object shows what the script's "api" makes of its text.
TEST_F(SmfScriptTypes, ApiColumnsCallTheScriptsApi) {
  const std::string apiFile = dir.file("api.fsi");
  {
    SMF_Writer writer(SMF_GenerationKind::genA);
    writer.open(apiFile);
    SMF_WriterTable t;
    // The tag's value, "owner", is the key looked up in the script's "api" dictionary. The second
    // column has no such tag and shows its stored text.
    t.addField(kSmfTypeString, "Name", {{"API", SMF_Value::ofText("owner")}});
    t.addField(kSmfTypeString, "Plain", {});
    t.connect(writer, "T", 0, 0);
    t.row().field(0).assignUTF8("S-1-5-21");
    t.row().field(1).assignUTF8("as is");
    t.append();
    writer.close();
  }
  // Shared by the scripts below, which define "api" before this part or leave it out.
  const std::string open = "import smf.reader\nr = smf.reader.create()\nr.open('" + apiFile + "')\nt = r.table('T')\nt.top()\n";
  // The function found under "owner" gets the stored text as its second argument, and its result
  // replaces the text. Reading through inner() checks that "api" is also found when the call comes
  // from within a function.
  EXPECT_EQ(run("def lookup(a, text):\n    return 'user of ' + text\n"
                "api = {'owner': lookup}\n" + open +
                "def inner():\n    return t.get('Name')\n"
                "print t.get('Name'), t.get('Plain')\n"
                "print inner()\n"),
            "user of S-1-5-21 as is\nuser of S-1-5-21\n");
  // No "api": the stored text.
  EXPECT_EQ(run(open + "print t.get('Name')\n"), "S-1-5-21\n");
  // A failing api propagates: a missing key, and a call that raises.
  AXO_ScriptOutcome outcome;
  // Here "api" exists but has no "owner", which is an error; leaving out "api" altogether, as in
  // the script before, is not.
  run("api = {}\n" + open + "print t.get('Name')\n", &outcome);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.errorClass, "KeyError") << outcome.errorText;
  // An error raised inside the called function reaches the script under its own class, here the
  // NameError for the unknown name.
  run("def broken(a, text):\n    return no_such_name\napi = {'owner': broken}\n" + open + "print t.get('Name')\n", &outcome);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.errorClass, "NameError") << outcome.errorText;
}

}  // namespace
