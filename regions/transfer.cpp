#include "regions/transfer.h"

#include <cstddef>
#include <cstring>

#include "base/parallel.h"

namespace edgeseg::regions {

void GradientToPixelMask(uint16_t* pixelMask, const uint16_t* gradientMask, int32_t width, int32_t height,
                         int32_t threads) {
  if (width <= 0 || height <= 0) return;
  const int64_t w = width;
  const int64_t h = height;
  if (w < 3 || h < 3) {
    // Nothing but frame: the gradient mask is not read at all.
    std::memset(pixelMask, 0, static_cast<size_t>(w * h) * sizeof(uint16_t));
    return;
  }
  const int64_t gw = w - 1;
  std::memset(pixelMask, 0, static_cast<size_t>(w) * sizeof(uint16_t));
  std::memset(pixelMask + (h - 1) * w, 0, static_cast<size_t>(w) * sizeof(uint16_t));
  ParallelChunks(h - 2, threads, (int64_t{1} << 16) / w + 1, [&](int64_t begin, int64_t end, int32_t) {
    for (int64_t r = begin + 1; r < end + 1; ++r) {
      // Pixel (c, r) is covered by gradient samples (c - 1 .. c, r - 1 .. r).
      const uint16_t* g0 = gradientMask + (r - 1) * gw;
      const uint16_t* g1 = gradientMask + r * gw;
      uint16_t* out = pixelMask + r * w;
      out[0] = 0;
      for (int64_t c = 1; c < w - 1; ++c) {
        const bool set = (g0[c - 1] != 0) & (g0[c] != 0) & (g1[c - 1] != 0) & (g1[c] != 0);
        out[c] = static_cast<uint16_t>(set);
      }
      out[w - 1] = 0;
    }
  });
}

}  // namespace edgeseg::regions
