// The exact sums of exact_sums.h. The sums run in blocks of kChainBlock
// samples, the squares' chain stored: chain[0] is the running SumSq before
// the block, chain[i + 1] after its sample i, each a plain double addition
// until FixSquareChain has checked the block; from then on every stored
// value is the extended-precision chain's. The plain chains and the check
// stay in this file with the loop that calls them, where the compiler sees
// all of them at once (docs/performance.md).
#include "gradient/exact_sums.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "base/extended.h"
#include "base/simd.h"
#include "base/two_sum.h"
#include "gradient/histogram.h"

namespace edgeseg::gradient::detail {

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

inline double AccumulateExtended(double a, double b) { return _mm_cvtsd_f64(AddLanes(_mm_set_sd(a), _mm_set_sd(b))); }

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

// Every step of FirstUnsafeSquareStep's chain below the returned index is
// safe; checked two at a time, stopping at the first unsafe one.
size_t SafeSquareSteps(const double* chain, const float* v, size_t count) {
  size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const __m128d d = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i))));
    const int bad = PlainLanesAreExtended(_mm_loadu_pd(chain + i), _mm_mul_pd(d, d), _mm_loadu_pd(chain + i + 1)) ^ 3;
    if (bad != 0) return i + ((bad & 1) != 0 ? 0 : 1);
  }
  return i;
}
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
// one: enough for natural data (docs/performance.md), and a bound on what a
// block made to need the slow form again and again can cost.
constexpr int kMostRestarts = 4;

struct NoVisit {
  void Four(const float*) {}
  void One(float) {}
};

// chain[i + 1] = chain[i] + v[i]^2 for i in [0, count), computed with plain
// double additions, made to round each step as AddExtended rounds it: from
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

// AccumulateSums with every step of both sums checked, for samples that
// leave the exact range.
void AccumulateChecked(double& sum, double& sumSq, const float* values, size_t count) {
  Accumulators acc;
  acc.Set(sum, sumSq);
  for (size_t i = 0; i < count; ++i) acc.Add(values[i]);
  sum = acc.Sum();
  sumSq = acc.SumSq();
}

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
  return static_cast<uint32_t>(bits - 0x3F800000u < 0x7F800000u - 0x3F800000u) |
         static_cast<uint32_t>((bits << 1) == 0);
}

// Steps of the squares' chain checked together: a step that needs the slow
// form restarts the chain only up to the block's end.
constexpr size_t kChainBlock = 256;

// Adds values[0, count) to sum and their squares to sumSq as AccumulateSums
// does, and shows every sample once to visit: visit.Four(p) for four samples
// from p, visit.One(v) for a single one. The visits run inside the chain
// loop, where they fill the cycles the two chains of additions spend waiting
// on each other.
//
// The sum is a plain double chain when every sample keeps it exact (see
// ExactSumSample); the squares need the per-step check, done off the chain
// on blocks of stored partial sums. The start must itself be a multiple of
// 2^-23 below the bound, as every sum of such samples is.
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
  AccumulateChecked(sum, sumSq, values, count);
}

}  // namespace

double AddExtended(double a, double b) { return AccumulateExtended(a, b); }

void AccumulateSums(double& sum, double& sumSq, const float* values, size_t count) {
  AccumulateAndVisit(sum, sumSq, values, count, NoVisit{});
}

void AccumulateAndSummarise(double& sum, double& sumSq, const float* values, size_t count, SampleSummary& summary) {
  AccumulateAndVisit(sum, sumSq, values, count, summary);
}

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

}  // namespace edgeseg::gradient::detail
