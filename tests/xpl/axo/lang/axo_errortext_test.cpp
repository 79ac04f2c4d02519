// tests/xpl/axo/lang/axo_errortext_test.cpp — syntax, literal and argument errors show their
// values filled in, in every edition.
//
// The server's templates name values as "$name" and the script exception fills them in; the agent's
// and remote scanner's name them "%(name)s" / "%(name)i" and the exception fills them in itself, so
// a raise that hands the later revision the server's template shows "$decode" to the user. Each
// row raises through the code a user's text reaches and is checked against this edition's column
// (ctest runs the program once per edition).
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "tests/support/qv_test.h"
#include "tests/xpl/axo/axo_test_support.h"
#include "xpl/axo/builtins/axo_storagebuiltins.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/lang/axo_tokenizer.h"
#include "xpl/axo/modules/axo_pcregroup.h"
#include "xpl/axo/modules/axo_socket.h"
#include "xpl/axo/object/axo_exception.h"
#include "xpl/axo/object/axo_literal_standin.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"

using namespace axotest;

namespace {

//! What the user is shown: the script exception's message in the server, the exception's own
//! expanded message in the later revision.
struct Shown {
  // Stays false, with type and text empty, when the body returns normally; a row whose later type
  // is the empty string is checked by this flag alone.
  bool raised = false;
  std::string type;
  std::string text;
};

// Runs the body and turns the exception it lets out into what a user would read. Only
// XPK_Exception is caught, so an exception of another kind leaves the helper and fails the test by
// itself. The type is taken from the native exception in both editions; only the way the text is
// made differs.
Shown ShownBy(const std::function<void()>& body) {
  Shown s;
  try {
    body();
  } catch (const XPK_Exception& e) {
    s.raised = true;
    s.type = e.getType();
    if (XPK_IsServer()) {
      s.text = AXO_Exception_Message(AXO_Exception_FromNative(e));
    } else {
      // The longest later text in the table is kDeepLaterText, 20 + 261 = 281 characters, so this
      // size leaves room for a whole message; a cut one would fail the exact comparison.
      char buffer[4096];
      e.getMessage(buffer, sizeof buffer);
      s.text = buffer;
    }
  }
  return s;
}

// Goes through runSource, which lets the exception out to ShownBy. The module system is started
// before the interpreter is made, on every call, so a row does not depend on the rows before it.
void RunScript(const char* text) {
  AXO_Module_Start();
  AXO_Interpreter interp;
  interp.runSource(text, "texts.axo");
}

// Reads tokens until the end of the line because the scanner raises only when it reaches the bad
// text: "[1; 2]" gives its bracket and its number before the semicolon is refused. No interpreter
// takes part, so the error is the scanner's own.
void ScanJson(const char* text) {
  AXO_Tokenizer t(AXO_Tokenizer::Mode::json);
  t.setLine(text);
  for (t.nextToken(); t.tokenType() != axotok::eol; t.nextToken()) {
  }
}

// Names the later mode outright instead of taking the edition's scanner, so a server run covers
// the later scanner's messages too.
void ScanLater(const char* text) {
  AXO_Tokenizer t(AXO_Tokenizer::Mode::later);
  t.setLine(text);
  for (t.nextToken(); t.tokenType() != axotok::eol; t.nextToken()) {
  }
}

//! The thread store lives in the thread's passport, which the thread manager keeps.
struct ThreadStoreScope {
  // The global store starts first and the thread manager second; the destructor takes them down in
  // the reverse order. Keep the two in step when adding a third.
  ThreadStoreScope() {
    AXO_Globals::lifecycle(true, nullptr, nullptr);
    EPA_ThreadManager::lifecycle(true, nullptr, nullptr);
  }
  // Runs while the expected exception unwinds the row's lambda too, so the next row does not
  // inherit this row's stores.
  ~ThreadStoreScope() {
    EPA_ThreadManager::lifecycle(false, nullptr, nullptr);
    AXO_Globals::lifecycle(false, nullptr, nullptr);
  }
};

struct TextCase {
  const char* what;
  std::function<void()> raise;
  const char* serverType;
  // A string and not a pointer, because some rows build their text from kDeepLine; the server
  // always has a text, so no null is needed here.
  std::string serverText;
  const char* laterType;  //!< null: as the server; empty: nothing is raised
  const char* laterText;  //!< null: as the server
};

// 256 spaces and five more characters, 261 in all. The first 255 characters are all spaces, so the
// server's shortened value ends before "x = 1" while the later text shows the whole line.
const std::string kDeepLine = std::string(256, ' ') + "x = 1";
// Rows keep a pointer into this string through c_str(), so it must be defined above the table, in
// the same file, and must not change afterwards.
const std::string kDeepLaterText = "Indent is too deep.\n" + kDeepLine;

// The two later columns fall back to the server's separately: the rows for an indent too deep
// leave the type null and give only a text. A row with an empty later type expects no exception
// there, and its text is not compared.
const TextCase kCases[] = {
    // Statements and expressions.
    {"a number right after an operand", [] { RunScript("x = 1 2\n"); }, "SyntaxError", "SyntaxError: x = 1 2", nullptr,
     nullptr},
    {"a keyword argument the later revision does not know", [] { RunScript("def f(a):\n    pass\nf(1, a=2)\n"); },
     "TypeError", "f() got multiple values for keyword argument a", "NameError", "There is no variable named 'a'"},
    {"a block without its body", [] { RunScript("if 1:\nx = 1\n"); }, "IndentError", "Expecting indent of 2 or more",
     nullptr, nullptr},
    {"a line indented below nothing", [] { RunScript("x = 1\n    y = 2\n"); }, "IndentError", "Expecting indent of 0",
     nullptr, nullptr},
    {"a header without its colon", [] { RunScript("try 1:\n    pass\nexcept:\n    pass\n"); }, "AXOSyntaxException",
     "    ? Expecting :", nullptr, nullptr},
    {"too few arguments", [] { RunScript("def f(a, b):\n    pass\nf(1)\n"); }, "NotEnoughArgumentsException",
     "f() takes 2 arguments; (1) given", "TypeError", "Not enough arguments; expected 2, got 1"},
    {"a call of a value that is not callable", [] { RunScript("x = 1\nx()\n"); }, "ObjectNotCallableException",
     "The IntType is not callable", "TypeError", "__call__ is not supported"},
    {"an attribute of a value that has none", [] { RunScript("x = 1\nprint x.foo\n"); }, "AttributeNotFoundException",
     "The IntType does not have an attribute named foo", "TypeError", "__getattr__ is not supported"},
    {"an item of a value that has none", [] { RunScript("x = 1\nprint x[0]\n"); }, "ItemNotFoundException",
     "The IntType does not have an key 0", "TypeError", "__getitem__ is not supported"},

    // The script scanners.
    {"a string that the line ends inside", [] { RunScript("x = 'abc\n"); }, "AXOSyntaxException", "x = 'abc\n        ?",
     nullptr, nullptr},
    {"an illegal character", [] { RunScript("x = 1 ! 2\n"); }, "SyntaxError", "! is an illegal character", nullptr,
     nullptr},
    {"a byte above 127", [] { RunScript("x = \xe9\n"); }, "SyntaxError", "chr( 233) is an illegal character", nullptr,
     nullptr},
    {"an unknown escape", [] { RunScript("x = '\\q'\n"); }, "SyntaxError", "Illegal escape \\q", nullptr, nullptr},
    {"a tab in the indent (the later scanner takes tabs)", [] { RunScript("if 1:\n\tx = 1\nprint x\n"); },
     "InterpreterException", "Tabs are not allowed in the source.\n\tx = 1", "", ""},
    {"an indent of 2 (the later scanner takes it)", [] { RunScript("if 1:\n  x = 1\n"); }, "InterpreterException",
     "Indent must be a multiple of 4 spaces.\n  x = 1", "", ""},
    {"an indent too deep to store (the server keeps 255 characters of a value)", [] { RunScript(kDeepLine.c_str()); },
     "InterpreterException", "Indent is too deep.\n" + kDeepLine.substr(0, 255), nullptr, kDeepLaterText.c_str()},
    {"the later scanner's unknown escape, in any edition", [] { ScanLater("'\\q'"); }, "SyntaxError",
     "Illegal escape \\q", nullptr, nullptr},
    {"the later scanner's indent too deep, in any edition", [] { ScanLater(kDeepLine.c_str()); },
     "InterpreterException", "Indent is too deep.\n" + kDeepLine.substr(0, 255), nullptr, kDeepLaterText.c_str()},
    {"the later scanner's bad octal escape, in any edition", [] { ScanLater("'\\08'"); }, "AXOSyntaxException",
     "'\\08'\n   ?", nullptr, nullptr},

    // Literals.
    {"a JSON string that the line ends inside", [] { ScanJson("[\"abc"); }, "AXOSyntaxException", "[\"abc\n     ?",
     nullptr, nullptr},
    {"an illegal JSON character", [] { ScanJson("[1; 2]"); }, "SyntaxError", "; is an illegal character", nullptr,
     nullptr},
    {"a JSON byte above 127", [] { ScanJson("[\xff]"); }, "SyntaxError", "chr( 255) is an illegal character", nullptr,
     nullptr},
    {"an unknown JSON escape", [] { ScanJson("\"\\q\""); }, "SyntaxError", "Illegal escape \\q", nullptr, nullptr},
    {"the stand-in literal reader", [] {
       // The text is five characters long, so offset 5 is its end: the reader reports where it ran
       // out, not where the string opened.
       AXO_Object v;
       AXO_LiteralStandin_Read("['abc", v);
     },
     "AXOSyntaxException", "unterminated string\nat offset 5", nullptr, nullptr},

    // Native callers' arguments.
    {"an argument of the wrong type", [] {
       // The format asks for one string and the tuple holds an integer at index 0, which is the
       // index the server's message names.
       AXO_Tuple args = T({I(1)});
       AXO_Tuple_CheckArgs(args, "s", "texts");
     },
     "TypeError", "Index 0 requires StringType arguments, IntType given", "", ""},
    {"a thread variable that is not set", [] {
       // Declared before the result so that it is destroyed after it: the result is released while
       // both stores still exist.
       ThreadStoreScope store;
       AXO_Object r;
       AXO_Builtin_thread_get(r, T({S("texts_never_set")}), AXO_Dictionary());
     },
     "RuntimeError", "There is no thread variable texts_never_set", nullptr, nullptr},
    {"an accept_ready setting out of bounds", [] {
       AXO_Tuple args;
       args.appendInt(0);
       args.appendInt(5);
       args.appendString("127.0.0.1");
       AXO_Object server;
       AXO_ServerSocket_Create(server, args, AXO_Dictionary());
       AXO_Dictionary keywords;
       // One below the lowest value the message allows, so this is the nearest setting that must
       // be refused.
       keywords.set("wait", I(-1));
       Call(server, "accept_ready", {}, keywords);
     },
     "ValueError", "accept_ready: wait must be 0 to 2147483647", nullptr, nullptr},
    {"a grouping pattern that does not compile", [] {
       AXO_PcreGroup g;
       g.compile("(a");
     },
     "RuntimeError", "Error compiling regular expression: missing )", nullptr, nullptr},
    {"a grouping pattern that reaches the match limit", [] {
       AXO_PcreGroup g;
       g.compile("^(a+)+$");
       // The closing b makes the match fail at the end, and the nested + lets 40 letters be split
       // into groups in 2^39 ways. Backtracking therefore meets the match limit long before it
       // could report a plain mismatch.
       const std::string subject = std::string(40, 'a') + "b";
       std::string_view out;
       g.group(subject.data(), subject.size(), out);
     },
     "RuntimeError", "The regular expression reached its match limit", nullptr, nullptr},
};

}  // namespace

