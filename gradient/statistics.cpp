#include "gradient/Unitfunctionsfloat.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Unitfunctionsfloat {

namespace {

// Half the spacing of doubles less one unit of a 64-bit significand, both
// relative to the power of two at or below the value.
constexpr double kSafeHalfUnit = 0x1p-53 - 0x1p-63;

// Each square is below 2^32 and the sum below 2^34, so the double sum is exact;
// the root of the exact sum is rounded once, to single precision.
inline float BlockMagnitude(int32_t d1, int32_t d2) {
  const double sum = static_cast<double>(d1) * d1 + static_cast<double>(d2) * d2;
  return static_cast<float>(std::sqrt(sum));
}

#if defined(__SSE2__)
// Four samples with the same operations as BlockMagnitude: exact int32
// differences, exact double squares and sum, sqrtpd, and one rounding to
// float, so the result is identical bit for bit.
inline void GradientQuad(float* out, const uint16_t* top, const uint16_t* bottom, __m128i zero) {
  const __m128i a = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top)), zero);
  const __m128i b = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top + 1)), zero);
  const __m128i c = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom)), zero);
  const __m128i d = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom + 1)), zero);
  const __m128i d1 = _mm_sub_epi32(a, d);
  const __m128i d2 = _mm_sub_epi32(b, c);
  const __m128d d1Low = _mm_cvtepi32_pd(d1);
  const __m128d d2Low = _mm_cvtepi32_pd(d2);
  const __m128d d1High = _mm_cvtepi32_pd(_mm_unpackhi_epi64(d1, d1));
  const __m128d d2High = _mm_cvtepi32_pd(_mm_unpackhi_epi64(d2, d2));
  const __m128d sumLow = _mm_add_pd(_mm_mul_pd(d1Low, d1Low), _mm_mul_pd(d2Low, d2Low));
  const __m128d sumHigh = _mm_add_pd(_mm_mul_pd(d1High, d1High), _mm_mul_pd(d2High, d2High));
  const __m128 low = _mm_cvtpd_ps(_mm_sqrt_pd(sumLow));
  const __m128 high = _mm_cvtpd_ps(_mm_sqrt_pd(sumHigh));
  _mm_storeu_ps(out, _mm_movelh_ps(low, high));
}
#endif

// count gradient samples from two neighbouring image rows; reads top[0..count]
// and bottom[0..count].
void GradientRow(float* out, const uint16_t* top, const uint16_t* bottom, size_t count) {
  size_t x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i largestExact = _mm_set1_epi32((1 << 24) - 1);
  for (; x + 8 <= count; x += 8) {
    // Eight samples in single precision where that gives the same bits: with
    // every pixel below 2^15 the differences fit int16 and pmaddwd forms the
    // exact sum of squares; below 2^24 that sum is an exact float, and the
    // correctly rounded single root of it equals the double root rounded to
    // single (a root of an integer below 2^24 never lies within half a double
    // unit of a single-precision halfway point, so the double rounding cannot
    // move it across one).
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + x + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + x));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + x + 1));
    const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    if ((_mm_movemask_epi8(any) & 0xAAAA) == 0) {
      const __m128i d1 = _mm_sub_epi16(a, d);
      const __m128i d2 = _mm_sub_epi16(b, c);
      const __m128i lowPairs = _mm_unpacklo_epi16(d1, d2);
      const __m128i highPairs = _mm_unpackhi_epi16(d1, d2);
      const __m128i sumLow = _mm_madd_epi16(lowPairs, lowPairs);
      const __m128i sumHigh = _mm_madd_epi16(highPairs, highPairs);
      const __m128i large = _mm_or_si128(_mm_cmpgt_epi32(sumLow, largestExact), _mm_cmpgt_epi32(sumHigh, largestExact));
      if (_mm_movemask_epi8(large) == 0) {
        _mm_storeu_ps(out + x, _mm_sqrt_ps(_mm_cvtepi32_ps(sumLow)));
        _mm_storeu_ps(out + x + 4, _mm_sqrt_ps(_mm_cvtepi32_ps(sumHigh)));
        continue;
      }
    }
    for (size_t k = x; k < x + 8; k += 4) GradientQuad(out + k, top + k, bottom + k, zero);
  }
  for (; x + 4 <= count; x += 4) GradientQuad(out + x, top + x, bottom + x, zero);
#endif
  for (; x < count; ++x) {
    out[x] = BlockMagnitude(int32_t{top[x]} - int32_t{bottom[x + 1]}, int32_t{top[x + 1]} - int32_t{bottom[x]});
  }
}

}  // namespace

void RobertsGradient(float* gradient, const uint16_t* image, int32_t width, int32_t height) {
  if (width < 2 || height < 2) return;
  const size_t w = static_cast<size_t>(width);
  const size_t gw = w - 1;
  for (size_t y = 0; y + 1 < static_cast<size_t>(height); ++y) {
    GradientRow(gradient + y * gw, image + y * w, image + (y + 1) * w, gw);
  }
}

