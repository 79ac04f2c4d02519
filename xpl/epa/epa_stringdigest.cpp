// xpl/epa/epa_stringdigest.cpp — the published MD5 and SHA-1 algorithms and the text forms.
#include "xpl/epa/epa_stringdigest.h"

#include <cstring>

#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Hashes byte ranges with MD5 and SHA-1 and turns the digests into hex or Base64 text. The free
// functions work on a context the caller holds, in a fixed order: reset, input in pieces of
// whatever size, then result. The EPA_StringDigest members run that sequence over the object's own
// two contexts and hand the raw digest to hexInto or to the encoder. As those contexts are shared
// by the member calls, two computations of the same algorithm cannot be interleaved on one object.
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// n must lie in 1..31: a 32-bit shift by 32, which n = 0 would cause, is undefined. The callers
// here pass 1 to 30.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// ---- MD5 ---------------------------------------------------------------------------------------
constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Four shifts per round, used in turn. Step 17 is in round 1, so it reads entry 1 * 4 + 17 % 4 =
// 5, a shift of 9.
constexpr int kMd5Shift[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// Folds one 64-byte block into the state. The block is read byte by byte, so it may point straight
// into the caller's data at an odd address.
void md5Block(uint32_t state[4], const unsigned char* block) {
  uint32_t x[16];
  // Words are little-endian whatever the host order: bytes 01 02 03 04 become 0x04030201.
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t(block[4 * i]) | (uint32_t(block[4 * i + 1]) << 8) | (uint32_t(block[4 * i + 2]) << 16) |
           (uint32_t(block[4 * i + 3]) << 24);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    int round = i / 16;
    if (round == 0) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (round == 1) {
      f = (d & b) | (~d & c);
      // Each round visits the 16 message words in its own order. Here steps 16, 17 and 18 read
      // words 1, 6 and 11.
      g = (5 * i + 1) % 16;
    } else if (round == 2) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The order of these moves matters: d is saved before it is overwritten, c takes the old b
    // before b changes, and a is replaced last because the sum for b still needs its old value.
    uint32_t next = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kMd5K[i] + x[g], kMd5Shift[round * 4 + i % 4]);
    a = next;
  }
  // Adding to the incoming state, not replacing it, chains this block to the ones before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// ---- SHA-1 -------------------------------------------------------------------------------------
void sha1Block(EPA_Sha1Context* c) {
  constexpr uint32_t k[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
  uint32_t w[80];
  // SHA-1 reads big-endian words, the reverse of md5Block: bytes 01 02 03 04 become 0x01020304.
  for (int t = 0; t < 16; ++t)
    w[t] = (uint32_t(c->block[4 * t]) << 24) | (uint32_t(c->block[4 * t + 1]) << 16) |
           (uint32_t(c->block[4 * t + 2]) << 8) | uint32_t(c->block[4 * t + 3]);
  // Must run upwards, since later words build on earlier results: w[16] comes from w[13], w[8],
  // w[2] and w[0], and w[19] already needs w[16].
  for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = c->intermediate[0], b = c->intermediate[1], cc = c->intermediate[2], d = c->intermediate[3],
           e = c->intermediate[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f;
    if (t < 20) f = (b & cc) | (~b & d);
    else if (t < 40) f = b ^ cc ^ d;
    else if (t < 60) f = (b & cc) | (b & d) | (cc & d);
    else f = b ^ cc ^ d;
    uint32_t temp = rotl(a, 5) + f + e + w[t] + k[t / 20];
    e = d;
    d = cc;
    cc = rotl(b, 30);
    b = a;
    a = temp;
  }
  c->intermediate[0] += a;
  c->intermediate[1] += b;
  c->intermediate[2] += cc;
  c->intermediate[3] += d;
  c->intermediate[4] += e;
  // Input and padding rely on this reset to write the next block from its start.
  c->blockIndex = 0;
}

// There is room for the marker byte, because EPA_Sha1Input flushes a full block at once and so
// leaves blockIndex at 63 or less.
void sha1Pad(EPA_Sha1Context* c) {
  c->block[c->blockIndex++] = 0x80;
  // The length needs bytes 56 to 63. A tail of 55 bytes gives index 56 after the marker and fits
  // in one block; 56 bytes give 57, so this block is zero-filled and hashed and the length goes
  // into a second one.
  if (c->blockIndex > 56) {
    while (c->blockIndex < 64) c->block[c->blockIndex++] = 0;
    sha1Block(c);
  }
  while (c->blockIndex < 56) c->block[c->blockIndex++] = 0;
  // Big-endian, high word first: a 3-byte message has 24 bits, so byte 63 holds 24 and the other
  // seven hold 0.
  for (int i = 0; i < 4; ++i) {
    c->block[56 + i] = static_cast<unsigned char>(c->lengthHigh >> (24 - 8 * i));
    c->block[60 + i] = static_cast<unsigned char>(c->lengthLow >> (24 - 8 * i));
  }
  sha1Block(c);
}

// Writes 2 * n digits and a terminator, so out needs 2 * n + 1 bytes.
void hexInto(const unsigned char* bytes, size_t n, const char* digits, char* out) {
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * n] = 0;
}
}  // namespace

