// Exception values: the details a script sees, the message expansion and the way back to a
// native exception.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/object/axo_exception.h"
#include "xpl/axo/object/axo_secret.h"
#include "xpl/xpk/xpk_threadglobal.h"

using namespace axotest;

namespace {

// Yields a native exception by provoking a real one: a tuple of one item is checked against the
// two codes "ii", so two arguments are required and one is given. The exception is returned by
// value and so outlives the handler that caught it.
XPK_Exception caughtFromCheckArgs() {
  try {
    AXO_Tuple_CheckArgs(T({I(1)}), "ii", "pair");
  } catch (const XPK_Exception& e) {
    return e;
  }
  // ADD_FAILURE records the failure without leaving the function, so a stand-by exception still
  // has to be returned to the caller.
  ADD_FAILURE() << "CheckArgs did not raise";
  return XPK_Exception("t", 1, "None", "", "");
}

// Reads through the value's own __getattr__, the path the tests share for reaching the details;
// whatever that call raises passes on to the caller, which AttributesAndErrors relies on for its
// KeyError.
AXO_Object attr(const AXO_Object& v, const char* name) {
  AXO_Object out;
  v->__getattr__(out, S(name), 0);
  return out;
}

std::string entryText(const AXO_Object& dict, const char* key) {
  std::string out;
  AXO_Dict_GetString(dict, S(key), out);
  return out;
}

// The result starts at 0, which differs from the 2 and 1 expected below, so a lookup that stored
// nothing could not pass unnoticed.
int64_t entryInt(const AXO_Object& dict, const char* key) {
  int64_t n = 0;
  AXO_Dict_GetInt64(dict, S(key), n);
  return n;
}

}  // namespace

TEST(AxoException, CheckArgsFailureShowsItsDetails) {
  AXO_Object v = AXO_Exception_FromNative(caughtFromCheckArgs());
  ASSERT_TRUE(v.is(kAxoExceptionType));
  AXO_Object details = attr(v, "details");
  EXPECT_EQ(entryText(details, "raised"), "TypeError");
  // The list names the values in the order they appear in the message; the text one is then found
  // under "strings" and the two counts under "numbers".
  EXPECT_EQ(entryText(details, "values"), "name,requires,given");
  AXO_Object numbers = attr(v, "numbers");
  EXPECT_EQ(entryInt(numbers, "requires"), 2);
  EXPECT_EQ(entryInt(numbers, "given"), 1);
  EXPECT_EQ(entryText(attr(v, "strings"), "name"), "pair");
  // The editions store different things in "decode": the server keeps the template with its $
  // names, the other edition the text with the values already filled in.
  if (XPK_IsServer()) {
    EXPECT_EQ(entryText(details, "decode"), "$name requires $requires arguments, $given given");
  } else {
    EXPECT_EQ(entryText(details, "decode"), "pair requires 2 arguments, 1 given");
  }
  // Either way the filled-in message is the same.
  EXPECT_EQ(AXO_Exception_Message(v), "pair requires 2 arguments, 1 given");
  // str gives "decode" just as it is stored, so on the server it still holds the $ names, while
  // AXO_Exception_Message above returns the filled-in text. repr is that of the whole details
  // dictionary.
  EXPECT_EQ(Str(v), entryText(details, "decode"));
  EXPECT_EQ(Repr(v), Repr(details));
}

TEST(AxoException, DictionaryKeysPerEdition) {
  AXO_Object v = AXO_Exception_FromNative(caughtFromCheckArgs());
  AXO_Object details = attr(v, "details");
  // These five keys exist in both editions; the branch below adds the ones that only one edition
  // provides.
  std::vector<const char*> keys = {"raised", "values", "decode", "strings", "numbers"};
  if (XPK_IsServer()) {
    for (const char* k : {"__file", "__line", "__type", "__list", "__show", "__strings", "__numbers", "axostack"})
      keys.push_back(k);
  } else {
    for (const char* k : {"backtrace", "backframe", "cpustack"}) keys.push_back(k);
  }
  for (const char* k : keys) {
    // Declared inside the loop so that a hit on one key cannot carry over to the next.
    bool has = false;
    AXO_Dict_HasKey(details, S(k), has);
    EXPECT_TRUE(has) << k;
  }
}

TEST(AxoException, ServerDetailsAreTheExceptionsOwnDictionary) {
  QV_REQUIRE_SERVER();
  XPK_Exception e = caughtFromCheckArgs();
  ASSERT_NE(e.scriptObject(), nullptr);
  AXO_Object v = AXO_Exception_FromNative(e);
  // Compares addresses, not contents: the details must be the very dictionary the native exception
  // holds, so a change made through one is seen through the other.
  EXPECT_EQ(attr(v, "details").get(), static_cast<AXO_Type*>(e.scriptObject()));
}

