// xpl/smf/smf_value.h — the native form of the script values the table file exchanges.
//
// Column values, tags, options and defaults cross into scripts as script values. Until the object
// model is linked in, the table file speaks this small value type (none, integer, float, text,
// list and dictionary);
// the object model's bridge converts AXO values to and from it at the script types. The text
// forms follow the script language's repr: 7, 'text', {'Format': 'D'}, True, (1, 2). A truth
// value is an integer (0 or 1) and a tuple a list, each marked by its form, so that what the
// literal reader gives back is the value that was stored.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct SMF_Value {
  enum class Kind : uint8_t { none, integer, real, text, list, dict };
  //! How an integer or a list is written: plain, as True/False, as a tuple.
  enum class Form : uint8_t { plain, truth, tuple };
  Kind kind = Kind::none;
  Form form = Form::plain;
  int64_t integer = 0;             //!< Kind::integer
  double real = 0;                 //!< Kind::real
  std::string text;                //!< Kind::text: raw bytes (UTF-8 for script text)
  std::vector<SMF_Value> items;    //!< Kind::list items; Kind::dict values
  std::vector<std::string> keys;   //!< Kind::dict keys, parallel to items

  static SMF_Value ofInt(int64_t v) {
    SMF_Value out;
    out.kind = Kind::integer;
    out.integer = v;
    return out;
  }
  static SMF_Value ofText(std::string v) {
    SMF_Value out;
    out.kind = Kind::text;
    out.text = std::move(v);
    return out;
  }
  static SMF_Value ofBool(bool v) {
    SMF_Value out = ofInt(v ? 1 : 0);
    out.form = Form::truth;
    return out;
  }
  static SMF_Value ofList(std::vector<SMF_Value> v) {
    SMF_Value out;
    out.kind = Kind::list;
    out.items = std::move(v);
    return out;
  }
  bool isNone() const { return kind == Kind::none; }
  bool isInt() const { return kind == Kind::integer; }
  bool isText() const { return kind == Kind::text; }
  bool isList() const { return kind == Kind::list; }
  bool isDict() const { return kind == Kind::dict; }
  //! The item under `key` of a dictionary, or null.
  const SMF_Value* find(const std::string& key) const;
  //! The value's C text: a string's text, "" for any other value.
  const std::string& cString() const;
  bool operator==(const SMF_Value&) const = default;
};

//! Ordered tag dictionary with string keys.
using SMF_Tags = std::vector<std::pair<std::string, SMF_Value>>;

//! The tag under `key` (exact), or null.
const SMF_Value* SMF_FindTag(const SMF_Tags& tags, const std::string& key);
//! Stores value under key, replacing an existing entry.
void SMF_SetTag(SMF_Tags& tags, const std::string& key, const SMF_Value& value);

//! The repr text of a value and of a tag dictionary.
std::string SMF_ValueRepr(const SMF_Value& value);
std::string SMF_TagsRepr(const SMF_Tags& tags);

//! The str form of a value: a string's own text, the repr of anything else ("" for none).
std::string SMF_ValueText(const SMF_Value& value);
//! The str form with truth values as 1 and 0 and tuples as lists: the texts Gen A dictionary
//! chains have always held (its reader takes "Default" as a number).
std::string SMF_ValuePlainText(const SMF_Value& value);

//! Reads the literal that a repr text describes (None, True, False, integers, floats, quoted
//! strings, lists, tuples, dictionaries with string keys). False when the text is not
//! such a literal. Nesting is bounded, so hostile texts cannot exhaust the stack.
bool SMF_ValueFromText(const std::string& text, SMF_Value& out);
//! A dictionary literal as tags; false when the text is not one.
bool SMF_TagsFromText(const std::string& text, SMF_Tags& out);
//! TypeError "Require a '$need' but given a '$have'" raised from `source`, naming `have`'s kind.
[[noreturn]] void SMF_RaiseValueTypeError(const char* source, int line, const char* need, const SMF_Value& have);
