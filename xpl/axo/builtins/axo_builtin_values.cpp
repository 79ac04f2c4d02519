// xpl/axo/builtins/axo_builtin_values.cpp — conversions, sequences, string shortcuts and object builtins.
#include "xpl/axo/builtins/axo_builtin_values.h"

#include <cmath>
#include <cstring>
#include <string>

#include "xpl/axo/lang/axo_class.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/platform/plat_random.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Implements the script builtins that convert values, build sequences, forward string calls and
// reach into objects. Each one checks its arguments against a format text, does its work through
// the value's own methods or a runtime helper, and writes the answer to result. list and tuple
// share sequenceItems, and the string shortcuts share forwardMethod, so a change there reaches all
// of them. The Direct variants of len and str take a bare argument array and answer false for
// calls they leave to the ordinary function. No state is kept between calls.
const char kAxoBuiltinValuesSource[] = "axo_builtin_values.cpp";

//! A keyword that is present and whose integer value is not 0.
bool keywordOn(const AXO_Dictionary& keywords, const char* name) {
  // Most calls carry no keywords, and this spares them building a key string for the lookup.
  if (keywords.size() == 0) return false;
  AXO_Object key, value;
  AXO_String_Set(key, name);
  keywords.dict()->find(value, key);
  // An absent keyword leaves value empty, and the first test keeps __int__ from being called on
  // nothing. A keyword passed as 0 counts as off, the same as one left out.
  return value && value->__int__() != 0;
}

//! Calls the script method `name` of `target` with the arguments after the first.
void forwardMethod(AXO_Object& result, const AXO_Object& target, const char* name, const AXO_Tuple& args) {
  // Lets a builtin reuse the method a value already has: split("a,b", ",") becomes the call
  // "a,b".split(",").
  AXO_Object key, method;
  AXO_String_Set(key, name);
  target->__getattr__(method, key, 0);
  if (method.isEmpty())
    AXO_Raise(kAxoBuiltinValuesSource, __LINE__, "AttributeError", "key", "AttributeErrror $key", "%(key)s",
              {AXO_ErrorValue::ofText("key", name)});
  AXO_Tuple rest;
  // Argument 0 is the target and is not passed again. Empty arguments are skipped, so those after
  // one move down a place.
  for (int32_t i = 1; i < args.size(); ++i) {
    AXO_Object a = args.get(i);
    if (a) rest.append(a);
  }
  // Clears what the caller may have left in result, so that only the method's answer can be found
  // there. The method gets an empty dictionary; keywords of the builtin are not passed on.
  result.reset();
  method->__call__(result, rest, AXO_Dictionary());
}

//! The items list()/tuple() make from a value, appended through `add`.
template <typename Add>
void sequenceItems(const AXO_Object& value, Add add) {
  if (value.is(kAxoListType) || value.is(kAxoTupleType)) {
    // The length is read once, before the loop. Items that come back empty are skipped, so the new
    // sequence can be shorter than the source.
    const int32_t n = value->__len__();
    for (int32_t i = 0; i < n; ++i) {
      AXO_Object index, item;
      AXO_Int_Set(index, i);
      value->__getitem__(item, index);
      if (item) add(item);
    }
    return;
  }
  if (value.is(kAxoDictType)) {
    AXO_DictType* d = static_cast<AXO_DictType*>(value.get());
    AXO_List keys;
    d->keys(keys);
    // Sorting makes the order of the pairs depend on the keys alone, not on how the dictionary
    // stores them.
    keys.list()->sort(false);
    for (int32_t i = 0; i < keys.size(); ++i) {
      AXO_Object key = keys.get(i), item;
      d->find(item, key);
      AXO_Tuple pair;
      pair.append(key);
      // A key without a value gets None, so each pair has exactly two items and can be unpacked by
      // the script.
      pair.append(item ? item : AXO_Object(AXO_None()));
      add(pair.getObject());
    }
    return;
  }
  if (value.is(kAxoStringType)) {
    // The text is split by code points, not bytes: "aé" gives two items although it takes three
    // bytes in UTF-8.
    std::u32string_view points = AXO_String_GetUnicode(value);
    std::string one;
    for (char32_t c : points) {
      // A code point takes at most four bytes in UTF-8, so eight leave room for the terminator
      // that AXO_String_Set relies on.
      char buffer[8];
      EPA_EncodeUtf8Char(buffer, static_cast<uint32_t>(c));
      AXO_Object s;
      AXO_String_Set(s, buffer);
      add(s);
    }
    return;
  }
  AXO_Raise(kAxoBuiltinValuesSource, __LINE__, "ValueError", "", "tuple() argument must be a sequence", nullptr);
}
}  // namespace

// ---- Conversions ------------------------------------------------------------------------------------

