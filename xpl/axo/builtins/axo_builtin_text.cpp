// xpl/axo/builtins/axo_builtin_text.cpp — argument conversion around the runtime's text services.
#include "xpl/axo/builtins/axo_builtin_text.h"

#include <string>

#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_bignum.h"
#include "xpl/epa/epa_metaphone.h"
#include "xpl/epa/epa_netcode.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/epa/epa_stringdigest.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/epa/epa_wildmatch.h"

namespace {

//! The text of argument `index` (its str form); a missing argument is "".
std::string freeText(const AXO_Tuple& args, int index) {
  AXO_Object v = args.get(index);
  // An absent argument arrives as an empty object. The encode and decode builtins make no argument
  // check of their own, so calling one without arguments works on "" instead of failing.
  if (v.isEmpty()) return {};
  return AXO_Object_AsString(v);
}

//! A string's text (the parser has checked the type).
std::string_view textOf(const AXO_Object& value) {
  // The view carries the string's full length, so zero bytes inside it count. It owns nothing: the
  // string object must outlive it, which holds for callers that use it while args is alive.
  auto* s = static_cast<AXO_StringType*>(value.asType(kAxoStringType));
  return s != nullptr ? s->view() : std::string_view(value.cString());
}

// No length is passed on, so the result ends at the first zero byte: Base64 "QQBC" decodes to 'A',
// 0, 'B' and the script receives "A".
void setTextUpToZero(AXO_Object& result, const char* text) { AXO_String_Set(result, text); }

void encodeWith(AXO_Object& result, const AXO_Tuple& args, int format) {
  std::string text = freeText(args, 0);
  NetCode coder;
  EPA_StringBuffer out;
  // The input goes in with its length, so zero bytes in it are encoded as well; a failed encoding
  // gives "".
  if (coder.encodeInto(format, text.data(), static_cast<int>(text.size()), out))
    setTextUpToZero(result, out.cString());
  else
    AXO_String_Set(result, "");
}

void decodeWith(AXO_Object& result, const AXO_Tuple& args, int format) {
  std::string text = freeText(args, 0);
  NetCode coder;
  EPA_StringBuffer out;
  // Here the return value is compared with zero, unlike in encodeWith: both an empty result and a
  // negative one end as "".
  if (coder.decodeInto(format, text.data(), static_cast<int>(text.size()), out) > 0)
    setTextUpToZero(result, out.cString());
  else
    AXO_String_Set(result, "");
}

//! The historic decoder's value of a character: its Base64 alphabet value, 64 outside it.
int uuValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // 64 is one above the largest real value, so a test for < 64 tells alphabet characters from
  // others. The padding '=' also lands here.
  return 64;
}

}  // namespace

void AXO_Builtin_md5(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "md5");
  std::string_view text = textOf(args.get(0));
  EPA_StringDigest digest;
  EPA_String hex;
  // The length is passed along, so the digest covers zero bytes inside the text.
  digest.md5Hex(text.data(), static_cast<int>(text.size()), hex);
  AXO_String_Set(result, hex.cString());
}

void AXO_Builtin_sha1(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "sha1");
  EPA_StringDigest digest;
  EPA_String hex;
  // The EPA_String is made from a C string, so this digest covers the text before the first zero
  // byte.
  digest.sha1Hex(EPA_String(args.get(0).cString()), hex);
  AXO_String_Set(result, hex.cString());
}

void AXO_Builtin_metaphone(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "metaphone");
  EPA_String key;
  EPA_Metaphone(EPA_String(args.get(0).cString()), key);
  AXO_String_Set(result, key.cString());
}

