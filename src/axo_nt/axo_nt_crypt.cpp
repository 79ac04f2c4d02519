// src/axo_nt/axo_nt_crypt.cpp — the module object of "axo.nt.crypt" and its registration.
#include "src/axo_nt/axo_nt_crypt.h"

#include <algorithm>
#include <string>
#include <vector>

#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/modules/axo_cryptflag.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_netcode.h"
#include "xpl/platform/plat_dataprotect.h"
#include "xpl/platform/plat_random.h"

namespace {
// Turns script text into protected Base64 text and back, and makes random bytes as hexadecimal
// text. At start a create function is offered to scripts, and the object it returns maps method
// numbers to the free functions here, which keep nothing between calls. Encrypting goes from text
// to protected bytes to Base64 and decrypting walks the same path backwards, so the two must agree
// on the encoding and on the zero byte stored after the text. Both ask the process's crypt flag
// before touching the text.
constexpr const char kAxoNtCryptSource[] = "axo_nt_crypt";
// Base64 of a blob is 4/3 of it: texts beyond this are no blob of ours and are not decoded.
constexpr size_t kAxoNtCryptMaxTextBytes = 64u << 20;

//! A keyword that is present and holds a nonzero integer.
bool axoNtCryptFlag(const AXO_Dictionary& keywords, const char* name) {
  // A value of another type, such as the text "1", counts as not set and raises nothing.
  AXO_Object value = keywords.get(name);
  return !value.isEmpty() && value.is(kAxoIntType) && value.toInt() != 0;
}

void axoNtCryptEncrypt(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  // Checked before the crypt flag, so a wrong argument raises in pass-through mode too.
  AXO_Tuple_CheckArgs(args, "s", "encrypt");
  AXO_Object text = args.get(0);
  if (!AXO_CryptEnabled()) {
    result = text;
    return;
  }
  std::string plain;
  AXO_String_GetText(text, plain);
  // The scope is chosen here alone: decrypt passes none to unprotectData, so a script gives
  // machine=1 to encrypt and not to decrypt.
  const plat::ProtectScope scope = axoNtCryptFlag(keywords, "machine") ? plat::ProtectScope::machine : plat::ProtectScope::user;
  std::vector<uint8_t> blob;
  // The text with its terminating zero, as the protected data has always held it.
  if (!plat::protectData(scope, plain.c_str(), plain.size() + 1, blob))
    AXO_Raise(kAxoNtCryptSource, __LINE__, "RuntimeError", "", "CryptProtectData failed", nullptr);
  NetCode encoder;
  encoder.clearProperty6();
  encoder.setFormat(NetCode::kFormatBase64);
  encoder.setDecodedData(blob.data(), static_cast<int>(blob.size()));
  encoder.encode();
  int length = 0;
  const char* encoded = nullptr;
  if (encoder.getEncodedData(&length, &encoded) != 0 || encoded == nullptr || length < 0)
    AXO_Raise(kAxoNtCryptSource, __LINE__, "RuntimeError", "", "CryptProtectData failed", nullptr);
  AXO_String_SetN(result, encoded, static_cast<size_t>(length));
}

void axoNtCryptDecrypt(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  AXO_Tuple_CheckArgs(args, "s", "decrypt");
  AXO_Object text = args.get(0);
  if (!AXO_CryptEnabled()) {
    result = text;
    return;
  }
  std::string encoded;
  AXO_String_GetText(text, encoded);
  std::vector<uint8_t> plain;
  bool ok = false;
  // The limit also keeps the cast to int below in range: 64 << 20 is 67108864, well under
  // 2147483647. A longer text leaves ok false and ends like any other failed decryption.
  if (encoded.size() <= kAxoNtCryptMaxTextBytes) {
    NetCode decoder;
    decoder.clearProperty6();
    decoder.setFormat(NetCode::kFormatBase64);
    decoder.setEncodedData(encoded.data(), static_cast<int>(encoded.size()));
    const int decoded = decoder.decode();
    int n = 0;
    const char* blob = nullptr;
    // The chain stops at the first failure, so unprotectData gets a non-null pointer and a length
    // above zero.
    ok = decoded == 0 && decoder.getDecodedData(&n, &blob) == 0 && blob != nullptr && n > 0 &&
         plat::unprotectData(reinterpret_cast<const uint8_t*>(blob), static_cast<size_t>(n), plain);
  }
  if (!ok) {
    // Covers failures of decoding and unprotecting; a wrong argument has already raised in
    // AXO_Tuple_CheckArgs, whatever this keyword says.
    if (axoNtCryptFlag(keywords, "no_exception")) {
      AXO_Object_SetNone(result);
      return;
    }
    AXO_Raise(kAxoNtCryptSource, __LINE__, "RuntimeError", "", "CryptUnprotectData failed", nullptr);
  }
  // Drops the zero that encrypt added: "abc" was protected as 4 bytes and comes back with length
  // 3. Data without a zero is taken whole.
  size_t length = 0;
  while (length < plain.size() && plain[length] != 0) ++length;  // up to the first zero byte
  AXO_String_SetN(result, reinterpret_cast<const char*>(plain.data()), length);
  std::fill(plain.begin(), plain.end(), 0);
}

void axoNtCryptRandom(AXO_Object& result, const AXO_Tuple& args) {
  AXO_Tuple_CheckArgs(args, "i", "srandom");
  const int64_t n = args.get(0).toInt();
  // Must come before the cast to size_t, which would turn a negative count into a huge one. A
  // count of 0 is allowed and gives empty text.
  if (n < 0 || n > kAxoNtCryptMaxRandomBytes)
    AXO_Raise(kAxoNtCryptSource, __LINE__, "ValueError", "count", "srandom: $count bytes: the count must be 0 to 1048576",
              nullptr, {AXO_ErrorValue::ofNumber("count", n)});
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  plat::randomBytes(bytes.data(), bytes.size());
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first, so byte 63 gives 63 >> 4 = 3 and 63 & 15 = 15, the digits "3f".
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  AXO_String_Set(result, hex);
}

void axoNtCryptCreate(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "bridge");
  result = new AXO_NT_Crypt();
}

void axoNtCryptLifeCycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.nt.crypt", "create", axoNtCryptCreate);
}
}  // namespace

// The numbers registered here are the ones callMethod switches on; change both together.
AXO_NT_Crypt::AXO_NT_Crypt() : AXO_ModuleType(kAxoNtCryptType) {
  registerMethod("encrypt", 0);
  registerMethod("decrypt", 1);
  registerMethod("srandom", 2);
}

void AXO_NT_Crypt::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) {
  switch (method) {
    case 0: axoNtCryptEncrypt(result, args, keywords); return;
    case 1: axoNtCryptDecrypt(result, args, keywords); return;
    case 2: axoNtCryptRandom(result, args); return;
    default: AXO_RaiseNotSupported("AXO_NT_Crypt method");
  }
}

void AXO_NT_Crypt_Register() { EPA_LifeCycle_Register(axoNtCryptLifeCycle, nullptr, nullptr); }
