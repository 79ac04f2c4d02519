// xpl/axo/builtins/axo_pyxparser.h — a line-oriented XML scanner that answers PYX items.
//
// One item per event, first character saying what it is: "(" start tag, "A" attribute (name,
// blank, value), ")" end tag, "-" text (a "-" with a newline character is a line break), "?" a
// processing instruction. Not a full XML parser: no namespaces, no DTD, no character references
// beyond "&#x" and two hex digits. With the check flag, tags must nest and close and no text may
// stand outside the root element.
#pragma once
#include <string>
#include <vector>

#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_stream.h"

class AXO_PYXParser {
 public:
  static constexpr size_t kReaderBytes = 8096;

  //! Reads the first line; a UTF-8 byte-order mark at its start is skipped. The input must
  //! outlive the parser.
  AXO_PYXParser(EPA_IStream& input, bool check);

  //! The holder receives a new list of the items of the next construct, or becomes empty when
  //! the input is exhausted. Errors: "PYXParserError", "PYXParser" and "RuntimeError" exceptions;
  //! the parser is not usable after one.
  void next(AXO_Object& holder);

 private:
  bool atLineEnd() const { return m_pos >= m_line.size(); }
  //! The next line into m_line; false when the input has no more.
  bool readLine();
  //! Decodes text from m_pos up to `stop` (or the line end) into m_out; answers whether `stop`
  //! was met (m_pos then on it).
  bool decodeUntil(char stop, bool inAttribute);
  void append(std::vector<std::string>& items, std::string item);
  void startTag(std::vector<std::string>& items);
  void endTag(std::vector<std::string>& items);
  //! Skips to `terminator` across lines; the input ending first raises `eofText`.
  void skipPast(const char* terminator, const char* eofText);
  void cdata(std::vector<std::string>& items);

  EPA_IBufferedStream m_reader;
  bool m_check;
  std::string m_line;
  size_t m_pos = 0;
  std::string m_out;
  std::vector<std::string> m_open;
};

//! Builtin pyxparser(text): every item of the text's events in one flat list.
void AXO_Builtin_pyxparser(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
//! Appends every item the parser delivers from `input` to a new list in `result`.
void AXO_PYX_ParseAll(EPA_IStream& input, bool check, AXO_Object& result);
