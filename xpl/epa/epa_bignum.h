// xpl/epa/epa_bignum.h — (base ^ exponent) mod modulus on unsigned 1024-bit numbers.
//
// A number is 64 unsigned 16-bit limbs, least significant first, always all 64. The arithmetic
// inside works on 32-bit limbs with a full double-width product and long division, so every
// modulus up to 1024 bits is exact, bit 1023 set included (every real RSA modulus), and operands
// need not be below the modulus. State lives on the stack: any number of threads may call.
#pragma once
#include <cstdint>

inline constexpr int kBignum1024Limbs = 64;
using Bignum1024 = uint16_t[kBignum1024Limbs];

//! Reads hexadecimal digits ('0'-'9', 'a'-'f', 'A'-'F'); a text longer than 256 digits keeps its
//! last 256. Any other character makes the number 0 and answers false.
bool Bignum1024_FromHex(const char* text, Bignum1024 out);

//! 256 lower-case hex digits, most significant first, leading zeros kept, then a zero byte.
void Bignum1024_ToHex(const Bignum1024 number, char out[257]);

//! base := base ^ exponent mod modulus. Exponent 0 gives 1 mod modulus; a zero modulus gives 0.
void Bignum1024_ModExp(Bignum1024 base, const Bignum1024 exponent, const Bignum1024 modulus);

//! a := a * b mod modulus. `limbs` is kept for the callers' form; the product is always exact.
void Bignum1024_ModMul(Bignum1024 a, const Bignum1024 b, const Bignum1024 modulus, int limbs);