void Binarise(uint16_t* mask, const float* gradient, int32_t width, int32_t height, float threshold) {
  if (width <= 0 || height <= 0) return;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  size_t i = 0;
#if defined(__SSE2__)
  // Eight samples per step, each step's loads before its store: in place
  // (mask over the gradient) the store reaches only samples already read.
  const __m128 t = _mm_set1_ps(threshold);
  const __m128i one = _mm_set1_epi16(1);
  for (; i + 8 <= n; i += 8) {
    const __m128i low = _mm_castps_si128(_mm_cmpgt_ps(_mm_loadu_ps(gradient + i), t));
    const __m128i high = _mm_castps_si128(_mm_cmpgt_ps(_mm_loadu_ps(gradient + i + 4), t));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + i), _mm_and_si128(_mm_packs_epi32(low, high), one));
  }
#endif
  for (; i < n; ++i) mask[i] = gradient[i] > threshold ? 1 : 0;
}

namespace {

// a + b carried out in extended precision (64-bit significand) and stored
// back as a double: the rounding the accumulators of the statistics follow.
[[gnu::noinline]] double ExtendedSum(double a, double b) {
  return static_cast<double>(static_cast<long double>(a) + static_cast<long double>(b));
}

uint64_t BitsOf(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

double FromBits(uint64_t u) {
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

// True when the plain double sum s = a + b equals ExtendedSum(a, b). Both
// round the exact sum x to nearest; the two-step form differs only when its
// first rounding, to 64 bits, lands exactly halfway between two doubles. With
// lo = x - s exact (Knuth's two-sum), that needs |lo| within one 64-bit unit
// of half the spacing of doubles at s. For s in [2^e, 2^(e+1)) and not a
// power of two the spacing is 2^(e-52) on both sides, so |lo| below
// 2^e * (2^-53 - 2^-63) is safe. A power of two (spacing halves below it),
// zero exponent (subnormal), infinity or NaN leave the answer to the slow form
// unless lo is 0, when s is the exact sum.
[[maybe_unused]] inline bool PlainSumIsExtended(double a, double b, double s) {
  const double bb = s - a;
  const double lo = (a - (s - bb)) + (b - bb);
  if (lo == 0.0) return true;
  const double unit = FromBits(BitsOf(s) & 0x7FF0000000000000u);
  return std::fabs(lo) < unit * kSafeHalfUnit && std::fabs(s) != unit;
}

#if defined(__SSE2__)
// PlainSumIsExtended on two lanes at once, without branches: bit k set when
// lane k of s = acc + add (the plain sum) is the extended-precision one.
inline int PlainLanesAreExtended(__m128d acc, __m128d add, __m128d s) {
  const __m128d bb = _mm_sub_pd(s, acc);
  const __m128d lo = _mm_add_pd(_mm_sub_pd(acc, _mm_sub_pd(s, bb)), _mm_sub_pd(add, bb));
  const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m128d unit = _mm_and_pd(s, _mm_castsi128_pd(_mm_set1_epi64x(0x7FF0000000000000)));
  const __m128d inside = _mm_and_pd(_mm_cmplt_pd(_mm_and_pd(lo, absMask), _mm_mul_pd(unit, _mm_set1_pd(kSafeHalfUnit))),
                                    _mm_cmpneq_pd(_mm_and_pd(s, absMask), unit));
  return _mm_movemask_pd(_mm_or_pd(_mm_cmpeq_pd(lo, _mm_setzero_pd()), inside));
}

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

// Index of the first step i in [0, count) of the chain chain[i + 1] =
// chain[i] + v[i]^2 (plain double) that ExtendedSum would round differently;
// count when there is none.
size_t FirstUnsafeSquareStep(const double* chain, const float* v, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 2 <= count; i += 2) {
    const __m128d d = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i))));
    const int bad =
        PlainLanesAreExtended(_mm_loadu_pd(chain + i), _mm_mul_pd(d, d), _mm_loadu_pd(chain + i + 1)) ^ 3;
    if (bad != 0) return i + ((bad & 1) != 0 ? 0 : 1);
  }
