#include "gradient/Unitfunctionsfloat.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Unitfunctionsfloat {

namespace {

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

GradientStats GradientStatistics(const float* values, int32_t width, int32_t height) {
  // Without interior samples the mean would be 0 / 0; that is reported as an
  // error rather than returned as a NaN record.
  if (width < 3 || height < 3) throw std::domain_error("gradient grid has no interior");

  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  GradientStats stats;
  stats.Min = values[0];
  stats.Max = values[0];

  // Each addition is done in extended precision and rounded back to double,
  // so the accumulated values do not depend on how the compiler keeps them.
  double sum = 0.0;
  double sumSq = 0.0;
  for (size_t y = 1; y + 1 < h; ++y) {
    const float* row = values + y * w;
    for (size_t x = 1; x + 1 < w; ++x) {
      const float v = row[x];
      if (v < stats.Min) stats.Min = v;
      if (v > stats.Max) stats.Max = v;
      sum = static_cast<double>(static_cast<long double>(sum) + v);
      // A float squared is exact in double.
      sumSq = static_cast<double>(static_cast<long double>(sumSq) + static_cast<double>(v) * v);
    }
  }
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

  for (size_t y = 1; y + 1 < h; ++y) {
    const float* row = values + y * w;
    for (size_t x = 1; x + 1 < w; ++x) {
      const float v = row[x];
      // One bin per unit, 4095 also takes everything above. Negative and
      // non-finite samples have no bin; skipping them keeps the index in range.
      if (v >= 0.0f && v < 4095.0f) {
        ++stats.Histogram[static_cast<int32_t>(v)];
      } else if (v >= 4095.0f && v <= std::numeric_limits<float>::max()) {
        ++stats.Histogram[kHistogramBins - 1];
      }
    }
  }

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
