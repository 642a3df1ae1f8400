#include "gradient/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/extended.h"
#include "base/parallel.h"
#include "base/simd.h"
#include "base/two_sum.h"
#include "gradient/roberts.h"
#include "gradient/roberts_simd.h"

#if EDGESEG_SSE2
#include <immintrin.h>
#endif

namespace edgeseg::gradient {

namespace {

#if EDGESEG_SSE2
// Lane by lane, acc + add rounded as ExtendedSum rounds it.
inline __m128d AddLanes(__m128d acc, __m128d add) {
  const __m128d s = _mm_add_pd(acc, add);
  if (PlainLanesAreExtended(acc, add, s) == 3) return s;
  const __m128d high = _mm_unpackhi_pd(acc, acc);
  return _mm_set_pd(ExtendedSum(_mm_cvtsd_f64(high), _mm_cvtsd_f64(_mm_unpackhi_pd(add, add))),
                    ExtendedSum(_mm_cvtsd_f64(acc), _mm_cvtsd_f64(add)));
}

inline double AccumulateExtended(double a, double b) {
  return _mm_cvtsd_f64(AddLanes(_mm_set_sd(a), _mm_set_sd(b)));
}

// Sum (lane 0) and SumSq (lane 1) of the statistics.
struct Accumulators {
  __m128d lanes = _mm_setzero_pd();

  void Add(float v) {
    const double d = v;
    lanes = AddLanes(lanes, _mm_set_pd(d * d, d));  // a float squared is exact in double
  }
  void Set(double sum, double sumSq) { lanes = _mm_set_pd(sumSq, sum); }
  double Sum() const { return _mm_cvtsd_f64(lanes); }
  double SumSq() const { return _mm_cvtsd_f64(_mm_unpackhi_pd(lanes, lanes)); }
};
#else
inline double AccumulateExtended(double a, double b) {
  const double s = a + b;
  return PlainSumIsExtended(a, b, s) ? s : ExtendedSum(a, b);
}

struct Accumulators {
  double sum = 0.0;
  double sumSq = 0.0;

  void Add(float v) {
    const double d = v;
    sum = AccumulateExtended(sum, d);
    sumSq = AccumulateExtended(sumSq, d * d);  // a float squared is exact in double
  }
  void Set(double s, double q) {
    sum = s;
    sumSq = q;
  }
  double Sum() const { return sum; }
  double SumSq() const { return sumSq; }
};
#endif

// Samples whose Sum additions are all exact in extended precision: zero, or
// at least 1 and finite. Such a float is a multiple of 2^-23, so while the
// running sum stays below 2^40 every exact sum is a multiple of 2^-23 below
// 2^41 and fits the 64-bit significand; the plain double sum then rounds as
// the extended one. Roberts gradients (roots of integers) always qualify.
constexpr double kExactSumBound = 0x1p40;

inline uint32_t ExactSumSample(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // [1, largest finite] as unsigned bit patterns, or either zero.
  return static_cast<uint32_t>(bits - 0x3F800000u < 0x7F800000u - 0x3F800000u) | static_cast<uint32_t>((bits << 1) == 0);
}

// Steps of the squares' chain checked together: a step that needs the slow
// form (about one in a thousand) restarts the chain only up to the block end.
constexpr size_t kChainBlock = 256;

#if EDGESEG_SSE2
// Every step of FirstUnsafeSquareStep's chain below the returned index is
// safe; checked two at a time, stopping at the first unsafe one.
size_t SafeSquareSteps(const double* chain, const float* v, size_t count) {
  size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const __m128d d = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i))));
    const int bad =
        PlainLanesAreExtended(_mm_loadu_pd(chain + i), _mm_mul_pd(d, d), _mm_loadu_pd(chain + i + 1)) ^ 3;
    if (bad != 0) return i + ((bad & 1) != 0 ? 0 : 1);
  }
  return i;
}
#else
size_t SafeSquareSteps(const double*, const float*, size_t) { return 0; }
#endif

// Index of the first step i in [0, count) of the chain chain[i + 1] =
// chain[i] + v[i]^2 (plain double) that ExtendedSum would round differently;
// count when there is none.
size_t FirstUnsafeSquareStep(const double* chain, const float* v, size_t count) {
  for (size_t i = SafeSquareSteps(chain, v, count); i < count; ++i) {
    const double d = v[i];
    if (!PlainSumIsExtended(chain[i], d * d, chain[i + 1])) return i;
  }
  return count;
}