void AXO_Builtin_chr(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "i", "chr");
  // Kept in 64 bits until the range test is done; narrowing first would let 0x100000041 pass as
  // 0x41, the letter A.
  const int64_t value = args.get(0)->__int__();
  // The converter writes values above U+10FFFF (and negative ones, seen as 32 bits) as byte
  // sequences no string can decode; they are refused with its own error.
  if (value < 0 || value > 0x10FFFF)
    AXO_Raise(kAxoBuiltinValuesSource, __LINE__, "UnicodeError", "", "Illegal Unicode 1", "Illegal Unicode");
  char buffer[8];
  EPA_EncodeUtf8Char(buffer, static_cast<uint32_t>(value));
  AXO_String_Set(result, buffer);
}

void AXO_Builtin_ord(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "ord");
  std::u32string_view points = AXO_String_GetUnicode(args.get(0));
  // Only the first code point counts, so ord("éa") is 233; an empty string answers 0 instead of
  // raising.
  AXO_Int_Set64(result, points.empty() ? 0 : static_cast<int64_t>(points[0]));
}

void AXO_Builtin_len(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  if (args.size() != 1) AXO_Tuple_CheckArgs(args, "o", "len");  // one value is all "o" asks
  AXO_Int_Set(result, args.get(0)->__len__());
}

// Answering false leaves result untouched and sends the caller to the ordinary call, where a wrong
// count gets its error.
bool AXO_Builtin_lenDirect(AXO_Object& result, const AXO_Object* args, int32_t count) {
  if (count != 1) return false;
  // The call's holder keeps the value while __len__ runs, as the tuple would.
  AXO_Int_Set(result, args[0]->__len__());
  return true;
}

void AXO_Builtin_long(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "long");
  // The value's own __int__ decides what can be converted and how; nothing is tested by type here.
  AXO_Int_Set64(result, args.get(0)->__int__());
}

void AXO_Builtin_float(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "float");
  args.get(0)->__float__(result);
}

void AXO_Builtin_str(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  if (args.size() != 1) AXO_Tuple_CheckArgs(args, "o", "str");  // one value is all "o" asks
  // Integers and strings give their text straight; the argument tuple holds the value throughout.
  AXO_Type* value = args.tuple()->itemAt(0);
  if (value != nullptr && value->typeName() == kAxoIntType) {
    result.holdNew(AXO_StringType::createDecimal(static_cast<AXO_IntType*>(value)->value()));
    return;
  }
  if (value != nullptr && value->typeName() == kAxoStringType) {
    AXO_String_Set(result, static_cast<AXO_StringType*>(value)->view());
    return;
  }
  // Other types build their text through AXO_Object__str__, which may run longer than the two
  // short ways above.
  std::string text;
  AXO_Object__str__(args.get(0), text);
  AXO_String_Set(result, text);
}

bool AXO_Builtin_strDirect(AXO_Object& result, const AXO_Object* args, int32_t count) {
  // The function's ways for integers and strings; other values' text is left to it.
  AXO_Type* value = count == 1 ? args[0].get() : nullptr;
  if (value != nullptr && value->typeName() == kAxoIntType) {
    result.holdNew(AXO_StringType::createDecimal(static_cast<AXO_IntType*>(value)->value()));
    return true;
  }
  if (value != nullptr && value->typeName() == kAxoStringType) {
    AXO_String_Set(result, static_cast<AXO_StringType*>(value)->view());
    return true;
  }
  return false;
}

void AXO_Builtin_repr(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "o", "repr");
  AXO_Object value = args.get(0);
  // The sink's mode and flag must be set before writeRepr, which writes the whole text into it in
  // one pass.
  AXO_TextSink sink(keywordOn(keywords, "json"));
  sink.setFlag(AXO_TextSink::kFlagNumeric, keywordOn(keywords, "booleans_as_integers"));
  value->writeRepr(sink);
  // Encoding happens only on a server edition; elsewhere the keyword is ignored and the plain text
  // is answered. Text encoded here has to be read back by eval with its own zlib keyword on.
  if (keywordOn(keywords, "zlib") && XPK_IsServer()) {
    std::string encoded;
    AXO_Text_Encode(sink.text(), encoded, false);
    AXO_String_Set(result, encoded);
    return;
  }
  AXO_String_Set(result, sink.text());
}

void AXO_Builtin_eval(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "s", "eval");
  // The local handle keeps the string alive while AXO_Object_FromText reads from the view into it.
  AXO_Object text = args.get(0);
  AXO_Object_FromText(PyString_SafeCast(text)->view(), result, keywordOn(keywords, "zlib"), keywordOn(keywords, "json"));
}

