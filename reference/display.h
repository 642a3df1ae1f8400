// Plain forms of the jet mapping (display/colour_maps.h), one sample at a
// time in extended precision (the x87 80-bit long double), written for
// clarity, not speed: the definitions the fast index maps and the renderers
// are tested against. Sample vectors are row-major of width x height; the
// result holds one JetTable index (0 to 255) per sample.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace edgeseg::reference {

// The index of sample s once range, scale and offset are known: range 0
// becomes 1; scale = 255 / range and offset = lo x scale, each worked out in
// extended precision and stored as single; x = s x scale - offset in
// extended precision, stored as single; x above 255 becomes 255, then
// anything not at least 0 (NaN too) becomes 0; the index is floor(x).
inline uint8_t JetIndex(long double s, float range, long double lo) {
  if (range == 0.0f) range = 1.0f;
  const auto scale = static_cast<float>(255.0L / static_cast<long double>(range));
  const auto offset = static_cast<float>(lo * static_cast<long double>(scale));
  auto x = static_cast<float>(s * static_cast<long double>(scale) - static_cast<long double>(offset));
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
    indices.push_back(JetIndex(samples[static_cast<size_t>(i)], range, lo));
  return indices;
}

// The gradient preview's indices: the range is hi - lo in extended
// precision, stored as single.
inline std::vector<uint8_t> JetIndicesFloat(const std::vector<float>& samples, int32_t width, int32_t height, float lo,
                                            float hi) {
  const auto range = static_cast<float>(static_cast<long double>(hi) - static_cast<long double>(lo));
  std::vector<uint8_t> indices;
  for (int64_t i = 0; i < int64_t{width} * height; ++i)
    indices.push_back(JetIndex(samples[static_cast<size_t>(i)], range, lo));
  return indices;
}

}  // namespace edgeseg::reference
