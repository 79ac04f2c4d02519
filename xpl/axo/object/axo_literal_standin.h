// xpl/axo/object/axo_literal_standin.h — a reader of the plain literal text that repr writes (numbers,
// strings, None/True/False, tuples, lists, dictionaries). It stands in for the tokenizer-based
// literal reader until that exists; the global store's gc reaches it through
// AXO_Globals::setTextReader, so the swap touches nothing else.
#pragma once
#include <string_view>

#include "xpl/axo/object/axo_type.h"

//! Reads one value from `text` into result (tokens after it are ignored). Anything that is not a
//! literal raises "AXOSyntaxException" naming the offending position.
void AXO_LiteralStandin_Read(std::string_view text, AXO_Object& result);
