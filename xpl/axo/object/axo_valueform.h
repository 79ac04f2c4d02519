// xpl/axo/object/axo_valueform.h — the free functions over values and their two serialised forms.
//
// Text form: a value's repr in the language's literal syntax, read back by a literal reader.
// The server also writes and reads it compressed behind a leading '~': Base64 (the text
// encoder) of a block {0, 32-bit little-endian length of the text plus its 0 byte, zlib level 9
// stream of the text and its 0 byte}. The agent and the remote scanner have no '~' form.
//
// Saved form: 'A' 'X' 'B' 0x1A, version 2, reserved 0 (big-endian 32-bit), one tagged value
// (the types' save slot), then the byte 1.
//
// Everything read is bounded: nesting is limited, every count is checked against the input left,
// and a '~' text may inflate to at most AXO_GetMaxInflatedBytes() (64 MiB unless set).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "xpl/axo/object/axo_type.h"

class EPA_StringBuffer;

//! Deepest container nesting the literal reader and the saved-form loader accept.
inline constexpr int kAxoMaxLiteralDepth = 128;
//! Default cap of a '~' text's inflated length.
inline constexpr size_t kAxoDefaultMaxInflatedBytes = size_t{64} << 20;

//! The cap on the inflated length of a '~' text (process-wide setting).
size_t AXO_GetMaxInflatedBytes();
void AXO_SetMaxInflatedBytes(size_t bytes);

//! Calls `callable` with the non-empty arguments in order and no keywords; the result is emptied
//! first. Empty callable: RuntimeError "Null callable passed to AXO_Object_Call".
void AXO_Object_Call(const AXO_Object& callable, AXO_Object& result, const AXO_Object& a1 = AXO_Object(),
                     const AXO_Object& a2 = AXO_Object(), const AXO_Object& a3 = AXO_Object(),
                     const AXO_Object& a4 = AXO_Object());

//! Server: exactly AXO_Object_Copy. Agent and remote scanner: strings and integers pass through,
//! floats, lists, dictionaries and tuples are rebuilt from stripped items, every other value
//! (None included) is dropped (result empty; dropped from lists and dictionaries); a tuple holding
//! such a value raises RuntimeError "Tuple contains value that would be removed by ObjectStrip".
//! Empty: RuntimeError "Null object passed to AXO_Object_Strip".
void AXO_Object_Strip(const AXO_Object& value, AXO_Object& result);

//! Appends the str form (what print shows). Empty: RuntimeError "Null object passed to
//! AXO_Object__str__".
void AXO_Object__str__(const AXO_Object& value, std::string& out);

//! The repr form, or with `encode` the '~' form (the leading '~' only with `tilde`). The agent
//! and the remote scanner always write the repr. Failures raise AssertionError and leave `out`
//! unchanged.
void AXO_Object_ToString(const AXO_Object& value, std::string& out, bool encode, bool tilde);
void AXO_Object_ToString(const AXO_Object& value, EPA_StringBuffer& out, bool encode, bool tilde);
//! The SQL-literal form of any value (its __reprsql__), replacing `out`. Empty: RuntimeError
//! "Null object passed to AXO_Object_ToStringSQL".
void AXO_Object_ToStringSQL(const AXO_Object& value, std::string& out);

//! Room of a debug dump.
inline constexpr size_t kAxoDumpBytes = 65536;
//! The later revision's debug dump of a value (its dump slot at depth 0), replacing `out`; the
//! dump keeps to `capacity` bytes of room, ending containers early with status lines.
void AXO_Object_Dump(const AXO_Object& value, std::string& out, size_t capacity = kAxoDumpBytes);

//! The '~' form of an already written text (the leading '~' only with `tilde`); the server's
//! encoding whatever the edition. Failures raise AssertionError.
void AXO_Text_Encode(const std::string& text, std::string& out, bool tilde);

//! Reads one value from its text form into `result`; tokens after the value are ignored. Server:
//! a text starting with '~', or any text with `forceDecode`, is decoded first (bad Base64 or zlib:
//! AssertionError; a length beyond the cap: ValueError). `json` reads JSON (null/true/false,
//! double-quoted strings). Syntax errors raise "AXOSyntaxException" "$decode\n$position"; bad
//! escapes and characters "SyntaxError". A null text raises AssertionError.
void AXO_Object_FromText(const char* text, AXO_Object& result, bool forceDecode, bool json);
void AXO_Object_FromText(std::string_view text, AXO_Object& result, bool forceDecode, bool json);

//! The literal reader over plain text: reads one value starting at `pos` (blanks skipped) and
//! leaves `pos` after it. The form the interpreter's literal evaluation can build on.
void AXO_Object_ParseLiteral(std::string_view text, size_t& pos, AXO_Object& result, bool json);

//! Appends the saved form of `value`; types without a saved form raise TypeError "save is not
//! supported". Empty: RuntimeError "Null object passed to AXO_Object_Save".
void AXO_Object_Save(std::string& out, const AXO_Object& value);
//! Reads a saved form from `data`; answers the bytes consumed. Bad signature: AssertionError;
//! an unknown tag, missing separator or closer: SyntaxError "The expression contains an invalid
//! token"; too deep: SyntaxError "The expression is nested too deeply"; truncated: IOError
//! "stream eof". A string under a version other than 1 or 2, or the end tag where a value is
//! expected, leaves the result empty.
size_t AXO_Object_Load(std::string_view data, AXO_Object& result);

//! The calling thread's language identifier (0 until set: the user's default locale).
uint32_t AXO_GetThreadLocale();
void AXO_SetThreadLocale(uint32_t lcid);