void EPA_Md5Init(EPA_Md5Context& c) {
  c.state[0] = 0x67452301;
  c.state[1] = 0xefcdab89;
  c.state[2] = 0x98badcfe;
  c.state[3] = 0x10325476;
  c.bitCount = 0;
}

void EPA_Md5Update(EPA_Md5Context& c, const void* data, size_t n) {
  const auto* in = static_cast<const unsigned char*>(data);
  // The fill of the partial block is derived from the bit count, so it must be read before the
  // count grows. After 70 bytes the count is 560, and 70 & 63 leaves 6 bytes in the buffer.
  size_t used = static_cast<size_t>((c.bitCount >> 3) & 63);
  c.bitCount += static_cast<uint64_t>(n) << 3;
  if (used > 0) {
    size_t take = 64 - used < n ? 64 - used : n;
    std::memcpy(c.buffer + used, in, take);
    in += take;
    n -= take;
    // Still not a full block: the whole input went into the buffer and waits for the next call.
    if (used + take < 64) return;
    md5Block(c.state, c.buffer);
  }
  // Whole blocks are hashed in place. The buffer is empty by now, so the remainder below can start
  // at its first byte.
  for (; n >= 64; in += 64, n -= 64) md5Block(c.state, in);
  if (n > 0) std::memcpy(c.buffer, in, n);
}

void EPA_Md5Final(EPA_Md5Context& c, unsigned char digest[16]) {
  // Taken before padding, because the two updates below also add to bitCount.
  uint64_t bits = c.bitCount;
  unsigned char tail[72] = {0x80};
  size_t used = static_cast<size_t>((bits >> 3) & 63);
  // Pads to 56 bytes modulo 64, with at least one byte for the 0x80 marker: 55 used bytes need 1,
  // 56 need 64 and 63 need 57. The 8 length bytes then complete the block, which makes the update
  // hash it.
  size_t pad = used < 56 ? 56 - used : 120 - used;
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (8 * i));
  EPA_Md5Update(c, tail, pad);
  EPA_Md5Update(c, length, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(c.state[i] >> (8 * j));
}

int EPA_Sha1Reset(EPA_Sha1Context* c) {
  if (c == nullptr) return kSha1Null;
  c->lengthLow = c->lengthHigh = 0;
  c->blockIndex = 0;
  c->intermediate[0] = 0x67452301;
  c->intermediate[1] = 0xEFCDAB89;
  c->intermediate[2] = 0x98BADCFE;
  c->intermediate[3] = 0x10325476;
  c->intermediate[4] = 0xC3D2E1F0;
  c->computed = 0;
  c->corrupted = 0;
  return kSha1Success;
}

int EPA_Sha1Input(EPA_Sha1Context* c, const unsigned char* data, size_t n) {
  // Tested before the pointers, so empty input succeeds even with null arguments or after the
  // digest was taken.
  if (n == 0) return kSha1Success;
  if (c == nullptr || data == nullptr) return kSha1Null;
  // Input after the digest was taken marks the context, so EPA_Sha1Result also fails until the
  // next reset.
  if (c->computed) return c->corrupted = kSha1StateError;
  if (c->corrupted) return c->corrupted;
  while (n > 0) {
    // Fill the block in bulk; the length is counted in bits across two words.
    size_t take = static_cast<size_t>(64 - c->blockIndex);
    if (take > n) take = n;
    std::memcpy(c->block + c->blockIndex, data, take);
    c->blockIndex = static_cast<int16_t>(c->blockIndex + take);
    data += take;
    n -= take;
    uint64_t bits = (uint64_t(c->lengthHigh) << 32 | c->lengthLow) + (uint64_t(take) << 3);
    // A sum below its own addend means that the 64-bit length wrapped.
    if (bits < (uint64_t(take) << 3)) return c->corrupted = kSha1InputTooLong;
    c->lengthLow = static_cast<uint32_t>(bits);
    c->lengthHigh = static_cast<uint32_t>(bits >> 32);
    if (c->blockIndex == 64) sha1Block(c);
  }
  return kSha1Success;
}