// Restarts of a block's chain before its remaining steps are checked one by
// one: natural data needs about one restart in four blocks.
constexpr int kMostRestarts = 4;

// chain[i + 1] = chain[i] + v[i]^2 for i in [0, count), computed with plain
// double additions, made to round each step as ExtendedSum rounds it: from
// the first step that differs the chain is redone.
void FixSquareChain(double* chain, const float* v, size_t count) {
  size_t from = 0;
  for (int restarts = 0;; ++restarts) {
    const size_t bad = from + FirstUnsafeSquareStep(chain + from, v + from, count - from);
    if (bad == count) return;
    if (restarts == kMostRestarts) {
      // Samples made to need the slow form again and again: every remaining
      // step checked on its own, so a block never costs more than twice.
      for (size_t i = bad; i < count; ++i) {
        const double d = v[i];
        chain[i + 1] = AccumulateExtended(chain[i], d * d);
      }
      return;
    }
    double d = v[bad];
    double q = ExtendedSum(chain[bad], d * d);
    chain[bad + 1] = q;
    for (size_t i = bad + 1; i < count; ++i) {
      d = v[i];
      q += d * d;
      chain[i + 1] = q;
    }
    from = bad + 1;
  }
}

// Adds values[0, count) to sum and their squares to sumSq as AccumulateSums
// does, and shows every sample once to visit: visit.Four(p) for four samples
// from p, visit.One(v) for a single one. The visits run inside the chain
// loop, where they fill the cycles the two chains of additions spend waiting
// on each other.
//
// The sum is a plain double chain when every sample keeps it exact (see
// ExactSumSample); the squares need the per-step check, done off the chain on
// blocks of stored partial sums. The start must itself be a multiple of 2^-23
// below the bound, as every sum of such samples is.
template <typename Visit>
void AccumulateAndVisit(double& sum, double& sumSq, const float* values, size_t count, Visit&& visit) {
  double s = sum;
  bool exact = std::fabs(sum) < kExactSumBound && std::trunc(sum * 0x1p23) == sum * 0x1p23;
  double chain[kChainBlock + 1];
  chain[0] = sumSq;
  for (size_t from = 0; from < count; from += kChainBlock) {
    const size_t n = std::min(kChainBlock, count - from);
    const float* v = values + from;
    // A separate loop, so that the compiler vectorises the test.
    uint32_t qualifies = 1;
    for (size_t i = 0; i < n; ++i) qualifies &= ExactSumSample(v[i]);
    double q = chain[0];
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      visit.Four(v + i);
      for (size_t k = i; k < i + 4; ++k) {
        const double d = v[k];
        s += d;
        q += d * d;
        chain[k + 1] = q;
      }
    }
    for (; i < n; ++i) {
      visit.One(v[i]);
      const double d = v[i];
      s += d;
      q += d * d;
      chain[i + 1] = q;
    }
    // Once a sample or the sum leaves the exact range, the chains are only
    // run on for the visits; the sums are redone below.
    exact = exact && qualifies != 0 && s < kExactSumBound;
    if (exact) FixSquareChain(chain, v, n);
    chain[0] = chain[n];
  }
  if (exact) {
    sum = s;
    sumSq = chain[0];
    return;
  }
  // Any other sample: every step of both sums checked, from the start.
  Accumulators acc;
  acc.Set(sum, sumSq);
  for (size_t i = 0; i < count; ++i) acc.Add(values[i]);
  sum = acc.Sum();
  sumSq = acc.SumSq();
}

struct NoVisit {
  void Four(const float*) {}
  void One(float) {}
};

// Each of the four interleaved count tables has one more bin, where
// uncounted samples go, so the bin is chosen without a branch.
constexpr int32_t kTable = kHistogramBins + 1;

// One sample into a running minimum and maximum (sample-order comparisons:
// a NaN never wins) and into a count table: one bin per unit, 4095 also
// takes everything above; negative and non-finite samples have no bin and go
// to the extra one.
inline void CountOne(float v, float& lowest, float& highest, uint32_t* table) {
  lowest = v < lowest ? v : lowest;
  highest = v > highest ? v : highest;
  const bool binned = v >= 0.0f && v <= std::numeric_limits<float>::max();
  ++table[static_cast<int32_t>(binned ? std::min(v, 4095.0f) : 4096.0f)];
}

