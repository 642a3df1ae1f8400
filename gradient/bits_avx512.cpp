#include "gradient/bits_avx512.h"

#include "base/simd.h"

#if EDGESEG_SSE2
// GCC 12's unmasked AVX-512 intrinsics start from an "undefined" register
// that its flow analysis then reports as maybe uninitialised once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace edgeseg::gradient::detail {

#define EDGESEG_AVX512_BITS __attribute__((target("avx512f,avx512bw")))

EDGESEG_AVX512_BITS size_t SumBitsAvx512(uint64_t* out, const uint16_t* top, const uint16_t* bottom, size_t words,
                                         int32_t limit) {
  const __m512i limits = _mm512_set1_epi32(limit);
  const __m256i signs = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
  for (size_t i = 0; i < words; ++i) {
    const uint16_t* t = top + 64 * i;
    const uint16_t* b = bottom + 64 * i;
    __m256i any = _mm256_setzero_si256();
    uint64_t bits = 0;
    for (int j = 0; j < 4; ++j) {
      const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 16 * j));
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 16 * j + 1));
      const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 16 * j));
      const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 16 * j + 1));
      any = _mm256_or_si256(any, _mm256_or_si256(_mm256_or_si256(p, q), _mm256_or_si256(r, s)));
      // Below 2^15 the differences fit int16; lane k holds the pair of
      // sample k, and pmaddwd forms its exact sum (below 2^31).
      const __m256i d1 = _mm256_sub_epi16(p, s);
      const __m256i d2 = _mm256_sub_epi16(q, r);
      const __m512i pairs =
          _mm512_or_si512(_mm512_cvtepu16_epi32(d1), _mm512_slli_epi32(_mm512_cvtepu16_epi32(d2), 16));
      const __mmask16 above = _mm512_cmpgt_epi32_mask(_mm512_madd_epi16(pairs, pairs), limits);
      bits |= static_cast<uint64_t>(above) << (16 * j);
    }
    if (!_mm256_testz_si256(any, signs)) return i;
    out[i] = bits;
  }
  return words;
}

#undef EDGESEG_AVX512_BITS

}  // namespace edgeseg::gradient::detail
#endif
