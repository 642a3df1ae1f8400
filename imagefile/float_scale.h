// The linear map of floating-point samples onto 0..4095 that --scale
// MIN:MAX asks for. An installed header (driver/run.h holds one): standard
// headers only.
#pragma once

#include <cstdint>

namespace edgeseg::imagefile {

// low < high, both finite. A sample v becomes, computed in double,
// floor((v - low) / (high - low) * 4095 + 0.5) clamped to 0..4095: low gives
// 0, high 4095, below low 0, above high 4095, +inf 4095, -inf 0, NaN 0.
struct FloatScale {
  double low = 0.0;
  double high = 1.0;
};

// The sample v maps to under scale.
uint16_t ScaleFloatSample(double v, const FloatScale& scale);

}  // namespace edgeseg::imagefile