void AXO_Builtin_type(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "type");
  const char* name = args.get(0).typeName();
  // A value without a type name answers an empty string, since a null pointer must not reach
  // AXO_String_Set.
  AXO_String_Set(result, name != nullptr ? name : "");
}

void AXO_Builtin_list(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "list");
  AXO_List out;
  // Items are gathered in a separate list, and result is assigned only at the end, so an error on
  // the way leaves it as it was.
  sequenceItems(args.get(0), [&](const AXO_Object& item) { out.append(item); });
  result = out.getObject();
}

void AXO_Builtin_tuple(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "tuple");
  AXO_Tuple out;
  sequenceItems(args.get(0), [&](const AXO_Object& item) { out.append(item); });
  result = out.getObject();
}

void AXO_Builtin_abs(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "i", "abs");
  int64_t v = args.get(0)->__int__();
  // Two's complement: the most negative value stays itself, without undefined behaviour.
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // For -5 the unsigned subtraction gives 5. For -9223372036854775808 the magnitude is 2^63, which
  // has no positive signed form and turns back into the same negative number.
  AXO_Int_Set64(result, static_cast<int64_t>(magnitude));
}

void AXO_Builtin_sqrt(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "sqrt");
  double d = 0;
  AXO_Object_AsDouble(args.get(0), d);
  // A negative input gives NaN, as std::sqrt does, and raises no script error.
  AXO_Float_Set(result, std::sqrt(d));
}

void AXO_Builtin_byteswap_U32(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "i", "byteswap_U32");
  // Only the low 32 bits take part; 0x12345678 becomes 0x78563412.
  uint32_t v = static_cast<uint32_t>(args.get(0)->__int__());
  uint32_t swapped = (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
  // Widened from an unsigned value, so the answer is never negative: byteswap_U32(255) is
  // 4278190080.
  AXO_Int_Set64(result, static_cast<int64_t>(swapped));
}

void AXO_Builtin_bits(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "i|i", "bits");
  // Only the low 32 bits are looked at, so -1 gives 32 ones.
  uint32_t v = static_cast<uint32_t>(args.get(0)->__int__());
  AXO_List out;
  for (int bit = 0; bit < 32; ++bit) {
    AXO_Object b;
    // The lowest bit comes first, so the position in the list is the bit number: 5 gives 1, 0, 1
    // and then 29 zeros.
    AXO_Int_Set(b, static_cast<int32_t>((v >> bit) & 1u));
    out.append(b);
  }
  result = out.getObject();
}

// ---- Sequences and strings ---------------------------------------------------------------------------

void AXO_Builtin_range(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "ii|i", "range");
  const int64_t start = args.get(0)->__int__();
  const int64_t stop = args.get(1)->__int__();
  const int64_t step = args.size() > 2 ? args.get(2)->__int__() : 1;
  AXO_List out;
  // With start at or past stop the list is empty whatever the step is, even 0 or negative; the
  // step is judged only when there is something to count.
  if (start < stop) {
    // A step that never reaches stop would build a list without end.
    if (step <= 0)
      AXO_Raise(kAxoBuiltinValuesSource, __LINE__, "ValueError", "step", "range() step must be positive, not $step",
                "range() step must be positive, not %(step)i", {AXO_ErrorValue::ofNumber("step", step)});
    // Unsigned arithmetic holds the whole distance, even from the lowest to the highest 64-bit
    // integer, where a signed difference would overflow.
    const uint64_t span = static_cast<uint64_t>(stop) - static_cast<uint64_t>(start);
    // Rounds up without adding the step first, which could overflow. range(0, 10, 3) has span 10,
    // so (10 - 1) / 3 + 1 = 4 items: 0, 3, 6 and 9. The span is at least 1 here, so taking 1 off
    // cannot wrap.
    const uint64_t count = (span - 1) / static_cast<uint64_t>(step) + 1;
    // Tested before the first item is made, so an oversized request costs no memory.
    if (count > static_cast<uint64_t>(kAxoMaxRangeItems))
      AXO_Raise(kAxoBuiltinValuesSource, __LINE__, "ValueError", "count,limit", "range() of $count items is more than $limit",
                "range() of %(count)i items is more than %(limit)i",
                {AXO_ErrorValue::ofNumber("count", static_cast<int64_t>(count)),
                 AXO_ErrorValue::ofNumber("limit", kAxoMaxRangeItems)});
    // The counter is unsigned because the step after the last item may pass the largest signed
    // integer; there it wraps harmlessly, and i alone ends the loop.
    uint64_t v = static_cast<uint64_t>(start);
    for (uint64_t i = 0; i < count; ++i, v += static_cast<uint64_t>(step)) {
      AXO_Object item;
      AXO_Int_Set64(item, static_cast<int64_t>(v));
      out.append(item);
    }
  }
  result = out.getObject();
}

