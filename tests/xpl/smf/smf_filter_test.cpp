// tests/xpl/smf/smf_filter_test.cpp — column conditions and filter programs over a small table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/xpl/smf/smf_test_util.h"
#include "xpl/axo/object/axo_core.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/platform/plat_time.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_filter.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_writer.h"

namespace {

using smftest::catchError;

// Writes a five-row table to a temporary file, reads it back and checks which rows a filter
// statement selects. The fixture turns the rows into a file with a writer, closes it, then opens a
// reader and connects a table to it; each statement is compiled into a filter bound to that table,
// which is asked to match row by row. Expected results are row numbers counted from 1 in the order
// of the sample rows, so changing a row or its place changes expectations throughout. Later tests
// cover column definitions, relative dates, token lists, errors, size limits, derived filters and
// Lua calls.
struct Row {
  const char* name;
  int64_t size;
  int32_t count;
  // Permission bits: 0x1ff is all nine, 0x180 is owner read and write, 0x100 is owner read alone.
  // So "mode is [ur, uw]" picks row 3 only, while "mode has ur, uw" also takes the rows with
  // 0x1ff.
  int32_t mode;
  const char* attr;
  std::vector<std::string> path;
  const char* made;
  const char* when;
};

// The values sit on the edges the tests probe: row 5 is exactly 5 MB, row 3 is one byte over 1 GB,
// and the date-times of rows 1 and 5 differ by one second. Row 4 holds the empty or zero form of
// nearly every column.
const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
      {"report.tmp", 6 * 1048576, 10, 0x1ff, "R,H", {"vol1", "Users", "report.tmp"}, "2006-06-18", "2006-06-19 11:47:22"},
      {"Notes.TXT", 100, 11, 0x100, "", {"vol1", "Data", "Notes.TXT"}, "2006-07-01", "2006-06-19 08:00:00"},
      {"dir/sub/archive.tar.gz", 1073741825, 12, 0x180, "S", {"vol2", "x*y"}, "2005-06-18", "2007-01-01 00:00:00"},
      {"", 0, 13, 0, "R", {}, "0000-00-00", "0000-00-00 00:00:00"},
      {"abcdefghijklmn", 5 * 1048576, -5, 0x1ff, "R,H,S", {"vol1", "abc"}, "2006-06-25", "2006-06-19 11:47:23"},
  };
  return kRows;
}

