// The automatic edge threshold: the first valley of the gradient histogram
// to the right of its peak, and the signs that it went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gradient/statistics.h"

namespace edgeseg::engine {

// From the peak on, the first bin whose count is below bin 0's (or, when
// there is none, the bin after the peak), then from there the first bin whose
// count rises above its predecessor's; the bin before the rise is kept when
// none rises. A whole bin number from 1 to 4095. Reads only PeakPosition and
// Histogram.
float SelectThreshold(const gradient::GradientStats& stats);

}  // namespace edgeseg::engine

namespace edgeseg::engine {

// A line for the person running the analysis when its threshold looks
// degenerate, empty otherwise; the threshold itself is not changed. Signs:
// the threshold at the top bin; a histogram whose non-empty bins are spaced
// (bins 1 to 3 empty while at least 16 bins hold gradients: integer samples
// at their own depth put their smallest steps there, rescaled ones skip
// them); one region covering more than half of the image's pixels. Only
// the spaced bins add the question whether the samples were rescaled.
std::string DegenerateThresholdWarning(const gradient::GradientStats& stats, float threshold,
                                       uint64_t largestRegionPixels, uint64_t pixels);

}  // namespace edgeseg::engine
