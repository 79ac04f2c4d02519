// xpl/smf/smf_value.cpp — text forms of the native values.
#include "xpl/smf/smf_value.h"
#include "xpl/xpk/xpk_threadglobal.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_edition.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Prints native values as literal text, parses such text back, and looks up tags and dict entries
// by linear search. The printing functions share the recursive smfRepr, while parsing runs through
// LiteralParser, which reports bad input by returning false. Tags are ordered key and value pairs
// that travel as the text of a dict. Here a value that isn't text yields a reference to one shared
// empty string, so callers may read the result without testing the kind first.
const std::string& SMF_Value::cString() const {
  static const std::string empty;
  return kind == Kind::text ? text : empty;
}

const SMF_Value* SMF_FindTag(const SMF_Tags& tags, const std::string& key) {
  for (const auto& entry : tags)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

// A known key keeps its position and only its value changes; a new key goes to the end, so the
// printed order stays stable.
void SMF_SetTag(SMF_Tags& tags, const std::string& key, const SMF_Value& value) {
  for (auto& entry : tags) {
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  }
  tags.emplace_back(key, value);
}

namespace {
void appendQuoted(std::string& out, const std::string& text) {
  out += '\'';
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, pass through unchanged, where
  // a signed char would be negative and fall into the hex branch.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // Room for a backslash, x, two digits and the terminating zero.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '\'';
}
}  // namespace

namespace {
// With forms set, truth values and tuples keep their own look; without it True prints as 1 and (1,
// 2) as [1, 2]. The flag is handed down, so it holds at every nesting level.
std::string smfRepr(const SMF_Value& value, bool forms) {
  switch (value.kind) {
    case SMF_Value::Kind::none: return "None";
    case SMF_Value::Kind::integer:
      if (forms && value.form == SMF_Value::Form::truth) return value.integer != 0 ? "True" : "False";
      return std::to_string(value.integer);
    case SMF_Value::Kind::real: {
      char buffer[32];
      // Seventeen significant digits are enough to read the same double back; 0.1 prints as
      // 0.10000000000000001.
      std::snprintf(buffer, sizeof buffer, "%.17g", value.real);
      return buffer;
    }
    case SMF_Value::Kind::text: {
      std::string out;
      appendQuoted(out, value.text);
      return out;
    }
    case SMF_Value::Kind::list: {
      const bool tuple = forms && value.form == SMF_Value::Form::tuple;
      std::string out = tuple ? "(" : "[";
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ", ";
        out += smfRepr(value.items[i], forms);
      }
      // A one-item tuple prints as (5,) to set it apart from a bracketed value.
      if (tuple && value.items.size() == 1) out += ",";
      return out + (tuple ? ")" : "]");
    }
    case SMF_Value::Kind::dict: {
      std::string out = "{";
      for (size_t i = 0; i < value.items.size() && i < value.keys.size(); ++i) {
        if (i > 0) out += ", ";
        appendQuoted(out, value.keys[i]);
        out += ": ";
        out += smfRepr(value.items[i], forms);
      }
      return out + "}";
    }
  }
  return "None";
}
}  // namespace

std::string SMF_ValueRepr(const SMF_Value& value) { return smfRepr(value, true); }

// Only the outermost value is treated specially: text comes out unquoted and none as an empty
// string, but inside a list they print as 'a' and None.
std::string SMF_ValueText(const SMF_Value& value) {
  if (value.isText()) return value.text;
  if (value.isNone()) return "";
  return smfRepr(value, true);
}

std::string SMF_ValuePlainText(const SMF_Value& value) {
  if (value.isText()) return value.text;
  if (value.isNone()) return "";
  return smfRepr(value, false);
}

