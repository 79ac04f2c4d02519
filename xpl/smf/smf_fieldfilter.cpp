// xpl/smf/smf_fieldfilter.cpp — the column conditions of filter statements.
#include <pcre.h>

#include <cstring>
#include <ctime>

#include "xpl/axo/builtins/axo_builtin_time.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/modules/axo_re.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/epa/epa_wildmatch.h"
#include "xpl/platform/plat_text.h"
#include "xpl/platform/plat_time.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_error.h"
#include "xpl/smf/smf_filter.h"
#include "xpl/smf/smf_flag.h"
#include "xpl/smf/smf_tree.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Parses the column conditions of filter statements and tests the current row against them, with
// one filter class per kind of column. A filter's parse binds its handle to the named column, then
// reads the operator and operand from the tokenizer and stores them as a mode number plus values,
// a set, a mask or a compiled pattern. Its test reads the bound field and applies that mode, so
// parse has to come first. Modes 0 to 5 from comparisonMode mean the same to compareBy; other
// numbers, and those of the flag and tree filters, have a meaning local to their class. Input that
// does not fit the grammar raises a syntax error during parse.
const char* const kSmfFieldfilterSource = "smf_fieldfilter.cpp";

// Changes just the letters A to Z, independent of the locale; localeLower is the one for user
// text.
std::string asciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

//! Lower case in the user's locale (UTF-8 in, UTF-8 out); ASCII texts take the short road.
void localeLower(std::string_view text, std::string& out) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    out.assign(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return;
  }
  // Lower-casing beyond ASCII can change the byte length, so the result is taken whole from the
  // converter instead of being edited in place.
  EPA_Unicode u;
  u.setUtf8(text.data(), static_cast<int>(text.size()));
  u.toLower();
  out = u.getUtf8();
}

//! Comparison mode of an operator token or word; -1 when it is none.
int comparisonMode(const SMF_FilterTokenizer& tok) {
  // Looks at the current token without consuming it; the caller moves on. Both the assignment sign
  // and the double equals sign mean equality.
  switch (tok.tokenType()) {
    case axotok::assign:
    case axotok::eq: return 0;
    case axotok::ne: return 1;
    case axotok::lt: return 2;
    case axotok::gt: return 3;
    case axotok::le: return 4;
    case axotok::ge: return 5;
    default: break;
  }
  if (tok.tokenType() != axotok::name) return -1;
  // The order of the words is their mode number and has to match the cases above and in compareBy.
  static const char* const kWords[] = {"eq", "ne", "lt", "gt", "le", "ge"};
  for (int i = 0; i < 6; ++i)
    if (tok.isWord(kWords[i])) return i;
  return -1;
}

// Both operands are converted to T before they are compared, so callers name the type to fix the
// width of the comparison.
template <typename T>
bool compareBy(int mode, T a, T b) {
  switch (mode) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a < b;
    case 3: return a > b;
    case 4: return a <= b;
    case 5: return a >= b;
    default: return false;
  }
}

//! Seconds of a unit word, or 0 when the word is none.
int64_t unitSeconds(const std::string& w) {
  struct Unit {
    const char* one;
    const char* many;
    int64_t seconds;
  };
  // Months and years are fixed lengths, not calendar steps: a year is 365 days and a month is a
  // twelfth of that, 2628000 seconds or about 30.4 days.
  static const Unit kUnits[] = {{"second", "seconds", 1},     {"minute", "minutes", 60},       {"hour", "hours", 3600},
                                {"day", "days", 86400},       {"week", "weeks", 604800},       {"month", "months", 2628000},
                                {"year", "years", 31536000}};
  for (const Unit& u : kUnits)
    if (w == u.one || w == u.many) return u.seconds;
  return 0;
}

//! Decimal value of a number token's text (leading zeros skipped; digits only).
int64_t decimalOf(const std::string& text) {
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Stops before a further digit could overflow and returns the digits read so far. A period
    // built from such a number is still huge, so it saturates later.
    if (v > (INT64_MAX - 9) / 10) break;
    v = v * 10 + (c - '0');
  }
  return v;
}

//! Days since 1970-01-01 of a civil date (months outside 1..12 carry into the year).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  m -= 1;
  // Rounds down for months below 1: month 0 becomes -1 here, takes one off the year and comes back
  // as month 12.
  y += m >= 0 ? m / 12 : (m - 11) / 12;
  m = ((m % 12) + 12) % 12 + 1;
  // Counts years from March, which puts the leap day at the end of the year. January and February
  // therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 moves the zero point to 1970. For 1970-01-01
  // the year is 1969, the era 4 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

