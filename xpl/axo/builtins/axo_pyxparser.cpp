// xpl/axo/builtins/axo_pyxparser.cpp — the PYX scanner: one construct per call, lines read on demand.
#include "xpl/axo/builtins/axo_pyxparser.h"

#include <cstring>

#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_stringstream.h"

namespace {
// Turns XML text into PYX items with a scanner that holds one line at a time. Each call to next
// looks at the character under m_pos, hands the construct there to a helper, and returns the
// collected strings as a script list. The helpers share m_line, m_pos and the scratch buffer
// m_out, and fetch further lines through readLine when a construct runs past the line end. When
// checking is on, m_open is the stack of start tags still waiting for their end tag. The builtin
// wraps a string in a stream and collects the lists of all calls into one.
constexpr char kAxoPyxparserSource[] = "axo_pyxparser";

// The line passed on is this helper's own, so errors raised through it differ by type and text,
// not by line.
[[noreturn]] void raise(const char* type, const char* text) { AXO_Raise(kAxoPyxparserSource, __LINE__, type, "", text, nullptr); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The result is -1 for anything that is no hex digit, which decodeUntil uses to tell a bad digit
// from the value 0.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text includes the '&' and the ';', so its length is also the distance to step over in the
// line.
struct Entity {
  const char* text;
  char value;
};
constexpr Entity kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
}  // namespace

AXO_PYXParser::AXO_PYXParser(EPA_IStream& input, bool check) : m_reader(input, kReaderBytes), m_check(check) {
  m_reader.readLine(m_line);
  // Each mark byte is skipped when present, in order.
  static const unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};
  for (unsigned char b : kMark)
    if (m_pos < m_line.size() && static_cast<unsigned char>(m_line[m_pos]) == b) ++m_pos;
}

// At the end of the input m_line and m_pos stay untouched, so the scanner remains at its line end
// and a further next finds the end again.
bool AXO_PYXParser::readLine() {
  if (m_reader.eof()) return false;
  m_reader.readLine(m_line);
  m_pos = 0;
  return true;
}

void AXO_PYXParser::append(std::vector<std::string>& items, std::string item) { items.push_back(std::move(item)); }

// Decoded text is added to m_out without clearing it; the caller sets the start value first, "-"
// for text or nothing for an attribute value. The stop character is compared with the raw line, so
// an "&lt;" inside text yields '<' without ending it.
bool AXO_PYXParser::decodeUntil(char stop, bool) {
  const size_t n = m_line.size();
  while (m_pos < n) {
    const char c = m_line[m_pos];
    if (c == stop) return true;
    if (c != '&') {
      m_out.push_back(c);
      ++m_pos;
      continue;
    }
    bool named = false;
    for (const Entity& e : kEntities) {
      const size_t len = std::strlen(e.text);
      if (m_line.compare(m_pos, len, e.text) == 0) {
        m_out.push_back(e.value);
        // Stepping over the whole reference keeps its result from being decoded again: "&amp;lt;"
        // gives '&', then "lt;" is copied, so the outcome is the text "&lt;".
        m_pos += len;
        named = true;
        break;
      }
    }
    if (named) continue;
    if (m_pos + 1 < n && m_line[m_pos + 1] == '#') {
      if (m_pos + 2 >= n || m_line[m_pos + 2] != 'x') raise("PYXParserError", "Unsupported Entity Encoding");
      const int high = m_pos + 3 < n ? hexValue(m_line[m_pos + 3]) : -1;
      const int low = m_pos + 4 < n ? hexValue(m_line[m_pos + 4]) : -1;
      if (high < 0 || low < 0) raise("PYXParserError", "Expecting Hex Digit");
      // Two digits make one byte: for "&#x41;" high is 4 and low is 1, so 4 * 16 + 1 = 65, the
      // letter 'A'.
      m_out.push_back(static_cast<char>(high * 16 + low));
      m_pos = std::min(n, m_pos + 6);  // "&#x41;"
      continue;
    }
    m_out.push_back('&');  // any other entity stays as written
    ++m_pos;
  }
  return false;
}

