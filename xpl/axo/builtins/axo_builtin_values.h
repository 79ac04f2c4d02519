// xpl/axo/builtins/axo_builtin_values.h — the builtins that convert, inspect and copy values, build
// sequences, forward the string and list shortcuts and reach attributes.
//
// Each has the builtin signature (axo_builtin.h) and checks its own arguments. The random
// choices (rchoice, rtoken8) draw from the kernel's pool. range refuses a step that would never
// reach its stop and a result too large to build; rchoice refuses an empty sequence.
#pragma once
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_tuple.h"

//! Longest list range() builds.
inline constexpr int64_t kAxoMaxRangeItems = int64_t{1} << 26;

#define AXO_BUILTIN_DECLARE(name) \
  void AXO_Builtin_##name(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords)

AXO_BUILTIN_DECLARE(chr);
AXO_BUILTIN_DECLARE(ord);
AXO_BUILTIN_DECLARE(len);
AXO_BUILTIN_DECLARE(long);
AXO_BUILTIN_DECLARE(float);
AXO_BUILTIN_DECLARE(str);
//! len() and str() with the value in a holder (AXO_BuiltinEntry::direct).
bool AXO_Builtin_lenDirect(AXO_Object& result, const AXO_Object* args, int32_t count);
bool AXO_Builtin_strDirect(AXO_Object& result, const AXO_Object* args, int32_t count);
AXO_BUILTIN_DECLARE(repr);
AXO_BUILTIN_DECLARE(eval);
AXO_BUILTIN_DECLARE(type);
AXO_BUILTIN_DECLARE(list);
AXO_BUILTIN_DECLARE(tuple);
AXO_BUILTIN_DECLARE(abs);
AXO_BUILTIN_DECLARE(sqrt);
AXO_BUILTIN_DECLARE(byteswap_U32);
AXO_BUILTIN_DECLARE(bits);
AXO_BUILTIN_DECLARE(range);
AXO_BUILTIN_DECLARE(lower);
AXO_BUILTIN_DECLARE(upper);
AXO_BUILTIN_DECLARE(split);
AXO_BUILTIN_DECLARE(find);
AXO_BUILTIN_DECLARE(join);
AXO_BUILTIN_DECLARE(rchoice);
AXO_BUILTIN_DECLARE(rtoken8);
AXO_BUILTIN_DECLARE(clone);
AXO_BUILTIN_DECLARE(objectstrip);
AXO_BUILTIN_DECLARE(super);
AXO_BUILTIN_DECLARE(setattr);
AXO_BUILTIN_DECLARE(getattr);
AXO_BUILTIN_DECLARE(delattr);
AXO_BUILTIN_DECLARE(translate);
AXO_BUILTIN_DECLARE(system_gc);

#undef AXO_BUILTIN_DECLARE