//! Byte offset after skipping `n` code points of UTF-8 text (the length when it has fewer).
size_t skipCodePoints(const char* text, size_t length, int64_t n) {
  size_t at = 0;
  while (n > 0 && at < length) {
    // Steps over the lead byte and then over its continuation bytes, so the offset lands on a
    // character boundary. Skipping 1 in a text that starts with a two-byte character gives 2.
    ++at;
    while (at < length && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    --n;
  }
  return at;
}

// Counts the bytes that are not continuation bytes, the same rule by which skipCodePoints
// advances, so the two agree on where characters begin.
size_t countCodePoints(const char* text, size_t length) {
  size_t n = 0;
  for (size_t i = 0; i < length; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  return n;
}

// Expects a lower-case word. The I64 filter uses it to tell a following statement word from a size
// unit.
bool isFilterKeyword(const std::string& w) {
  return w == "not" || w == "and" || w == "or" || w == "exec" || w == "def" || w == "if" || w == "elif" || w == "else";
}

[[noreturn]] void raiseAssertion(const char* message) {
  throw XPK_Exception(kSmfFieldfilterSource, __LINE__, "AssertionError", "", message);
}
}  // namespace

// ---- Base ------------------------------------------------------------------------------------

SMF_FieldFilter::SMF_FieldFilter(SMF_RecordFilter& owner, int index)
    : m_owner(&owner), m_reader(owner.reader()), m_table(&owner.table()), m_meta(&owner.table().schema().getField(index)) {
  // The list can hold an index more than once, since bind appends the columns it connects as well.
  m_columns.push_back(index);
}

SMF_FieldFilter::~SMF_FieldFilter() = default;

const AXO_Dictionary& SMF_FieldFilter::options() const { return m_owner->options(); }

// The message carries the reader's file name, or an empty one when the filter runs without a
// reader.
void SMF_FieldFilter::raiseError(const char* message) const {
  SMF_RaiseDatabaseError(kSmfFieldfilterSource, __LINE__, kSmfErrorDevelopment, m_reader != nullptr ? m_reader->getFileName().c_str() : "",
                         message);
}

// Checks the index before connecting the handle, and records the column among those this condition
// reads. Operand columns have to come through here too, or m_columns would miss them.
void SMF_FieldFilter::bind(SMF_FieldHandle& handle, const std::string& name) {
  const int index = m_table->getFieldIndex(name);  // raises for an unknown column
  if (index < 0 || index >= m_table->getFieldCount()) m_table->raiseError(kSmfErrorRuntime, "Field index out of range");
  handle.connectByName(*m_table, name);
  m_columns.push_back(index);
}

// ---- I32 -------------------------------------------------------------------------------------

void SMF_I32Filter::parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List*) {
  bind(m_handle, name);
  bool bits = false;
  // The permission words are recognized just for a column called "mode", in upper or lower case;
  // elsewhere "has" and "is" are syntax errors.
  if (asciiLower(name) == "mode") {
    if (tok.isWord("has")) {
      m_mode = 10;
      bits = true;
    } else if (tok.tokenType() == axotok::kwIs || tok.isWord("is")) {
      m_mode = 11;
      bits = true;
    } else if (tok.tokenType() == axotok::name) {
      const int mode = comparisonMode(tok);
      if (mode >= 0) {
        m_mode = mode;
        tok.nextToken();  // a comparison operator follows and decides
      }
    }
  }
  if (bits) {
    tok.nextToken();
    // The brackets are optional: "has ur,uw" and "has [ur,uw]" give the same value.
    if (tok.tokenType() == axotok::lbracket) tok.nextToken();
    int32_t n = 0;
    for (;;) {
      static const struct {
        const char* name;
        int32_t bit;
      } kBits[] = {{"s", 0x800}, {"ur", 0x100}, {"uw", 0x80}, {"ux", 0x40}, {"gr", 0x20},
                   {"gw", 0x10}, {"gx", 0x8},   {"or", 0x4},  {"ow", 0x2},  {"ox", 0x1}};
      int32_t bit = 0;
      // The word "or" reaches the parser as a keyword token and not as a name, so the permission
      // for others to read needs its own case.
      if (tok.tokenType() == axotok::kwOr) {
        bit = 0x4;
      } else if (tok.tokenType() == axotok::name) {
        const std::string w = tok.lowerText();
        for (const auto& b : kBits)
          if (w == b.name) bit = b.bit;
      }
      if (bit == 0) tok.raiseSyntaxError();
      // The names add up to one number: "ur,uw" gives 0x100 | 0x80 = 0x180.
      n |= bit;
      tok.nextToken();
      if (tok.tokenType() != axotok::comma) break;
      tok.nextToken();
    }
    if (tok.tokenType() == axotok::rbracket) tok.nextToken();
    m_value = n;
    return;
  }
  if (tok.tokenType() == axotok::kwIn || tok.isWord("in")) {
    m_mode = 6;
  } else {
    switch (tok.tokenType()) {
      case axotok::assign:
      case axotok::eq: m_mode = 0; break;
      case axotok::ne: m_mode = 1; break;
      case axotok::lt: m_mode = 2; break;
      case axotok::gt: m_mode = 3; break;
      case axotok::le: m_mode = 4; break;
      case axotok::ge: m_mode = 5; break;
      default: tok.raiseSyntaxError();
    }
  }
  tok.nextToken();
  if (m_mode == 6) {
    AXO_Object literal;
    tok.readLiteral(literal);
    // A set must be written as a list or tuple; any other literal is a syntax error.
    AXO_Object items;
    if (literal.is(kAxoListType) || literal.is(kAxoTupleType)) {
      items = literal;
    } else {
      tok.raiseSyntaxError();
    }
    const int32_t n = items->__len__();
    for (int32_t i = 0; i < n; ++i) {
      AXO_Object item;
      AXO_Object key;
      AXO_Int_Set(key, i);
      items->__getitem__(item, key);
      if (item.is(kAxoStringType)) {
        // Text keys never equal an integer value; they are kept only as the statement wrote them.
        continue;
      }
      if (item.is(kAxoTupleType)) {
        AXO_Object start, count;
        AXO_Tuple_GetItem(item, 0, start);
        AXO_Tuple_GetItem(item, 1, count);
        const int64_t s = AXO_Object_GetInt64(start);
        const int64_t c = AXO_Object_GetInt64(count);
        // The range is expanded into single set entries below, so the limits also bound the memory
        // and time one condition can take.
        if (s < 0 || s >= 10000000 || c < 0 || c >= 10000000) raiseAssertion("The range of an in set is out of bounds");
        for (int64_t v = s; v <= s + c; ++v) m_set.insert(v);
        continue;
      }
      tok.raiseSyntaxError();
    }
    return;
  }
  // A name on the right side is another column, whose value is read anew for each row tested.
  if (tok.tokenType() == axotok::name) {
    m_other = true;
    std::string other;
    tok.getText(other);
    bind(m_second, other);
    tok.nextToken();
    return;
  }
  // A "-" before the number negates it.
  const bool negative = tok.tokenType() == axotok::minus;
  if (negative) tok.nextToken();
  if (tok.tokenType() != axotok::number) tok.raiseSyntaxError();
  AXO_Object number;
  tok.getNumber(number, negative);
  int32_t v = 0;
  AXO_Object_AsInt(number, v);
  m_value = v;
  tok.nextToken();
}

