// xpl/smf/smf_value.h — the native form of the script values the table file exchanges.
//
// Column values, tags, options and defaults cross into scripts as script values. Until the object
// model is linked in, the table file speaks this small value type (none, integer, float, text);
// the object model's bridge converts AXO values to and from it at the script types. The text
// forms follow the script language's repr: 7, 'text', {'Format': 'D'}.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct SMF_Value {
  enum class Kind : uint8_t { none, integer, real, text };
  Kind kind = Kind::none;
  int64_t integer = 0;  //!< Kind::integer
  double real = 0;      //!< Kind::real
  std::string text;     //!< Kind::text: raw bytes (UTF-8 for script text)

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
  bool isNone() const { return kind == Kind::none; }
  bool isInt() const { return kind == Kind::integer; }
  bool isText() const { return kind == Kind::text; }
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
