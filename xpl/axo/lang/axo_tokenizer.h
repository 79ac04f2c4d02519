// xpl/axo/lang/axo_tokenizer.h — the line scanner (script and JSON modes) and the source loader.
#pragma once
#include <string>
#include <string_view>

#include "xpl/axo/lang/axo_token.h"

class AXO_Tokenizer : public AXO_TokenSource {
 public:
  //! later: the agent's and remote scanner's scanner (chosen also by the edition in script mode).
  //! filter: the server's script scanner in every edition; filter texts read alike everywhere.
  enum class Mode : uint8_t { script, json, later, filter };

  AXO_Tokenizer() = default;
  explicit AXO_Tokenizer(Mode mode) : m_mode(mode) {}

  //! Loads a new line; the next nextToken starts it (indent counting).
  void setLine(std::string_view text);
  void setLine(const char* text) { setLine(std::string_view(text != nullptr ? text : "")); }
  //! The rest of the line from the scan position (the whole line before the first token).
  void getRemainder(std::string& text) const;
  //! Moves back to the start of the current token, so nextToken scans it again.
  void back();

  void setMode(Mode mode) { m_mode = mode; }
  Mode mode() const { return m_mode; }
  //! True when the current number literal had neither fraction nor exponent.
  bool isIntegerLiteral() const { return m_integer; }
  bool isLongLiteral() const { return m_long; }
  //! The current token's text (identifier, literal contents, operator spelling).
  const std::string& tokenText() const { return m_text; }
  const std::string& line() const { return m_line; }

  void describePosition(std::string& line, std::string& marker) override;
  void getName(AXO_Object& holder) override;
  void getText(std::string& text) override { text = m_text; }
  void getNumber(AXO_Object& holder, bool negate) override;
  void getString(AXO_Object& holder) override;
  void nextToken() override;
  bool isAssignNext() override;

 protected:
  //! Continues the current token on the next line (long literals); positions at its start.
  void continueOnNextLine();

  std::string m_line;
  size_t m_pos = 0;
  bool m_started = false;  //!< false: no token of the line scanned yet

 private:
  void scanScript();
  void scanJson();
  void scanLater();
  void scanLaterString(char quote, bool raw);
  void scanLaterEscape();
  void scanString(char quote, bool json);
  void scanNumber();
  void scanEscape(bool json, bool longLiteral);
  void appendCodePoint(uint32_t cp);
  uint32_t readHex4(size_t& pos);
  [[noreturn]] void illegalCharacter(unsigned char c);
  //! `className` with the server's ("$name") or the later revision's ("%(name)s") template.
  [[noreturn]] void raiseSimple(const char* className, const char* templ, const char* laterTempl,
                                std::initializer_list<AXO_ErrorValue> values = {});

  Mode m_mode = Mode::script;
  std::string m_text;
  size_t m_tokenStart = 0;
  bool m_integer = false;
  bool m_long = false;
};

//! A tokenizer whose lines come from a module's source text; it collects the text it read.
class AXO_ProgramLoader : public AXO_Tokenizer {
 public:
  //! `lineCounter` counts the lines read (shared with the owner).
  AXO_ProgramLoader(std::string_view source, int32_t& lineCounter, std::string fileName = {})
      : m_source(source), m_counter(lineCounter), m_fileName(std::move(fileName)) {}

  //! Reads the next line of the source into the tokenizer; false at the end.
  bool readLine();
  //! The collected source text (lines joined by newlines, tabs as two blanks).
  const std::string& collected() const { return m_collected; }
  //! The line number (1-based) of the line last read.
  int32_t lineNumber() const { return m_counter; }

  //! Continues a long literal on the next source line; past the end: RuntimeError "Read past EOF".
  void nextLine() override;
  //! The file name given at construction and the number of the line last read.
  void getSourceLocation(std::string& file, int32_t& lineNumber, int32_t lineIndex) override;

 private:
  std::string_view m_source;
  size_t m_offset = 0;
  int32_t& m_counter;
  std::string m_fileName;
  std::string m_collected;
};
