#include "gradient/exact_sums.h"

#include <cmath>
#include <cstddef>

#include "base/extended.h"
#include "base/simd.h"
#include "base/two_sum.h"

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

}  // namespace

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

void AccumulateChecked(double& sum, double& sumSq, const float* values, size_t count) {
  Accumulators acc;
  acc.Set(sum, sumSq);
  for (size_t i = 0; i < count; ++i) acc.Add(values[i]);
  sum = acc.Sum();
  sumSq = acc.SumSq();
}

double AddExtended(double a, double b) { return AccumulateExtended(a, b); }

void AccumulateSums(double& sum, double& sumSq, const float* values, size_t count) {
  AccumulateAndVisit(sum, sumSq, values, count, NoVisit{});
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
