// xpl/axo/object/axo_literal_standin.cpp — recursive descent over repr text; nesting is bounded so a
// hostile text cannot exhaust the stack.
#include "xpl/axo/object/axo_literal_standin.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"


namespace {

// Turns repr-style literal text into object values by recursive descent over one shared cursor,
// m_pos. The first character of a value picks the parser: string, number, sequence, dictionary or
// a fixed word. Sequences and dictionaries call back into value for their items, one level deeper,
// and every parser leaves the cursor just past what it consumed. A failure raises with the
// cursor's offset, and the caller's holder receives a value only once it is complete.
constexpr const char* kAxoLiteralStandinSource = "axo_literal";
// The outermost value has depth 0, so a bracket at depth 200 still opens and may close empty, but
// an item inside it has depth 201 and raises.
constexpr int kMaxDepth = 200;

class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  void value(AXO_Object& result, int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    skipSpace();
    if (atEnd()) fail("unexpected end of text");
    char c = m_text[m_pos];
    if (c == '\'' || c == '"') return string(result);
    if (c == '-' || (c >= '0' && c <= '9') || c == '.') return number(result);
    if (c == '(' || c == '[') return sequence(result, c, depth);
    if (c == '{') return dictionary(result, depth);
    if (word("None")) return AXO_Object_SetNone(result);
    if (word("True")) return AXO_Object_SetTrue(result);
    if (word("False")) return AXO_Object_SetFalse(result);
    fail("invalid token");
  }

