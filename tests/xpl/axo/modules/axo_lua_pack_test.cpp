// tests/xpl/axo/modules/axo_lua_pack_test.cpp — bpack/bunpack against Python's struct, and print.
#include <cstdio>

#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "tests/xpl/axo/modules/axo_lua_test_support.h"

using namespace axotest;

namespace {
// The expression is pasted into a Lua chunk and its string result comes back as hex, two digits a
// byte. The parentheses around gsub drop its second result, the replacement count.
std::string luaHex(const AXO_Object& lua, const std::string& expr) {
  return Str(Execute(lua, "local s = " + expr + " return (s:gsub('.', function(c) return string.format('%02x', c:byte()) end))"));
}
}  // namespace

TEST(AxoLuaPack, LayoutsEqualPythonStruct) {
  AXO_Object lua = NewLua();
  struct Case {
    const char* ours;     // bpack format
    const char* python;   // struct format for the same fields
    const char* values;
  } cases[] = {
      {"CcSsIiLl", "BbHhIiIi", "200, -100, 60000, -30000, 4000000000, -2000000000, 123456789, -5"},
      {"fdn", "fdd", "1.5, -2.25e300, 0.1"},
      {"iCi", "iBi", "7, 255, -1"},
  };
  // One peer run answers every case: one hex line per case, then the unpacked values.
  const char* unpackValues = "200, -100, 60000, -30000, 4000000000, -2000000000, 1.5, 0.1";
  std::string script = "import struct,sys\n";
  std::string ours;
  for (const Case& c : cases) {
    script += std::string("print(struct.pack('<") + c.python + "', " + c.values + ").hex())\n";
    ours += luaHex(lua, std::string("bpack('") + c.ours + "', " + c.values + ")") + "\n";
  }
  // Seventeen significant digits identify a double exactly, so equal text means equal values. The
  // last number is the position bunpack returns after its values: the fields take 1+1+2+2+4+4+4+8
  // = 26 bytes, so it is 27.
  script += std::string("b = struct.pack('<BbHhIifd', ") + unpackValues + ")\n"
            "print(','.join(format(v, '.17g') for v in struct.unpack('<BbHhIifd', b)) + ',' + str(len(b) + 1))\n";
  ours += Str(Execute(lua, std::string("local t = {bunpack(bpack('CcSsIifd', ") + unpackValues + "), 'CcSsIifd')}"
                           " for i = 1, #t do t[i] = string.format('%.17g', t[i]) end return table.concat(t, ',')")) + "\n";
  qvtest::TempDir dir;
  // Running the script from a file keeps its many quotes away from the shell.
  std::string file = dir.path() + "/pack.py";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  EXPECT_EQ(ours, qvtest::runOracle("/usr/bin/python3 " + file));
}

TEST(AxoLuaPack, EdgeCases) {
  AXO_Object lua = NewLua();
  // A writes a 4-byte length before the bytes: 07000000 for the number, 03000000 for the length,
  // then 616263.
  EXPECT_EQ(luaHex(lua, "bpack('iA', 7, 'abc')"), "070000000300000061626" "3");
  // The data is 4 + 4 + 3 = 11 bytes long, so the next position is 12. Positions count from 1, as
  // elsewhere in Lua.
  EXPECT_EQ(Repr(Execute(lua, "return {bunpack(bpack('iA', 7, 'abc'), 'iA')}")), "[7, 'abc', 12]");
  EXPECT_EQ(Repr(Execute(lua, "return {bunpack(bpack('ii', 1, 2), 'i', 5)}")), "[2, 9]");
  // An underscore skips one byte without returning a value, so reading starts at the second byte.
  EXPECT_EQ(Repr(Execute(lua, "return {bunpack('\\1\\2', '_C')}")), "[2, 3]");
  EXPECT_EQ(luaHex(lua, "bpack('I', -1)"), "ffffffff");
  // Integers keep the low bits that fit: 300 is 256 + 44, and 44 is 2c.
  EXPECT_EQ(luaHex(lua, "bpack('C', 300)"), "2c");
  EXPECT_EQ(luaHex(lua, "bpack('i', 1e300)"), "00000000");  // huge numbers keep their low bits, no overflow
  // Lua cuts a call that is not last in a list to one value, so the first bunpack gives -1 without
  // its position and the second gives 255 and 2.
  EXPECT_EQ(Repr(Execute(lua, "return {bunpack('\\255', 'c'), bunpack('\\255', 'C')}")), "[-1, 255, 2]");
  // A negative start is not counted from the end, which would give "b" (98). Reading begins at the
  // first byte, "a" (97).
  EXPECT_EQ(Repr(Execute(lua, "return {bunpack('abcd', 'C', -3)}")), "[97, 2]");  // never before the data
  // The second case announces 100 bytes of text but supplies 2, so the length read from the data
  // must be checked against what is left.
  struct Failure {
    const char* chunk;
    const char* text;
  } failures[] = {
      {"bunpack('abc', 'i')", "input string too short"},
      {"bunpack(bpack('i', 100) .. 'ab', 'A')", "input string too short"},
      {"bpack('x', 1)", "bad mode `x'"},
      {"bunpack('abcd', '<i')", "bad mode `<'"},
      {"bpack('i', 'not a number')", "number expected"},
  };
  for (const Failure& f : failures) {
    std::string message = Str(Execute(lua, std::string("return select(2, pcall(function() return ") + f.chunk + " end))"));
    EXPECT_NE(message.find(f.text), std::string::npos) << f.chunk << ": " << message;
  }
}

namespace {
// The lookup and its callable capture nothing, so they reach the test's vector through this
// pointer. It must be set before the first print and cleared before the vector goes.
std::vector<std::string>* g_printed = nullptr;
void recordingStdout(AXO_Object& result) {
  result = Callable([](AXO_Object& answer, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
    g_printed->push_back(Repr(args.get(0)) + "/" + Str(keywords.get("mode")));
    AXO_Object_SetNone(answer);
  });
}
}  // namespace

TEST(AxoLuaPack, PrintGoesToStdout) {
  AXO_Object lua = NewLua();
  std::vector<std::string> printed;
  g_printed = &printed;
  AXO_Lua_SetStdoutLookup(recordingStdout);
  Execute(lua, "print(1, nil)");
  Execute(lua, "print()");
  AXO_Lua_SetStdoutLookup(nullptr);
  // The lookup is gone but g_printed is still set, so a print that still reached the old callable
  // would add an entry and fail the comparison.
  Execute(lua, "print('nowhere')");
  g_printed = nullptr;
  // Values, tabs and line ends arrive as separate calls marked by mode: print(1, nil) makes four,
  // and an empty print makes just the line end.
  std::vector<std::string> expected = {"'1'/value", "'\\t'/separator", "'nil'/value", "'\\r\\n'/eol", "'\\r\\n'/eol"};
  EXPECT_EQ(printed, expected);
  std::string message = Str(Execute(lua, "return select(2, pcall(print, setmetatable({}, {__tostring = function() return {} end})))"));
  EXPECT_EQ(message, "'tostring' must return a string to 'print'");
}
