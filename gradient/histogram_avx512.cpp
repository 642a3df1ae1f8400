// The AVX-512 form of ImageGradientSummary's rows (kernels.h): the Roberts
// samples of a row made 32 at a time, their sums of squares sixteen at a
// time (roberts_avx512.h), and counted from the registers into the
// SampleSummary's tables (histogram.h).
#include <limits>

#include "base/simd.h"
#include "gradient/histogram.h"
#include "gradient/kernels.h"

#if EDGESEG_SSE2
#include "gradient/roberts_avx512.h"

namespace edgeseg::gradient::detail {

EDGESEG_AVX512_BEGIN

// The lanes take the samples in order, but their pairs (the 64-bit lanes'
// two bins) and the minimum and maximum are gathered lane by lane; neither
// the counts nor the minimum and maximum of roots of exact sums (never NaN
// nor -0) depend on the order.
EDGESEG_AVX512_BW size_t SampleSummary::MagnitudeRowAvx512(const uint16_t* top, const uint16_t* bottom, size_t count) {
  __m512 lowest = _mm512_set1_ps(std::numeric_limits<float>::infinity());
  __m512 highest = _mm512_setzero_ps();
  const __m512i singleOffsets =
      _mm512_setr_epi32(0, kTable, 2 * kTable, 3 * kTable, 4 * kTable, 5 * kTable, 6 * kTable, 7 * kTable, 0, kTable,
                        2 * kTable, 3 * kTable, 4 * kTable, 5 * kTable, 6 * kTable, 7 * kTable);
  constexpr int32_t kSize = kPairTable;
  const __m512i pairOffsets = _mm512_setr_epi32(0, kSize, 2 * kSize, 3 * kSize, 0, kSize, 2 * kSize, 3 * kSize, 0,
                                                kSize, 2 * kSize, 3 * kSize, 0, kSize, 2 * kSize, 3 * kSize);
  const __m512i largestExact = _mm512_set1_epi32((1 << 24) - 1);
  const __m512i lastPairBin = _mm512_set1_epi32(kPairBins - 1);
  const __m512 topBin = _mm512_set1_ps(4095.0f);
  alignas(64) uint32_t index[32];
  size_t x = 0;
  for (; x + 32 <= count; x += 32) {
    __m512i s0;
    __m512i s1;
    if (!SixteenSumsOfSquares(top + x, bottom + x, s0) || !SixteenSumsOfSquares(top + x + 16, bottom + x + 16, s1)) {
      break;
    }
    // Below 2^24 a sum is an exact single and its single root the general
    // form's sample (EightMagnitudes).
    if ((_mm512_cmpgt_epi32_mask(s0, largestExact) | _mm512_cmpgt_epi32_mask(s1, largestExact)) != 0) break;
    const __m512 v0 = _mm512_sqrt_ps(_mm512_cvtepi32_ps(s0));
    const __m512 v1 = _mm512_sqrt_ps(_mm512_cvtepi32_ps(s1));
    lowest = _mm512_min_ps(lowest, _mm512_min_ps(v0, v1));
    highest = _mm512_max_ps(highest, _mm512_max_ps(v0, v1));
    const __m512i b0 = _mm512_cvttps_epi32(_mm512_min_ps(v0, topBin));
    const __m512i b1 = _mm512_cvttps_epi32(_mm512_min_ps(v1, topBin));
    // The lanes leave through memory: sixteen pairs (CountPairs' indices,
    // each 64-bit lane's two bins meeting in its low half, narrowed) or 32
    // single bins.
    if (_mm512_cmpgt_epi32_mask(_mm512_or_si512(b0, b1), lastPairBin) == 0) {
      const __m512i q0 = _mm512_add_epi64(_mm512_slli_epi64(b0, kPairShift), _mm512_srli_epi64(b0, 32));
      const __m512i q1 = _mm512_add_epi64(_mm512_slli_epi64(b1, kPairShift), _mm512_srli_epi64(b1, 32));
      const __m512i pairs =
          _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(q0)), _mm512_cvtepi64_epi32(q1), 1);
      _mm512_store_si512(index, _mm512_add_epi32(pairs, pairOffsets));
      for (int k = 0; k < 16; ++k) ++pairs_[index[k]];
    } else {
      _mm512_store_si512(index, _mm512_add_epi32(b0, singleOffsets));
      _mm512_store_si512(index + 16, _mm512_add_epi32(b1, singleOffsets));
      for (int k = 0; k < 32; ++k) ++tables_[index[k]];
    }
  }
  if (x > 0) {
    alignas(64) float low[16];
    alignas(64) float high[16];
    _mm512_store_ps(low, lowest);
    _mm512_store_ps(high, highest);
    for (int k = 0; k < 16; ++k) {
      lowest_ = low[k] < lowest_ ? low[k] : lowest_;
      highest_ = high[k] > highest_ ? high[k] : highest_;
    }
  }
  return x;
}

EDGESEG_AVX512_END

// 32 at a time until 32 the wide form cannot take exactly (an edge whose sum
// of squares reaches 2^24, say), which go through the SSE2 form, and on after
// them; the last samples through the SSE2 form.
size_t SummaryRowAvx512(SampleSummary& summary, const uint16_t* top, const uint16_t* bottom, size_t count,
                        float* scratch) {
  size_t x = 0;
  while (count - x >= 32) {
    x += summary.MagnitudeRowAvx512(top + x, bottom + x, count - x);
    if (count - x < 32) break;
    x += summary.MagnitudeRow(top + x, bottom + x, 32, scratch);
  }
  return x + summary.MagnitudeRow(top + x, bottom + x, count - x, scratch);
}

}  // namespace edgeseg::gradient::detail
#endif