// The pointer refers into items, so it is good only while the dict is left unchanged.
const SMF_Value* SMF_Value::find(const std::string& key) const {
  if (kind != Kind::dict) return nullptr;
  for (size_t i = 0; i < keys.size() && i < items.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

namespace {
// Bounds the recursion of parse, and so the stack used by hostile or broken nesting. The outermost
// value has depth 0, so 33 nested empty lists parse and a 34th level fails.
constexpr int kMaxLiteralDepth = 32;

// Recursive descent over one position, m_at, which each method moves past what it has consumed.
// After a false return the position and the output may be half done, so the whole parse has to be
// given up. The text is held by reference and must outlive the parser.
class LiteralParser {
 public:
  explicit LiteralParser(const std::string& text) : m_text(text) {}

  bool parseWhole(SMF_Value& out) {
    if (!parse(out, 0)) return false;
    skipSpace();
    // Leftover text is a failure: "1 2" stops after the 1 and is refused.
    return m_at == m_text.size();
  }

 private:
  void skipSpace() {
    while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
      ++m_at;
  }
  bool word(const char* w) {
    size_t n = std::strlen(w);
    if (m_text.compare(m_at, n, w) != 0) return false;
    m_at += n;
    return true;
  }
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Expects m_at on the opening quote and ends at the same character, so the other kind of quote
  // may appear inside unescaped.
  bool parseString(std::string& out) {
    const char quote = m_text[m_at++];
    out.clear();
    while (m_at < m_text.size()) {
      char c = m_text[m_at++];
      if (c == quote) return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (m_at >= m_text.size()) return false;
      c = m_text[m_at++];
      switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'x': {
          if (m_at + 2 > m_text.size()) return false;
          const int hi = hexDigit(m_text[m_at]), lo = hexDigit(m_text[m_at + 1]);
          if (hi < 0 || lo < 0) return false;
          out += static_cast<char>(hi * 16 + lo);
          m_at += 2;
          break;
        }
        // An unknown escape drops its backslash; this is also how the escaped backslash and quote
        // from appendQuoted are read back.
        default: out += c;
      }
    }
    return false;
  }
  bool parseNumber(SMF_Value& out) {
    const size_t start = m_at;
    if (m_text[m_at] == '-' || m_text[m_at] == '+') ++m_at;
    // A sign inside the number is accepted only once a point or exponent was seen: "1e-5" is taken
    // whole, "1-2" stops after the 1.
    bool real = false;
    size_t digits = 0;
    while (m_at < m_text.size()) {
      const char c = m_text[m_at];
      if (c >= '0' && c <= '9') {
        ++digits;
      } else if (c == '.' || c == 'e' || c == 'E' || ((c == '-' || c == '+') && real)) {
        real = true;
      } else if (c == 'L') {
        ++m_at;
        break;
      } else {
        break;
      }
      ++m_at;
    }
    // parseNumber is the last resort of parse, so this also turns away any unrecognised character
    // and a lone sign.
    if (digits == 0) return false;
    const std::string number = m_text.substr(start, m_at - start);
    if (real) {
      char* end = nullptr;
      out.kind = SMF_Value::Kind::real;
      out.real = std::strtod(number.c_str(), &end);
      // The scan above is loose; strtod has to consume everything, which refuses "1.5-2" and
      // "1.5L".
      return end != nullptr && *end == '\0';
    }
    out.kind = SMF_Value::Kind::integer;
    // The magnitude is read unsigned and negated with wraparound, because that of
    // -9223372036854775808 does not fit int64_t. A trailing L simply ends the conversion.
    out.integer = static_cast<int64_t>(std::strtoull(number.c_str() + (number[0] == '-' || number[0] == '+'), nullptr, 10));
    if (number[0] == '-') out.integer = static_cast<int64_t>(0 - static_cast<uint64_t>(out.integer));
    return true;
  }
  bool parse(SMF_Value& out, int depth) {
    if (depth > kMaxLiteralDepth) return false;
    skipSpace();
    if (m_at >= m_text.size()) return false;
    out = SMF_Value();
    const char c = m_text[m_at];
    if (c == '\'' || c == '"') {
      out.kind = SMF_Value::Kind::text;
      return parseString(out.text);
    }
    if (c == '[' || c == '(') {
      const char close = c == '[' ? ']' : ')';
      ++m_at;
      out.kind = SMF_Value::Kind::list;
      if (c == '(') out.form = SMF_Value::Form::tuple;
      // Testing for the closing bracket first admits "[]" and a trailing comma as in "[1,]". After
      // an item only a comma or that bracket may follow.
      for (;;) {
        skipSpace();
        if (m_at < m_text.size() && m_text[m_at] == close) {
          ++m_at;
          return true;
        }
        SMF_Value item;
        if (!parse(item, depth + 1)) return false;
        out.items.push_back(std::move(item));
        skipSpace();
        if (m_at < m_text.size() && m_text[m_at] == ',') ++m_at;
        else if (m_at >= m_text.size() || m_text[m_at] != close) return false;
      }
    }
    if (c == '{') {
      ++m_at;
      out.kind = SMF_Value::Kind::dict;
      for (;;) {
        skipSpace();
        if (m_at < m_text.size() && m_text[m_at] == '}') {
          ++m_at;
          return true;
        }
        SMF_Value key;
        if (!parse(key, depth + 1)) return false;
        skipSpace();
        if (m_at >= m_text.size() || m_text[m_at] != ':') return false;
        ++m_at;
        SMF_Value value;
        if (!parse(value, depth + 1)) return false;
        // Keys are reduced to text, so 1 and '1' are the same key. On a duplicate the last value
        // wins in the first one's place: {'a': 1, 'b': 2, 'a': 3} gives a = 3, b = 2.
        std::string name = SMF_ValueText(key);
        bool replaced = false;
        for (size_t i = 0; i < out.keys.size(); ++i) {
          if (out.keys[i] == name) {
            out.items[i] = std::move(value);
            replaced = true;
            break;
          }
        }
        if (!replaced) {
          out.keys.push_back(std::move(name));
          out.items.push_back(std::move(value));
        }
        skipSpace();
        if (m_at < m_text.size() && m_text[m_at] == ',') ++m_at;
        else if (m_at >= m_text.size() || m_text[m_at] != '}') return false;
      }
    }
    if (word("None")) return true;
    if (word("True")) {
      out = SMF_Value::ofBool(true);
      return true;
    }
    if (word("False")) {
      out = SMF_Value::ofBool(false);
      return true;
    }
    return parseNumber(out);
  }

  const std::string& m_text;
  size_t m_at = 0;
};
}  // namespace

bool SMF_ValueFromText(const std::string& text, SMF_Value& out) {
  LiteralParser parser(text);
  return parser.parseWhole(out);
}

// The output is emptied first, so a failure leaves no tags behind. Valid text that isn't a dict,
// such as "[1]", fails too.
bool SMF_TagsFromText(const std::string& text, SMF_Tags& out) {
  SMF_Value value;
  out.clear();
  if (!SMF_ValueFromText(text, value) || !value.isDict()) return false;
  for (size_t i = 0; i < value.keys.size(); ++i) out.emplace_back(value.keys[i], value.items[i]);
  return true;
}

// Yields the same form as a dict value, which SMF_TagsFromText can read.
std::string SMF_TagsRepr(const SMF_Tags& tags) {
  std::string out = "{";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    appendQuoted(out, tags[i].first);
    out += ": ";
    out += smfRepr(tags[i].second, true);
  }
  out += "}";
  return out;
}

namespace {
// Goes by kind alone, so a truth value is reported as int and a tuple as list.
const char* smfValueKindName(const SMF_Value& value) {
  switch (value.kind) {
    case SMF_Value::Kind::none: return "NoneType";
    case SMF_Value::Kind::integer: return "int";
    case SMF_Value::Kind::real: return "float";
    case SMF_Value::Kind::text: return "str";
    case SMF_Value::Kind::list: return "list";
    case SMF_Value::Kind::dict: return "dict";
  }
  return "object";
}
}  // namespace

void SMF_RaiseValueTypeError(const char* source, int line, const char* need, const SMF_Value& have) {
  XPK_Trace trace;
  // The traced names, the "need,have" list and the placeholders in both message texts must agree;
  // rename them together.
  XPK_ThreadGlobal::traceString("need", need);
  XPK_ThreadGlobal::traceString("have", smfValueKindName(have));
  throw XPK_Exception(source, line, "TypeError", "need,have",
                      XPK_EditionText("Require a '$need' but given a '$have'", "Require a '%(need)s' but given a '%(have)s'"));
}