TEST(AxoErrorTexts, EachRaiseShowsItsValuesInThisEdition) {
  const bool server = XPK_IsServer();
  // Finds "$decode", "${" and "%(decode)" but not a lone dollar or percent sign. It also guards
  // the table: a row whose expected text itself held a placeholder would pass the comparison and
  // fail here.
  const std::regex placeholder(R"(\$[A-Za-z_{]|%\(|\?\? )");
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // The || binds tighter than the conditional, so this reads as (server or no later type) ?
    // server's : later's.
    const char* type = server || c.laterType == nullptr ? c.serverType : c.laterType;
    const std::string text = server || c.laterText == nullptr ? c.serverText : std::string(c.laterText);
    Shown s = ShownBy(c.raise);
    if (*type == 0) {
      // This edition's scanner takes the text.
      EXPECT_FALSE(s.raised) << s.type << ": " << s.text;
      continue;
    }
    // Ends the whole test at the first row that raises nothing, so the rows after it are not run;
    // a wrong type or text lets the loop go on.
    ASSERT_TRUE(s.raised);
    EXPECT_EQ(s.type, type);
    EXPECT_EQ(s.text, text);
    EXPECT_FALSE(std::regex_search(s.text, placeholder)) << s.text;
  }
}

// A value that looks like a placeholder or an escape is shown as it is: only the template is
// expanded.
TEST(AxoErrorTexts, ValuesAreShownAsGiven) {
  // The 1 after the string is what raises, and the message repeats the whole line. The C++
  // literal's four backslashes are two in the script and must still be two in the text; a second
  // expansion would replace the two forms of decode or shorten the backslashes.
  Shown s = ShownBy([] { RunScript("x = '%(decode)s \\\\n $decode' 1\n"); });
  ASSERT_TRUE(s.raised);
  EXPECT_EQ(s.type, "SyntaxError");
  EXPECT_EQ(s.text, "SyntaxError: x = '%(decode)s \\\\n $decode' 1");
}
