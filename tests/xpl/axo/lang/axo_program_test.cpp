// tests/xpl/axo/lang/axo_program_test.cpp — block ends of stored lines, and bodies skipped by them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/axo/lang/axo_token.h"

namespace {

// The line a walk line by line stops at: the end-of-source line, or the first one indented
// less that does not start with end of line.
int32_t walkedBlockEnd(const AXO_Program& program, int32_t line) {
  for (int32_t m = line + 1; m < program.lineCount(); ++m) {
    const uint8_t code = program.tokenCode(program.lineFirstToken(m));
    if (code == axotok::eof) return m;
    if (code != axotok::eol && program.lineIndent(m) < program.lineIndent(line)) return m;
  }
  return -1;
}

// Sources of every nesting shape: deeper by one level at a time, back by several at once, long
// runs of siblings, a source ending several levels deep.
std::string nestedSource(uint32_t seed, int lines) {
  std::mt19937 random(seed);
  std::string text;
  int level = 0;
  for (int i = 0; i < lines; ++i) {
    text += std::string(4 * level, ' ');
    if (random() % 3 == 0) {
      text += "if x" + std::to_string(i) + ":\n";
      ++level;
    } else {
      text += "y" + std::to_string(i) + " = " + std::to_string(i) + "\n";
      if (level > 0 && random() % 3 == 0) level = static_cast<int>(random() % static_cast<uint32_t>(level + 1));
    }
  }
  return text;
}

// Every line's block end is the one the walk finds, in whatever order the lines are asked, and
// none reaches into the next source loaded after it.
TEST(AxoProgramBlockEnd, EveryLineAsTheWalkFindsIt) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    for (int order = 0; order < 3; ++order) {
      AXO_Interpreter program;
      program.loadSource(nestedSource(seed, 300), "a.axs");
      const int32_t between = program.lineCount();
      program.loadSource(nestedSource(seed + 100, 200), "b.axs");
      std::vector<int32_t> lines(program.lineCount());
      for (int32_t i = 0; i < program.lineCount(); ++i) lines[i] = i;
      if (order == 1) std::reverse(lines.begin(), lines.end());
      if (order == 2) std::shuffle(lines.begin(), lines.end(), std::mt19937(seed));
      for (int32_t line : lines) {
        if (program.tokenCode(program.lineFirstToken(line)) == axotok::eof) continue;
        const int32_t end = program.blockEnd(line);
        ASSERT_EQ(end, walkedBlockEnd(program, line)) << "seed " << seed << " order " << order << " line " << line;
        if (line < between) {
          EXPECT_LT(end, between);
        }
      }
    }
  }
}

struct SkipCase {
  const char* script;
  const char* output;
};

// Bodies passed over in every statement that skips one: untaken if, elif and else branches,
// nested several levels and closed by several levels at once, a loop's body after its last pass
// and its else, break and continue part way through (the rest of the pass still runs), def
// bodies and except clauses. The outputs are those of the line-by-line walk.
const SkipCase kSkipCases[] = {
    {"i = 0\nn = 0\nwhile i < 5:\n    if i == 9:\n        n = n + 100\n        if n:\n            n = n + 1000\n"
     "            while n:\n                n = 0\n    elif i == 3:\n        n = n + 10\n    else:\n        n = n + 1\n"
     "    i = i + 1\nprint n\n",
     "14\r\n"},
    {"def f(v):\n    if v:\n        if v > 1:\n            if v > 2:\n                return 'three'\n"
     "            return 'two'\n        return 'one'\n    return 'none'\nprint f(0), f(1), f(2), f(3)\n",
     "none one two three\r\n"},
    {"n = 0\nfor a in [1, 2, 3]:\n    for b in [1, 2, 3]:\n        if b == 2:\n            continue\n"
     "            n = n + 1000\n        if a == 3:\n            break\n            n = n + 1000\n        n = n + 1\n"
     "    n = n + 100\nprint n\n",
     "307\r\n"},
    // A loop's else runs only when the loop never ran.
    {"i = 0\nwhile i < 2:\n    i = i + 1\nelse:\n    print 'else', i\n    if i:\n        print 'nested'\nprint 'after'\n",
     "after\r\n"},
    {"i = 5\nwhile i < 2:\n    i = i + 1\n    if i:\n        print 'never'\nelse:\n    print 'else', i\nprint 'after'\n",
     "else 5\r\nafter\r\n"},
    {"try:\n    x = 1\nexcept KeyError, e:\n    if e:\n        print 'never'\n        if 1:\n            print 'never'\n"
     "print 'after', x\n",
     "after 1\r\n"},
    {"def g():\n    if 1:\n        if 1:\n            return 1\n    return 2\nif 0:\n    def h():\n        return 3\n"
     "print g()\n",
     "1\r\n"},
    {"if 0:\n    print 'never'\nelif 1:\n    if 0:\n        print 'no'\n    print 'yes'\nelse:\n    print 'no'\n",
     "yes\r\n"},
};

TEST(AxoProgramBlockEnd, SkippedBodiesRunAsWritten) {
  QV_REQUIRE_SERVER();
  for (const SkipCase& c : kSkipCases) {
    for (const bool frames : {false, true}) {
      AXO_Interpreter interp;
      interp.blockFrames = frames;
      AXO_ScriptOutcome outcome;
      AXO_RunScript(interp, c.script, "t", outcome);
      EXPECT_FALSE(outcome.failed) << c.script << outcome.errorText;
      EXPECT_EQ(outcome.output, c.output) << c.script;
    }
  }
}

}  // namespace
