// The automatic edge threshold: the first valley of the gradient histogram
// to the right of its peak.
#pragma once

#include "gradient/statistics.h"

namespace edgeseg::driver {

// From the peak on, the first bin whose count is below bin 0's (or, when
// there is none, the bin after the peak), then from there the first bin whose
// count rises above its predecessor's; the bin before the rise is kept when
// none rises. A whole bin number from 1 to 4095. Reads only PeakPosition and
// Histogram.
float SelectThreshold(const gradient::GradientStats& stats);

}  // namespace edgeseg::driver
