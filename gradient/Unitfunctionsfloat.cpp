#include "gradient/Unitfunctionsfloat.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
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

// count gradient samples from two neighbouring image rows; reads top[0..count]
// and bottom[0..count].
void GradientRow(float* out, const uint16_t* top, const uint16_t* bottom, size_t count) {
  size_t x = 0;
#if defined(__SSE2__)
  // Four samples at a time with the same operations as BlockMagnitude:
  // exact int32 differences, exact double squares and sum, sqrtpd, and one
  // rounding to float, so the result is identical bit for bit.
  const __m128i zero = _mm_setzero_si128();
  for (; x + 4 <= count; x += 4) {
    const __m128i a = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top + x)), zero);
    const __m128i b = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top + x + 1)), zero);
    const __m128i c = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom + x)), zero);
    const __m128i d = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom + x + 1)), zero);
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
    _mm_storeu_ps(out + x, _mm_movelh_ps(low, high));
  }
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
  for (size_t i = 0; i < n; ++i) mask[i] = gradient[i] > threshold ? 1 : 0;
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
// PlainSumIsExtended on two lanes at once, without branches but the one on
// its outcome: lane by lane, acc + add rounded as ExtendedSum rounds it.
inline __m128d AddLanes(__m128d acc, __m128d add) {
  const __m128d s = _mm_add_pd(acc, add);
  const __m128d bb = _mm_sub_pd(s, acc);
  const __m128d lo = _mm_add_pd(_mm_sub_pd(acc, _mm_sub_pd(s, bb)), _mm_sub_pd(add, bb));
  const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m128d unit = _mm_and_pd(s, _mm_castsi128_pd(_mm_set1_epi64x(0x7FF0000000000000)));
  const __m128d inside = _mm_and_pd(_mm_cmplt_pd(_mm_and_pd(lo, absMask), _mm_mul_pd(unit, _mm_set1_pd(kSafeHalfUnit))),
                                    _mm_cmpneq_pd(_mm_and_pd(s, absMask), unit));
  const __m128d safe = _mm_or_pd(_mm_cmpeq_pd(lo, _mm_setzero_pd()), inside);
  if (_mm_movemask_pd(safe) == 3) return s;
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
  double Sum() const { return sum; }
  double SumSq() const { return sumSq; }
};
#endif

}  // namespace

double AddExtended(double a, double b) { return AccumulateExtended(a, b); }

GradientStats GradientStatistics(const float* values, int32_t width, int32_t height) {
  // Without interior samples the mean would be 0 / 0; that is reported as an
  // error rather than returned as a NaN record.
  if (width < 3 || height < 3) throw std::domain_error("gradient grid has no interior");

  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  GradientStats stats;
  float lowest = values[0];
  float highest = values[0];

  // One pass gathers both passes' results: the histogram counts do not
  // depend on the order in which samples are counted. Each addition to Sum
  // and SumSq is the extended-precision one rounded back to double, in sample
  // order; the plain double addition is used whenever it gives the same bits.
  // Four interleaved tables keep repeated bins from waiting on each other;
  // they are folded into the record before any count can pass 32 bits.
  Accumulators acc;
  // Each table has one more bin, where negative and non-finite samples go
  // uncounted, so the bin is chosen without a branch.
  uint32_t tables[4][kHistogramBins + 1] = {};
  size_t pending = 0;
  auto fold = [&] {
    for (const uint32_t* table : tables) {
      for (int32_t k = 0; k < kHistogramBins; ++k) stats.Histogram[k] += table[k];
    }
    std::memset(tables, 0, sizeof tables);
    pending = 0;
  };
  for (size_t y = 1; y + 1 < h; ++y) {
    const float* row = values + y * w;
    for (size_t x = 1; x + 1 < w; ++x) {
      const float v = row[x];
      lowest = v < lowest ? v : lowest;
      highest = v > highest ? v : highest;
      acc.Add(v);
      // One bin per unit, 4095 also takes everything above. Negative and
      // non-finite samples have no bin.
      const bool binned = v >= 0.0f && v <= std::numeric_limits<float>::max();
      ++tables[x & 3][static_cast<int32_t>(binned ? std::min(v, 4095.0f) : 4096.0f)];
    }
    pending += w - 2;
    if (pending >= (size_t{1} << 30)) fold();
  }
  fold();
  stats.Min = lowest;
  stats.Max = highest;
  const int64_t n = static_cast<int64_t>(w - 2) * static_cast<int64_t>(h - 2);
  const long double count = static_cast<long double>(n);
  stats.SampleCount = n;
  const double sum = acc.Sum();
  const double sumSq = acc.SumSq();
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
