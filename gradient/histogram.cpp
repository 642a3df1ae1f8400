#include "gradient/histogram.h"

#include "gradient/kernels.h"
#include "gradient/roberts.h"
#include "gradient/roberts_simd.h"

namespace edgeseg::gradient::detail {

#if EDGESEG_SSE2
namespace {

// Pairs (0, 1), (2, 3) of lowBins and of highBins, each pair's first bin
// times kPairBins plus its second, into the four pair tables. In each 64-bit
// lane the first bin shifted up and the second shifted down meet in the low
// half (the bins are below kPairBins, so nothing carries).
inline void CountPairs(uint32_t* pairs, __m128i lowBins, __m128i highBins) {
  constexpr int32_t kShift = SampleSummary::kPairShift;
  constexpr int32_t kSize = SampleSummary::kPairTable;
  const auto pairsOf = [](__m128i bins) {
    return _mm_castsi128_ps(_mm_add_epi64(_mm_slli_epi64(bins, kShift), _mm_srli_epi64(bins, 32)));
  };
  const __m128i both = _mm_castps_si128(_mm_shuffle_ps(pairsOf(lowBins), pairsOf(highBins), _MM_SHUFFLE(2, 0, 2, 0)));
  const LanePairs lanes = TakeLanes(_mm_add_epi32(both, _mm_setr_epi32(0, kSize, 2 * kSize, 3 * kSize)));
  ++pairs[static_cast<uint32_t>(lanes.low)];
  ++pairs[lanes.low >> 32];
  ++pairs[static_cast<uint32_t>(lanes.high)];
  ++pairs[lanes.high >> 32];
}

}  // namespace

// The lanes' minimum and maximum are copied out for the row: as members they
// would go through memory at every step, since a __m128 may alias the count
// tables.
size_t SampleSummary::MagnitudeRow(const uint16_t* top, const uint16_t* bottom, size_t count, float* scratch) {
  FourLanes lanes = lanes_;
  size_t x = 0;
  for (; x + 8 <= count; x += 8) {
    __m128 low;
    __m128 high;
    if (EightMagnitudes(top + x, bottom + x, low, high)) {
      const __m128i lowBins = lanes.MagnitudeBins(low);
      const __m128i highBins = lanes.MagnitudeBins(high);
      if (_mm_movemask_epi8(_mm_cmpgt_epi32(_mm_or_si128(lowBins, highBins), _mm_set1_epi32(kPairBins - 1))) == 0) {
        CountPairs(pairs_, lowBins, highBins);
      } else {
        FourLanes::Count(lowBins, tables_);
        FourLanes::Count(highBins, tables_ + 4 * kTable);
      }
    } else {
      RobertsGradientRow(scratch, top + x, bottom + x, 8);
      lanes.Four(scratch, tables_);
      lanes.Four(scratch + 4, tables_ + 4 * kTable);
    }
  }
  lanes_ = lanes;
  return x;
}
#else
size_t SampleSummary::MagnitudeRow(const uint16_t*, const uint16_t*, size_t, float*) { return 0; }
#endif

size_t SummaryRowBaseline(SampleSummary& summary, const uint16_t* top, const uint16_t* bottom, size_t count,
                          float* scratch) {
  return summary.MagnitudeRow(top, bottom, count, scratch);
}

}  // namespace edgeseg::gradient::detail
