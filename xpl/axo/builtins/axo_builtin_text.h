// xpl/axo/builtins/axo_builtin_text.h — the text builtins of the server: digests (md5, sha1), the
// phonetic key (metaphone), modular exponentiation (rsa), Base64 and URL coding
// (base64_encode/decode, url_encode/decode, uudecode), XML escaping (xep, xdp), the Unicode
// forms (unicode_sanitize, unicode_utf8/16/32, unicode_native, unicode_flags), the file-name
// private-use mapping (uep, udp) and wildcard matching (wildmatch).
//
// Each converts its arguments, calls the runtime's text service and answers a script value. The
// coding builtins read their one argument without the parser (missing reads as "").
#pragma once
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_tuple.h"

void AXO_Builtin_md5(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_sha1(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_metaphone(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_rsa(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_base64_encode(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_base64_decode(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_url_encode(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_url_decode(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_uudecode(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_xep(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_xdp(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_unicode_sanitize(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_unicode_utf8(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_unicode_utf16(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_unicode_utf32(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_unicode_native(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_unicode_flags(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_uep(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_udp(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void AXO_Builtin_wildmatch(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
