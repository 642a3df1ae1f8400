// Plain forms of the gradient operations (gradient/), written for clarity,
// not speed: the definitions the fast operations are tested against. The
// gradient and its statistics follow their documentation step by step, in
// the order it gives; extended precision is base/extended.h (the x87's
// 64-bit significand, rounded to nearest).
//
// Images are row-major uint16 vectors of width x height; gradients
// row-major float vectors of (width - 1) x (height - 1).
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/extended.h"
#include "gradient/statistics.h"

namespace edgeseg::reference {

// For each 2 x 2 block [a b; c d] of the image, row by row: D1 = a - d and
// D2 = b - c exactly, D1^2 + D2^2 exactly in 64 bits, its root in double,
// rounded once to single.
inline std::vector<float> RobertsGradient(const std::vector<uint16_t>& image, int32_t width, int32_t height) {
  std::vector<float> out;
  const int64_t w = width;
  for (int64_t y = 0; y + 1 < height; ++y) {
    for (int64_t x = 0; x + 1 < w; ++x) {
      const auto at = [&](int64_t dx, int64_t dy) {
        return int64_t{image[static_cast<size_t>((y + dy) * w + x + dx)]};
      };
      const int64_t d1 = at(0, 0) - at(1, 1);
      const int64_t d2 = at(1, 0) - at(0, 1);
      out.push_back(static_cast<float>(std::sqrt(static_cast<double>(d1 * d1 + d2 * d2))));
    }
  }
  return out;
}

// 1 where the gradient sample is above threshold, else 0 (a NaN sample or
// threshold gives 0).
inline std::vector<uint16_t> Binarise(const std::vector<float>& gradient, float threshold) {
  std::vector<uint16_t> mask;
  for (float g : gradient) mask.push_back(g > threshold ? 1 : 0);
  return mask;
}

// a + b in extended precision, stored as a double.
inline double AddExtended(double a, double b) { return ToDouble(Add(ToExtended(a), ToExtended(b))); }

// The record of gradient/statistics.h from its definition there, field by
// field. Raises std::domain_error when the grid has no interior.
inline gradient::GradientStats GradientStatistics(const std::vector<float>& values, int32_t width, int32_t height) {
  if (width < 3 || height < 3) throw std::domain_error("the grid has no interior");
  // v_1 ... v_n: the interior samples, row by row.
  std::vector<float> v;
  for (int64_t y = 1; y + 1 < height; ++y)
    for (int64_t x = 1; x + 1 < width; ++x) v.push_back(values[static_cast<size_t>(y * width + x)]);
  const auto n = static_cast<int64_t>(v.size());

  gradient::GradientStats s;
  // Min, Max: sample 0, then v_1 ... v_n, by comparisons in that order.
  s.Min = values[0];
  s.Max = values[0];
  for (float x : v) {
    if (x < s.Min) s.Min = x;
    if (x > s.Max) s.Max = x;
  }

  // Sum, SumSq: each addition in extended precision, stored back as a double
  // (the square of a single is exact in double).
  double sum = 0.0;
  double sumSq = 0.0;
  for (float x : v) {
    sum = AddExtended(sum, x);
    sumSq = AddExtended(sumSq, static_cast<double>(x) * x);
  }

  // Mean: Sum / n in extended precision, rounded to single.
  const Extended count = ToExtended(n);
  s.Mean = ToFloat(Divide(ToExtended(sum), count));

  // StdDev: the bracket in extended precision with the stored single Mean,
  // the quotient rounded to double, 0 when it is negative.
  const Extended mean = ToExtended(static_cast<double>(s.Mean));
  double var = ToDouble(Divide(Subtract(ToExtended(sumSq), Multiply(Multiply(count, mean), mean)), count));
  if (var < 0.0) var = 0.0;
  s.StdDev = static_cast<float>(std::sqrt(var));

  // Histogram: bin k for k <= v < k + 1 (k < 4095), bin 4095 for every
  // finite v >= 4095; negative and non-finite samples in no bin.
  for (float x : v) {
    if (x >= 0.0f && x < 4095.0f) {
      ++s.Histogram[static_cast<int32_t>(std::floor(x))];
    } else if (x >= 4095.0f && std::isfinite(x)) {
      ++s.Histogram[4095];
    }
  }

  // Percentile1: the first bin where Histogram[0..k] holds more than 1 % of
  // n; Percentile99: the first where it holds at least 99 % of n.
  int64_t cumulative = 0;
  for (int32_t k = 0; k < gradient::kHistogramBins; ++k) {
    cumulative += s.Histogram[k];
    if (100 * cumulative > n) {
      s.Percentile1 = static_cast<float>(k);
      break;
    }
  }
  cumulative = 0;
  for (int32_t k = 0; k < gradient::kHistogramBins; ++k) {
    cumulative += s.Histogram[k];
    if (100 * cumulative >= 99 * n) {
      s.Percentile99 = static_cast<float>(k);
      break;
    }
  }

  // PeakCount: the largest bin; PeakPosition: the lowest bin holding it.
  for (int32_t k = 0; k < gradient::kHistogramBins; ++k) {
    if (s.Histogram[k] > s.PeakCount) {
      s.PeakCount = s.Histogram[k];
      s.PeakPosition = static_cast<float>(k);
    }
  }

  s.SampleCount = n;
  return s;
}

}  // namespace edgeseg::reference
