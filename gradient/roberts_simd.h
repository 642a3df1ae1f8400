// The Roberts-cross sum of squares at SSE2 width, eight samples at a time,
// and the magnitudes from it, for the kernels that read the gradient of an
// image without storing it (roberts_avx512.h holds the AVX-512 width, and
// roberts.cpp the scalar one). Samples k..k+7 of a
// gradient row come from image rows top and bottom: sample k reads top[k],
// top[k + 1], bottom[k] and bottom[k + 1], so eight read top[0, 8] and
// bottom[0, 8]. Lane j of `low` holds sample j, lane j of `high` sample
// j + 4. Each form answers false where it cannot give the exact result; the
// caller then takes the general path for those eight samples.
#pragma once

#include <cstdint>

#include "base/simd.h"

namespace edgeseg::gradient {

#if EDGESEG_SSE2
// The exact sums of squares (p(x, y) - p(x+1, y+1))^2 + (p(x+1, y) -
// p(x, y+1))^2 as int32, when every pixel read is below 2^15: the
// differences then fit int16 and pmaddwd forms the sums, below 2^31.
inline bool EightSumsOfSquares(const uint16_t* top, const uint16_t* bottom, __m128i& low, __m128i& high) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 1));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom));
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 1));
  const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
  if ((_mm_movemask_epi8(any) & 0xAAAA) != 0) return false;
  const __m128i d1 = _mm_sub_epi16(a, d);
  const __m128i d2 = _mm_sub_epi16(b, c);
  const __m128i lowPairs = _mm_unpacklo_epi16(d1, d2);
  const __m128i highPairs = _mm_unpackhi_epi16(d1, d2);
  low = _mm_madd_epi16(lowPairs, lowPairs);
  high = _mm_madd_epi16(highPairs, highPairs);
  return true;
}

// The gradient samples themselves, when their sums of squares are exact
// (above) and below 2^24: such a sum is an exact float, and the correctly
// rounded single root of it equals the double root rounded to single (a root
// of an integer below 2^24 never lies within half a double unit of a
// single-precision halfway point, so the double rounding cannot move it
// across one). The samples are then those of the general form bit for bit.
inline bool EightMagnitudes(const uint16_t* top, const uint16_t* bottom, __m128& low, __m128& high) {
  __m128i sumLow;
  __m128i sumHigh;
  if (!EightSumsOfSquares(top, bottom, sumLow, sumHigh)) return false;
  const __m128i largestExact = _mm_set1_epi32((1 << 24) - 1);
  const __m128i large = _mm_or_si128(_mm_cmpgt_epi32(sumLow, largestExact), _mm_cmpgt_epi32(sumHigh, largestExact));
  if (_mm_movemask_epi8(large) != 0) return false;
  low = _mm_sqrt_ps(_mm_cvtepi32_ps(sumLow));
  high = _mm_sqrt_ps(_mm_cvtepi32_ps(sumHigh));
  return true;
}
#endif

}  // namespace edgeseg::gradient