void SMF_I32Filter::test(bool& result) {
  const int32_t v = static_cast<SMF_I32Field&>(m_handle.field()).value();
  switch (m_mode) {
    case 6: result = m_set.count(v) != 0; return;
    // "has" wants all the named bits and ignores others, while "is" wants exactly this number.
    // With 0x180 stored, a value of 0x1A0 passes "has" but not "is".
    case 10: result = (v & m_value) == m_value; return;
    case 11: result = v == m_value; return;
    default: break;
  }
  // The second handle is bound just when the operand was a column name, so m_other must be checked
  // before touching it.
  const int32_t operand = m_other ? static_cast<SMF_I32Field&>(m_second.field()).value() : m_value;
  result = compareBy<int32_t>(m_mode, v, operand);
}

// ---- I64 -------------------------------------------------------------------------------------

void SMF_I64Filter::parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List*) {
  bind(m_handle, name);
  // Unlike the I32 filter, there is no "in" form here: the six comparisons are the whole set.
  m_mode = comparisonMode(tok);
  if (m_mode < 0) tok.raiseSyntaxError();
  tok.nextToken();
  if (tok.tokenType() == axotok::name) {
    m_other = true;
    std::string other;
    tok.getText(other);
    bind(m_second, other);
    tok.nextToken();
    return;
  }
  const bool negative = tok.tokenType() == axotok::minus;
  if (negative) tok.nextToken();
  if (tok.tokenType() != axotok::number) tok.raiseSyntaxError();
  AXO_Object number;
  tok.getNumber(number, negative);
  // A fraction such as 1.5 is refused rather than cut, even when a unit follows.
  if (!number.is(kAxoIntType)) raiseAssertion("The size of a condition must be an integer");
  m_value = AXO_Object_GetInt64(number);
  tok.nextToken();
  // A filter keyword written in capitals ("AND") is the next step, not a unit.
  if (tok.tokenType() == axotok::name && !isFilterKeyword(tok.lowerText())) {
    const std::string unit = tok.lowerText();
    int64_t factor = 0;
    if (unit == "b") factor = 1;
    else if (unit == "kb") factor = 1024;
    else if (unit == "mb") factor = 1048576;
    else if (unit == "gb") factor = 1073741824;
    else if (unit == "tb") factor = 1099511627776;
    else tok.raiseSyntaxError();
    // Units are powers of 1024: "5 mb" becomes 5 * 1048576 = 5242880. The unsigned multiplication
    // keeps an oversized product defined; it wraps.
    m_value = static_cast<int64_t>(static_cast<uint64_t>(m_value) * static_cast<uint64_t>(factor));
    tok.nextToken();
  }
}

void SMF_I64Filter::test(bool& result) {
  const int64_t v = static_cast<SMF_I64Field&>(m_handle.field()).value();
  const int64_t operand = m_other ? static_cast<SMF_I64Field&>(m_second.field()).value() : m_value;
  result = compareBy<int64_t>(m_mode, v, operand);
}

// ---- Flag ------------------------------------------------------------------------------------

void SMF_FlagFilter::parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List*) {
  bind(m_handle, name);
  // "has" accepts further flags in the value, while "is" and the equality signs demand exactly the
  // listed ones.
  if (tok.isWord("has")) m_mode = 1;
  else if (tok.tokenType() == axotok::kwIs || tok.isWord("is") || tok.tokenType() == axotok::assign ||
           tok.tokenType() == axotok::eq)
    m_mode = 2;
  else
    tok.raiseSyntaxError();
  tok.nextToken();
  auto& field = static_cast<SMF_FlagField&>(m_handle.field());
  const SMF_FlagData& data = field.data();
  m_flagCount = static_cast<int>(data.shortNames().size());
  // Reads one flag name and sets its bit in the mask. Both sides are lower-cased in the user's
  // locale, so the case of the name does not matter.
  auto readName = [&]() {
    const std::string w = [&] {
      std::string text;
      tok.getText(text);
      std::string out;
      localeLower(text, out);
      return out;
    }();
    int found = -1;
    // Short names are searched before long ones, so a word that is both selects the flag with that
    // short name.
    for (int i = 0; i < m_flagCount && found < 0; ++i) {
      std::string s;
      localeLower(data.shortNames()[static_cast<size_t>(i)], s);
      if (s == w) found = i;
    }
    for (int i = 0; i < static_cast<int>(data.longNames().size()) && found < 0; ++i) {
      std::string s;
      localeLower(data.longNames()[static_cast<size_t>(i)], s);
      // A flag without a long name has an empty entry there, which must not match an empty word.
      if (!s.empty() && s == w) found = i;
    }
    if (found < 0 || found >= 8 * static_cast<int>(m_mask.size())) tok.raiseSyntaxError();
    // The position in the name list is the bit number: flag 10 lands in byte 1 as bit 0x04. The
    // check above keeps it inside the mask.
    m_mask[static_cast<size_t>(found / 8)] |= static_cast<uint8_t>(1u << (found % 8));
    tok.nextToken();
  };
  if (tok.tokenType() == axotok::lbracket) {
    tok.nextToken();
    // An empty list adds no bits to the mask. With "is" it thus selects values without flags, and
    // with "has" it excludes nothing.
    if (tok.tokenType() == axotok::rbracket) {
      tok.nextToken();
      return;
    }
    for (;;) {
      readName();
      if (tok.tokenType() != axotok::comma) break;
      tok.nextToken();
    }
    tok.nextToken();  // the closing bracket
    return;
  }
  for (;;) {
    readName();
    if (tok.tokenType() != axotok::comma) break;
    tok.nextToken();
  }
}

