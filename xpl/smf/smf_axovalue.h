// xpl/smf/smf_axovalue.h — script values to and from the table file's own value type.
//
// True and False are the integers 1 and 0 and a tuple a list, each marked as what it was, so that
// they come back as they went in; dictionary keys become their text.
#pragma once
#include "xpl/axo/object/axo_type.h"
#include "xpl/smf/smf_value.h"

void SMF_ValueFromObject(const AXO_Object& object, SMF_Value& out);
void SMF_ValueToObject(const SMF_Value& value, AXO_Object& out);
//! A tag dictionary as a script dictionary and back (keys as text).
void SMF_TagsToObject(const SMF_Tags& tags, AXO_Object& out);
void SMF_TagsFromObject(const AXO_Object& object, SMF_Tags& out);
