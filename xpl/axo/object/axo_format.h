// xpl/axo/object/axo_format.h — the two template engines behind strings: "%" and "$".
//
// The "%" engine serves the string "%" operator: directives "%" [ "(" name ")" ] [!] [,] [-] [0]
// [width] [. precision] code, taking values by name from a dictionary, by position from a list
// or tuple, or from a single value. Codes: i x f s r q h S, and the locale forms F C I D T
// (number, currency, integer, date, time; the thread's language or the user's locale). The "$"
// engine serves "substitute": "$name" and "${name}" from any value answering item lookup.
// Both read the template's code points and write UTF-8; on an error nothing is produced.
//
// Width and precision read from a template are capped (kAxoFormatMaxWidth / ...Precision), so a
// template cannot make the engine build huge texts.
#pragma once
#include <string>
#include <string_view>

#include "xpl/axo/object/axo_type.h"

inline constexpr int kAxoFormatMaxWidth = 4096;
inline constexpr int kAxoFormatMaxPrecision = 60;

//! New string from a "%" template; a template that is not a string: RuntimeError "Must pass a
//! string to expand". An empty values holder is an AssertionError.
void AXO_String_Expand(AXO_Object& result, const AXO_Object& templ, const AXO_Object& values);
//! The "%" engine over code points; `templText` is the template's UTF-8 text for messages.
void AXO_String_ExpandCodes(AXO_Object& result, std::string_view templText, std::u32string_view templ,
                            const AXO_Object& values);
//! New string from a "$" template; not a string: RuntimeError "Must pass a string to substitute".
void AXO_String_Substitute(AXO_Object& result, const AXO_Object& templ, const AXO_Object& values, bool exact);
//! The "$" engine over code points.
void AXO_String_SubstituteNames(AXO_Object& result, std::u32string_view templ, const AXO_Object& values, bool exact);

//! The time value of D and T: maketime's conversion (axo_builtin_time.h).
int64_t AXO_Object_ToTime(const AXO_Object& value);

//! Installs both engines into the string type (AXO_String_SetExpanders).
void AXO_StringFormat_Install();