void SMF_FlagFilter::test(bool& result) {
  auto& field = static_cast<SMF_FlagField&>(m_handle.field());
  const uint8_t* bits = field.bytes();
  for (size_t i = 0; i < m_mask.size(); ++i) {
    // With mask 0x05 a value byte of 0x07 passes this check, since both wanted bits are set; in
    // "is" mode the extra bit 0x02 then fails it below.
    if ((bits[i] & m_mask[i]) != m_mask[i]) {
      result = false;
      return;
    }
    if (m_mode == 2 && (bits[i] & static_cast<uint8_t>(~m_mask[i])) != 0) {
      result = false;
      return;
    }
  }
  result = true;
}

// ---- Tree ------------------------------------------------------------------------------------

void SMF_TreeFilter::parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List*) {
  bind(m_handle, name);
  if (tok.tokenType() == axotok::colon) {
    tok.nextToken();
    if (tok.isWord("end")) {
      m_end = true;
      tok.nextToken();
    } else if (tok.isWord("is_malformed")) {
      m_mode = 5;
      tok.nextToken();
      return;
    } else {
      tok.raiseSyntaxError();
    }
  }
  // The case selector comes after ":end" and before the operator; no other order is accepted.
  if (tok.tokenType() == axotok::comma) {
    tok.nextToken();
    if (tok.isWord("exactcase")) m_ignoreCase = false;
    else if (tok.isWord("ignorecase")) m_ignoreCase = true;
    else tok.raiseSyntaxError();
    tok.nextToken();
  }
  if (tok.tokenType() == axotok::assign || tok.tokenType() == axotok::eq) m_mode = 0;
  else if (tok.tokenType() == axotok::ne) m_mode = 1;
  else if (tok.isWord("contains")) m_mode = 3;
  else tok.raiseSyntaxError();
  tok.nextToken();
  if (tok.tokenType() != axotok::string) tok.raiseSyntaxError();
  std::string text;
  tok.getText(text);
  tok.nextToken();
  // The input is copied because localeLower writes to the same string its view would otherwise
  // point into.
  if (m_ignoreCase) localeLower(std::string(text), text);
  EPA_Unicode u;
  u.setUtf8(text.c_str(), static_cast<int>(text.size()));
  u.getUtf32();
  u.encodePrivateUse();
  std::u32string cps(reinterpret_cast<const char32_t*>(u.getUtf32()), static_cast<size_t>(u.length()));
  for (char32_t& c : cps) {
    // These two code points stand for the wildcards once encodePrivateUse has run. Finding either
    // one switches equality to a wildcard match; "contains" searches for the pattern as plain text
    // even then.
    if (c == 0xF021) {
      c = U'*';
      m_wildcard = true;
    } else if (c == 0xF025) {
      c = U'?';
      m_wildcard = true;
    }
  }
  EPA_Unicode back;
  back.setUtf32(reinterpret_cast<const uint32_t*>(cps.data()), static_cast<int>(cps.size()));
  m_pattern = back.getUtf8();
}

void SMF_TreeFilter::test(bool& result) {
  auto& field = static_cast<SMF_TreeField&>(m_handle.field());
  // The buffer is a member so that its memory is reused from row to row.
  m_text.clear();
  // The value's text form: the components in stored order, joined by ".".
  const int n = field.count();
  for (int i = 0; i < n; ++i) {
    if (i > 0) m_text.push_back('.');
    m_text.append(field.component(i));
  }
  if (m_end) {
    // Keeps what follows the last dot: "a.b.c" becomes "c". A text without a dot becomes empty,
    // not the whole text.
    const size_t dot = m_text.rfind('.');
    if (dot == std::string::npos) m_text.clear();
    else m_text.erase(0, dot + 1);
  }
  // Runs before any lower-casing, on the text as stored. The value counts as malformed when the
  // sanitizing conversion leaves an escape marker in it.
  if (m_mode == 5) {
    EPA_Unicode u(kEpaUnicodeFlagSanitize);
    u.setUtf8(m_text.c_str(), static_cast<int>(m_text.size()));
    const uint32_t* cps = u.getUtf32();
    result = false;
    for (int i = 0; i < u.length(); ++i)
      if (cps[i] == kEpaUnicodeEscapeMarker) result = true;
    return;
  }
  // The pattern was lower-cased in parse, so the value has to be as well. The copy keeps input and
  // output apart.
  if (m_ignoreCase) localeLower(std::string(m_text), m_text);
  bool equal;
  switch (m_mode) {
    case 0:
    case 1:
      if (m_wildcard) equal = EPA_WildMatch(m_pattern.c_str(), m_text.c_str());
      else equal = m_text.size() == m_pattern.size() && m_text == m_pattern;
      result = m_mode == 0 ? equal : !equal;
      return;
    // An empty pattern is contained in every text.
    case 3: result = m_text.size() >= m_pattern.size() && m_text.find(m_pattern) != std::string::npos; return;
    default: result = false; return;
  }
}