#if EDGESEG_SSE2
// Four samples at a time: lane k keeps its own minimum and maximum and counts
// into table k. minps and maxps return their second operand unless the first
// one is smaller or larger: the scalar comparisons lane by lane.
class FourLanes {
 public:
  explicit FourLanes(float first) : lowest_(_mm_set1_ps(first)), highest_(_mm_set1_ps(first)) {}

  void Four(const float* p, uint32_t* tables) { FourValues(_mm_loadu_ps(p), tables); }

  void FourValues(__m128 v, uint32_t* tables) {
    lowest_ = _mm_min_ps(v, lowest_);
    highest_ = _mm_max_ps(v, highest_);
    const __m128 binned = _mm_and_ps(_mm_cmpge_ps(v, _mm_setzero_ps()),
                                     _mm_cmple_ps(v, _mm_set1_ps(std::numeric_limits<float>::max())));
    const __m128i bin = _mm_cvttps_epi32(_mm_min_ps(v, _mm_set1_ps(4095.0f)));
    const __m128i mask = _mm_castps_si128(binned);
    Count(_mm_or_si128(_mm_and_si128(mask, bin), _mm_andnot_si128(mask, _mm_set1_epi32(kHistogramBins))), tables);
  }

  // FourValues of samples known to be finite and not negative (roots of
  // exact sums of squares): every one has a bin.
  void FourMagnitudes(__m128 v, uint32_t* tables) { Count(MagnitudeBins(v), tables); }

  // The bins of four such samples, which join the lanes' minimum and maximum.
  __m128i MagnitudeBins(__m128 v) {
    lowest_ = _mm_min_ps(v, lowest_);
    highest_ = _mm_max_ps(v, highest_);
    return _mm_cvttps_epi32(_mm_min_ps(v, _mm_set1_ps(4095.0f)));
  }

  // Counts lane k's bin in table k.
  static void Count(__m128i bins, uint32_t* tables) {
    const __m128i index = _mm_add_epi32(bins, _mm_setr_epi32(0, kTable, 2 * kTable, 3 * kTable));
    const LanePairs lanes = TakeLanes(index);
    ++tables[static_cast<uint32_t>(lanes.low)];
    ++tables[lanes.low >> 32];
    ++tables[static_cast<uint32_t>(lanes.high)];
    ++tables[lanes.high >> 32];
  }

  // lowest and highest combined with the lanes' own.
  float Lowest(float lowest) const {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, lowest_);
    for (float v : lanes) lowest = v < lowest ? v : lowest;
    return lowest;
  }
  float Highest(float highest) const {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, highest_);
    for (float v : lanes) highest = v > highest ? v : highest;
    return highest;
  }

 private:
  __m128 lowest_;
  __m128 highest_;
};
#else
class FourLanes {
 public:
  explicit FourLanes(float first) : lowest_(first), highest_(first) {}

  void Four(const float* p, uint32_t* tables) {
    for (int32_t k = 0; k < 4; ++k) CountOne(p[k], lowest_, highest_, tables + k * kTable);
  }
  float Lowest(float lowest) const { return lowest_ < lowest ? lowest_ : lowest; }
  float Highest(float highest) const { return highest_ > highest ? highest_ : highest; }

 private:
  float lowest_;
  float highest_;
};
#endif

// Minimum, maximum and histogram of the samples shown to it, eight or four
// at a time where it can. The minimum and maximum follow sample-order
// comparisons (v < lowest, v > highest: a NaN never wins, a NaN first sample
// is never replaced), except that of a zero result the sign may be another
// zero's.
class SampleSummary {
 public:
  explicit SampleSummary(float first) : lowest_(first), highest_(first), lanes_(first) {
    std::memset(tables_, 0, sizeof tables_);
    std::memset(pairs_, 0, sizeof pairs_);
  }