// The holder is emptied first, and an early return at the end of the input leaves it so; that is
// the sign ParseAll stops on. Constructs that yield no item, such as comments, go round the loop
// instead of returning an empty list.
void AXO_PYXParser::next(AXO_Object& holder) {
  holder.reset();
  std::vector<std::string> items;
  for (;;) {
    while (atLineEnd()) {
      if (!readLine()) {
        // The end of the input is the one moment at which a tag left on the stack is known to have
        // no end tag.
        if (m_check && !m_open.empty()) raise("PYXParserError", "All tags not closed in XML document");
        return;
      }
      // Line breaks outside the root element are dropped when checking.
      if (!m_check || !m_open.empty()) {
        items.emplace_back("-\n");
        break;
      }
    }
    // A line break was queued above, so this call ends here; the new line is scanned by the next
    // call.
    if (!items.empty()) break;

    const char c = m_line[m_pos];
    if (c != '<') {
      // Any character except '<' counts as data here, a blank included; line breaks never get this
      // far, as the loop above drops them.
      if (m_check && m_open.empty()) raise("PYXParserError", "Data is not allowed outside tags");
      m_out.assign("-");
      // Stopping at '<' leaves m_pos on it, so the next call starts with the tag.
      if (decodeUntil('<', false)) {
        items.push_back(m_out);
        break;
      }
      const bool hasText = m_out.size() > 1;
      if (!readLine()) {
        // Text on the last line is still delivered before the end.
        if (hasText) items.push_back(m_out);
        break;
      }
      // Text that reaches the line end brings its break along: "ab" followed by another line gives
      // "-ab" and "-\n" in the same list.
      if (hasText) items.push_back(m_out);
      items.emplace_back("-\n");
      break;
    }
    if (m_line.compare(m_pos, 2, "</") == 0) {
      endTag(items);
      break;
    }
    if (m_line.compare(m_pos, 2, "<?") == 0) {
      m_pos += 2;
      // A processing instruction is taken from one line, up to its next '?': <?pi data?> gives the
      // item "?pi data". The step of 2 passes the closing "?>", and the clamp keeps m_pos inside
      // the line when no '?' follows.
      const size_t q = m_line.find('?', m_pos);
      const size_t stop = q == std::string::npos ? m_line.size() : q;
      items.push_back("?" + m_line.substr(m_pos, stop - m_pos));
      m_pos = std::min(m_line.size(), stop + 2);
      break;
    }
    if (m_line.compare(m_pos, 9, "<![CDATA[") == 0) {
      m_pos += 9;
      cdata(items);
      break;
    }
    if (m_line.compare(m_pos, 4, "<!--") == 0) {
      m_pos += 4;
      skipPast("-->", "Unexpected EOF in comment");
      continue;
    }
    if (m_line.compare(m_pos, 9, "<!DOCTYPE") == 0) {
      m_pos += 9;
      skipPast(">", "Unexpected EOF in doctype");
      continue;
    }
    // This test must stay behind those for CDATA, comment and doctype, which all begin with "<!"
    // too.
    if (m_line.compare(m_pos, 2, "<!") == 0) raise("PYXParserError", "Unknown directive");
    startTag(items);
    break;
  }
  AXO_List list;
  for (const std::string& item : items) {
    AXO_Object s;
    AXO_String_SetN(s, item.data(), item.size());
    list.append(s);
  }
  holder = list.getObject();
}

void AXO_PYXParser::endTag(std::vector<std::string>& items) {
  m_pos += 2;
  const size_t gt = m_line.find('>', m_pos);
  const size_t stop = gt == std::string::npos ? m_line.size() : gt;
  std::string name = m_line.substr(m_pos, stop - m_pos);
  m_pos = std::min(m_line.size(), stop + 1);
  if (m_check) {
    std::string expecting;
    // With nothing open the expected name stays empty, so a stray named end tag fails the
    // comparison below like a wrongly nested one.
    if (!m_open.empty()) {
      expecting = std::move(m_open.back());
      m_open.pop_back();
    }
    if (expecting != name)
      AXO_Raise(kAxoPyxparserSource, __LINE__, "PYXParserError", "expecting,found", "Parsing Error; Expecting '$expecting', Found '$found'",
                "Parsing Error; Expecting '%(expecting)s', Found '%(found)s'",
                {AXO_ErrorValue::ofText("expecting", expecting.c_str()), AXO_ErrorValue::ofText("found", name.c_str())});
  }
  items.push_back(")" + name);
}

void AXO_PYXParser::skipPast(const char* terminator, const char* eofText) {
  for (;;) {
    // The search covers one line at a time, so a terminator is found when it stands whole on a
    // line.
    const size_t at = m_line.find(terminator, m_pos);
    if (at != std::string::npos) {
      m_pos = at + std::strlen(terminator);
      return;
    }
    if (!readLine()) raise("PYXParser", eofText);
  }
}