// ---- String ----------------------------------------------------------------------------------

SMF_StringFilter::~SMF_StringFilter() {
  // Two allocators are involved: pcre_compile's result goes back through pcre_free, while m_extra
  // was made with new in compilePattern.
  if (m_pcre != nullptr) pcre_free(m_pcre);
  delete m_extra;
}

// Reads the name and argument literal after "@" and calls the reader's Lua interpreter. It runs
// while the statement is parsed, so its answer is fixed for all the rows tested afterwards.
void SMF_StringFilter::callFunction(SMF_FilterTokenizer& tok, AXO_Object& result) {
  AXO_Lua* lua = m_reader != nullptr ? m_reader->getLua() : nullptr;
  if (lua == nullptr) raiseAssertion("The reader has no Lua interpreter for @ functions");
  if (tok.tokenType() != axotok::name) tok.raiseSyntaxError();
  std::string name;
  tok.getText(name);
  tok.nextToken();
  AXO_Object literal;
  tok.readLiteral(literal);
  AXO_Tuple args;
  args.appendString("api_call");
  args.appendInt(1);
  args.appendString(name.c_str());
  // A list or tuple is spread into separate arguments and any other literal is passed as one. So
  // ("a", 2) arrives as "a" and 2 after the three leading entries.
  if (literal.is(kAxoTupleType) || literal.is(kAxoListType)) {
    const int32_t n = literal->__len__();
    for (int32_t i = 0; i < n; ++i) {
      AXO_Object item, key;
      AXO_Int_Set(key, i);
      literal->__getitem__(item, key);
      args.append(item);
    }
  } else {
    args.append(literal);
  }
  lua->call(result, args);
  // An empty answer becomes None, so callers can check the type; both of them then reject it as a
  // wrong type.
  if (result.isEmpty()) AXO_Object_SetNone(result);
}

void SMF_StringFilter::compilePattern(const std::string& pattern) {
  AXO_Object prepared;
  unsigned char inverted = 0;
  preprocessPattern(pattern, prepared, inverted);
  // The inversion found in preprocessing is kept apart from the operator. In test the two combine,
  // so "ne" with an inverted pattern is a plain match again.
  m_negate = inverted != 0;
  const char* error = nullptr;
  int offset = 0;
  // In UTF-8 mode the pattern matches characters, not bytes, so text handed to it must start at a
  // character boundary; skipCodePoints takes care of that.
  int options = PCRE_UTF8;
  if (m_ignoreCase) options |= PCRE_CASELESS;
  m_pcre = pcre_compile(prepared.cString(), options, &error, &offset, nullptr);
  if (m_pcre == nullptr) {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceString("message", error != nullptr ? error : "");
    throw XPK_Exception(kSmfFieldfilterSource, __LINE__, "InvalidRegularExpressionException", "",
                        XPK_EditionText("$message", "%(message)s"));
  }
  m_extra = new pcre_extra();
  std::memset(m_extra, 0, sizeof(pcre_extra));
  // The limits reach the engine through m_extra, so test has to pass it with each match.
  AXO_RE_ApplyLimits(*m_extra);
}

