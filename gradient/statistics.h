// Roberts-cross gradient magnitude, binarisation and gradient statistics.
// The gradient grid of a w x h image is (w - 1) x (h - 1) floats, row-major;
// sample (x, y) belongs to the 2 x 2 pixel block whose top-left pixel is (x, y).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Unitfunctionsfloat {

inline constexpr int kHistogramBins = 4096;

// Summary of the interior samples of a grid (Min and Max also start from
// sample 0). Counts are 64-bit so that no image size can overflow them.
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
};

// gradient: (width - 1) x (height - 1) floats; image: width x height samples.
void RobertsGradient(float* gradient, const uint16_t* image, int32_t width, int32_t height);

// mask[i] = gradient[i] > threshold ? 1 : 0 over width x height samples. The
// mask may be written over the gradient (mask == reinterpret_cast<uint16_t*>
// (gradient)): sample i is read before its bytes are overwritten.
void Binarise(uint16_t* mask, const float* gradient, int32_t width, int32_t height, float threshold);

// Raises std::domain_error when the grid has no interior (width or height < 3).
GradientStats GradientStatistics(const float* values, int32_t width, int32_t height);

// Adds values[0, count) in order to sum and their squares to sumSq, each
// addition done in extended precision and rounded back to double (as
// AddExtended): the accumulation of GradientStatistics, one row at a time.
void AccumulateSums(double& sum, double& sumSq, const float* values, std::size_t count);

// a + b done in extended precision (64-bit significand) and rounded to double:
// the step by which the statistics accumulate Sum and SumSq.
double AddExtended(double a, double b);

}  // namespace Unitfunctionsfloat
