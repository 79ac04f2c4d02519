// xpl/epa/epa_wildmatch.h — the case-blind wildcard matcher.
//
// Server: '*' any run (also empty), '?' one character, anything else a character equal to its
// upper- or lower-case form. The later revision upper-cases pattern and text, turns the
// file-name private-use forms back into characters (except those of '*' and '?', which stay
// literal), and knows '#' (a run that does not cross '\\') and bracket classes '[...]'.
//
// Both run in O(pattern x text) at worst: the server form backtracks only to the last '*', the
// later form remembers failed (pattern, text) positions.
#pragma once
#include <cstdint>

//! True when `text` matches `pattern`; both UTF-8 (a text that is not clean UTF-8 matches as
//! its sanitized form).
bool EPA_WildMatch(const char* pattern, const char* text);

//! The server's matcher over zero-terminated UTF-32 texts: the pattern once upper-cased and once
//! lower-cased (same length), the text unchanged.
bool EPA_WildMatchUtf32(const uint32_t* upperPattern, const uint32_t* lowerPattern, const uint32_t* text);

//! The later revision's matcher over zero-terminated UTF-32 texts, both already upper-cased.
bool EPA_WildMatchExtended(const uint32_t* pattern, const uint32_t* text);
