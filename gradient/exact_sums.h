// Sum and SumSq of the gradient statistics (statistics.h) and the record's
// Mean and StdDev from them. Each addition is done in extended precision
// (64-bit significand) and stored back as a double, in sample order: the
// interior rows 1 to height - 2 of the grid, each from column 1 to width - 2.
// A float squared is exact in double, so only the additions round.
//
// Most steps are plain double additions that round as the extended ones
// would; they are checked, and only the others redone (base/two_sum.h). The
// sums run in blocks of kChainBlock samples: chain[0] is the running SumSq
// before the block, chain[i + 1] after its sample i; every stored chain is
// the extended-precision chain once the block has been checked.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gradient/statistics.h"

namespace edgeseg::gradient::detail {

// a + b done in extended precision (64-bit significand) and rounded to
// double: the step by which Sum and SumSq accumulate.
double AddExtended(double a, double b);

// Adds values[0, count) in order to sum and their squares to sumSq, each
// addition done as AddExtended does it.
void AccumulateSums(double& sum, double& sumSq, const float* values, size_t count);

// Sum and SumSq of the interior of one grid row (row y of a grid width wide,
// 0 < y < height - 1), added to sum and sumSq in sample order: called for
// the rows 1 to height - 2 in turn, these are the sums GradientStatistics
// uses.
void AddInteriorRow(double& sum, double& sumSq, const float* row, int32_t width);

// Mean and StdDev of a record whose SampleCount is set, from the sums of its
// samples.
void SetMoments(GradientStats& stats, double sum, double sumSq);

// Samples whose Sum additions are all exact in extended precision: zero, or
// at least 1 and finite. Such a float is a multiple of 2^-23, so while the
// running sum stays below 2^40 every exact sum is a multiple of 2^-23 below
// 2^41 and fits the 64-bit significand; the plain double sum then rounds as
// the extended one. Roberts gradients (roots of integers) always qualify.
inline constexpr double kExactSumBound = 0x1p40;

inline uint32_t ExactSumSample(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // [1, largest finite] as unsigned bit patterns, or either zero.
  return static_cast<uint32_t>(bits - 0x3F800000u < 0x7F800000u - 0x3F800000u) |
         static_cast<uint32_t>((bits << 1) == 0);
}

// Steps of the squares' chain checked together: a step that needs the slow
// form restarts the chain only up to the block's end.
inline constexpr size_t kChainBlock = 256;

// chain[i + 1] = chain[i] + v[i]^2 for i in [0, count), computed with plain
// double additions, made to round each step as AddExtended rounds it: from
// the first step that differs the chain is redone.
void FixSquareChain(double* chain, const float* v, size_t count);

// AccumulateSums with every step of both sums checked, for samples that
// leave the exact range.
void AccumulateChecked(double& sum, double& sumSq, const float* values, size_t count);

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

}  // namespace edgeseg::gradient::detail
