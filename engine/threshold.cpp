#include "engine/threshold.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace edgeseg::engine {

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

}  // namespace edgeseg::engine

namespace edgeseg::engine {

std::string DegenerateThresholdWarning(const gradient::GradientStats& stats, float threshold,
                                       uint64_t largestRegionPixels, uint64_t pixels) {
  constexpr int kLast = gradient::kHistogramBins - 1;
  std::string signs;
  const auto add = [&](const std::string& sign) { signs += (signs.empty() ? "" : "; ") + sign; };
  if (static_cast<int>(threshold) >= kLast) add("it is at the top bin (" + std::to_string(kLast) + ")");
  const int64_t* histogram = stats.Histogram;
  const auto filled = std::count_if(histogram + 1, histogram + kLast + 1, [](int64_t c) { return c > 0; });
  const bool spaced = filled >= 16 && histogram[1] == 0 && histogram[2] == 0 && histogram[3] == 0;
  if (spaced) {
    const int lowest = static_cast<int>(
        std::find_if(histogram + 1, histogram + kLast + 1, [](int64_t c) { return c > 0; }) - histogram);
    add("the gradient histogram's bins are spaced, bins 1 to " + std::to_string(lowest - 1) + " empty");
  }
  if (largestRegionPixels > pixels / 2) {
    add("one region covers " +
        std::to_string(
            static_cast<int>(100.0 * static_cast<double>(largestRegionPixels) / static_cast<double>(pixels))) +
        "% of the image");
  }
  if (signs.empty()) return "";
  const std::string warning =
      "the edge threshold " + std::to_string(static_cast<int>(threshold)) + " looks degenerate (" + signs + ")";
  // Only spaced bins point at rescaled samples: a large region or a top-bin
  // threshold comes as well from images at their native depth (a page's
  // background, say).
  if (!spaced) return warning;
  return warning +
         ": are the samples at their native bit depth? Rescaled data (8-bit samples stretched to 12 or 16 bits, "
         "say) leaves most gradient bins empty and misleads the threshold";
}

}  // namespace edgeseg::engine
