// xpl/epa/epa_bignum.cpp — 1024-bit modular exponentiation.
//
// The first form of this code reduced with a shift-and-add over 16-bit limbs and kept no limb
// for the carry of a doubling, so a modulus with bit 1023 set gave wrong results. Here each
// multiplication forms the exact 2048-bit product and takes its remainder by long division
// (Knuth, TAOCP vol. 2, 4.3.1, Algorithm D) on 32-bit limbs.
#include "xpl/epa/epa_bignum.h"

#include <cstring>

namespace {
constexpr int kWords = 32;  // 32-bit limbs of a 1024-bit number

struct Wide {
  uint32_t w[kWords];
};

void toWords(const Bignum1024 n, uint32_t* w) {
  for (int i = 0; i < kWords; ++i) w[i] = uint32_t(n[2 * i]) | (uint32_t(n[2 * i + 1]) << 16);
}

void fromWords(const uint32_t* w, Bignum1024 n) {
  for (int i = 0; i < kWords; ++i) {
    n[2 * i] = static_cast<uint16_t>(w[i]);
    n[2 * i + 1] = static_cast<uint16_t>(w[i] >> 16);
  }
}

int usedWords(const uint32_t* w, int count) {
  while (count > 0 && w[count - 1] == 0) --count;
  return count;
}

int leadingZeros(uint32_t x) { return x == 0 ? 32 : __builtin_clz(x); }

// r := u mod v, u of m words, v of n words (v[n-1] != 0), r of n words.
void remainder(const uint32_t* u, int m, const uint32_t* v, int n, uint32_t* r) {
  std::memset(r, 0, sizeof(uint32_t) * static_cast<size_t>(n));
  if (m < n) {
    std::memcpy(r, u, sizeof(uint32_t) * static_cast<size_t>(m));
    return;
  }
  constexpr uint64_t b = 1ull << 32;
  if (n == 1) {
    uint64_t k = 0;
    for (int j = m - 1; j >= 0; --j) k = ((k << 32) + u[j]) % v[0];
    r[0] = static_cast<uint32_t>(k);
    return;
  }
  int s = leadingZeros(v[n - 1]);
  uint32_t vn[kWords];
  uint32_t un[2 * kWords + 1];
  for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | static_cast<uint32_t>(uint64_t(v[i - 1]) >> (32 - s));
  vn[0] = v[0] << s;
  un[m] = static_cast<uint32_t>(uint64_t(u[m - 1]) >> (32 - s));
  for (int i = m - 1; i > 0; --i) un[i] = (u[i] << s) | static_cast<uint32_t>(uint64_t(u[i - 1]) >> (32 - s));
  un[0] = u[0] << s;
  for (int j = m - n; j >= 0; --j) {
    uint64_t top = (uint64_t(un[j + n]) << 32) | un[j + n - 1];
    uint64_t qhat = top / vn[n - 1];
    uint64_t rhat = top - qhat * vn[n - 1];
    while (qhat >= b || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= b) break;
    }
    // un[j..j+n] -= qhat * vn
    int64_t borrow = 0;
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
      uint64_t p = qhat * vn[i] + carry;
      carry = p >> 32;
      int64_t t = int64_t(un[i + j]) - borrow - int64_t(p & 0xFFFFFFFFu);
      un[i + j] = static_cast<uint32_t>(t);
      borrow = t < 0 ? 1 : 0;
    }
    int64_t t = int64_t(un[j + n]) - borrow - int64_t(carry);
    un[j + n] = static_cast<uint32_t>(t);
    if (t < 0) {
      // qhat was one too large: add the divisor back.
      uint64_t c = 0;
      for (int i = 0; i < n; ++i) {
        uint64_t sum = uint64_t(un[i + j]) + vn[i] + c;
        un[i + j] = static_cast<uint32_t>(sum);
        c = sum >> 32;
      }
      un[j + n] = static_cast<uint32_t>(un[j + n] + c);
    }
  }
  for (int i = 0; i < n - 1; ++i) r[i] = (un[i] >> s) | static_cast<uint32_t>(uint64_t(un[i + 1]) << (32 - s));
  r[n - 1] = un[n - 1] >> s;
}

// a := a * b mod m, on word arrays; mWords the used words of m (at least 1).
void mulMod(uint32_t* a, const uint32_t* b, const uint32_t* m, int mWords) {
  uint32_t product[2 * kWords] = {};
  for (int i = 0; i < kWords; ++i) {
    if (a[i] == 0) continue;
    uint64_t carry = 0;
    for (int j = 0; j < kWords; ++j) {
      uint64_t t = uint64_t(a[i]) * b[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    product[i + kWords] = static_cast<uint32_t>(carry);
  }
  uint32_t r[kWords] = {};
  remainder(product, usedWords(product, 2 * kWords), m, mWords, r);
  std::memset(a, 0, sizeof(uint32_t) * kWords);
  std::memcpy(a, r, sizeof(uint32_t) * static_cast<size_t>(mWords));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool Bignum1024_FromHex(const char* text, Bignum1024 out) {
  std::memset(out, 0, sizeof(uint16_t) * kBignum1024Limbs);
  if (text == nullptr) return false;
  size_t n = std::strlen(text);
  for (size_t i = 0; i < n; ++i)
    if (hexValue(text[i]) < 0) return false;
  // The last 256 digits, least significant first.
  for (size_t k = 0; k < n && k < 256; ++k) {
    int digit = hexValue(text[n - 1 - k]);
    out[k / 4] = static_cast<uint16_t>(out[k / 4] | (digit << (4 * (k % 4))));
  }
  return true;
}

void Bignum1024_ToHex(const Bignum1024 number, char out[257]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int k = 0; k < 256; ++k) out[255 - k] = kDigits[(number[k / 4] >> (4 * (k % 4))) & 15];
  out[256] = 0;
}

void Bignum1024_ModMul(Bignum1024 a, const Bignum1024 b, const Bignum1024 modulus, int) {
  uint32_t wa[kWords], wb[kWords], wm[kWords];
  toWords(a, wa);
  toWords(b, wb);
  toWords(modulus, wm);
  int mWords = usedWords(wm, kWords);
  if (mWords == 0) {
    std::memset(a, 0, sizeof(uint16_t) * kBignum1024Limbs);
    return;
  }
  mulMod(wa, wb, wm, mWords);
  fromWords(wa, a);
}

void Bignum1024_ModExp(Bignum1024 base, const Bignum1024 exponent, const Bignum1024 modulus) {
  uint32_t wb[kWords], we[kWords], wm[kWords];
  toWords(base, wb);
  toWords(exponent, we);
  toWords(modulus, wm);
  int mWords = usedWords(wm, kWords);
  if (mWords == 0) {
    std::memset(base, 0, sizeof(uint16_t) * kBignum1024Limbs);
    return;
  }
  // Reduce the base first, so a base not below the modulus is still exact.
  uint32_t reduced[kWords] = {};
  remainder(wb, usedWords(wb, kWords), wm, mWords, reduced);
  uint32_t acc[kWords] = {};
  acc[0] = 1;
  uint32_t one[kWords] = {};
  one[0] = 1;
  // 1 mod m (0 when m is 1).
  mulMod(acc, one, wm, mWords);
  int top = usedWords(we, kWords) * 32 - 1;
  while (top >= 0 && ((we[top / 32] >> (top % 32)) & 1) == 0) --top;
  for (int bit = top; bit >= 0; --bit) {
    mulMod(acc, acc, wm, mWords);
    if ((we[bit / 32] >> (bit % 32)) & 1) mulMod(acc, reduced, wm, mWords);
  }
  fromWords(acc, base);
}