int EPA_Sha1Result(EPA_Sha1Context* c, unsigned char digest[20]) {
  if (c == nullptr || digest == nullptr) return kSha1Null;
  if (c->corrupted) return c->corrupted;
  // Padding happens on the first call alone. The message block and length are cleared then, while
  // the intermediate words stay, so later calls answer the same digest.
  if (!c->computed) {
    sha1Pad(c);
    std::memset(c->block, 0, sizeof c->block);
    c->lengthLow = c->lengthHigh = 0;
    c->computed = 1;
  }
  // Most significant byte first: i = 5 takes word 1 shifted right by 16.
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(c->intermediate[i >> 2] >> (8 * (3 - (i & 3))));
  return kSha1Success;
}

// Restarts the shared context, which drops a computation begun with md5Init on this object. With n
// = 0 bytes is not read.
void EPA_StringDigest::md5(const void* bytes, size_t n, unsigned char out[16]) {
  EPA_Md5Init(m_md5);
  if (n > 0) EPA_Md5Update(m_md5, bytes, n);
  EPA_Md5Final(m_md5, out);
}

void EPA_StringDigest::md5Hex(const EPA_String& text, EPA_String& out) { md5Hex(text.cString(), text.length(), out); }

void EPA_StringDigest::md5Hex(const char* bytes, int n, EPA_String& out) {
  unsigned char digest[16];
  md5(bytes, n > 0 ? static_cast<size_t>(n) : 0, digest);
  char text[33];
  hexInto(digest, 16, kHexUpper, text);
  out = EPA_String(text, 32);
}

void EPA_StringDigest::sha1(const void* bytes, size_t n, unsigned char out[20]) {
  if (bytes != nullptr) {
    EPA_Sha1Reset(&m_sha1);
    EPA_Sha1Input(&m_sha1, static_cast<const unsigned char*>(bytes), n);
  }
  EPA_Sha1Result(&m_sha1, out);
}

void EPA_StringDigest::sha1Hex(const char* bytes, int n, EPA_String& out) {
  unsigned char digest[20];
  // sha1 skips the reset when given null, so an empty null text is passed as "" to get the digest
  // of no bytes and not the previous one.
  sha1(bytes != nullptr ? bytes : "", n > 0 ? static_cast<size_t>(n) : 0, digest);
  char text[41];
  hexInto(digest, 20, kHexLower, text);
  out = EPA_String(text, 40);
}

void EPA_StringDigest::sha1Hex(const EPA_String& text, EPA_String& out) {
  sha1Hex(text.cString(), static_cast<int>(std::strlen(text.cString())), out);
}

void EPA_StringDigest::sha1Base64(const void* bytes, size_t n, EPA_StringBuffer& out) {
  unsigned char digest[20];
  sha1(bytes != nullptr ? bytes : "", n, digest);
  // 20 bytes make six groups of three and one of two, hence 7 * 4 = 28 characters.
  if (!m_encoder.encodeInto(NetCode::kFormatBase64, digest, 20, out))
    throw XPK_AssertException("epa_stringbuffer", 325);
}

void EPA_StringDigest::toHex(const void* bytes, size_t n, EPA_String& out) {
  EPA_StringBuffer buffer(static_cast<int>(n * 2 + 1));
  toHexBuffer(bytes, n, buffer);
  out = buffer;
}

void EPA_StringDigest::toHexBuffer(const void* bytes, size_t n, EPA_StringBuffer& out) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  char* cursor = out.beginWrite();
  for (size_t i = 0; i < n; ++i) {
    out.putChar(cursor, kHexLower[in[i] >> 4]);
    out.putChar(cursor, kHexLower[in[i] & 15]);
  }
  out.endWrite(cursor);
}