#endif
  for (; i < count; ++i) {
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

// Minimum, maximum and histogram of the samples shown to it, four at a time
// where it can. The minimum and maximum follow sample-order comparisons
// (v < lowest, v > highest: a NaN never wins, a NaN first sample is never
// replaced), except that of a zero result the sign may be another zero's.
class SampleSummary {
 public:
  explicit SampleSummary(float first) : lowest_(first), highest_(first) {
#if defined(__SSE2__)
    lowest4_ = _mm_set1_ps(first);
    highest4_ = _mm_set1_ps(first);
#endif
    std::memset(tables_, 0, sizeof tables_);
  }

  void Four(const float* p) {
#if defined(__SSE2__)
    // minps and maxps return their second operand unless the first one is
    // smaller or larger: the scalar comparisons lane by lane.
    const __m128 v = _mm_loadu_ps(p);
    lowest4_ = _mm_min_ps(v, lowest4_);
    highest4_ = _mm_max_ps(v, highest4_);
    const __m128 binned = _mm_and_ps(_mm_cmpge_ps(v, _mm_setzero_ps()),
                                     _mm_cmple_ps(v, _mm_set1_ps(std::numeric_limits<float>::max())));
    const __m128i bin = _mm_cvttps_epi32(_mm_min_ps(v, _mm_set1_ps(4095.0f)));
    const __m128i mask = _mm_castps_si128(binned);
    const __m128i index = _mm_add_epi32(
        _mm_or_si128(_mm_and_si128(mask, bin), _mm_andnot_si128(mask, _mm_set1_epi32(kHistogramBins))),
        _mm_setr_epi32(0, kTable, 2 * kTable, 3 * kTable));
    alignas(16) int32_t at[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
    ++tables_[at[0]];
    ++tables_[at[1]];
    ++tables_[at[2]];
    ++tables_[at[3]];
#else
    for (int k = 0; k < 4; ++k) One(p[k]);
#endif
  }

  void One(float v) {
    lowest_ = v < lowest_ ? v : lowest_;
    highest_ = v > highest_ ? v : highest_;
    // One bin per unit, 4095 also takes everything above. Negative and
    // non-finite samples have no bin: they go to the extra bin.
    const bool binned = v >= 0.0f && v <= std::numeric_limits<float>::max();
    ++tables_[static_cast<int32_t>(binned ? std::min(v, 4095.0f) : 4096.0f)];
  }

  float Lowest() const {
    float lowest = lowest_;
#if defined(__SSE2__)
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, lowest4_);
    for (float v : lanes) lowest = v < lowest ? v : lowest;
#endif
    return lowest;
  }

  float Highest() const {
    float highest = highest_;
#if defined(__SSE2__)
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, highest4_);
    for (float v : lanes) highest = v > highest ? v : highest;
#endif
    return highest;
  }

  // Adds the counts to histogram and starts them again from zero.
  void FoldInto(int64_t* histogram) {
    for (int32_t t = 0; t < 4; ++t) {
      for (int32_t k = 0; k < kHistogramBins; ++k) histogram[k] += tables_[t * kTable + k];
    }
    std::memset(tables_, 0, sizeof tables_);
  }

 private:
  // Four interleaved tables keep repeated bins from waiting on each other;
  // each has one more bin, where uncounted samples go, so the bin is chosen
  // without a branch.
  static constexpr int32_t kTable = kHistogramBins + 1;
  float lowest_;
  float highest_;
#if defined(__SSE2__)
  __m128 lowest4_;
  __m128 highest4_;
#endif
  uint32_t tables_[4 * kTable];
};

// The first sample in the order the statistics compare them (sample 0, then
// the interior row by row) that is a zero: the sign a zero minimum or
// maximum takes from sample-order comparisons.
float FirstZero(const float* values, size_t w, size_t h) {
  if (values[0] == 0.0f) return values[0];
  for (size_t y = 1; y + 1 < h; ++y) {
    for (size_t x = 1; x + 1 < w; ++x) {
      if (values[y * w + x] == 0.0f) return values[y * w + x];
    }
  }
  return 0.0f;
}

}  // namespace

void AccumulateSums(double& sum, double& sumSq, const float* values, size_t count) {
  NoVisit none;
  AccumulateAndVisit(sum, sumSq, values, count, none);
}

double AddExtended(double a, double b) { return AccumulateExtended(a, b); }

GradientStats GradientStatistics(const float* values, int32_t width, int32_t height) {
  // Without interior samples the mean would be 0 / 0; that is reported as an
  // error rather than returned as a NaN record.
  if (width < 3 || height < 3) throw std::domain_error("gradient grid has no interior");

  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  GradientStats stats;

  // One pass gathers both passes' results: the histogram counts do not
  // depend on the order in which samples are counted. Sum and SumSq are
  // added in sample order, row by row (AccumulateSums). The tables' 32-bit
  // counts are folded into the record before any of them could overflow.
  double sum = 0.0;
  double sumSq = 0.0;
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
  stats.Min = summary->Lowest();
  stats.Max = summary->Highest();
  if (stats.Min == 0.0f) stats.Min = FirstZero(values, w, h);
  if (stats.Max == 0.0f) stats.Max = FirstZero(values, w, h);
  const int64_t n = static_cast<int64_t>(w - 2) * static_cast<int64_t>(h - 2);
  const long double count = static_cast<long double>(n);
  stats.SampleCount = n;
  stats.Mean = static_cast<float>(sum / count);
  // Evaluated in this order with the stored single-precision mean; every
  // intermediate is extended precision and only the result is rounded.
  const long double spread = count * stats.Mean * stats.Mean;
  double var = static_cast<double>((sumSq - spread) / count);
  // Nearly equal samples can round the variance slightly below zero; it is
  // clamped so that StdDev is 0 instead of NaN.
  if (var < 0.0) var = 0.0;
  stats.StdDev = static_cast<float>(std::sqrt(var));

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
  return stats;
}

}  // namespace Unitfunctionsfloat