void AXO_Builtin_rsa(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "ssss", "rsa");
  std::string mode = args.get(0).cString();
  bool hexForm = mode == "eh", trimmedForm = mode == "dh";
  // The mode only selects how the result is written, "eh" in full and "dh" without leading zeros;
  // the arithmetic is the same. Any other mode gives None before a number is parsed.
  if (!hexForm && !trimmedForm) {
    AXO_Object_SetNone(result);
    return;
  }
  Bignum1024 base, modulus, exponent;
  Bignum1024_FromHex(args.get(1).cString(), base);
  Bignum1024_FromHex(args.get(2).cString(), modulus);
  Bignum1024_FromHex(args.get(3).cString(), exponent);
  // The result replaces base. The script passes modulus before exponent, while this call takes the
  // exponent first.
  Bignum1024_ModExp(base, exponent, modulus);
  // 1024 bits make 256 hex digits, plus the closing zero.
  char hex[257];
  Bignum1024_ToHex(base, hex);
  const char* text = hex;
  // The closing zero byte stops the loop, so a result of zero becomes "" in this form.
  if (trimmedForm)
    while (*text == '0') ++text;
  AXO_String_Set(result, text);
}

void AXO_Builtin_base64_encode(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  encodeWith(result, args, NetCode::kFormatBase64);
}
void AXO_Builtin_base64_decode(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  decodeWith(result, args, NetCode::kFormatBase64);
}
void AXO_Builtin_url_encode(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  encodeWith(result, args, NetCode::kFormatUrl);
}
void AXO_Builtin_url_decode(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  decodeWith(result, args, NetCode::kFormatUrl);
}

void AXO_Builtin_uudecode(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s|i", "uudecode");
  std::string_view text = textOf(args.get(0));
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  // The run ends at the first character outside the alphabet, line breaks and '=' included;
  // whatever follows is ignored.
  size_t end = start;
  while (end < text.size() && uuValue(static_cast<unsigned char>(text[end])) < 64) ++end;
  size_t n = end - start;
  std::string bytes;
  bytes.reserve((n + 3) / 4 * 3);
  for (size_t g = start; g < end; g += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) v[k] = g + k < end ? uuValue(static_cast<unsigned char>(text[g + k])) : 64;
    // The casts keep the low 8 bits, which drops the bits already used by the byte before. "QUJD"
    // has the values 16, 20, 9, 3 and gives 65, then 322 cut to 66, then 579 cut to 67: "ABC".
    bytes.push_back(static_cast<char>((v[0] * 4) | (v[1] / 16)));
    bytes.push_back(static_cast<char>((v[1] * 16) | (v[2] / 4)));
    bytes.push_back(static_cast<char>((v[2] * 64) | v[3]));
  }
  // A short last group: one or two characters give one byte, three give two.
  size_t rest = n % 4;
  // Each group pushed three bytes, filler included, so the surplus is cut off here: "QUJDQQ" has n
  // = 6, makes 6 bytes and keeps 4, "ABCA".
  if (rest != 0) bytes.resize(bytes.size() - (rest == 3 ? 1 : 2));
  // The presence of the second argument selects the list, not its value, so 0 does too. The list
  // holds every byte as 0 to 255, while the string form ends at the first zero byte.
  if (args.size() >= 2) {
    AXO_List list;
    for (unsigned char b : bytes) {
      AXO_Object v;
      AXO_Int_Set(v, b);
      list.append(v);
    }
    result = list.getObject();
  } else {
    AXO_String_Set(result, bytes.c_str());
  }
}

void AXO_Builtin_xep(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s|ss", "xep");
  std::string text = AXO_Object_AsString(args.get(0));
  // Only the first character of each optional argument counts; an empty string gives 0, the same
  // as leaving it out.
  char keepA = args.size() > 1 ? args.get(1).cString()[0] : 0;
  char keepB = args.size() > 2 ? args.get(2).cString()[0] : 0;
  EPA_StringBuffer out(static_cast<int>(text.size()) + 1);
  char* cursor = out.beginWrite();
  out.appendXmlEscaped(cursor, text.c_str(), keepA, keepB);
  // The cursor runs from beginWrite through the append to endWrite, which must come before the
  // text is read.
  out.endWrite(cursor);
  AXO_String_Set(result, out.cString());
}

