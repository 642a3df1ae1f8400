// Extended precision as the x87 carries it out with its precision control at
// 64 bits (the default on x86-64 Linux, where it is `long double`): every
// operation rounds its exact result once to a 64-bit significand, to nearest
// with ties to even, and the exponent range is wide enough that nothing the
// callers do can overflow or underflow in it. Built from integer arithmetic
// on the significand, so that it gives the same bits on every CPU (on AArch64
// `long double` is a 128-bit format and rounds elsewhere).
//
// Invariants of Extended: a finite nonzero value is
// (-1)^negative * significand * 2^exponent with bit 63 of significand set; a
// zero has significand 0 (and its sign); an infinity or a NaN has special set
// and is held, exactly, in the double `other` (the callers' infinities and
// NaNs all come from doubles, and x87 arithmetic on them gives doubles back).
//
// Why the results are exact: each operation forms the exact result, or the
// exact result's leading 66 or more bits and a sticky bit that is set when
// anything nonzero lies below them, as an unsigned 128-bit integer, and
// rounds that once (Round below). With at least two bits below the 64 kept,
// "remainder above half, or at half with sticky or an odd last bit" is
// exactly the rule of rounding to nearest, ties to even, for the exact value.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace edgeseg {

// The arithmetic below and the fast double paths beside it assume IEEE
// binary64 and binary32 evaluated at their own precision (no excess
// precision in registers); a target without that must not build.
static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<double>::digits == 53,
              "double must be IEEE binary64");
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<float>::digits == 24,
              "float must be IEEE binary32");
static_assert(FLT_EVAL_METHOD == 0, "double and float operations must round to their own precision");
static_assert(std::numeric_limits<double>::round_style == std::round_to_nearest,
              "the floating-point operations must round to nearest");

#if defined(__FAST_MATH__)
#error "the exact arithmetic cannot be compiled with -ffast-math"
#endif

#if defined(__SIZEOF_INT128__)
// __extension__: -Wpedantic would warn about the GCC/Clang type otherwise.
__extension__ typedef unsigned __int128 Uint128;
#else
#error "the extended-precision arithmetic needs a 128-bit unsigned integer type"
#endif

struct Extended {
  uint64_t significand = 0;
  int32_t exponent = 0;
  bool negative = false;
  bool special = false;
  double other = 0.0;
};

