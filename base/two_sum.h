// Exactness tests for double arithmetic that must round as extended
// precision (a 64-bit significand, base/extended.h) rounds: the plain
// double form is used where these tests prove it gives the same bits, the
// extended form elsewhere. All are based on Knuth's two-sum: for s = a + b
// rounded to double, TwoSumError(a, b, s) is the exact a + b - s.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/extended.h"
#include "base/simd.h"

namespace edgeseg {

// a + b carried out in extended precision (base/extended.h) and stored back
// as a double. Kept out of line: it is the rare slow path of hot loops.
[[gnu::noinline]] inline double ExtendedSum(double a, double b) { return ToDouble(Add(ToExtended(a), ToExtended(b))); }

// The exact rounding error a + b - s of s = a + b (any order of a and b).
inline double TwoSumError(double a, double b, double s) {
  const double bb = s - a;
  return (a - (s - bb)) + (b - bb);
}

// Half the spacing of doubles less one unit of a 64-bit significand, both
// relative to the power of two at or below the value.
inline constexpr double kSafeHalfUnit = 0x1p-53 - 0x1p-63;

// True when the plain double sum s = a + b equals ExtendedSum(a, b). Both
// round the exact sum x to nearest; the two-step form differs only when its
// first rounding, to 64 bits, lands exactly halfway between two doubles. With
// lo = x - s exact, that needs |lo| within one 64-bit unit of half the
// spacing of doubles at s. For s in [2^e, 2^(e+1)) and not a power of two the
// spacing is 2^(e-52) on both sides, so |lo| below 2^e * (2^-53 - 2^-63) is
// safe. A power of two (spacing halves below it), zero exponent (subnormal),
// infinity or NaN leave the answer to the slow form unless lo is 0, when s is
// the exact sum.
inline bool PlainSumIsExtended(double a, double b, double s) {
  const double lo = TwoSumError(a, b, s);
  if (lo == 0.0) return true;
  uint64_t bits;
  std::memcpy(&bits, &s, sizeof bits);
  bits &= 0x7FF0000000000000u;
  double unit;
  std::memcpy(&unit, &bits, sizeof unit);
  return std::fabs(lo) < unit * kSafeHalfUnit && std::fabs(s) != unit;
}

#if EDGESEG_SSE2
// TwoSumError lane by lane.
inline __m128d TwoSumErrorLanes(__m128d a, __m128d b, __m128d s) {
  const __m128d bb = _mm_sub_pd(s, a);
  return _mm_add_pd(_mm_sub_pd(a, _mm_sub_pd(s, bb)), _mm_sub_pd(b, bb));
}

// PlainSumIsExtended on two lanes at once, without branches: bit k set when
// lane k of s = a + b (the plain sum) is the extended-precision one.
inline int PlainLanesAreExtended(__m128d a, __m128d b, __m128d s) {
  const __m128d lo = TwoSumErrorLanes(a, b, s);
  const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m128d unit = _mm_and_pd(s, _mm_castsi128_pd(_mm_set1_epi64x(0x7FF0000000000000)));
  const __m128d inside = _mm_and_pd(_mm_cmplt_pd(_mm_and_pd(lo, absMask), _mm_mul_pd(unit, _mm_set1_pd(kSafeHalfUnit))),
                                    _mm_cmpneq_pd(_mm_and_pd(s, absMask), unit));
  return _mm_movemask_pd(_mm_or_pd(_mm_cmpeq_pd(lo, _mm_setzero_pd()), inside));
}
#endif

}  // namespace edgeseg
