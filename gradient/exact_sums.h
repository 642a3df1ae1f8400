// Sum and SumSq of the gradient statistics (statistics.h) and the record's
// Mean and StdDev from them. Each addition is done in extended precision
// (64-bit significand) and stored back as a double, in sample order: the
// interior rows 1 to height - 2 of the grid, each from column 1 to width - 2.
// A float squared is exact in double, so only the additions round.
//
// Most steps are plain double additions that round as the extended ones
// would; they are checked, and only the others redone (base/two_sum.h).
#pragma once

#include <cstddef>
#include <cstdint>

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

class SampleSummary;

// AccumulateSums that also shows every sample once to summary (histogram.h),
// inside the loop of the two chains of additions: there the summary's work
// fills the cycles the chains spend waiting on each other.
void AccumulateAndSummarise(double& sum, double& sumSq, const float* values, size_t count, SampleSummary& summary);

}  // namespace edgeseg::gradient::detail