namespace extended_detail {

inline uint64_t Bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double FromBits(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// The x87's answer to an invalid operation (infinity minus infinity, zero
// times infinity, 0 / 0, infinity / infinity): its default NaN, negative, as
// SSE2 gives it too (AArch64's default NaN is positive).
inline Extended DefaultNaN() { return {0, 0, false, true, FromBits(0xFFF8000000000000u)}; }

// One NaN operand is the result; of two, the x87 keeps the one with the
// larger significand, the positive one on equal significands.
inline Extended NaNOf(const Extended& a, const Extended& b) {
  const bool aNaN = a.special && std::isnan(a.other);
  const bool bNaN = b.special && std::isnan(b.other);
  if (aNaN && bNaN) {
    const uint64_t mask = 0x000FFFFFFFFFFFFFu;
    const uint64_t aPayload = Bits(a.other) & mask;
    const uint64_t bPayload = Bits(b.other) & mask;
    if (aPayload != bPayload) return bPayload > aPayload ? b : a;
    return std::signbit(a.other) ? b : a;
  }
  return aNaN ? a : b;
}

inline bool IsNaN(const Extended& x) { return x.special && std::isnan(x.other); }

// sign * magnitude * 2^exponent (magnitude plus sticky, a fraction in (0, 1)
// of a unit of magnitude when set) rounded to a 64-bit significand. When
// sticky is set, magnitude must have at least 66 bits, so that the fraction
// lies wholly below the rounding position's half.
inline Extended Round(bool negative, int32_t exponent, Uint128 magnitude, bool sticky) {
  if (magnitude == 0) return {0, 0, negative, false, 0.0};
  const auto high = static_cast<uint64_t>(magnitude >> 64);
  const int width = high != 0 ? 128 - std::countl_zero(high) : 64 - std::countl_zero(static_cast<uint64_t>(magnitude));
  if (width <= 64) {
    const int up = 64 - width;
    return {static_cast<uint64_t>(magnitude) << up, exponent - up, negative, false, 0.0};
  }
  const int shift = width - 64;
  auto kept = static_cast<uint64_t>(magnitude >> shift);
  const Uint128 rest = magnitude & ((Uint128{1} << shift) - 1);
  const Uint128 half = Uint128{1} << (shift - 1);
  int32_t e = exponent + shift;
  if (rest > half || (rest == half && (sticky || (kept & 1) != 0))) {
    ++kept;
    if (kept == 0) {  // carried into a new binade: 2^64 is 2^63 * 2
      kept = uint64_t{1} << 63;
      ++e;
    }
  }
  return {kept, e, negative, false, 0.0};
}

// A finite nonzero x rounded to nearest, ties to even, to a format of
// `digits` significand bits whose normal numbers have exponents (of the
// leading bit) in [minExponent, maxExponent], as the bit pattern of that
// format (exponent field `exponentBits` wide above digits - 1 fraction bits):
// below the normal range the unit is that of the smallest normal's last bit,
// above it the result is infinity.
inline uint64_t RoundToFormat(const Extended& x, int digits, int minExponent, int maxExponent) {
  const uint64_t sign = uint64_t{x.negative} << (digits - 1 + (maxExponent == 1023 ? 11 : 8));
  const int32_t lead = x.exponent + 63;
  int32_t shift = 64 - digits;
  if (lead < minExponent) shift += minExponent - lead;
  const uint64_t infinity = (maxExponent == 1023 ? uint64_t{0x7FF} : uint64_t{0xFF}) << (digits - 1);
  if (lead > maxExponent) return sign | infinity;
  // At shift 65 or more the value is below half the smallest subnormal.
  if (shift >= 65) return sign;
  const uint64_t kept = shift == 64 ? 0 : x.significand >> shift;
  const uint64_t rest = shift == 64 ? x.significand : x.significand & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  uint64_t m = kept + ((rest > half || (rest == half && (kept & 1) != 0)) ? 1 : 0);
  if (lead < minExponent) {
    // Subnormal: m counts units of the smallest subnormal; m = 2^(digits-1)
    // is the smallest normal, whose bits are the same integer.
    return sign | m;
  }
  int32_t e = lead;
  if (m == uint64_t{1} << digits) {
    m >>= 1;
    ++e;
  }
  if (e > maxExponent) return sign | infinity;
  const auto biased = static_cast<uint64_t>(e - minExponent + 1);
  return sign | biased << (digits - 1) | (m - (uint64_t{1} << (digits - 1)));
}

}  // namespace extended_detail

// The exact value of a double (x87 loads are exact).
inline Extended ToExtended(double x) {
  using namespace extended_detail;
  if (!std::isfinite(x)) return {0, 0, std::signbit(x), true, x};
  const uint64_t b = Bits(x);
  const bool negative = (b >> 63) != 0;
  const auto field = static_cast<int32_t>((b >> 52) & 0x7FF);
  const uint64_t fraction = b & 0x000FFFFFFFFFFFFFu;
  if (field == 0) {
    if (fraction == 0) return {0, 0, negative, false, 0.0};
    const int up = std::countl_zero(fraction);
    return {fraction << up, -1074 - up, negative, false, 0.0};
  }
  return {(fraction | uint64_t{1} << 52) << 11, field - 1075 - 11, negative, false, 0.0};
}

// The exact value of a 64-bit integer (the x87 holds every one exactly).
inline Extended ToExtended(int64_t n) {
  const bool negative = n < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (magnitude == 0) return {};
  const int up = std::countl_zero(magnitude);
  return {magnitude << up, -up, negative, false, 0.0};
}

inline Extended Negate(Extended x) {
  x.negative = !x.negative;
  if (x.special && !std::isnan(x.other)) x.other = -x.other;
  return x;
}

// a + b. The operand with the larger exponent is placed at bits 62..125 of a
// 128-bit integer, the other shifted right by the exponent difference d, the
// bits shifted out kept as sticky. Sticky bits arise only for d > 62; then
// the smaller is below 2^63 and the larger at least 2^125, so sum and
// difference keep at least 125 bits, as Round needs. A difference with
// sticky is formed as larger - smaller - 1 plus the fraction 1 - (the lost
// part), again a fraction in (0, 1). An exact zero sum is +0 unless both
// operands are -0 (rounding to nearest).
inline Extended Add(const Extended& a, const Extended& b) {
  using namespace extended_detail;
  if (a.special || b.special) {
    if (IsNaN(a) || IsNaN(b)) return NaNOf(a, b);
    if (a.special && b.special && a.negative != b.negative) return DefaultNaN();
    return a.special ? a : b;
  }
  if (a.significand == 0 && b.significand == 0) return {0, 0, a.negative && b.negative, false, 0.0};
  if (a.significand == 0) return b;
  if (b.significand == 0) return a;
  const bool aLarger = a.exponent > b.exponent || (a.exponent == b.exponent && a.significand >= b.significand);
  const Extended& big = aLarger ? a : b;
  const Extended& small = aLarger ? b : a;
  const auto d = static_cast<uint32_t>(big.exponent - small.exponent);
  const Uint128 large = Uint128{big.significand} << 62;
  Uint128 shifted = 0;
  bool sticky = false;
  if (d < 126) {
    const Uint128 full = Uint128{small.significand} << 62;
    shifted = full >> d;
    sticky = (shifted << d) != full;
  } else {
    sticky = true;
  }
  const int32_t exponent = big.exponent - 62;
  if (big.negative == small.negative) return Round(big.negative, exponent, large + shifted, sticky);
  const Uint128 difference = large - shifted - (sticky ? 1 : 0);
  if (difference == 0 && !sticky) return {};
  return Round(big.negative, exponent, difference, sticky);
}

inline Extended Subtract(const Extended& a, const Extended& b) { return Add(a, Negate(b)); }

// a * b: the 128-bit product of the significands is exact.
inline Extended Multiply(const Extended& a, const Extended& b) {
  using namespace extended_detail;
  const bool negative = a.negative != b.negative;
  if (a.special || b.special) {
    if (IsNaN(a) || IsNaN(b)) return NaNOf(a, b);
    if ((!a.special && a.significand == 0) || (!b.special && b.significand == 0)) return DefaultNaN();
    return {0, 0, negative, true, negative ? -HUGE_VAL : HUGE_VAL};
  }
  if (a.significand == 0 || b.significand == 0) return {0, 0, negative, false, 0.0};
  return Round(negative, a.exponent + b.exponent, Uint128{a.significand} * b.significand, false);
}

// a / b: the quotient of a's significand times 2^64 by b's has 64 or 65
// bits (both significands are in [2^63, 2^64)); two more bits by long
// division of the remainder give 66 or 67, and the last remainder's being
// nonzero is the sticky bit.
inline Extended Divide(const Extended& a, const Extended& b) {
  using namespace extended_detail;
  const bool negative = a.negative != b.negative;
  if (a.special || b.special) {
    if (IsNaN(a) || IsNaN(b)) return NaNOf(a, b);
    if (a.special && b.special) return DefaultNaN();
    if (b.special) return {0, 0, negative, false, 0.0};
    return {0, 0, negative, true, negative ? -HUGE_VAL : HUGE_VAL};
  }
  if (b.significand == 0) {
    if (a.significand == 0) return DefaultNaN();
    return {0, 0, negative, true, negative ? -HUGE_VAL : HUGE_VAL};
  }
  if (a.significand == 0) return {0, 0, negative, false, 0.0};
  const Uint128 numerator = Uint128{a.significand} << 64;
  Uint128 quotient = numerator / b.significand;
  const auto remainder = static_cast<uint64_t>(numerator % b.significand);
  const Uint128 next = Uint128{remainder} << 2;
  quotient = (quotient << 2) | (next / b.significand);
  const bool sticky = next % b.significand != 0;
  return Round(negative, a.exponent - b.exponent - 64 - 2, quotient, sticky);
}

// x rounded once to double (an x87 store to a double).
inline double ToDouble(const Extended& x) {
  using namespace extended_detail;
  if (x.special) return x.other;
  if (x.significand == 0) return x.negative ? -0.0 : 0.0;
  return FromBits(RoundToFormat(x, 53, -1022, 1023));
}

// x rounded once to single (an x87 store to a float). An infinity or NaN
// converts as a double does.
inline float ToFloat(const Extended& x) {
  using namespace extended_detail;
  if (x.special) return static_cast<float>(x.other);
  if (x.significand == 0) return x.negative ? -0.0f : 0.0f;
  const auto bits = static_cast<uint32_t>(RoundToFormat(x, 24, -126, 127));
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace edgeseg
