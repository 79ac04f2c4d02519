// xpl/epa/epa_metaphone.h — the phonetic key of a name, so that names that sound alike compare
// equal; ASCII letters only, at most 127 key characters. State lives on the stack.
#pragma once

class EPA_String;

//! Sets `key` to the phonetic key of `text` (empty when the text holds no letter).
void EPA_Metaphone(const EPA_String& text, EPA_String& key);

//! True for 'A'..'Z' and 'a'..'z'.
inline bool EPA_IsAsciiLetter(int code) { return (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z'); }