void SMF_StringFilter::parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List*) {
  bind(m_handle, name);
  // Selectors, in any order, before the operator.
  for (;;) {
    const uint8_t t = tok.tokenType();
    if (t == axotok::dot) {
      tok.nextToken();
      if (!tok.isWord("end")) tok.raiseSyntaxError();
      m_part = 1;
      tok.nextToken();
    } else if (t == axotok::at) {
      tok.nextToken();
      if (!tok.isWord("length")) tok.raiseSyntaxError();
      // "@length" is a complete condition: no operator or operand follows, and selectors read
      // before it have no influence on the total.
      m_mode = 10;
      tok.nextToken();
      return;
    } else if (t == axotok::comma) {
      tok.nextToken();
      if (tok.isWord("ce")) m_ignoreCase = false;
      else if (tok.isWord("ci")) m_ignoreCase = true;
      else if (tok.isWord("tail")) m_part = 2;
      else tok.raiseSyntaxError();
      tok.nextToken();
    } else if (t == axotok::plus) {
      tok.nextToken();
      if (tok.tokenType() != axotok::number) tok.raiseSyntaxError();
      AXO_Object number;
      tok.getNumber(number, false);
      // The number counts characters to skip, not bytes, and is applied after the part has been
      // selected.
      AXO_Object_AsInt64(number, m_skip);
      tok.nextToken();
    } else {
      break;
    }
  }
  const uint8_t t = tok.tokenType();
  if (t == axotok::assign || t == axotok::eq || tok.isWord("eq")) {
    m_mode = 0;
    tok.nextToken();
  } else if (t == axotok::ne || tok.isWord("ne")) {
    m_mode = 1;
    tok.nextToken();
  } else if (t == axotok::kwIn || tok.isWord("in")) {
    m_mode = 2;
    tok.nextToken();
  } else if (t == axotok::lbracket) {
    // The bracket is not consumed, since it begins the literal read below. A list without "in"
    // therefore means the same as one with it.
    m_mode = 2;
  } else {
    tok.raiseSyntaxError();
  }
  if (m_mode == 2) {
    AXO_Object items;
    if (tok.tokenType() == axotok::at) {
      tok.nextToken();
      callFunction(tok, items);
    } else {
      tok.readLiteral(items);
    }
    if (!(items.is(kAxoListType) || items.is(kAxoTupleType) || items.is(kAxoDictType)))
      AXO_RaiseWrongType("list", items.typeName() != nullptr ? items.typeName() : "None");
    AXO_Object keys = items;
    // For a dictionary the keys form the set and the values are ignored.
    if (items.is(kAxoDictType)) AXO_Dict_Keys(items, keys);
    const int32_t n = keys->__len__();
    for (int32_t i = 0; i < n; ++i) {
      AXO_Object item, key;
      AXO_Int_Set(key, i);
      keys->__getitem__(item, key);
      // When case is ignored, the entries are lower-cased here and the value in test; changing one
      // side alone would break the lookup. An item that is not text raises in this mode.
      if (m_ignoreCase) {
        if (!item.is(kAxoStringType)) AXO_RaiseWrongType("StringType", item.typeName() != nullptr ? item.typeName() : "None");
        std::string lower;
        localeLower(item.cString(), lower);
        m_set.insert(lower);
      } else if (item.is(kAxoStringType)) {
        m_set.insert(item.cString());
      }
      // Other items are keys no text equals.
    }
    return;
  }
  std::string pattern;
  if (tok.tokenType() == axotok::string) {
    // Text written in the statement is a regular expression, even with the equality operator.
    tok.getText(pattern);
    tok.nextToken();
  } else if (tok.tokenType() == axotok::at) {
    tok.nextToken();
    AXO_Object answer;
    callFunction(tok, answer);
    if (answer.is(kAxoStringType)) {
      // A function's answer is meant literally, so it is wrapped in \Q and \E: a dot in it matches
      // a dot. A list becomes alternatives, as in (\Qa\E|\Qb\E).
      pattern = std::string("\\Q") + answer.cString() + "\\E";
    } else {
      if (!(answer.is(kAxoListType) || answer.is(kAxoTupleType)))
        AXO_RaiseWrongType("list", answer.typeName() != nullptr ? answer.typeName() : "None");
      pattern = "(";
      const int32_t n = answer->__len__();
      for (int32_t i = 0; i < n; ++i) {
        AXO_Object item, key;
        AXO_Int_Set(key, i);
        answer->__getitem__(item, key);
        if (!item.is(kAxoStringType)) AXO_RaiseWrongType("StringType", item.typeName() != nullptr ? item.typeName() : "None");
        std::string text = item.cString();
        if (m_ignoreCase) localeLower(std::string(text), text);
        if (i > 0) pattern += "|";
        pattern += "\\Q" + text + "\\E";
      }
      pattern += ")";
    }
  } else {
    tok.raiseSyntaxError();
  }
  compilePattern(pattern);
}

void SMF_StringFilter::test(bool& result) {
  const std::string& value = static_cast<SMF_StringField&>(m_handle.field()).text();
  if (m_mode == 10) {
    // Adds to a running total and leaves `result` as the caller set it, so this condition neither
    // selects nor rejects a row.
    SMF_FilterLengthTotal() += static_cast<int64_t>(countCodePoints(value.data(), value.size()));
    return;
  }
  const char* text = value.data();
  size_t length = value.size();
  if (m_part != 0) {
    // The part is cut first, then the skip applies, then the comparison. For "/usr/lib/libc.so"
    // with "tail" and a skip of 3, the text is "libc.so" and then "c.so".
    const size_t at = std::string_view(text, length).rfind(m_part == 1 ? '.' : '/');
    if (at == std::string_view::npos) {
      // Without the separator the part is empty, not the whole text, so a file name without a dot
      // has the ending "".
      length = 0;
    } else {
      text += at + 1;
      length -= at + 1;
    }
  }
  if (m_skip > 0) {
    const size_t at = skipCodePoints(text, length, m_skip);
    // A text shorter than the skip is compared as empty text; the row is not dropped.
    if (countCodePoints(text, length) < static_cast<size_t>(m_skip)) {
      length = 0;
    } else {
      text += at;
      length -= at;
    }
  }
  switch (m_mode) {
    case 0:
    case 1: {
      int ovector[30];
      // The length is passed explicitly because the text may be a slice of the value. The vector's
      // size has to be a multiple of 3.
      const int rc = pcre_exec(m_pcre, m_extra, text, static_cast<int>(length), 0, 0, ovector, 30);
      // Zero also means a match, one with more groups than the vector can hold. Errors such as an
      // exceeded limit raise instead of counting as no match.
      if (rc >= 0) result = !m_negate;
      else if (rc == PCRE_ERROR_NOMATCH) result = m_negate;
      else throw XPK_Exception(kSmfFieldfilterSource, __LINE__, "RuntimeException", "", "The PCRE engine returned an error");
      if (m_mode == 1) result = !result;
      return;
    }
    case 2:
      if (m_ignoreCase) {
        localeLower(std::string_view(text, length), m_lower);
        result = m_set.count(m_lower) != 0;
      } else {
        // The slice is copied into the reusable member because the set is looked up by string.
        m_lower.assign(text, length);
        result = m_set.count(m_lower) != 0;
      }
      return;
    default: raiseError("This should never be executed");
  }
}