// gtest builds a new fixture for each test, so every test has its own file and table. Columns that
// a "def" statement adds therefore stay within one test, though they are shared by all filters of
// that test.
class SmfFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Catching here reports the exception's type and text. A fatal failure in SetUp also keeps the
    // test body from running on an unconnected table.
    try {
      build();
    } catch (const XPK_Exception& e) {
      FAIL() << e.getType() << ": " << e.getShow();
    }
  }
  void build() {
    AXO_ObjectModel_Start();
    path = dir.file("t.fsi");
    SMF_Writer writer;
    writer.open(path);
    SMF_WriterTable t;
    // The order of these calls fixes the indexes used when rows are filled: Name is 0, Size 1, and
    // so on up to _hidden at 10.
    t.addField(kSmfTypeString, "Name", {});
    t.addField(kSmfTypeI64, "Size", {});
    t.addField(kSmfTypeI32, "Count", {});
    t.addField(kSmfTypeI32, "mode", {});
    // Short and long names pair up by position, so R and ReadOnly name the same flag. That is why
    // "attr has [R, hidden]" may mix both forms.
    t.addField(kSmfTypeFlag, "Attr", {{"SN", SMF_Value::ofText("R;H;S")}, {"LN", SMF_Value::ofText("ReadOnly;Hidden;System")}});
    t.addField(kSmfTypeTree, "Path", {{"R", SMF_Value::ofText("F")}, {"S", SMF_Value::ofText("\\")}});
    t.addField(kSmfTypeDate, "Made", {});
    t.addField(kSmfTypeDateTime, "When", {{"Format", SMF_Value::ofText("D")}});
    // Gets no value in any row; it exists for the malformed-statement case "at = 1", which expects
    // "Not implemented".
    t.addField(kSmfTypeTime, "At", {});
    // Holds 11 in every row, which equals Count in row 2 alone; "count == other" relies on that.
    t.addField(kSmfTypeI32, "Other", {});
    t.addField(kSmfTypeString, "_hidden", {});
    // Connecting comes after the last addField, and rows are appended only once the table is
    // connected.
    t.connect(writer, "T", 0, 2);
    for (const Row& r : rows()) {
      // One row buffer serves all appends, so each column the tests read is assigned anew on every
      // pass.
      t.row().field(0).assignUTF8(r.name);
      t.assignI64(1, r.size);
      t.assignI64(2, r.count);
      t.assignI64(3, r.mode);
      t.row().field(4).assignUTF8(r.attr);
      SMF_Value list;
      list.kind = SMF_Value::Kind::list;
      for (const std::string& c : r.path) list.items.push_back(SMF_Value::ofText(c));
      t.assignObject(5, list);
      t.row().field(6).assignUTF8(r.made);
      t.row().field(7).assignUTF8(r.when);
      t.assignI64(9, 11);
      t.row().field(10).assignUTF8("h");
      t.append();
    }
    // The reader opens the same path next, so the file has to be complete by then.
    writer.close();
    reader.open(path);
    table.connect(reader, "T");
  }

  //! Row numbers (from 1) that the statement selects; an exception fails the test.
  std::vector<int> select(const char* statement, SMF_RecordFilter* use = nullptr) {
    try {
      return selectOrRaise(statement, use);
    } catch (const XPK_Exception& e) {
      // The list returned after this holds -1, which is no row number, so the caller's comparison
      // fails too and shows the statement's trace.
      ADD_FAILURE() << statement << ": " << e.getType() << ": " << e.describe();
      return {-1};
    }
  }
  // Lets exceptions through for tests that expect one. A filter passed in keeps its program:
  // compiling appends to it, so an empty statement on a compiled filter just runs the steps it
  // already has.
  std::vector<int> selectOrRaise(const char* statement, SMF_RecordFilter* use = nullptr) {
    SMF_RecordFilter own(table, &reader);
    SMF_RecordFilter& filter = use != nullptr ? *use : own;
    bool notCacheable = false;
    filter.compile(statement, notCacheable, nullptr);
    std::vector<int> out;
    // After top() the first next() lands on row 1. The loop ends when the cursor passes the row
    // count, so the last row is still tested.
    table.top();
    for (table.next(); table.getCursor() <= table.getRowCount(); table.next()) {
      bool ok = false;
      filter.match(ok);
      if (ok) out.push_back(static_cast<int>(table.getRowNumber()));
    }
    return out;
  }

  // Members are destroyed in reverse order: the table goes before the reader it is connected to,
  // and both go before the directory that holds their file.
  qvtest::TempDir dir;
  std::string path;
  SMF_Reader reader;
  SMF_ReaderTable table;
};

using Rows = std::vector<int>;

