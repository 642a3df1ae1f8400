/*
 * Builds each output word from four groups of sixteen sums compared with the limit, and returns
 * early when a group cannot be formed.
 */
#include "gradient/bits_avx512.h"

#include "base/simd.h"

#if EDGESEG_SSE2
#include "gradient/roberts_avx512.h"

namespace edgeseg::gradient::detail {

EDGESEG_AVX512_BW size_t SumBitsAvx512(uint64_t* out, const uint16_t* top, const uint16_t* bottom, size_t words,
                                       int32_t limit) {
  const __m512i limits = _mm512_set1_epi32(limit);
  for (size_t i = 0; i < words; ++i) {
    uint64_t bits = 0;
    for (int j = 0; j < 4; ++j) {
      __m512i sums;
      // Leaves before out[i] is stored, so i counts finished words only.
      if (!SixteenSumsOfSquares(top + 64 * i + 16 * j, bottom + 64 * i + 16 * j, sums)) return i;
      // Sample 37 is bit 5 of group 2.
      bits |= static_cast<uint64_t>(_mm512_cmpgt_epi32_mask(sums, limits)) << (16 * j);
    }
    out[i] = bits;
  }
  return words;
}

}  // namespace edgeseg::gradient::detail
#endif
