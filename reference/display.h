// Plain forms of the jet mapping (display/colour_maps.h), one sample at a
// time in extended precision (base/extended.h: the x87's 64-bit significand), written for
// clarity, not speed: the definitions the fast index maps and the renderers
// are tested against. Sample vectors are row-major of width x height; the
// result holds one JetTable index (0 to 255) per sample.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/extended.h"

namespace edgeseg::reference {

// The index of sample s once range, scale and offset are known: range 0
// becomes 1; scale = 255 / range and offset = lo x scale, each worked out in
// extended precision and stored as single; x = s x scale - offset in
// extended precision, stored as single; x above 255 becomes 255, then
// anything not at least 0 (NaN too) becomes 0; the index is floor(x).
inline uint8_t JetIndex(const Extended& s, float range, const Extended& lo) {
  if (range == 0.0f) range = 1.0f;
  const Extended scale = ToExtended(static_cast<double>(ToFloat(Divide(ToExtended(255.0), ToExtended(double{range})))));
  const Extended offset = ToExtended(static_cast<double>(ToFloat(Multiply(lo, scale))));
  auto x = ToFloat(Subtract(Multiply(s, scale), offset));
  if (x > 255.0f) x = 255.0f;
  if (!(x >= 0.0f)) x = 0.0f;
  return static_cast<uint8_t>(std::floor(x));
}

// The input preview's indices: the range is hi - lo as a 32-bit integer
// (wrapping as 32-bit arithmetic does), converted to single.
inline std::vector<uint8_t> JetIndicesGrey(const std::vector<uint16_t>& samples, int32_t width, int32_t height,
                                           int32_t lo, int32_t hi) {
  const auto range = static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo)));
  std::vector<uint8_t> indices;
  for (int64_t i = 0; i < int64_t{width} * height; ++i)
    indices.push_back(
        JetIndex(ToExtended(static_cast<double>(samples[static_cast<size_t>(i)])), range, ToExtended(int64_t{lo})));
  return indices;
}

// The gradient preview's indices: the range is hi - lo in extended
// precision, stored as single.
inline std::vector<uint8_t> JetIndicesFloat(const std::vector<float>& samples, int32_t width, int32_t height, float lo,
                                            float hi) {
  const float range = ToFloat(Subtract(ToExtended(double{hi}), ToExtended(double{lo})));
  std::vector<uint8_t> indices;
  for (int64_t i = 0; i < int64_t{width} * height; ++i)
    indices.push_back(
        JetIndex(ToExtended(static_cast<double>(samples[static_cast<size_t>(i)])), range, ToExtended(double{lo})));
  return indices;
}

}  // namespace edgeseg::reference
