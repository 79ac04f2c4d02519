// tests/xpl/axo/modules/axo_lua_rex_test.cpp — the rex library, checked against pcregrep.
#include "tests/support/qv_oracle.h"
#include "tests/xpl/axo/modules/axo_lua_test_support.h"
#include "xpl/axo/modules/axo_re.h"

using namespace axotest;

namespace {
// Nothing can be escaped inside shell single quotes, so a quote in the text closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
// pcregrep -o with the given group numbers for every match on the one-line subject.
std::string pcregrep(const std::string& pattern, const std::string& subject, const std::string& groups) {
  // The "--" keeps a pattern that starts with a dash from being read as an option. The final
  // "true" makes the command succeed even when nothing matches, where pcregrep exits with 1.
  return qvtest::runOracle("printf '%s\\n' " + shellQuote(subject) + " | pcregrep -u " + groups + " --om-separator=, -- " +
                           shellQuote(pattern) + "; true");
}
// Backslashes are doubled so that a pattern such as \w reaches PCRE intact instead of being taken
// as a Lua escape. Line breaks are not escaped, so the text must be a single line.
std::string luaString(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}
}  // namespace

TEST(AxoLuaRex, MatchesEqualPcregrep) {
  AXO_Object lua = NewLua();
  // The patterns need exactly two groups, both taking part in each match, because the Lua callback
  // joins t[1] and t[2] as text and pcregrep is asked for groups 1 and 2.
  struct Case {
    const char* pattern;
    const char* subject;
  } cases[] = {
      {"(a)(b)", "xab yab"},
      {"(\\w+)@(\\w+)", "mail bob@example and eve@host"},
      {"([0-9]+)-([a-z]*)", "1-a 22-b 333-ccc"},
      {"(é+)(.)", "aéé! éx"},
      {"(?i)(ab)(c)", "ABC abc"},
  };
  for (const Case& c : cases) {
    // Every whole match and its groups, as gmatch sees them.
    std::string ours = Str(Execute(lua,
        "local p = rex.newPCRE(" + luaString(c.pattern) + ") local out = {}"
        " p:gmatch(" + luaString(c.subject) + ", function(m, t) out[#out + 1] = m .. ',' .. t[1] .. ',' .. t[2] end)"
        " return table.concat(out, '\\n') .. '\\n'"));
    EXPECT_EQ(ours, pcregrep(c.pattern, c.subject, "-o0 -o1 -o2")) << c.pattern;
    // The first match's positions (exec) select the text pcregrep prints first.
    std::string first = Str(Execute(lua,
        "local s = " + luaString(c.subject) + " local b, e, t = rex.newPCRE(" + luaString(c.pattern) + "):exec(s)"
        " return s:sub(b, e) .. ',' .. s:sub(t[1], t[2]) .. ',' .. s:sub(t[3], t[4])"));
    // pcregrep prints one line per match, so the text before the first line break belongs to the
    // first match.
    std::string grep = pcregrep(c.pattern, c.subject, "-o0 -o1 -o2");
    EXPECT_EQ(first, grep.substr(0, grep.find('\n'))) << c.pattern;
  }
}

TEST(AxoLuaRex, Cases) {
  AXO_Object lua = NewLua();
  // Positions count from 1 and include the end. match returns the groups' texts, while exec
  // returns start and end pairs in one flat list: 2, 2 for "a" and 3, 3 for "b".
  EXPECT_EQ(Repr(Execute(lua, "return {rex.newPCRE('(a)(b)'):match('xab')}")), "[2, 3, ['a', 'b']]");
  EXPECT_EQ(Repr(Execute(lua, "return {rex.newPCRE('(a)(b)'):exec('xab')}")), "[2, 3, [2, 2, 3, 3]]");
  // The marker with N turns the match around. 'xyz' lacks "ab" and answers 0, 3 and no groups,
  // while 'xab' contains it and returns no values at all.
  std::string inverted = std::string("'ab") + kAxoREOptionMarker + "N}'";
  EXPECT_EQ(Repr(Execute(lua, "return {rex.newPCRE(" + inverted + "):match('xyz')}")), "[0, 3, {}]");
  EXPECT_EQ(Repr(Execute(lua, "return select('#', rex.newPCRE(" + inverted + "):match('xab'))")), "0");
  // A negative start counts from the end, so -1 begins at "c". A start past the end gives no match
  // rather than an error.
  EXPECT_EQ(Repr(Execute(lua, "return {rex.newPCRE('.'):match('abc', -1)}")), "[3, 3, {}]");
  EXPECT_EQ(Repr(Execute(lua, "return select('#', rex.newPCRE('.'):match('abc', 10))")), "0");
  AXO_Object named = Execute(lua, "local b, e, t = rex.newPCRE('(?P<x>a)'):match('a') return t");
  // A named group is stored twice, under its number and under its name.
  EXPECT_EQ(Str(AXO_Dictionary(named).get(I(1))), "a");
  EXPECT_EQ(Str(AXO_Dictionary(named).get("x")), "a");
  EXPECT_EQ(Str(Execute(lua, "return select(2, pcall(rex.newPCRE, '(ab'))")), "missing ) (pattern offset: 4)");
  // The third argument limits the matches, here to 2 of 3. In the next check a true result from
  // the callback ends the walk, and the match it was called for still counts.
  EXPECT_EQ(Repr(Execute(lua, "local n = 0 return rex.newPCRE('a'):gmatch('aaa', function() n = n + 1 end, 2), n")), "2");
  EXPECT_EQ(Repr(Execute(lua, "return rex.newPCRE('a'):gmatch('aaa', function() return true end)")), "1");
  // An empty match moves on by one character, so this ends.
  EXPECT_EQ(Repr(Execute(lua, "return rex.newPCRE('x*'):gmatch('aéb', function() end)")), "4");
  // Positions are bytes even in UTF-8 mode: "é" takes two bytes, so the match spans 2 to 3.
  EXPECT_EQ(Repr(Execute(lua, "return {rex.newPCRE('é', rex.flagsPCRE().UTF8):match('aé')}")), "[2, 3, {}]");
  EXPECT_EQ(Str(Execute(lua, "return rex.versionPCRE()")), qvtest::runOracle("pcregrep -V 2>&1 | sed 's/^pcregrep version //' | tr -d '\\n'"));
  EXPECT_EQ(Repr(Execute(lua, "return rex.flagsPCRE().NO_UTF8_CHECK")), "8192");
  EXPECT_EQ(Str(Execute(lua, "return select(2, pcall(rex.newPCRE, 'a', 0, 'no_such_locale'))")), "cannot set locale");
  EXPECT_EQ(Repr(Execute(lua, "return {rex.newPCRE('a', 0, 'C'):match('ba')}")), "[2, 2, {}]");
  // The nested repeats can split forty letters in an exponential number of ways before the final
  // "b" rules out a match. PCRE gives up at its limit, and that must surface as an error, not as
  // "no match".
  std::string limit = Str(Execute(lua, "return select(2, pcall(function() return rex.newPCRE('(a+)+$'):match(string.rep('a', 40) .. 'b') end))"));
  EXPECT_NE(limit.find("PCRE error"), std::string::npos) << limit;
  EXPECT_NE(Str(Execute(lua, "return tostring(rex.newPCRE('a'))")).find("pcre_regex ("), std::string::npos);
}