// Content is copied as written, without decoding entities. Lines "ab" and "cd" inside one section
// give "-ab", "-\n" and "-cd".
void AXO_PYXParser::cdata(std::vector<std::string>& items) {
  std::string text = "-";
  for (;;) {
    const size_t at = m_line.find("]]>", m_pos);
    if (at != std::string::npos) {
      text.append(m_line, m_pos, at - m_pos);
      m_pos = at + 3;
      // An empty section on a single line still delivers a bare "-", so the list is not empty;
      // after a line break the empty rest is dropped.
      if (text.size() > 1 || items.empty()) items.push_back(std::move(text));
      return;
    }
    text.append(m_line, m_pos, std::string::npos);
    if (text.size() > 1) items.push_back(text);
    if (!readLine()) raise("PYXParser", "Unexpected EOF in CDATA");
    items.emplace_back("-\n");
    text.assign("-");
  }
}

// Emits "(" and the name, then one "A" item per attribute: <a href="x&amp;y"> gives "(a" and
// "Ahref x&y". Attributes may be spread over lines, but a single name="value" must stand on one.
void AXO_PYXParser::startTag(std::vector<std::string>& items) {
  ++m_pos;
  const size_t n = m_line.size();
  size_t stop = m_pos;
  while (stop < n && !isBlank(m_line[stop]) && m_line[stop] != '>' && m_line.compare(stop, 2, "/>") != 0) ++stop;
  std::string name = m_line.substr(m_pos, stop - m_pos);
  m_pos = stop;
  items.push_back("(" + name);
  for (;;) {
    while (m_pos < m_line.size() && isBlank(m_line[m_pos])) ++m_pos;
    if (atLineEnd()) {
      if (!readLine()) raise("PYXParser", "Unexpected EOF in Tag Data");
      continue;
    }
    if (m_line[m_pos] == '>') {
      ++m_pos;
      // The name goes on the stack when the tag is complete. The "/>" form below never enters it,
      // because its end item is emitted at once and endTag is not called.
      if (m_check) m_open.push_back(name);
      return;
    }
    if (m_line.compare(m_pos, 2, "/>") == 0) {
      m_pos += 2;
      items.push_back(")" + name);
      return;
    }
    std::string attribute = "A";
    while (m_pos < m_line.size() && m_line[m_pos] != '=') {
      const char c = m_line[m_pos++];
      // Reaching '>' before '=' means an attribute without a value, which is refused.
      if (c == '>') raise("RuntimeError", "Expecting property=value");
      if (!isBlank(c)) attribute.push_back(c);
    }
    if (atLineEnd()) raise("RuntimeError", "Expecting property=value");
    ++m_pos;
    while (m_pos < m_line.size() && isBlank(m_line[m_pos])) ++m_pos;
    if (atLineEnd() || (m_line[m_pos] != '"' && m_line[m_pos] != '\''))
      raise("RuntimeError", "Expecting quote on property");
    const char quote = m_line[m_pos++];
    m_out.clear();
    // The opening quote is the stop character, so the other kind of quote may stand inside the
    // value.
    if (!decodeUntil(quote, true)) raise("RuntimeError", "Expecting multiple line property values are not supported");
    ++m_pos;
    attribute.push_back(' ');
    attribute.append(m_out);
    items.push_back(std::move(attribute));
  }
}

void AXO_PYX_ParseAll(EPA_IStream& input, bool check, AXO_Object& result) {
  AXO_PYXParser parser(input, check);
  AXO_List all;
  for (;;) {
    AXO_Object part;
    parser.next(part);
    if (part.isEmpty()) break;
    const int32_t count = AXO_List_Size(part);
    for (int32_t i = 0; i < count; ++i) {
      AXO_Object item;
      AXO_List_GetItem(part, i, item);
      all.append(item);
    }
  }
  result = all.getObject();
}

void AXO_Builtin_pyxparser(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "pyxparser");
  std::string text;
  AXO_String_GetText(args.get(0), text);
  // The stream takes its length as int32_t, so a longer text is refused before the cast could
  // change the size.
  if (text.size() > 0x7fffffff) AXO_Raise(kAxoPyxparserSource, __LINE__, "ValueError", "", "pyxparser text too long", nullptr);
  EPA_IStringStream input(text.data(), static_cast<int32_t>(text.size()));
  AXO_PYX_ParseAll(input, true, result);
}