  void Four(const float* p) { lanes_.Four(p, tables_); }
  // values[0, count) eight at a time; returns how many it took (a multiple
  // of eight). The lanes are copied out for the loop, as in MagnitudeRow.
  size_t Eights(const float* values, size_t count) {
    FourLanes lanes = lanes_;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
      lanes.Four(values + i, tables_);
      lanes.Four(values + i + 4, tables_ + 4 * kTable);
    }
    lanes_ = lanes;
    return i;
  }
#if EDGESEG_SSE2
  // The samples of one grid row of the Roberts gradient of image rows top
  // and bottom (RobertsGradientRow's), eight at a time from registers where
  // EightMagnitudes gives them and through scratch (room for eight) where it
  // cannot. Returns how many it took: a multiple of eight, the rest of count
  // is the caller's. The lanes' minimum and maximum are copied out for the
  // row: as members they would go through memory at every step, since a
  // __m128 may alias the count tables.
  size_t MagnitudeRow(const uint16_t* top, const uint16_t* bottom, size_t count, float* scratch) {
    FourLanes lanes = lanes_;
    size_t x = 0;
    for (; x + 8 <= count; x += 8) {
      __m128 low;
      __m128 high;
      if (EightMagnitudes(top + x, bottom + x, low, high)) {
        const __m128i lowBins = lanes.MagnitudeBins(low);
        const __m128i highBins = lanes.MagnitudeBins(high);
        if (_mm_movemask_epi8(_mm_cmpgt_epi32(_mm_or_si128(lowBins, highBins), _mm_set1_epi32(kPairBins - 1))) == 0) {
          CountPairs(lowBins, highBins);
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
  // MagnitudeRow with AVX-512 (F, BW), 32 samples at a time, where the CPU
  // has it: stops before the first 32 that read a pixel of 2^15 or more or
  // have a sum of squares of 2^24 or more, and where fewer than 32 remain;
  // returns how many it took. The lanes take the samples out of order (the
  // unpacking of the pairs interleaves them), which neither the counts nor
  // the minimum and maximum of roots of exact sums (never NaN nor -0) see.
  size_t MagnitudeRowAvx512(const uint16_t* top, const uint16_t* bottom, size_t count);
#endif
  void One(float v) { CountOne(v, lowest_, highest_, tables_); }
  float Lowest() const { return lanes_.Lowest(lowest_); }
  float Highest() const { return lanes_.Highest(highest_); }

  // Adds the counts to histogram and starts them again from zero.
  void FoldInto(int64_t* histogram) {
    for (int32_t t = 0; t < kTables; ++t) {
      for (int32_t k = 0; k < kHistogramBins; ++k) histogram[k] += tables_[t * kTable + k];
    }
    std::memset(tables_, 0, sizeof tables_);
    for (int32_t t = 0; t < kPairTables; ++t) {
      for (int32_t k = 0; k < kPairBins * kPairBins; ++k) {
        const uint32_t n = pairs_[t * kPairBins * kPairBins + k];
        histogram[k / kPairBins] += n;
        histogram[k % kPairBins] += n;
      }
    }
    std::memset(pairs_, 0, sizeof pairs_);
  }

 private:
  // Eight interleaved tables, one for each of eight neighbouring samples:
  // repeated bins (the gradient of a smooth area falls into a few) count
  // into different tables and do not wait on each other.
  static constexpr int32_t kTables = 8;
  // Eight neighbouring samples whose bins are all below kPairBins (most of a
  // smooth area's) are counted as four pairs of bins, in four interleaved
  // tables of kPairBins^2 pairs: one increment for two samples, where the
  // increments bound the pass.
  static constexpr int32_t kPairShift = 6;
  static constexpr int32_t kPairBins = 1 << kPairShift;
  static constexpr int32_t kPairTables = 4;
#if EDGESEG_SSE2
  // Pairs (0, 1), (2, 3) of lowBins and of highBins, each pair's first bin
  // times kPairBins plus its second, into tables 0 to 3. In each 64-bit lane
  // the first bin shifted up and the second shifted down meet in the low
  // half (the bins are below kPairBins, so nothing carries).
  void CountPairs(__m128i lowBins, __m128i highBins) {
    const auto pairsOf = [](__m128i bins) {
      return _mm_castsi128_ps(_mm_add_epi64(_mm_slli_epi64(bins, kPairShift), _mm_srli_epi64(bins, 32)));
    };
    const __m128i pairs = _mm_castps_si128(_mm_shuffle_ps(pairsOf(lowBins), pairsOf(highBins), _MM_SHUFFLE(2, 0, 2, 0)));
    constexpr int32_t kSize = kPairBins * kPairBins;
    const LanePairs lanes = TakeLanes(_mm_add_epi32(pairs, _mm_setr_epi32(0, kSize, 2 * kSize, 3 * kSize)));
    ++pairs_[static_cast<uint32_t>(lanes.low)];
    ++pairs_[lanes.low >> 32];
    ++pairs_[static_cast<uint32_t>(lanes.high)];
    ++pairs_[lanes.high >> 32];
  }
#endif
  float lowest_;
  float highest_;
  FourLanes lanes_;
  uint32_t tables_[kTables * kTable];
  uint32_t pairs_[kPairTables * kPairBins * kPairBins];
};

#if EDGESEG_SSE2
// GCC 12's unmasked AVX-512 intrinsics start from an "undefined" register
// that its flow analysis then reports as maybe uninitialised once inlined.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512bw"))) size_t SampleSummary::MagnitudeRowAvx512(const uint16_t* top,
                                                                                     const uint16_t* bottom,
                                                                                     size_t count) {
  __m512 lowest = _mm512_set1_ps(std::numeric_limits<float>::infinity());
  __m512 highest = _mm512_setzero_ps();
  const __m512i singleOffsets = _mm512_setr_epi32(0, kTable, 2 * kTable, 3 * kTable, 4 * kTable, 5 * kTable,
                                                  6 * kTable, 7 * kTable, 0, kTable, 2 * kTable, 3 * kTable,
                                                  4 * kTable, 5 * kTable, 6 * kTable, 7 * kTable);
  constexpr int32_t kSize = kPairBins * kPairBins;
  const __m512i pairOffsets = _mm512_setr_epi32(0, kSize, 2 * kSize, 3 * kSize, 0, kSize, 2 * kSize, 3 * kSize, 0,
                                                kSize, 2 * kSize, 3 * kSize, 0, kSize, 2 * kSize, 3 * kSize);
  const __m512i largestExact = _mm512_set1_epi32((1 << 24) - 1);
  const __m512i lastPairBin = _mm512_set1_epi32(kPairBins - 1);
  const __m512 topBin = _mm512_set1_ps(4095.0f);
  alignas(64) uint32_t index[32];
  size_t x = 0;
  for (; x + 32 <= count; x += 32) {
    const __m512i a = _mm512_loadu_si512(top + x);
    const __m512i b = _mm512_loadu_si512(top + x + 1);
    const __m512i c = _mm512_loadu_si512(bottom + x);
    const __m512i d = _mm512_loadu_si512(bottom + x + 1);
    // Below 2^15 the differences fit int16 and pmaddwd forms the exact sums.
    const __m512i any = _mm512_or_si512(_mm512_or_si512(a, b), _mm512_or_si512(c, d));
    if (_mm512_test_epi16_mask(any, _mm512_set1_epi16(static_cast<int16_t>(0x8000))) != 0) break;
    const __m512i d1 = _mm512_sub_epi16(a, d);
    const __m512i d2 = _mm512_sub_epi16(b, c);
    const __m512i p0 = _mm512_unpacklo_epi16(d1, d2);
    const __m512i p1 = _mm512_unpackhi_epi16(d1, d2);
    const __m512i s0 = _mm512_madd_epi16(p0, p0);
    const __m512i s1 = _mm512_madd_epi16(p1, p1);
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
      const __m512i pairs = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(q0)), _mm512_cvtepi64_epi32(q1), 1);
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
#pragma GCC diagnostic pop
#endif

// The first sample in the order the statistics compare them (sample 0, then
// the interior row by row) that is a zero: the sign a zero minimum or
// maximum takes from sample-order comparisons.
float FirstZero(const GridSpans& spans, size_t w, size_t h) {
  std::vector<float> scratch(std::min(static_cast<size_t>(kGridSpan), std::max<size_t>(w, 3) - 2));
  const float first = *spans(scratch.data(), 0, 0, 1);
  if (first == 0.0f) return first;
  for (size_t y = 1; y + 1 < h; ++y) {
    for (size_t x = 1; x + 1 < w; x += kGridSpan) {
      const size_t n = std::min(static_cast<size_t>(kGridSpan), w - 1 - x);
      const float* v = spans(scratch.data(), static_cast<int64_t>(y), static_cast<int64_t>(x), static_cast<int64_t>(n));
      for (size_t i = 0; i < n; ++i) {
        if (v[i] == 0.0f) return v[i];
      }
    }
  }
  return 0.0f;
}

// The samples of a grid in memory, width w, found where they are.
GridSpans GridInMemory(const float* values, size_t w) {
  return [values, w](float*, int64_t row, int64_t column, int64_t) {
    return values + static_cast<size_t>(row) * w + static_cast<size_t>(column);
  };
}

}  // namespace

void AccumulateSums(double& sum, double& sumSq, const float* values, size_t count) {
  NoVisit none;
  AccumulateAndVisit(sum, sumSq, values, count, none);
}

double AddExtended(double a, double b) { return AccumulateExtended(a, b); }

namespace {

// The record's scalar fields that follow from the histogram.
void SetPositions(GradientStats& stats) {
  const int64_t n = stats.SampleCount;
  // Cumulative shares as exact integer tests: C / n > 1 % and C / n >= 99 %.
  // n is below 2^46 for any buffer that fits in memory, so 100 * C and
  // 99 * n cannot overflow.
  int64_t cumulative = 0;
  for (int32_t k = 0; k < kHistogramBins; ++k) {
    cumulative += stats.Histogram[k];
    if (100 * cumulative > n) {
      stats.Percentile1 = static_cast<float>(k);
      break;
    }
  }
  cumulative = 0;
  for (int32_t k = 0; k < kHistogramBins; ++k) {
    cumulative += stats.Histogram[k];
    if (100 * cumulative >= 99 * n) {
      stats.Percentile99 = static_cast<float>(k);
      break;
    }
  }
  // Strictly greater: on equal counts the lower bin stays the peak.
  for (int32_t k = 0; k < kHistogramBins; ++k) {
    if (stats.Histogram[k] > stats.PeakCount) {
      stats.PeakCount = stats.Histogram[k];
      stats.PeakPosition = static_cast<float>(k);
    }
  }
}

// Minimum and maximum as sample-order comparisons give them, with the sign
// of a zero result taken from the first zero.
void SetRange(GradientStats& stats, float lowest, float highest, const GridSpans& spans, size_t w, size_t h) {
  stats.Min = lowest == 0.0f ? FirstZero(spans, w, h) : lowest;
  stats.Max = highest == 0.0f ? FirstZero(spans, w, h) : highest;
}

// Rows [begin, end) of a grid w wide into summary, each row's interior
// shown by showRow(summary, y). The tables' 32-bit counts are folded into
// histogram before any of them could overflow: `pending` counts the samples
// shown since the last fold, across calls.
template <typename ShowRow>
void SummariseRows(SampleSummary& summary, int64_t* histogram, size_t& pending, size_t w, size_t begin, size_t end,
                   ShowRow& showRow) {
  for (size_t y = begin; y < end; ++y) {
    showRow(summary, y);
    pending += w - 2;
    if (pending >= (size_t{1} << 30)) {
      summary.FoldInto(histogram);
      pending = 0;
    }
  }
}

// The interior of row y of the grid spans gives, in spans of at most
// kGridSpan samples.
void ShowGridRow(SampleSummary& summary, std::vector<float>& scratch, const GridSpans& spans, size_t w, size_t y) {
  for (size_t x = 1; x + 1 < w; x += kGridSpan) {
    const size_t n = std::min(static_cast<size_t>(kGridSpan), w - 1 - x);
    const float* v = spans(scratch.data(), static_cast<int64_t>(y), static_cast<int64_t>(x), static_cast<int64_t>(n));
    size_t i = summary.Eights(v, n);
    for (; i < n; ++i) summary.One(v[i]);
  }
}

// Gradient samples of a row made at a time where they cannot be kept in
// registers: few enough to stay in the first-level cache.
constexpr size_t kImageSpan = 256;

// count gradient samples of one grid row, from image rows top and bottom
// (RobertsGradientRow's samples), shown to summary. Eight at a time they go
// from registers straight into the summary; the few the registers cannot
// give exactly (pixels of 2^15 and more, sums of squares of 2^24 and more),
// the row's tail and the portable build take the general form through a
// small buffer.
void ShowImageRow(SampleSummary& summary, const uint16_t* top, const uint16_t* bottom, size_t count,
                  [[maybe_unused]] KernelForm form) {
  float buffer[kImageSpan];
  size_t x = 0;
#if EDGESEG_SSE2
  if (form == KernelForm::kAvx512) {
    // 32 at a time until 32 the wide form cannot take exactly (an edge
    // whose sum of squares reaches 2^24, say), which go through the SSE2
    // form, and on after them.
    while (count - x >= 32) {
      x += summary.MagnitudeRowAvx512(top + x, bottom + x, count - x);
      if (count - x < 32) break;
      x += summary.MagnitudeRow(top + x, bottom + x, 32, buffer);
    }
  }
  x += summary.MagnitudeRow(top + x, bottom + x, count - x, buffer);
#endif
  while (x < count) {
    const size_t n = std::min(kImageSpan, count - x);
    RobertsGradientRow(buffer, top + x, bottom + x, n);
    size_t i = summary.Eights(buffer, n);
    for (; i < n; ++i) summary.One(buffer[i]);
    x += n;
  }
}

// The record of the interior rows of a grid w x h whose first sample is
// sampleZero, without Mean and StdDev: the rows are shared out among
// threads in chunks, and each thread gathers the chunks it takes into its
// own part, which starts from sample 0 as the whole pass does. The parts
// combine exactly whichever rows each took: counts add, and the minimum and
// maximum of samples that are never NaN nor -0 (but for a NaN first sample,
// which every part keeps) do not depend on the order of comparison.
// makeShowRow() gives each part its own row visitor (with its own scratch);
// setRange(stats, lowest, highest) sets Min and Max from the parts' minimum
// and maximum, before the positions that depend on them.
template <typename MakeShowRow, typename SetMinMax>
GradientStats SummariseGrid(float sampleZero, size_t w, size_t h, int32_t threads, const MakeShowRow& makeShowRow,
                            const SetMinMax& setRange) {
  GradientStats stats;
  stats.SampleCount = static_cast<int64_t>(w - 2) * static_cast<int64_t>(h - 2);
  const auto rows = static_cast<int64_t>(h - 2);
  const int64_t grain = (int64_t{1} << 16) / static_cast<int64_t>(w) + 1;
  struct Part {
    explicit Part(float firstSample, decltype(makeShowRow()) show) : summary(firstSample), showRow(std::move(show)) {}
    SampleSummary summary;
    int64_t histogram[kHistogramBins] = {};
    size_t pending = 0;
    decltype(makeShowRow()) showRow;
  };
  std::vector<std::unique_ptr<Part>> results(static_cast<size_t>(PartCount(rows, threads, grain)));
  ParallelChunks(rows, threads, grain, [&](int64_t begin, int64_t end, int32_t worker) {
    std::unique_ptr<Part>& part = results[static_cast<size_t>(worker)];
    if (!part) part = std::make_unique<Part>(sampleZero, makeShowRow());
    SummariseRows(part->summary, part->histogram, part->pending, w, static_cast<size_t>(begin) + 1,
                  static_cast<size_t>(end) + 1, part->showRow);
  });
  float lowest = sampleZero;
  float highest = sampleZero;
  for (const auto& part : results) {
    if (!part) continue;
    part->summary.FoldInto(part->histogram);
    const float low = part->summary.Lowest();
    const float high = part->summary.Highest();
    lowest = low < lowest ? low : lowest;
    highest = high > highest ? high : highest;
    for (int32_t k = 0; k < kHistogramBins; ++k) stats.Histogram[k] += part->histogram[k];
  }
  setRange(stats, lowest, highest);
  SetPositions(stats);
  return stats;
}

}  // namespace

void AddInteriorRow(double& sum, double& sumSq, const float* row, int32_t width) {
  if (width > 2) AccumulateSums(sum, sumSq, row + 1, static_cast<size_t>(width) - 2);
}

void SetMoments(GradientStats& stats, double sum, double sumSq) {
  const Extended count = ToExtended(stats.SampleCount);
  stats.Mean = ToFloat(Divide(ToExtended(sum), count));
  // Evaluated in this order with the stored single-precision mean; every
  // intermediate is extended precision and only the result is rounded.
  const Extended mean = ToExtended(static_cast<double>(stats.Mean));
  const Extended spread = Multiply(Multiply(count, mean), mean);
  double var = ToDouble(Divide(Subtract(ToExtended(sumSq), spread), count));
  // Nearly equal samples can round the variance slightly below zero; it is
  // clamped so that StdDev is 0 instead of NaN.
  if (var < 0.0) var = 0.0;
  stats.StdDev = static_cast<float>(std::sqrt(var));
}

GradientStats GradientSummary(const GridSpans& spans, int32_t width, int32_t height, int32_t threads) {
  // Without interior samples the mean would be 0 / 0; that is reported as an
  // error rather than returned as a NaN record.
  if (width < 3 || height < 3) throw std::domain_error("gradient grid has no interior");
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  float first[1];
  return SummariseGrid(
      *spans(first, 0, 0, 1), w, h, threads,
      [&] {
        return [&spans, w, scratch = std::vector<float>(std::min(static_cast<size_t>(kGridSpan), w - 2))](
                   SampleSummary& summary, size_t y) mutable { ShowGridRow(summary, scratch, spans, w, y); };
      },
      [&](GradientStats& stats, float lowest, float highest) { SetRange(stats, lowest, highest, spans, w, h); });
}

GradientStats ImageGradientSummary(const uint16_t* image, int32_t width, int32_t height, int32_t threads,
                                   const CancelToken* cancel, KernelForm form) {
  if (width < 4 || height < 4) throw std::domain_error("gradient grid has no interior");
  const size_t w = static_cast<size_t>(width);
  float sampleZero = 0.0f;
  RobertsGradientRow(&sampleZero, image, image + w, 1);
  return SummariseGrid(
      sampleZero, w - 1, static_cast<size_t>(height) - 1, threads,
      [&] {
        return [image, w, cancel, form](SampleSummary& summary, size_t y) {
          if (y % 64 == 0) ThrowIfCancelled(cancel);
          const uint16_t* top = image + y * w + 1;
          ShowImageRow(summary, top, top + w, w - 3, form);
        };
      },
      // A Roberts sample is a root of a sum of squares: every zero among
      // them is +0, so no first zero needs to be looked for.
      [](GradientStats& stats, float lowest, float highest) {
        stats.Min = lowest;
        stats.Max = highest;
      });
}

GradientStats GradientSummary(const float* values, int32_t width, int32_t height, int32_t threads) {
  return GradientSummary(GridInMemory(values, static_cast<size_t>(std::max(width, 0))), width, height, threads);
}

GradientStats GradientStatistics(const float* values, int32_t width, int32_t height, int32_t threads) {
  if (width < 3 || height < 3) throw std::domain_error("gradient grid has no interior");
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  double sum = 0.0;
  double sumSq = 0.0;
  if (threads > 1) {
    // The sums' chains beside the shared-out summary.
    SideTask sums(true, [&] {
      for (size_t y = 1; y + 1 < h; ++y) AddInteriorRow(sum, sumSq, values + y * w, width);
    });
    GradientStats stats = GradientSummary(values, width, height, threads);
    sums.Wait();
    SetMoments(stats, sum, sumSq);
    return stats;
  }

  GradientStats stats;
  // One pass gathers both passes' results: the histogram counts do not
  // depend on the order in which samples are counted. Sum and SumSq are
  // added in sample order, row by row (AccumulateSums). The tables' 32-bit
  // counts are folded into the record before any of them could overflow.
  const auto summary = std::make_unique<SampleSummary>(values[0]);
  size_t pending = 0;
  for (size_t y = 1; y + 1 < h; ++y) {
    AccumulateAndVisit(sum, sumSq, values + y * w + 1, w - 2, *summary);
    pending += w - 2;
    if (pending >= (size_t{1} << 30)) {
      summary->FoldInto(stats.Histogram);
      pending = 0;
    }
  }
  summary->FoldInto(stats.Histogram);
  SetRange(stats, summary->Lowest(), summary->Highest(), GridInMemory(values, w), w, h);
  stats.SampleCount = static_cast<int64_t>(w - 2) * static_cast<int64_t>(h - 2);
  SetMoments(stats, sum, sumSq);
  SetPositions(stats);
  return stats;
}

}  // namespace edgeseg::gradient