TEST(AxoException, AgentBackframesBecomeLists) {
  QV_REQUIRE_LATER();
  XPK_Exception e = [] {
    // The trace object must still be alive when the exception is built. The return value is
    // constructed before t is destroyed, and the text must remain readable from the exception
    // afterwards.
    XPK_Trace t;
    XPK_Trace::addBackframe("while scanning C:\\data");
    return XPK_Exception("src", 7, "IOError", "", "failed");
  }();
  AXO_Object v = AXO_Exception_FromNative(e);
  AXO_Object frames = attr(v, "backframe");
  // Fatal on purpose: item 0 is read next and must exist.
  ASSERT_EQ(AXO_List_Size(frames), 1);
  std::string text;
  AXO_List_GetString(frames, 0, text);
  EXPECT_EQ(text, "while scanning C:\\data");
}

namespace {
// Writes its line into the caller's buffer; snprintf cuts the text at size and ends it with a zero
// byte. The first pointer is the one handed to addBacktrace, here the volume name.
void describeScan(void* first, void*, char* out, size_t size) {
  std::snprintf(out, size, "scanning %s", static_cast<const char*>(first));
}
}  // namespace

// Backtrace callbacks and backframe texts share the trace stack; each list shows only its kind.
TEST(AxoException, AgentBacktracesAndBackframesAreListedApart) {
  QV_REQUIRE_LATER();
  // Static storage lets the lambda use the array without capturing it and keeps the address valid
  // however late the callback runs.
  static char volume[] = "D:";
  XPK_Exception e = [] {
    XPK_Trace t;
    // A text, a callback and another text are interleaved, so the two expected lists check the
    // sorting by kind as well as the order within a kind.
    XPK_Trace::addBackframe("first text");
    XPK_Trace::addBacktrace(describeScan, volume, nullptr);
    XPK_Trace::addBackframe("second text");
    return XPK_Exception("src", 7, "IOError", "", "failed");
  }();
  AXO_Object v = AXO_Exception_FromNative(e);
  EXPECT_EQ(Repr(attr(v, "backtrace")), "['scanning D:']");
  EXPECT_EQ(Repr(attr(v, "backframe")), "['first text', 'second text']");
  // Raised by native code: the return addresses of the raising calls, as the fault handler's
  // words are shown.
  const std::string raising = Repr(attr(v, "cpustack"));
  // Accepts 2 to 32 addresses, one plus 1 to 31 more, each of 8 to 16 uppercase hexadecimal
  // digits.
  EXPECT_TRUE(std::regex_match(raising, std::regex("\\['[0-9A-F]{8,16}'(, '[0-9A-F]{8,16}'){1,31}\\]"))) << raising;
  // Fixed words replace the captured ones, which makes the output exact: 0x401000 has six digits
  // and is padded to eight as 00401000.
  uint64_t words[] = {0x401000, 0xDEADBEEF};
  e.setStackWords(words, 2);
  EXPECT_EQ(Repr(attr(AXO_Exception_FromNative(e), "cpustack")), "['00401000', 'DEADBEEF']");
}

TEST(AxoException, AttributesAndErrors) {
  AXO_Object v = AXO_Exception_FromNative(caughtFromCheckArgs());
  EXPECT_EQ(Str(attr(v, "raised")), "TypeError");
  EXPECT_RAISES(attr(v, "nosuchkey"), "KeyError", XPK_IsServer() ? "$key" : "%(key)s");
  // A script that removed "decode" makes str raise the dictionary's KeyError.
  AXO_Dict_DelItem(attr(v, "details"), S("decode"));
  // The deletion went through the dictionary that attr returned, and str notices it, so attr gives
  // the live details and not a copy.
  EXPECT_RAISES(Str(v), "KeyError", XPK_IsServer() ? "$key" : "%(key)s");
  EXPECT_RAISES(PyException_SafeCast(AXO_Object()), "RuntimeError", "Null object passed to PyException_SafeCast");
  ::axotest::Raised r = Catch([] { PyException_SafeCast(I(3)); });
  EXPECT_EQ(r.type, "TypeError");
  EXPECT_EQ(r.text, "Require a 'ExceptionType' but given a 'IntType'");
}