// Each statement gets a fresh filter, so no case depends on the one before. Text matching ignores
// case unless "ce" or "exactcase" is given: 'notes' finds Notes.TXT, and with "ce" it finds
// nothing.
TEST_F(SmfFilter, ConditionsOfEveryColumnType) {
  struct Case {
    const char* statement;
    Rows expected;
  };
  // Some results need working out. In "count in [(10, 2)]" the pair is a start and a distance with
  // both ends included, so 10, 11 and 12 match. For dates, "<>" wants every given part to differ:
  // "made <> 2006-06" rejects 2006-07 for its year and 2005-06 for its month, leaving the zero
  // date of row 4. "name+30" skips past the end of every name and leaves an empty text. An empty
  // flag set is contained in every row, but equals only row 2.
  const Case cases[] = {
      // String: regular expressions, parts, skips, sets, case.
      {"name = '[.]tmp$'", {1}},
      {"name == 'notes'", {2}},
      {"name,ce = 'notes'", {}},
      {"name ne 'e'", {4}},
      {"name.end = '^gz$'", {3}},
      {"name.end eq '^$'", {4, 5}},
      {"name,tail = '^archive'", {3}},
      {"name+3 = '^defg'", {5}},
      {"name+30 = '^$'", {1, 2, 3, 4, 5}},
      {"name in ['notes.txt', 'REPORT.TMP']", {1, 2}},
      {"name,ce in ['notes.txt', 'report.tmp']", {1}},
      {"name ['']", {4}},
      // I64 with units, words and another column.
      {"size >= 5mb", {1, 3, 5}},
      {"size > 1 GB", {3}},
      {"size lt 100", {4}},
      {"size <> 100", {1, 3, 4, 5}},
      {"size = 5MB", {5}},
      {"size >= size", {1, 2, 3, 4, 5}},
      // I32: comparisons, sets with ranges, another column, the mode bits.
      {"count >= 12", {3, 4}},
      {"count < 0", {5}},
      {"count in [(10, 2)]", {1, 2, 3}},
      {"count in [(13, 0), '13']", {4}},
      {"count == other", {2}},
      {"mode has ur, uw", {1, 3, 5}},
      {"mode is [ur, uw]", {3}},
      {"mode has [s]", {}},
      {"mode has ox, or", {1, 5}},
      {"mode gt > 256", {1, 3, 5}},
      // Flag: has / is with short and long names.
      {"attr has r", {1, 4, 5}},
      {"attr has [R, hidden]", {1, 5}},
      {"attr is r", {4}},
      {"attr = [r, h]", {1}},
      {"attr is []", {2}},
      {"attr has []", {1, 2, 3, 4, 5}},
      // Tree: equality, wildcards, contains, end, case.
      {"path = 'vol1.users.report.tmp'", {1}},
      {"path,exactcase = 'vol1.users.report.tmp'", {}},
      {"path,exactcase = 'vol1.Users.report.tmp'", {1}},
      {"path,exactcase = 'VOL1*'", {1, 2, 5}},
      {"path <> 'vol1*'", {3, 4}},
      {"path = 'vol2.x?y'", {3}},
      {"path contains 'data'", {2}},
      {"path,exactcase contains 'data'", {}},
      {"path:end = 'abc'", {5}},
      {"path:end = ''", {4}},
      {"path:end = 'txt'", {2}},
      {"path:is_malformed", {}},
      // Date: patterns, 8 and 14 digit numbers, weekdays, other columns.
      {"made = 2006-06-18", {1}},
      {"made = 20060618", {1}},
      {"made = 20060618235959", {1}},
      {"made = * 6", {1, 3, 5}},
      {"made <> 2006-06", {4}},
      {"made <> 2005-07", {1, 4, 5}},
      {"made < 2006", {3, 4}},
      {"made >= 2006-06-20", {2, 5}},
      {"made ge 2006 6 18", {1, 2, 5}},
      {"made on sunday", {1, 5}},
      {"made on sat", {2, 3}},
      // DateTime: all six components.
      {"when = 20060619114722", {1}},
      {"when > 2006-06-19 11:47:22", {3, 5}},
      {"when = 2006-06-19", {1, 2, 5}},
      {"when < * * * 9", {2, 3, 4}},
      {"when > made", {1, 3}},
      {"when - 1 day > made", {1, 3}},
      {"when > made + 1 day", {1, 3}},
      {"when > made + 2 days", {3}},
      {"when + 7 days > made", {1, 3, 4, 5}},
      {"when > made - 1 week", {1, 3, 4, 5}},
  };
  // EXPECT rather than ASSERT, so one wrong statement does not hide the results of those after it;
  // the trace names the statement.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(select(c.statement), c.expected);
  }
}