// ---- Date and DateTime -----------------------------------------------------------------------

SMF_DateFilter::SMF_DateFilter(SMF_RecordFilter& owner, int index, bool dateTime)
    : SMF_FieldFilter(owner, index),
      m_dateTime(dateTime),
      m_handle(dateTime ? kSmfTypeDateTime : kSmfTypeDate),
      m_second(kSmfTypeGeneric) {}

// Called with the sign as the current token; returns a positive number of seconds and leaves the
// sign to the caller.
int64_t SMF_DateFilter::readShift(SMF_FilterTokenizer& tok) {
  tok.nextToken();  // past the sign
  if (tok.tokenType() != axotok::number) tok.raiseSyntaxError();
  std::string digits;
  tok.getText(digits);
  const int64_t amount = decimalOf(digits);
  tok.nextToken();
  if (tok.tokenType() != axotok::name) tok.raiseSyntaxError();
  const int64_t unit = unitSeconds(tok.lowerText());
  if (unit == 0) tok.raiseSyntaxError();
  tok.nextToken();
  // Periods are kept as 32-bit seconds; longer ones saturate instead of wrapping.
  const int64_t seconds = amount > INT32_MAX / unit ? INT32_MAX : amount * unit;
  return seconds;
}

// Asks the field which of the six parts it holds and replaces all of m_given with the answer, so
// parts the column lacks take no part in the comparison.
void SMF_DateFilter::setGivenFromMask() {
  SMF_Field& field = m_handle.field();
  bool g[6] = {};
  field.maskYMDHMS(g[0], g[1], g[2], g[3], g[4], g[5]);
  for (int i = 0; i < 6; ++i) m_given[i] = g[i];
}

void SMF_DateFilter::parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List*) {
  bind(m_handle, name);
  // A shift on the left side is moved to the right with its sign reversed: "column + 3 days < now"
  // is tested as column < now - 259200.
  if (tok.tokenType() == axotok::plus) m_shift -= readShift(tok);
  else if (tok.tokenType() == axotok::minus) m_shift += readShift(tok);
  bool within = false;
  m_mode = comparisonMode(tok);
  if (m_mode < 0) {
    if (tok.isWord("within")) {
      within = true;
      // "within" becomes a greater-or-equal test against a point in the past; it sets no upper
      // bound.
      m_mode = 5;
    } else if (tok.isWord("on")) {
      m_mode = 6;
    } else {
      tok.raiseSyntaxError();
    }
  }
  tok.nextToken();
  if (m_mode == 6) {
    static const struct {
      const char* shortName;
      const char* longName;
      int day;
    } kDays[] = {{"mon", "monday", 1}, {"tue", "tuesday", 2},  {"wed", "wednesday", 3}, {"thu", "thursday", 4},
                 {"fri", "friday", 5}, {"sat", "saturday", 6}, {"sun", "sunday", 0}};
    const std::string w = tok.tokenType() == axotok::name ? tok.lowerText() : std::string();
    int day = -1;
    for (const auto& d : kDays)
      if (w == d.shortName || w == d.longName) day = d.day;
    if (day < 0) tok.raiseSyntaxError();
    // In this mode the first part holds a weekday, not a year.
    m_parts[0] = day;
    tok.nextToken();
    return;
  }
  if (within) {
    if (tok.tokenType() != axotok::number) tok.raiseSyntaxError();
    std::string digits;
    tok.getText(digits);
    const int64_t amount = decimalOf(digits);
    tok.nextToken();
    if (tok.tokenType() != axotok::name) tok.raiseSyntaxError();
    const int64_t unit = unitSeconds(tok.lowerText());
    if (unit == 0) tok.raiseSyntaxError();
    tok.nextToken();
    AXO_Object epoch;
    AXO_Dict_GetItem(options().getObject(), AXO_Object(AXO_StringType::create("date_epoch")), epoch);
    // The rows it selects change with the epoch: a cache of its result is keyed by it.
    options().setInt("not_cacheable", 1);
    int64_t reference = 0;
    if (epoch.is(kAxoFloatType)) {
      double d = 0;
      AXO_Object_AsDouble(epoch, d);
      reference = static_cast<int64_t>(d);
    } else {
      // An integer, a "YYYYMMDD" or "YYYYMMDDhhmmss" text or a tuple of fields (the report
      // engine passes texts).
      reference = AXO_Object_ToTime(epoch);
    }
    AXO_Object shift = options().get("date_shift");
    int64_t dateShift = 0;
    // The shift is optional and counts as 0 when the option is missing.
    if (!shift.isEmpty()) AXO_Object_AsInt64(shift, dateShift);
    const int64_t period = amount > INT32_MAX / unit ? INT32_MAX : amount * unit;
    // For "within 7 days" the period is 604800 seconds, so the oldest accepted time is the epoch
    // plus the shift, less that amount.
    reference = reference + dateShift - period;
    plat::CalendarTime local;
    // The column is compared field by field, so the reference is broken up into local calendar
    // fields as well.
    if (!plat::localTimeOf(reference, local)) raiseAssertion("The within reference is not a valid time");
    m_parts[0] = local.year;
    m_parts[1] = local.month;
    m_parts[2] = local.day;
    m_given[0] = m_given[1] = m_given[2] = true;
    if (m_dateTime) {
      m_parts[3] = local.hour;
      m_parts[4] = local.minute;
      m_parts[5] = local.second;
      // Has to follow the assignment above, since it replaces those three marks too.
      setGivenFromMask();
    }
    return;
  }
  if (tok.tokenType() == axotok::name) {
    m_operand = true;
    const std::string w = tok.lowerText();
    if (w == "now") {
      // The clock is read once, so all rows are measured against the same moment. As the answer
      // depends on that moment, the result is marked as not cacheable.
      m_now = static_cast<int64_t>(std::time(nullptr));
      options().setInt("not_cacheable", 1);
    } else {
      bind(m_second, w);
      const int type = m_table->schema().getField(m_table->getFieldIndex(w)).getType();
      // The generic handle would accept other types, so the column's own type is checked here.
      if (type != kSmfTypeDate && type != kSmfTypeDateTime) tok.raiseSyntaxError();
    }
    tok.nextToken();
    if (tok.tokenType() == axotok::plus) m_shift += readShift(tok);
    else if (tok.tokenType() == axotok::minus) m_shift -= readShift(tok);
    return;
  }
  if (tok.tokenType() != axotok::number && tok.tokenType() != axotok::star) tok.raiseSyntaxError();
  if (tok.tokenType() == axotok::number) {
    std::string digits;
    tok.getText(digits);
    bool allDigits = !digits.empty();
    for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
    // A run of 8 or 14 digits is a compact date: 20240131 gives 2024, 1 and 31. On a date column
    // the time digits are ignored, and 8 digits on a date-and-time column leave the time open.
    if (allDigits && (digits.size() == 8 || digits.size() == 14)) {
      m_parts[0] = static_cast<int32_t>(decimalOf(digits.substr(0, 4)));
      m_parts[1] = static_cast<int32_t>(decimalOf(digits.substr(4, 2)));
      m_parts[2] = static_cast<int32_t>(decimalOf(digits.substr(6, 2)));
      m_given[0] = m_given[1] = m_given[2] = true;
      if (m_dateTime && digits.size() == 14) {
        m_parts[3] = static_cast<int32_t>(decimalOf(digits.substr(8, 2)));
        m_parts[4] = static_cast<int32_t>(decimalOf(digits.substr(10, 2)));
        m_parts[5] = static_cast<int32_t>(decimalOf(digits.substr(12, 2)));
        setGivenFromMask();
      }
      tok.nextToken();
      return;
    }
  }
  // Reads up to six parts from year to second. A star skips its part without marking it as given,
  // so "2024-*-15" sets the year and day and leaves the month open.
  for (int i = 0; i < 6; ++i) {
    if (tok.tokenType() == axotok::number) {
      std::string digits;
      tok.getText(digits);
      m_parts[i] = static_cast<int32_t>(decimalOf(digits));
      m_given[i] = true;
    } else if (tok.tokenType() != axotok::star) {
      break;
    }
    tok.nextToken();
    if (tok.tokenType() == axotok::minus || tok.tokenType() == axotok::colon) tok.nextToken();
  }
}