TEST(AxoException, MatchingByClassName) {
  AXO_Object v = AXO_Exception_FromNative(caughtFromCheckArgs());
  EXPECT_EQ(AXO_Exception_ClassName(v), "TypeError");
  EXPECT_TRUE(AXO_Exception_Matches(v, "TypeError"));
  // "Type" is only the beginning of "TypeError": the whole class name has to match.
  EXPECT_FALSE(AXO_Exception_Matches(v, "Type"));
  // A value that is no exception simply does not match; nothing is raised.
  EXPECT_FALSE(AXO_Exception_Matches(I(1), "TypeError"));
}

TEST(AxoException, RoundTripThroughNativeCode) {
  XPK_Exception original = [] {
    XPK_Trace t;
    XPK_Trace::addString("path", "/srv/data");
    XPK_Trace::addNumber("code", -5);
    return XPK_Exception("scanner.cpp", 42, "IOError", "path,code", "cannot open $path ($code)");
  }();
  AXO_Object v = AXO_Exception_FromNative(original);
  XPK_Exception back = v.toException();
  EXPECT_STREQ(back.getType(), "IOError");
  EXPECT_STREQ(back.getList(), "path,code");
  EXPECT_STREQ(back.findString("path"), "/srv/data");
  int64_t code = 0;
  ASSERT_TRUE(back.findNumber("code", &code));
  EXPECT_EQ(code, -5);
  if (XPK_IsServer()) {
    EXPECT_STREQ(back.getShow(), "cannot open $path ($code)");
    EXPECT_STREQ(back.getFile(), "scanner.cpp");
    EXPECT_EQ(back.getLine(), 42);
    EXPECT_EQ(back.scriptObject(), original.scriptObject());
    EXPECT_EQ(AXO_Exception_ExpandNative(back.getShow(), back), "cannot open /srv/data (-5)");
    // Converting again shares the same details.
    AXO_Object again = AXO_Exception_FromNative(back);
    EXPECT_EQ(attr(again, "details").get(), attr(v, "details").get());
  } else {
    // The agent's template is already expanded in "decode"; it is what travels on.
    EXPECT_STREQ(back.getShow(), original.describe().c_str());
  }
  // Named values are not duplicated by repeated round trips.
  XPK_Exception twice = AXO_Exception_FromNative(back).toException();
  int paths = 0;
  // Each comparison adds 0 or 1, so a second entry named "path" would make the sum 2.
  for (int i = 0; i < twice.stringCount(); ++i) paths += std::string(twice.stringName(i)) == "path";
  EXPECT_EQ(paths, 1);
}

TEST(AxoException, ScriptBuiltDictionaryConverts) {
  AXO_Dictionary d;
  d.setString("__type", "ValueError");
  d.setString("__show", "bad $what");
  AXO_Dictionary strings;
  strings.setString("what", "input");
  AXO_Object secretSource = S("hunter2");
  strings.set("password", AXO_Object(new AXO_SecretType(secretSource)));
  d.set("__strings", strings.getObject());
  XPK_Exception e = AXO_Exception_ToNative(d.getObject());
  EXPECT_STREQ(e.getType(), "ValueError");
  EXPECT_EQ(e.getLine(), 0);  // no "__line"
  EXPECT_STREQ(e.findString("what"), "input");
  // A secret crosses into the native exception as this fixed placeholder, while the plain string
  // beside it keeps its text.
  EXPECT_STREQ(e.findString("password"), "---secret---");
  EXPECT_EQ(e.describe().find("hunter2"), std::string::npos);
  EXPECT_RAISES(AXO_Exception_ToNative(I(1)), "TypeError", XPK_IsServer() ? "Require a '$need' but given a '$have'"
                                                                           : "Require a '%(need)s' but given a '%(have)s'");
}

TEST(AxoException, DollarExpansionForms) {
  XPK_Exception e = [] {
    XPK_Trace t;
    XPK_Trace::addString("a", "x");
    XPK_Trace::addNumber("n", 12);
    // The exception's own list and template are empty; the expansion below takes its template as
    // an argument and still finds both named values.
    return XPK_Exception("s", 1, "E", "", "");
  }();
  // A name ends at the first character that cannot belong to it, or at the closing brace: "${a}b"
  // gives "xb". "$$" yields one dollar, and the "a" behind it stays plain text. An unknown name,
  // an unclosed brace and a lone dollar are left as written instead of raising.
  struct Case {
    const char* templ;
    const char* want;
  } cases[] = {
      {"$a-$n", "x-12"}, {"${a}b", "xb"}, {"$$a", "$a"}, {"$missing", "$missing"}, {"${a", "${a"}, {"cost $", "cost $"},
  };
  for (const Case& c : cases) EXPECT_EQ(AXO_Exception_ExpandNative(c.templ, e), c.want) << c.templ;
}