 private:
  [[noreturn]] void fail(const char* what) {
    std::string where = "at offset " + std::to_string(m_pos);
    AXO_Raise(kAxoLiteralStandinSource, __LINE__, "AXOSyntaxException", "decode,position", "$decode\n$position",
              "%(decode)s\n%(position)s",
              {AXO_ErrorValue::ofText("decode", what), AXO_ErrorValue::ofText("position", where.c_str())});
  }
  bool atEnd() const { return m_pos >= m_text.size(); }
  void skipSpace() {
    while (!atEnd() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' || m_text[m_pos] == '\r'))
      ++m_pos;
  }
  // Consumes w only as a whole word: "None," matches, "Nonesuch" does not. On a mismatch the
  // cursor stays put, so value can try the next word at the same place.
  bool word(std::string_view w) {
    if (m_text.substr(m_pos, w.size()) != w) return false;
    size_t end = m_pos + w.size();
    if (end < m_text.size()) {
      char n = m_text[end];
      if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || (n >= '0' && n <= '9') || n == '_') return false;
    }
    m_pos = end;
    return true;
  }
  // Skips white space even when c is not found; otherwise a miss consumes nothing, so callers can
  // test one delimiter after another.
  bool take(char c) {
    skipSpace();
    if (!atEnd() && m_text[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }

  void string(AXO_Object& result) {
    char quote = m_text[m_pos];
    // An empty '' is not mistaken for a triple quote, since three equal quotes are needed: the
    // cursor then moves by one and the loop closes on the second quote.
    bool triple = m_text.substr(m_pos, 3) == std::string(3, quote);
    m_pos += triple ? 3 : 1;
    std::string out;
    for (;;) {
      if (atEnd()) fail("unterminated string");
      char c = m_text[m_pos];
      if (c == quote) {
        if (!triple) {
          ++m_pos;
          break;
        }
        // Inside a triple-quoted text one or two quotes are content: in '''a'b''' the middle quote
        // fails this test and is appended below like any other character.
        if (m_text.substr(m_pos, 3) == std::string(3, quote)) {
          m_pos += 3;
          break;
        }
      }
      if (c == '\n' && !triple) fail("newline in string");
      if (c != '\\') {
        out.push_back(c);
        ++m_pos;
        continue;
      }
      if (++m_pos >= m_text.size()) fail("unterminated string");
      char e = m_text[m_pos++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
          // Takes at most three octal digits, counting the one already read: \101 gives 1, then 8,
          // then 65, the letter A. Values above 255 keep their low eight bits.
          int v = e - '0';
          for (int i = 0; i < 2 && !atEnd() && m_text[m_pos] >= '0' && m_text[m_pos] <= '7'; ++i)
            v = v * 8 + (m_text[m_pos++] - '0');
          out.push_back(static_cast<char>(v & 0xff));
          break;
        }
        default: out.push_back(e);  // \\, \', \" and anything else stand for themselves
      }
    }
    AXO_String_Set(result, std::string_view(out));
  }

  void number(AXO_Object& result) {
    size_t start = m_pos;
    // The sign may stand apart from its digits: "- 5" is collected with the space, which is erased
    // before conversion, giving -5.
    if (m_text[m_pos] == '-') {
      ++m_pos;
      skipSpace();
    }
    bool isFloat = false;
    size_t digits = m_pos;
    // Gathers loosely and leaves the grammar to the C conversion: "1.2.3" is collected whole, then
    // refused because strtod stops at the second point.
    while (!atEnd()) {
      char c = m_text[m_pos];
      if (c >= '0' && c <= '9') {
        ++m_pos;
      } else if (c == '.' || c == 'e' || c == 'E') {
        isFloat = true;
        ++m_pos;
        // A sign belongs to the number only directly after an exponent letter, so 1e-5 is one
        // token while 5-3 ends after the 5.
        if ((c == 'e' || c == 'E') && !atEnd() && (m_text[m_pos] == '+' || m_text[m_pos] == '-')) ++m_pos;
      } else {
        break;
      }
    }
    if (m_pos == digits) fail("number expected");
    std::string text(m_text.substr(start, m_pos - start));
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good integer.
    errno = 0;
    char* end = nullptr;
    if (isFloat) {
      double d = std::strtod(text.c_str(), &end);
      if (end == nullptr || *end != 0) fail("invalid number");
      AXO_Float_Set(result, d);
    } else {
      long long v = std::strtoll(text.c_str(), &end, 10);
      // An integer must fit 64 bits: 9223372036854775807 is read, one more raises.
      if (errno == ERANGE || end == nullptr || *end != 0) fail("invalid number");
      AXO_Int_Set64(result, static_cast<int64_t>(v));
    }
  }

  void sequence(AXO_Object& result, char open, int depth) {
    ++m_pos;
    char close = open == '(' ? ')' : ']';
    AXO_Object container;
    if (open == '(')
      AXO_Tuple_New(container);
    else
      AXO_List_New(container, 3);
    for (;;) {
      // Testing for the bracket before each item admits both an empty container and a trailing
      // comma, as in (1,). Parentheses never merely group: (1) is also a tuple of one item.
      if (take(close)) break;
      AXO_Object item;
      value(item, depth + 1);
      if (open == '(')
        PyTuple_SafeCast(container)->append(item.get());
      else
        PyList_SafeCast(container)->append(item.get());
      if (take(',')) continue;
      if (take(close)) break;
      fail("',' or closing bracket expected");
    }
    result = container;
  }

  void dictionary(AXO_Object& result, int depth) {
    ++m_pos;
    AXO_Object dict;
    AXO_Dict_New(dict);
    for (;;) {
      if (take('}')) break;
      AXO_Object key, item;
      // Keys go through the same parser as values, so the grammar here accepts any literal as a
      // key.
      value(key, depth + 1);
      if (!take(':')) fail("':' expected");
      value(item, depth + 1);
      AXO_Dict_SetItem(dict, key, item);
      if (take(',')) continue;
      if (take('}')) break;
      fail("',' or '}' expected");
    }
    result = dict;
  }

  std::string_view m_text;
  size_t m_pos = 0;
};

}  // namespace

void AXO_LiteralStandin_Read(std::string_view text, AXO_Object& result) {
  // Emptied first, so a text that raises leaves the caller with an empty holder rather than its
  // former value.
  result.reset();
  Reader reader(text);
  AXO_Object value;
  reader.value(value, 0);
  result = value;
}