void SMF_DateFilter::test(bool& result) {
  SMF_Field& field = m_handle.field();
  if (m_operand) {
    int64_t value = 0;
    field.asI64(field.meta(), value);
    int64_t operand = m_now;
    // Zero means that the operand is not "now" but the second column, read for the current row.
    if (operand == 0) {
      SMF_Field& other = m_second.field();
      other.asI64(other.meta(), operand);
    }
    // Both sides are plain numbers here, so a shift in seconds can simply be added.
    result = compareBy<int64_t>(m_mode, value, operand + m_shift);
    return;
  }
  int v[6] = {};
  field.asYMDHMS(v[0], v[1], v[2], v[3], v[4], v[5]);
  const int parts = m_dateTime ? 6 : 3;
  if (m_mode == 6) {
    // A year of 0 marks a value without a date, which falls on no weekday.
    if (v[0] == 0) {
      result = false;
      return;
    }
    const int64_t days = daysFromCivil(v[0], v[1], v[2]);
    // Day 0, 1970-01-01, was a Thursday, hence the 4. The second remainder keeps dates before 1970
    // from giving a negative number.
    const int64_t weekday = ((days + 4) % 7 + 7) % 7;
    result = weekday == m_parts[0];
    return;
  }
  if (m_mode == 0 || m_mode == 1) {
    bool all = true;
    for (int i = 0; i < parts; ++i) {
      // Open parts are passed over, so for equality "2024-*-15" accepts the 15th of any month in
      // 2024.
      if (!m_given[i]) continue;
      const bool equal = v[i] == m_parts[i];
      if (m_mode == 0 ? !equal : equal) all = false;
    }
    result = all;
    return;
  }
  // The first given part that differs decides, from year down to second. Against 2024-05 the date
  // 2024-06-01 has the same year and a later month, so it counts as greater; when all given parts
  // agree, the order stays 0.
  int order = 0;
  for (int i = 0; i < parts && order == 0; ++i) {
    if (!m_given[i]) continue;
    if (v[i] < m_parts[i]) order = -1;
    else if (v[i] > m_parts[i]) order = 1;
  }
  switch (m_mode) {
    case 2: result = order < 0; break;
    case 3: result = order > 0; break;
    case 4: result = order <= 0; break;
    case 5: result = order >= 0; break;
    default: result = false; break;
  }
}

// ---- Time ------------------------------------------------------------------------------------

void SMF_TimeFilter::parse(SMF_FilterTokenizer&, const std::string&, AXO_List*) { raiseError("Not implemented"); }

void SMF_TimeFilter::test(bool&) { raiseError("This should never be executed"); }
