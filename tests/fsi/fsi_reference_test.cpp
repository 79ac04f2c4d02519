// tests/fsi/fsi_reference_test.cpp — the reference Lua layer of apps/server/fsi: what api_call
// answers and refuses, and the two filter functions.
#include "tests/fsi/fsi_test_support.h"

using namespace fsitest;

namespace {

// Takes one to three strings, the size of the values array. The first is the command name and the
// rest are its arguments.
AXO_Object fsiApiCall(const AXO_Object& lua, std::initializer_list<const char*> args) {
  AXO_Object values[3];
  int n = 0;
  for (const char* a : args) values[n++] = Str(a);
  AXO_Object result;
  // Arguments that were not given go as null pointers, so the Lua side is not handed empty objects
  // in their place.
  AXO_Lua::callWithArgs(static_cast<AXO_Lua*>(lua.get()), result, "api_call", &values[0], n > 1 ? &values[1] : nullptr,
                        n > 2 ? &values[2] : nullptr);
  return result;
}

// 1. Only the layer's own names resolve; anything that looks like a path is refused.
TEST(FsiReference, ApiCallResolvesOnlyItsOwnNames) {
  AXO_Object lua = ReferenceLua();
  EXPECT_NE(AXO_Object_AsString(fsiApiCall(lua, {"ResolveTableScript", "Schemas/FSI/File"})).find("function adjust"),
            std::string::npos);
  // A well-formed name with no script behind it answers empty text; only a malformed name raises,
  // as the loop below checks.
  EXPECT_EQ(Repr(fsiApiCall(lua, {"ResolveTableScript", "Schemas/FSI/Unknown"})), "''");
  EXPECT_EQ(Repr(fsiApiCall(lua, {"ListMyColumns", "FSI", "Entity"})), "['Number', 'Name', 'Type', 'SID', 'FullName']");
  // An unknown table gives an empty answer, which prints as {} and not as [], unlike the filled
  // list above.
  EXPECT_EQ(Repr(fsiApiCall(lua, {"ListMyColumns", "FSI", "Nothing"})), "{}");
  // One case for each refused form: a parent step, an empty path segment, a dot in the name, and a
  // prefix other than Schemas/FSI/.
  for (const char* bad : {"Schemas/FSI/../api_call", "Schemas/FSI//etc/passwd", "Schemas/FSI/a.b", "Other/File"}) {
    SCOPED_TRACE(bad);
    XPK_Exception e = Raised([&] { fsiApiCall(lua, {"ResolveTableScript", bad}); });
    EXPECT_NE(MessageOf(e).find("is not a script name"), std::string::npos) << MessageOf(e);
  }
  XPK_Exception e = Raised([&] { fsiApiCall(lua, {"ResolveIncludeScript", "FSI Filter: ../ext"}); });
  EXPECT_NE(MessageOf(e).find("is not a script name"), std::string::npos) << MessageOf(e);
  e = Raised([&] { fsiApiCall(lua, {"Shell", "ls"}); });
  EXPECT_NE(MessageOf(e).find("unknown command 'Shell'"), std::string::npos) << MessageOf(e);
}

// 2. The filter functions as a filter term runs them: before(arguments) names the fields,
//    during(values...) decides, in a restricted state.
TEST(FsiReference, FilterFunctions) {
  AXO_Object reference = ReferenceLua();
  struct Case {
    const char* function;
    const char* arguments;  // a Lua list
    const char* fields;     // before's answer
    // For older_than the limit is the reference day less the given days, and the comparison is
    // strict: 30 days before 2024-01-31 is 2024-01-01 00:00:00, so that very moment does not match
    // but one second earlier does. For ext only the last suffix counts, in either case of letters.
    const char* value;
    bool matches;
  } const cases[] = {
      {"ext", "{'txt', 'doc'}", "['Name']", "report.TXT", true},
      {"ext", "{'txt', 'doc'}", "['Name']", "archive.tar.gz", false},
      {"ext", "{'gz'}", "['Name']", "archive.tar.gz", true},
      {"ext", "{}", "['Name']", "Makefile", true},
      {"ext", "{}", "['Name']", "a.c", false},
      {"older_than", "{30, '2024-01-31'}", "['Modified']", "2023-12-31 23:59:59", true},
      {"older_than", "{30, '2024-01-31'}", "['Modified']", "2024-01-01 00:00:00", false},
      {"older_than", "{365, '2024-03-01'}", "['Modified']", "2023-02-28 10:00:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.arguments + " " + c.value);
    AXO_Object source = fsiApiCall(reference, {"ResolveIncludeScript", (std::string("FSI Filter: ") + c.function).c_str()});
    // A new state for each case, so the globals fields and result cannot carry over from the case
    // before.
    AXO_Object term = NewLua(false);
    LuaCompile(term, AXO_Object_AsString(source));
    // before must run first and in the same state: during receives only the value, so the
    // arguments reach it through what before left there.
    LuaCompile(term, std::string("fields = before(") + c.arguments + ")\nresult = during('" + c.value + "')\n");
    AXO_Tuple get;
    get.appendString("fields");
    AXO_Object fields, result;
    static_cast<AXO_Lua*>(term.get())->getglobal(fields, get);
    EXPECT_EQ(Repr(fields), c.fields);
    AXO_Tuple getResult;
    getResult.appendString("result");
    static_cast<AXO_Lua*>(term.get())->getglobal(result, getResult);
    EXPECT_EQ(Repr(result), c.matches ? "True" : "False");
  }
  // A restricted state has no clock: older_than needs its reference day there.
  AXO_Object term = NewLua(false);
  // Compiled outside Raised, so that a failure to load the script is not taken for the expected
  // error.
  LuaCompile(term, AXO_Object_AsString(fsiApiCall(reference, {"ResolveIncludeScript", "FSI Filter: older_than"})));
  XPK_Exception e = Raised([&] { LuaCompile(term, "before({30})"); });
  EXPECT_NE(MessageOf(e).find("give the reference day"), std::string::npos) << MessageOf(e);
}

}  // namespace