void AXO_Builtin_xdp(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "xdp");
  std::string text = AXO_Object_AsString(args.get(0));
  EPA_StringBuffer out(static_cast<int>(text.size()) + 1);
  char* cursor = out.beginWrite();
  out.appendXmlUnescaped(cursor, text.c_str());
  out.endWrite(cursor);
  AXO_String_Set(result, out.cString());
}

void AXO_Builtin_unicode_sanitize(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "unicode_sanitize");
  std::string_view text = textOf(args.get(0));
  EPA_Unicode u;
  u.setUtf8(text.data(), static_cast<int>(text.size()));
  u.sanitize();
  AXO_String_Set(result, u.getUtf8());
}

void AXO_Builtin_unicode_utf8(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "unicode_utf8");
  AXO_List list;
  for (const char* p = args.get(0).cString(); *p != 0; ++p) {
    AXO_Object v;
    // Without the cast, bytes from 128 up could turn negative where char is signed; "é" gives 195,
    // 169.
    AXO_Int_Set(v, static_cast<unsigned char>(*p));
    list.append(v);
  }
  result = list.getObject();
}

void AXO_Builtin_unicode_utf16(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "unicode_utf16");
  EPA_Unicode u;
  u.setUtf8(args.get(0).cString());
  AXO_List list;
  // These are code units, not characters: U+1F600 gives the two numbers 55357 and 56832, where
  // unicode_utf32 gives the single 128512.
  for (const char16_t* p = u.getUtf16(); *p != 0; ++p) {
    AXO_Object v;
    AXO_Int_Set(v, *p);
    list.append(v);
  }
  result = list.getObject();
}

void AXO_Builtin_unicode_utf32(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "unicode_utf32");
  EPA_Unicode u;
  u.setUtf8(args.get(0).cString());
  AXO_List list;
  for (const uint32_t* p = u.getUtf32(); *p != 0; ++p) {
    AXO_Object v;
    // The 64-bit setter keeps values above the signed 32-bit range positive.
    AXO_Int_Set64(v, static_cast<int64_t>(*p));
    list.append(v);
  }
  result = list.getObject();
}

void AXO_Builtin_unicode_native(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "unicode_native");
  EPA_Unicode u;
  // Input is read as multi-byte text here, not as UTF-8 like in the neighbouring builtins; the
  // result is UTF-8.
  u.setMultiByte(args.get(0).cString());
  AXO_String_Set(result, u.getUtf8());
}

void AXO_Builtin_unicode_flags(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "|i", "unicode_flags");
  if (args.size() == 0) {
    AXO_Int_Set64(result, static_cast<int64_t>(EPA_Unicode_DefaultFlags()));
    return;
  }
  // Setting returns None, not the former flags, so a script that wants to restore them must first
  // call this without arguments.
  EPA_Unicode_SetDefaultFlags(static_cast<uint32_t>(args.get(0).toInt()));
  AXO_Object_SetNone(result);
}

void AXO_Builtin_uep(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "s", "uep");
  std::string_view text = textOf(args.get(0));
  EPA_Unicode u;
  u.setUtf8(text.data(), static_cast<int>(text.size()));
  u.encodePrivateUse();
  AXO_String_Set(result, u.getUtf8());
}

void AXO_Builtin_udp(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "o", "udp");
  AXO_Object value = args.get(0);
  // Values that are not strings come back unchanged, which is why the check above accepts any
  // object where uep insists on a string.
  if (!value.is(kAxoStringType)) {
    result = value;
    return;
  }
  std::string_view text = textOf(value);
  EPA_Unicode u;
  u.setUtf8(text.data(), static_cast<int>(text.size()));
  u.decodePrivateUse();
  AXO_String_Set(result, u.getUtf8());
}

void AXO_Builtin_wildmatch(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "ss", "wildmatch");
  // The arguments change places: wildmatch(a, b) calls EPA_WildMatch(b, a).
  AXO_Object_SetBool(result, EPA_WildMatch(args.get(1).cString(), args.get(0).cString()));
}
