// The AVX-512 form of BinariseGradientBits's words (kernels.h): 64 Roberts
// samples of a row to one word, their exact sums of squares formed sixteen
// at a time (roberts_avx512.h) and compared into mask registers. A word that
// reads a pixel of 2^15 or more (its sums could leave int32) stops it.
#include <algorithm>
#include <climits>

#include "base/simd.h"
#include "gradient/kernels.h"

#if EDGESEG_SSE2
#include "gradient/roberts_avx512.h"

namespace edgeseg::gradient::detail {

EDGESEG_AVX512_BEGIN

// Every sum it forms is below 2^31, so `most` clamped to int32 compares the
// same way.
EDGESEG_AVX512_BW size_t BitWordsAvx512(uint64_t* out, const uint16_t* top, const uint16_t* bottom, size_t words,
                                        int64_t most) {
  const __m512i limits = _mm512_set1_epi32(static_cast<int32_t>(std::min<int64_t>(most, INT32_MAX)));
  for (size_t i = 0; i < words; ++i) {
    uint64_t bits = 0;
    for (int j = 0; j < 4; ++j) {
      __m512i sums;
      if (!SixteenSumsOfSquares(top + 64 * i + 16 * j, bottom + 64 * i + 16 * j, sums)) return i;
      bits |= static_cast<uint64_t>(_mm512_cmpgt_epi32_mask(sums, limits)) << (16 * j);
    }
    out[i] = bits;
  }
  return words;
}

EDGESEG_AVX512_END

}  // namespace edgeseg::gradient::detail
#endif
