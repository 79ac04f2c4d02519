// xpl/axo/lang/axo_token.h — token codes and the abstract token stream every script consumer reads.
//
// Codes are single bytes shared by the scanner, stored programs and compiled token streams.
#pragma once
#include <cstdint>
#include <string>

#include "xpl/axo/object/axo_type.h"

namespace axotok {
enum : uint8_t {
  eol = 1, eof = 2, name = 5, string = 6, number = 7, none = 9, trueValue = 10, falseValue = 11,
  lparen = 30, rparen = 31, lbrace = 32, rbrace = 33, lbracket = 34, rbracket = 35, dot = 36,
  colon = 37, comma = 38, at = 39,
  kwDef = 51, kwImport = 52, kwFrom = 53, kwExec = 54, kwTry = 55, kwExcept = 56, kwRaise = 57,
  kwFinally = 58, kwUsing = 59, kwIf = 60, kwElif = 61, kwElse = 62, kwWhile = 63, kwFor = 64,
  kwBreak = 65, kwContinue = 66, kwReturn = 67, kwClass = 68, kwAssert = 69, kwPrint = 70,
  kwPass = 71, kwWith = 72, kwInterpreter = 72, kwTrace = 73, kwIs = 80, kwNot = 81, kwIn = 82, kwDel = 83, kwAnd = 84, kwOr = 85,
  kwDir = 86, kwAs = 87,
  assign = 101, plus = 102, minus = 103, star = 104, slash = 105, percent = 106,
  eq = 126, ne = 127, lt = 128, le = 129, gt = 130, ge = 131,
};
}  // namespace axotok

//! The display text of a code: its spelling, "[EOL]", "[EOF]", or "?Unknown?" (class and with
//! have none).
const char* AXO_TokenDisplay(uint8_t code);
//! The server's spelling in every edition (the server scanner also reads filter texts there).
const char* AXO_TokenDisplayServer(uint8_t code);
//! The keyword code of a word (case-sensitive), or 0.
uint8_t AXO_TokenKeyword(const char* word, size_t length);
//! The later revision's table: 72 is "interpreter", 73 "trace"; no True, False, class, using,
//! with, assert, as or @. Display of a code it lacks raises SystemError "Illegal script token";
//! 1 and 2 display as empty text. AXO_TokenDisplay answers from it in the agent and remote scanner.
const char* AXO_TokenDisplayLater(uint8_t code);
uint8_t AXO_TokenKeywordLater(const char* word, size_t length);
//! True when a compiled stream may carry the code.
bool AXO_TokenIsLaterCode(uint8_t code);

class AXO_ProgramLine;

class AXO_TokenSource {
 public:
  AXO_TokenSource() = default;
  AXO_TokenSource(const AXO_TokenSource&) = delete;
  AXO_TokenSource& operator=(const AXO_TokenSource&) = delete;

  virtual ~AXO_TokenSource() = default;                                             // 0
  //! The current line as text and a marker line pointing at the current token.
  virtual void describePosition(std::string& line, std::string& marker);            // 1
  //! Base: line number -1, file left alone.
  virtual void getSourceLocation(std::string& file, int32_t& lineNumber, int32_t lineIndex);  // 2
  virtual void getPosition(int32_t& lineIndex);                                     // 3
  virtual void getName(AXO_Object& holder) = 0;                                     // 4
  virtual void getText(std::string& text) = 0;                                      // 5
  virtual void getNumber(AXO_Object& holder, bool negate) = 0;                      // 6
  virtual void getString(AXO_Object& holder) = 0;                                   // 7
  //! Base: SystemError "AXO_TokenSource::getLineNumber".
  virtual void nextLine();                                                          // 8
  virtual void nextToken() = 0;                                                     // 9
  virtual bool isAssignNext() = 0;                                                  // 10
  virtual void setPosition(int32_t lineIndex);                                      // 11

  uint8_t tokenType() const { return m_tokenType; }
  uint8_t indent() const { return m_indent; }
  int32_t lineIndex() const { return m_lineIndex; }
  void setLineIndex(int32_t index) { m_lineIndex = index; }
  const char* exceptionClass() const { return m_exceptionClass; }
  //! The current token's value when the source keeps it alive for its own whole life (a cursor
  //! over a stored program); null when values must be taken with getName and friends.
  AXO_Type* storedValue() const { return m_stored; }
  //! The cursor over a stored program this source is, or null (name hints live there).
  AXO_ProgramLine* programLine() const { return m_programLine; }

  //! getText in lower case.
  void getTextLower(std::string& text);
  //! Moves on when the current token is `code`; else raises the source's class with the marker
  //! line followed by " Expecting " and the code's display text.
  void expect(uint8_t code);
  //! The source's class with "$decode\n$position".
  [[noreturn]] void raiseSyntaxError();
  //! An exception of `className` with the edition's template (`templ` "$name", `laterTempl`
  //! "%(name)s"; null when the text has no placeholder); the values are traced beforehand.
  [[noreturn]] void raise(const char* templ, const char* laterTempl, const char* className,
                          std::initializer_list<AXO_ErrorValue> values = {});
  //! Skips one operand: a whole bracketed group, or one token.
  void skipGroup();
  //! Traces "line" and "source" of the current position (for errors raised at this position).
  void traceLocation();
  //! Whether traceLocation in a trace frame pushed now would neither be refused nor raise: one
  //! number, one text of at most 511 characters, their names.
  static bool traceLocationFits();

 protected:
  uint8_t m_tokenType = axotok::eol;
  uint8_t m_indent = 0;
  int32_t m_lineIndex = 0;
  const char* m_exceptionClass = "AXOSyntaxException";
  AXO_Type* m_stored = nullptr;
  AXO_ProgramLine* m_programLine = nullptr;
};

//! The current name token's value for the length of one statement step: borrowed from a stored
//! program without count traffic, or a new reference from any other source.
class AXO_TokenName {
 public:
  explicit AXO_TokenName(AXO_TokenSource& src) {
    if (AXO_Type* v = src.storedValue()) {
      m_value = AXO_Object::adopt(v);
      m_borrowed = true;
    } else {
      src.getName(m_value);
    }
  }
  ~AXO_TokenName() {
    if (m_borrowed) m_value.release();
  }
  AXO_TokenName(const AXO_TokenName&) = delete;
  AXO_TokenName& operator=(const AXO_TokenName&) = delete;
  const AXO_Object& get() const { return m_value; }

 private:
  AXO_Object m_value;
  bool m_borrowed = false;
};