// Checks how conditions combine. "not" covers only the next condition or group: "not size >= 5MB
// and count = 11" gives row 2, whereas negating the whole would give rows 1, 3, 4 and 5.
TEST_F(SmfFilter, ProgramsCombineConditions) {
  struct Case {
    const char* statement;
    Rows expected;
  };
  // Grouping to the right shows in "count = 99 and count = 10 or count = 10": the first condition
  // is false everywhere, so nothing matches, though the usual precedence would give row 1. The
  // name lengths are 10, 9, 22, 0 and 14. "name@length 10 >" thus leaves out row 1, and adding the
  // length twice gives 20, 18, 44, 0 and 28, of which rows 1, 3 and 5 reach 20.
  const Case cases[] = {
      {"", {1, 2, 3, 4, 5}},
      {"size >= 5MB and name = '[.]tmp$'", {1}},
      {"size >= 5MB or count = 11", {1, 2, 3, 5}},
      {"not size >= 5MB", {2, 4}},
      {"not size >= 5MB and count = 11", {2}},
      {"count = 12 or not name = 'x'", {1, 3, 4, 5}},
      // No precedence: a and b or c is a and (b or c).
      {"count = 99 and count = 10 or count = 10", {}},
      {"count = 10 and count = 99 or size = 6MB", {1}},
      {"count = 10 or count = 11 and count = 99", {1}},
      {"(count = 10 or count = 11) and size < 1000", {2}},
      {"not (count = 10 or count = 11)", {3, 4, 5}},
      {"((count >= 11)) and (not (count = 12))", {2, 4}},
      // Steps without and/or: the last result-writing step decides.
      {"count = 10 count = 11", {2}},
      // Length totals: "@ length" adds, comparisons read the sum.
      {"name@length 10 >", {3, 5}},
      {"name@length name@length 20 >=", {1, 3, 5}},
      {"name@length 0 =", {4}},
      {"NAME = 'NOTES' AND Size < 1000", {2}},
      // Negative numbers (row 5 counts -5).
      {"count > -1", {1, 2, 3, 4}},
      {"count = -5", {5}},
      {"count <= -5 and size > -1kb", {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(select(c.statement), c.expected);
  }
}

TEST_F(SmfFilter, DefinitionsAndConditionalBlocksAssignColumns) {
  SMF_RecordFilter filter(table, &reader);
  // Rows are marked "big" or "small" by if/else and tested afterwards.
  EXPECT_EQ(select("def 'Kind' string {} "
                   "if (size >= 5mb) : (%kind 'big') elif (count = 11) : (%kind 'eleven') else : (%kind 'small') "
                   "kind = '^big$'",
                   &filter),
            (Rows{1, 3, 5}));
  // The eleven columns of the file take indexes 0 to 10, so the defined one comes next. Looking up
  // "kind" finds 'Kind', as column names ignore case.
  EXPECT_EQ(table.getFieldIndex("kind"), 11);
  SMF_RecordFilter second(table, &reader);
  // Uses the column without a "def", since the first filter already added it to the shared table.
  // The blocks mark row 2 "eleven" and row 4 "small", and the pattern accepts either.
  EXPECT_EQ(select("if (size >= 5mb) : (%kind 'big') elif (count = 11) : (%kind 'eleven') else : (%kind 'small') "
                   "kind = 'eleven|small'",
                   &second),
            (Rows{2, 4}));
  // "%" on a name that is no column only sets the option, at compile time already.
  SMF_RecordFilter third(table, &reader);
  EXPECT_EQ(select("%marker [1, 2] count = 10", &third), (Rows{1}));
  std::string repr;
  AXO_Object_ToString(third.options().get("marker"), repr);
  EXPECT_EQ(repr, "[1, 2]");
  // A definition with tags and a DateTime column defined by the statement.
  SMF_RecordFilter fourth(table, &reader);
  // The returned rows are ignored; select() still reports an exception, and the check that matters
  // is the column type below. The comma before the closing brace is part of what is tested.
  select("def 'Seen' datetime {'Format': 'D', 'X': 'y',}", &fourth);
  EXPECT_EQ(table.schema().getField(table.getFieldIndex("seen")).getType(), kSmfTypeDateTime);
}

// "within" sets only a lower bound, the epoch's day minus the given span; dates after the epoch
// pass as well. From 26 June, 7 days reach back to 19 June, so row 1 (18 June) drops out, while
// row 2 (1 July) stays although it is later than the epoch.
TEST_F(SmfFilter, WithinIsRelativeToTheDateEpoch) {
  plat::CalendarTime at{2006, 6, 26, 12, 0, 0};
  int64_t epoch = 0;
  ASSERT_TRUE(plat::secondsOfLocalTime(at, epoch));
  SMF_RecordFilter filter(table, &reader);
  AXO_Object e;
  AXO_Int_Set64(e, epoch);
  filter.setDateEpoch(e);
  EXPECT_EQ(select("made within 7 days", &filter), (Rows{2, 5}));
  SMF_RecordFilter later(table, &reader);
  // Ten days later, on 6 July, the bound moves to 29 June and row 5 (25 June) drops out too.
  AXO_Int_Set64(e, epoch + 10 * 86400);
  later.setDateEpoch(e);
  EXPECT_EQ(select("made within 7 days", &later), (Rows{2}));
  // A "%" assignment of the epoch takes effect for conditions later in the statement.
  SMF_RecordFilter inline_(table, &reader);
  const std::string statement = "%date_epoch " + std::to_string(epoch) + " made within 1 week";
  EXPECT_EQ(select(statement.c_str(), &inline_), (Rows{2, 5}));
  // The epoch as the report engine passes it: a date text, 8 or 14 digits, or a tuple of fields.
  struct TextEpoch {
    const char* epoch;  // a literal
    const char* statement;
    Rows expected;
  } texts[] = {
      {"'20060626'", "made within 3 days", {2, 5}},
      {"'20060702'", "made within 3 days", {2}},
      {"'20060626120000'", "made within 1 day", {2, 5}},
      {"(2006, 6, 20)", "made within 3 days", {1, 2, 5}},
      {"[2006, 6, 26]", "made within 3 days", {2, 5}},
  };
  for (const TextEpoch& t : texts) {
    SCOPED_TRACE(std::string(t.epoch) + " " + t.statement);
    SMF_RecordFilter f(table, &reader);
    AXO_Object value;
    // Parsing the literal gives a string for the quoted forms and a tuple or list for the
    // bracketed ones, so setDateEpoch sees each kind of object.
    AXO_Object_FromText(t.epoch, value, false, false);
    f.setDateEpoch(value);
    EXPECT_EQ(select(t.statement, &f), t.expected);
  }
  // Without an epoch: KeyError.
  SMF_RecordFilter none(table, &reader);
  // Goes through selectOrRaise, because select() would turn the expected exception into a test
  // failure.
  EXPECT_STREQ(catchError([&] { selectOrRaise("made within 7 days", &none); }).getType(), "KeyError");
  // "now" marks the statement as not cacheable.
  SMF_RecordFilter now(table, &reader);
  bool notCacheable = false;
  // Compiled directly because the select helpers keep this flag to themselves.
  now.compile("when < now", notCacheable, nullptr);
  EXPECT_TRUE(notCacheable);
  // The empty statement adds no step, so this runs the program compiled above. Every sample date
  // lies in the past, so all rows match.
  EXPECT_EQ(select("", &now), (Rows{1, 2, 3, 4, 5}));
}

TEST_F(SmfFilter, TokenListHasOneEntryPerStep) {
  SMF_RecordFilter filter(table, &reader);
  AXO_List tokens;
  // Starts as true so that the check below proves that compile() clears it.
  bool notCacheable = true;
  try {
    filter.compile("Size > 5 AND (not name = 'x') 3 >", notCacheable, &tokens);
  } catch (const XPK_Exception& e) {
    FAIL() << e.getType() << ": " << e.describe();
  }
  EXPECT_FALSE(notCacheable);
  std::string repr;
  AXO_Object_ToString(tokens.getObject(), repr);
  // Seven entries for seven steps: the size condition, "and", the opening parenthesis, "not", the
  // name condition, the closing parenthesis and the bare comparison. Column names appear in lower
  // case whatever the statement used, and the comparison without a column carries its literal.
  EXPECT_EQ(repr,
            "[{'token': 5, 'value': 'size'}, {'token': 84}, {'token': 30}, {'token': 81}, "
            "{'token': 5, 'value': 'name'}, {'token': 31}, {'token': 7, 'value': 3}]");
}

TEST_F(SmfFilter, MalformedStatementsRaiseWithThePosition) {
  struct Case {
    const char* statement;
    const char* type;
    const char* show;  //!< null: only the type is checked
  };
  // The exception type tells the stages apart: bad syntax gives InvalidFilterException, an unknown
  // or unsuitable column DatabaseError, a bad pattern its own type. Note "count in [13]": a bare
  // number is refused in a set, although '13' and (13, 0) are accepted.
  const Case cases[] = {
      {"size >= 5 zz", "InvalidFilterException", nullptr},
      {"count : 1", "InvalidFilterException", nullptr},
      {"count > - x", "InvalidFilterException", nullptr},
      {"count > -", "InvalidFilterException", nullptr},
      {"(count = 1", "InvalidFilterException", nullptr},
      {"count = 1 and (size > 1 or (count = 2)", "InvalidFilterException", nullptr},
      {"if (count = 1): (count = 2", "InvalidFilterException", nullptr},
      {"name = ", "InvalidFilterException", nullptr},
      {"attr has nosuch", "InvalidFilterException", nullptr},
      {"made on someday", "InvalidFilterException", nullptr},
      {"made within 3 fortnights", "InvalidFilterException", nullptr},
      {"if count = 1", "InvalidFilterException", nullptr},
      {"if (count = 1) (", "InvalidFilterException", nullptr},
      {"5 count", "InvalidFilterException", nullptr},
      {"count = 1) or count = 2", "InvalidFilterException", nullptr},
      {"def 'x' i32 ['a']", "InvalidFilterException", nullptr},
      {"path in 'x'", "InvalidFilterException", nullptr},
      {"name = '('", "InvalidRegularExpressionException", nullptr},
      {"nosuch = 1", "DatabaseError", nullptr},
      {"exec foo", "DevelopmentError", "Not Implemented"},
      {"at = 1", "DatabaseError", "Not implemented"},
      {"count in [(1, 10000000)]", "AssertionError", nullptr},
      {"count in [13]", "InvalidFilterException", nullptr},
      {"size > count", "DatabaseError", "Incorrect field type, expecting I64, actual I32"},
      {"size > 1.5 gb", "AssertionError", nullptr},
      {"name = @f ()", "AssertionError", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    XPK_Exception e = catchError([&] { selectOrRaise(c.statement); });
    EXPECT_STREQ(e.getType(), c.type);
    if (c.show != nullptr) {
      EXPECT_EQ(e.describe(), c.show);
    }
  }
  // Syntax errors carry the statement and a marker under the offending token.
  XPK_Exception e = catchError([&] { selectOrRaise("size >= 5 zz and count = 1"); });
  ASSERT_NE(e.findString("decode"), nullptr);
  // The whole statement is kept, including the part after the error. The position text has twelve
  // spaces, the length of "size >= 5 zz", before its marker.
  EXPECT_STREQ(e.findString("decode"), "size >= 5 zz and count = 1");
  EXPECT_STREQ(e.findString("position"), "            ?");
  e = catchError([&] { selectOrRaise("def 'x' string ('a')"); });
  EXPECT_STREQ(e.getType(), "InvalidFilterException");
  // Has to be an ASSERT, because building a std::string from a null pointer below would be
  // undefined behaviour.
  ASSERT_NE(e.findString("position"), nullptr);
  EXPECT_NE(std::string(e.findString("position")).find("Expecting {"), std::string::npos);
  // Catastrophic backtracking ends at the match limit with an error, not after hours.
  const std::string blowUp = "def 'Long' string {} %long '" + std::string(40, 'a') + "!' long = '^(a|aa)+$'";
  // Forty letters can be split into ones and twos in over 165 million ways, and the "!" makes each
  // of them fail. The pattern itself is valid, so the error comes while rows are matched.
  e = catchError([&] { selectOrRaise(blowUp.c_str()); });
  EXPECT_STREQ(e.getType(), "RuntimeException");
  EXPECT_EQ(e.describe(), "The PCRE engine returned an error");
  // A comparison literal that is not an integer fails when it is evaluated.
  EXPECT_STREQ(catchError([&] { selectOrRaise("name@length 1.5 >"); }).getType(), "AssertionError");
}

TEST_F(SmfFilter, ProgramSizeLimits) {
  // 256 conditions joined by "and" take 511 slots: the next condition is refused.
  std::string ok;
  // 256 conditions and 255 joining words make the 511 slots. No count exceeds 13, so each
  // condition holds for every row and cannot hide a lost step.
  for (int i = 0; i < 256; ++i) ok += (i > 0 ? " and " : "") + std::string("count < 100");
  EXPECT_EQ(select(ok.c_str()), (Rows{1, 2, 3, 4, 5}));
  XPK_Exception e = catchError([&] { selectOrRaise((ok + " and count > 0").c_str()); });
  EXPECT_EQ(e.describe(), "The query statement is too complex");
  // Comparisons still compile there, up to the step reserve.
  std::string many = ok + " and";
  for (int i = 0; i < 600; ++i) many += " 0 >=";
  EXPECT_STREQ(catchError([&] { selectOrRaise(many.c_str()); }).getType(), "InvalidFilterException");
  // Groups have slots of their own.
  std::string nested = ok + " and (" + ok + ")";
  // Both halves are full-sized, so this would be refused if the steps of a group counted against
  // the program around it.
  EXPECT_EQ(select(nested.c_str()), (Rows{1, 2, 3, 4, 5}));
  // Nesting is bounded: deep groups are refused instead of exhausting the stack.
  const std::string deep = std::string(150, '(') + "count = 10" + std::string(150, ')');
  // 150 levels lie within the bound and must still work, which keeps the limit from being set too
  // low.
  EXPECT_EQ(select(deep.c_str()), (Rows{1}));
  const std::string tooDeep = std::string(100000, '(');
  EXPECT_STREQ(catchError([&] { selectOrRaise(tooDeep.c_str()); }).getType(), "InvalidFilterException");
}

TEST_F(SmfFilter, CompilingTwiceAppends) {
  SMF_RecordFilter filter(table, &reader);
  EXPECT_EQ(select("count = 10", &filter), (Rows{1}));
  // Both conditions now run on each row and the later one decides, as in "count = 10 count = 11";
  // hence row 2 and not an empty result.
  EXPECT_EQ(select("count = 11", &filter), (Rows{2}));
  EXPECT_EQ(filter.count(), 2);
}

// Gives "exec N" a meaning: it is true on row N. Parsing stores N at the same index as the step it
// writes, and matching hands that index back as pc, so the two arrays must stay in step.
class ExecFilter : public SMF_RecordFilter {
 public:
  using SMF_RecordFilter::SMF_RecordFilter;
  void parseFunction(SMF_FilterTokenizer& tok) override {
    m_steps->opcode[m_count] = axotok::kwExec;
    // On entry the tokenizer stands on the argument after "exec". atoi returns 0 for text without
    // a number, and since rows count from 1, such a term matches no row.
    m_want[m_count] = std::atoi(tok.tokenText().c_str());
    // Moves on only after both the opcode and the wanted row are stored in this slot; then the
    // tokenizer leaves the argument for the parser to continue.
    ++m_count;
    tok.nextToken();
  }
  void callFunction(bool& result, int pc) override {
    result = table().getRowNumber() == m_want[static_cast<size_t>(pc)];
  }
  // Copies the derived type, so the wanted rows and the callFunction override go along; a copy of
  // the base class would lose both.
  void clone(std::unique_ptr<SMF_RecordFilter>& out) override { out = std::make_unique<ExecFilter>(*this); }

 private:
  // One entry for each possible step, so any valid pc is a valid index; steps other than exec
  // leave theirs at 0.
  std::array<int, kSmfFilterSlots> m_want{};
};

TEST_F(SmfFilter, DerivedFiltersCompileExecTermsInGroups) {
  ExecFilter filter(table, &reader);
  bool notCacheable = false;
  filter.compile("(exec 2 or exec 4) and not exec 4", notCacheable, nullptr);
  EXPECT_TRUE(notCacheable);
  // Row 2 passes both sides. Row 4 passes the group but is then rejected by "not exec 4".
  EXPECT_EQ(select("", &filter), (Rows{2}));
}

TEST_F(SmfFilter, AtFunctionsCallTheReadersLua) {
  // A reader that supplies a Lua state through getLua(), which is where the filter's "@name"
  // functions run. The member keeps the state alive; callers get a plain pointer and do not own
  // it.
  class LuaReader : public SMF_Reader {
   public:
    LuaReader() { AXO_Lua::create(m_lua, false); }
    AXO_Lua* getLua() override { return static_cast<AXO_Lua*>(m_lua.get()); }
    AXO_Object m_lua;
  };
  LuaReader lr;
  lr.open(path);
  SMF_ReaderTable t;
  t.connect(lr, "T");
  AXO_Object out;
  AXO_Tuple args;
  args.appendString(
      "function api_call(name, a, b) if name == 'exts' then return {a, b} elseif name == 'one' then return 'A.T' end "
      "return 7 end");
  // Runs the script once so that api_call is defined before any statement calls it. It answers
  // 'exts' with a table of its arguments, 'one' with a string and any other name with the number
  // 7.
  lr.getLua()->execute(out, args);
  // Same walk as selectOrRaise, but over this test's own table and reader, since the fixture's
  // filters are bound to the fixture's reader.
  auto run = [&](const char* statement) {
    SMF_RecordFilter filter(t, &lr);
    bool nc = false;
    filter.compile(statement, nc, nullptr);
    Rows got;
    t.top();
    for (t.next(); t.getCursor() <= t.getRowCount(); t.next()) {
      bool ok = false;
      filter.match(ok);
      if (ok) got.push_back(static_cast<int>(t.getRowNumber()));
    }
    return got;
  };
  // A table answer gives several alternatives. With "=" each may match part of the name, ignoring
  // case, while "in" on the next line compares whole names.
  EXPECT_EQ(run("name = @exts ('TMP', 'txt')"), (Rows{1, 2}));
  EXPECT_EQ(run("name in @exts ('notes.txt', 'x')"), (Rows{2}));
  // A string answer is taken literally: "." is no wildcard.
  EXPECT_EQ(run("name = @one ()"), (Rows{}));
  // Here the answer is the number 7, which is neither text nor a table and so is no use as a name
  // to compare with.
  EXPECT_STREQ(catchError([&] { run("name = @other ()"); }).getType(), "TypeError");
}

}  // namespace
