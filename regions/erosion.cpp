#include "regions/erosion.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "regions/frame.h"

namespace edgeseg::regions {

void Erode3x3(uint16_t* buffer, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  const int64_t w = width;
  const int64_t h = height;
  if (w < 3 || h < 3) {
    std::memset(buffer, 0, static_cast<size_t>(w * h) * sizeof(uint16_t));
    return;
  }
  // Separable test: keep[r][c] is 0xFFFF when samples c - 1, c and c + 1 of
  // row r are all non-zero. Three rows of it rotate, so row r + 1 is taken
  // from the input before row r is overwritten and row r - 1 survives its own
  // overwrite.
  std::vector<uint16_t> scratch(static_cast<size_t>(3 * w), 0);
  auto horizontal = [&](int64_t r) {
    const uint16_t* in = buffer + r * w;
    uint16_t* keep = scratch.data() + (r % 3) * w;
    for (int64_t c = 1; c < w - 1; ++c) {
      const bool all = (in[c - 1] != 0) & (in[c] != 0) & (in[c + 1] != 0);
      keep[c] = static_cast<uint16_t>(-static_cast<int32_t>(all));
    }
  };
  horizontal(0);
  horizontal(1);
  std::memset(buffer, 0, static_cast<size_t>(w) * sizeof(uint16_t));
  for (int64_t r = 1; r < h - 1; ++r) {
    horizontal(r + 1);
    const uint16_t* k0 = scratch.data() + ((r - 1) % 3) * w;
    const uint16_t* k1 = scratch.data() + (r % 3) * w;
    const uint16_t* k2 = scratch.data() + ((r + 1) % 3) * w;
    uint16_t* out = buffer + r * w;
    out[0] = 0;
    for (int64_t c = 1; c < w - 1; ++c) out[c] = static_cast<uint16_t>(out[c] & k0[c] & k1[c] & k2[c]);
    out[w - 1] = 0;
  }
  std::memset(buffer + (h - 1) * w, 0, static_cast<size_t>(w) * sizeof(uint16_t));
}

void ErodeInterior(uint16_t* mask, int32_t width, int32_t height) {
  // The marked frame counts as set during the erosion, so the image border
  // itself erodes nothing; the mark is gone again before this returns.
  MarkFrame(mask, width, height, MarkValue);
  Erode3x3(mask, width, height);
  ClearValue(mask, width, height, MarkValue);
}

}  // namespace edgeseg::regions
