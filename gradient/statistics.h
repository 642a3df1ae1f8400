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
// gives the same bits in one pass. The internals are in namespace detail:
// exact_sums.h (Sum, SumSq, Mean, StdDev), histogram.h (minimum, maximum
// and counts), statistics_detail.h (grids made on request) and kernels.h
// (the kernels of each form).
#pragma once

#include <cstdint>

#include "../base/cancel.h"

namespace edgeseg {
class RowsReady;  // base/rows_ready.h
}  // namespace edgeseg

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

// GradientSummary of the Roberts gradient of image (width x height uint16
// samples, row-major, row y starting at image + y * stride; roberts.h), made
// row by row from the image and never stored: the record GradientSummary
// gives for RobertsGradient's grid, bit for bit, and the same error for a
// grid without interior. The samples between a row's end and the next row
// are never read; a stride below the width raises std::invalid_argument.
// Checks cancel (which may be null) at the start of every 64th grid row.
// With ready (may be null), the image is still being decoded: each grid row
// is read only once ready says both its image rows are final, so the record
// is gathered while the rest of the image comes (rows taken in order), and
// raises RowsAbandoned when the image's reader gives up.
GradientStats ImageGradientSummary(const uint16_t* image, int32_t width, int32_t height, int64_t stride,
                                   int32_t threads = 1, const CancelToken* cancel = nullptr,
                                   const RowsReady* ready = nullptr);

}  // namespace edgeseg::gradient
