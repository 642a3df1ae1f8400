// Statistics and 4096-bin histogram of a gradient grid (roberts.h), the
// record the threshold is chosen from and the gradient preview is scaled by.
//
// The samples counted are the interior of the width x height grid: every
// sample with 0 < x < width - 1 and 0 < y < height - 1, row by row. With
// v_1 ... v_n those samples in that order:
//   Min, Max      the smallest and largest of sample 0 (the top-left frame
//                 sample) followed by v_1 ... v_n, by comparisons in that
//                 order (v < Min, v > Max: a NaN never replaces a number)
//   Sum, SumSq    v_1 + ... + v_n and v_1^2 + ... + v_n^2, each addition done
//                 in extended precision (64-bit significand) and stored back
//                 as a double (AddExtended); v_i^2 is exact in double
//   Mean          Sum / n, rounded to single
//   StdDev        sqrt((SumSq - n * Mean * Mean) / n), the bracket in extended
//                 precision with the stored single Mean, the quotient rounded
//                 to double; 0 when that quotient is negative
//   Histogram[k]  how many v_i have k <= v_i < k + 1 (k < 4095), and
//                 Histogram[4095] every finite v_i >= 4095; negative and
//                 non-finite samples are in no bin
//   Percentile1   the first bin k where Histogram[0..k] holds more than 1 % of n
//   Percentile99  the first bin k where Histogram[0..k] holds at least 99 % of n
//   PeakCount     the largest Histogram[k], PeakPosition the lowest such k
//   SampleCount   n
// reference/gradient.h holds this definition as plain code; the form here
// gives the same bits in one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "../base/cancel.h"
#include "../base/kernel_form.h"

namespace edgeseg::gradient {

inline constexpr int kHistogramBins = 4096;

// Counts are 64-bit so that no image size can overflow them.
struct GradientStats {
  float Min = 0.0f;
  float Max = 0.0f;
  float Mean = 0.0f;
  float StdDev = 0.0f;
  float Percentile1 = 0.0f;
  float Percentile99 = 0.0f;
  int64_t PeakCount = 0;
  float PeakPosition = 0.0f;
  int64_t SampleCount = 0;
  int64_t Histogram[kHistogramBins] = {};

  // Field by field (a memcmp would compare the padding too).
  bool operator==(const GradientStats&) const = default;
};

// values: width x height floats. Raises std::domain_error when the grid has
// no interior (width or height < 3): the mean would be 0 / 0. With `threads`
// above 1 the rows are shared out for the minimum, maximum and histogram
// (their merge is exact), while Sum and SumSq, chains of rounded additions,
// are added in sample order on a thread of their own.
GradientStats GradientStatistics(const float* values, int32_t width, int32_t height, int32_t threads = 1);

// GradientStatistics without Mean and StdDev (left 0), which need the two
// sums: everything the threshold and the gradient preview read. Raises as
// GradientStatistics does.
GradientStats GradientSummary(const float* values, int32_t width, int32_t height, int32_t threads = 1);

// A grid whose samples are made on request (the gradient of an image, row
// band by row band, instead of kept whole): spans(scratch, row, column,
// count) returns count <= kGridSpan samples of the grid's row from column on,
// written into scratch (room for count floats) or found elsewhere. Called
// from several threads at once, each with its own scratch.
inline constexpr int64_t kGridSpan = 16384;
using GridSpans = std::function<const float*(float* scratch, int64_t row, int64_t column, int64_t count)>;

// GradientSummary of the width x height grid that spans gives: the same
// record, bit for bit, with no grid in memory.
GradientStats GradientSummary(const GridSpans& spans, int32_t width, int32_t height, int32_t threads = 1);

// GradientSummary of the Roberts gradient of image (width x height uint16
// samples, row-major; roberts.h), made row by row from the image and never
// stored: the record GradientSummary gives for RobertsGradient's grid, bit
// for bit, and the same error for a grid without interior. Checks cancel
// (which may be null) at the start of every 64th grid row. Every form gives
// the same record.
GradientStats ImageGradientSummary(const uint16_t* image, int32_t width, int32_t height, int32_t threads = 1,
                                   const CancelToken* cancel = nullptr, KernelForm form = FastestKernelForm());

// Sum and SumSq of the interior of one grid row (row y of a grid width wide,
// 0 < y < height - 1), added to sum and sumSq in sample order: called for the
// rows 1 to height - 2 in turn, these are the sums GradientStatistics uses.
void AddInteriorRow(double& sum, double& sumSq, const float* row, int32_t width);

// Mean and StdDev of a record whose SampleCount is set, from the sums of its
// samples.
void SetMoments(GradientStats& stats, double sum, double sumSq);

// Adds values[0, count) in order to sum and their squares to sumSq, each
// addition done as AddExtended does it: the accumulation of
// GradientStatistics, one row at a time.
void AccumulateSums(double& sum, double& sumSq, const float* values, std::size_t count);

// a + b done in extended precision (64-bit significand) and rounded to double:
// the step by which the statistics accumulate Sum and SumSq.
double AddExtended(double a, double b);

}  // namespace edgeseg::gradient