void AXO_Builtin_lower(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "lower");
  forwardMethod(result, args.get(0), "lower", args);
}

void AXO_Builtin_upper(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "upper");
  forwardMethod(result, args.get(0), "upper", args);
}

void AXO_Builtin_split(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s|so", "split");
  // The optional arguments are passed on as they came, so their meaning and defaults are those of
  // the string's own split method.
  forwardMethod(result, args.get(0), "split", args);
}

void AXO_Builtin_find(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "ss", "find");
  forwardMethod(result, args.get(0), "find", args);
}

void AXO_Builtin_join(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "ls", "join");
  // The method is looked up on the first argument, and the string that follows is handed to it as
  // its argument.
  forwardMethod(result, args.get(0), "join", args);
}

void AXO_Builtin_rchoice(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "rchoice");
  AXO_Object seq = args.get(0);
  const int32_t n = seq->__len__();
  // Must come before the draw: there is no valid index below 0 items, and a negative length would
  // turn into a huge unsigned bound.
  if (n <= 0) AXO_Raise(kAxoBuiltinValuesSource, __LINE__, "IndexError", "", "Cannot choose from an empty sequence", nullptr);
  AXO_Object index;
  // The draw lies in 0 to n - 1, so it is a valid position in a sequence of n items.
  AXO_Int_Set(index, static_cast<int32_t>(plat::randomBelow(static_cast<uint32_t>(n))));
  seq->__getitem__(result, index);
}

void AXO_Builtin_rtoken8(AXO_Object& result, const AXO_Tuple&, const AXO_Dictionary&) {
  // Eight digits and the terminator.
  char digits[9];
  for (int i = 0; i < 8; ++i) digits[i] = static_cast<char>('0' + plat::randomBelow(10));
  digits[8] = 0;
  // Answered as text, so leading zeros stay and the token always has eight characters, as in
  // "00420917".
  AXO_String_Set(result, digits);
}

// ---- Objects -----------------------------------------------------------------------------------------

void AXO_Builtin_clone(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "clone");
  AXO_Object_Copy(args.get(0), result);
}

void AXO_Builtin_objectstrip(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "objectstrip");
  AXO_Object_Strip(args.get(0), result);
}

void AXO_Builtin_super(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "super");
  AXO_Object value = args.get(0);
  // The check has to precede the cast below, which takes the value for an AXO_OldClassType without
  // testing it.
  if (!value.is(kAxoClassType)) {
    const char* type = value.typeName();
    AXO_Raise(kAxoBuiltinValuesSource, __LINE__, "RuntimeError", "foo", "A class instance must be passed to super, not $foo",
              "A class instance must be passed to super, not %(foo)s",
              {AXO_ErrorValue::ofText("foo", type != nullptr ? type : "")});
  }
  // A reference into the class object, which the local handle value keeps alive until the base has
  // been assigned to result.
  const AXO_Object& base = static_cast<AXO_OldClassType*>(value.get())->baseValue();
  if (base.isEmpty()) AXO_Raise(kAxoBuiltinValuesSource, __LINE__, "RuntimeError", "", "The class does not have a super", nullptr);
  result = base;
}

void AXO_Builtin_setattr(AXO_Object&, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "oso", "setattr");
  // Writes nothing to result, so the caller's initial value stands.
  args.get(0)->__setattr__(args.get(1), args.get(2));
}

void AXO_Builtin_getattr(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "os|o", "getattr");
  AXO_Object target = args.get(0), name = args.get(1);
  // Without a default the lookup gets flag 0, and whatever it raises goes straight to the script.
  if (args.size() < 3) {
    target->__getattr__(result, name, 0);
    return;
  }
  // With a default the lookup is the quiet one; values whose lookup raises for an unknown
  // name (the base's AttributeNotFoundException) answer the default as well.
  try {
    target->__getattr__(result, name, 1);
  } catch (const XPK_Exception& e) {
    // Only the missing-attribute error is turned into the default. Anything else raised during the
    // lookup is thrown on, so real failures are not hidden behind it.
    if (std::strcmp(e.getType(), "AttributeNotFoundException") != 0) throw;
    // Drops anything the lookup wrote before it raised; otherwise the emptiness test below could
    // keep it and miss the default.
    result.reset();
  }
  // Serves both ways of reporting a missing name, the quiet empty answer and the caught exception.
  if (result.isEmpty()) result = args.get(2);
}

void AXO_Builtin_delattr(AXO_Object&, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "os", "delattr");
  args.get(0)->__delattr__(args.get(1));
}

void AXO_Builtin_translate(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "translate");
  // The value's own type decides what translating means; this only passes result through.
  args.get(0)->translateValue(result);
}

void AXO_Builtin_system_gc(AXO_Object&, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "system_gc");
}
