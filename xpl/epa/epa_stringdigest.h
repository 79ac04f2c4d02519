// xpl/epa/epa_stringdigest.h — MD5 (RFC 1321) and SHA-1 (RFC 3174) digests and their text forms.
//
// The contexts live in the object, so hashing many texts with one digest object allocates
// nothing; only the text forms build strings. MD5 hex text is upper case, SHA-1 and toHex lower.
#pragma once
#include <cstddef>
#include <cstdint>

#include "xpl/epa/epa_netcode.h"

class EPA_String;
class EPA_StringBuffer;

struct EPA_Md5Context {
  uint32_t state[4];         //!< A, B, C, D
  uint64_t bitCount;         //!< message length so far, in bits
  unsigned char buffer[64];  //!< the partial block
};

//! SHA-1 result codes of the reference interface.
enum EPA_Sha1Result : int { kSha1Success = 0, kSha1Null = 1, kSha1InputTooLong = 2, kSha1StateError = 3 };

struct EPA_Sha1Context {
  uint32_t intermediate[5];  //!< H0..H4
  uint32_t lengthLow;        //!< message length in bits, low word
  uint32_t lengthHigh;       //!< high word
  int16_t blockIndex;        //!< bytes in block
  unsigned char block[64];
  int computed;              //!< the digest has been taken
  int corrupted;             //!< an EPA_Sha1Result once input failed
};

void EPA_Md5Init(EPA_Md5Context& context);
void EPA_Md5Update(EPA_Md5Context& context, const void* data, size_t n);
void EPA_Md5Final(EPA_Md5Context& context, unsigned char digest[16]);

int EPA_Sha1Reset(EPA_Sha1Context* context);
int EPA_Sha1Input(EPA_Sha1Context* context, const unsigned char* data, size_t n);
int EPA_Sha1Result(EPA_Sha1Context* context, unsigned char digest[20]);

class EPA_StringDigest {
 public:
  EPA_StringDigest() {
    EPA_Md5Init(m_md5);
    EPA_Sha1Reset(&m_sha1);
  }

  //! The 16-byte MD5 of n bytes.
  void md5(const void* bytes, size_t n, unsigned char out[16]);
  void md5Init() { EPA_Md5Init(m_md5); }
  void md5Update(const void* bytes, size_t n) { EPA_Md5Update(m_md5, bytes, n); }
  void md5Final(unsigned char out[16]) { EPA_Md5Final(m_md5, out); }
  //! 32 upper-case hex digits of the MD5 of the string's stored length of bytes.
  void md5Hex(const EPA_String& text, EPA_String& out);
  void md5Hex(const char* bytes, int n, EPA_String& out);

  //! The 20-byte SHA-1; with null bytes the context is neither reset nor fed (the last digest
  //! is answered again).
  void sha1(const void* bytes, size_t n, unsigned char out[20]);
  //! 40 lower-case hex digits of the SHA-1 of n bytes.
  void sha1Hex(const char* bytes, int n, EPA_String& out);
  //! The same of the string's text up to its first zero byte.
  void sha1Hex(const EPA_String& text, EPA_String& out);
  //! The SHA-1 of n bytes as 28 characters of Base64, replacing the buffer's text.
  void sha1Base64(const void* bytes, size_t n, EPA_StringBuffer& out);

  //! Lower-case hex text of any bytes, high nibble first.
  static void toHex(const void* bytes, size_t n, EPA_String& out);
  static void toHexBuffer(const void* bytes, size_t n, EPA_StringBuffer& out);

 private:
  EPA_Md5Context m_md5{};
  EPA_Sha1Context m_sha1{};
  NetCode m_encoder;
};
