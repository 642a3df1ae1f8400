#include "driver/threshold.h"

#include <algorithm>
#include <cstdint>

namespace edgeseg::driver {

float SelectThreshold(const gradient::GradientStats& stats) {
  constexpr int kLast = gradient::kHistogramBins - 1;
  const int64_t* histogram = stats.Histogram;
  const int64_t zeroCount = histogram[0];
  const int peak = std::clamp(static_cast<int>(stats.PeakPosition), 0, kLast);

  // First bin from the peak on whose count drops below bin 0's.
  int threshold = -1;
  for (int b = peak; b <= kLast; ++b) {
    if (histogram[b] < zeroCount) {
      threshold = b;
      break;
    }
  }
  // None (bin 0 empty, as on a noisy image, or never undercut): start the
  // valley search right after the peak so such an image is still segmented.
  if (threshold < 0) threshold = std::min(peak + 1, kLast);

  // Then the first bin whose count rises again. threshold >= 1 here, so
  // b - 1 never leaves the histogram.
  for (int b = threshold; b <= kLast; ++b) {
    if (histogram[b] > histogram[b - 1]) return static_cast<float>(b);
  }
  return static_cast<float>(threshold);
}

}  // namespace edgeseg::driver
