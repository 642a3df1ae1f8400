/*
 * Converts masks row by row between 16-bit samples and packed bits, every packed row starting on a
 * new word.
 */
#include "regions/bit_mask.h"

#include <algorithm>

namespace edgeseg::regions {

void PackMask(uint64_t* bits, const uint16_t* mask, int32_t width, int32_t height) {
  const int64_t w = width;
  const int64_t words = BitStride(width);
  for (int64_t r = 0; r < height; ++r) {
    const uint16_t* in = mask + r * w;
    uint64_t* out = bits + r * words;
    for (int64_t word = 0; word < words; ++word) {
      const int64_t c0 = word * 64;
      // At width 70 the second word takes only 6 samples, so its bits 6 to 63 stay 0.
      const int64_t count = std::min<int64_t>(64, w - c0);
      uint64_t v = 0;
      // Widened to 64 bits before the shift, since c reaches 63.
      for (int64_t c = 0; c < count; ++c) v |= uint64_t{in[c0 + c] != 0} << c;
      out[word] = v;
    }
  }
}

void UnpackMask(uint16_t* mask, const uint64_t* bits, int32_t width, int32_t height) {
  const int64_t w = width;
  const int64_t words = BitStride(width);
  for (int64_t r = 0; r < height; ++r) {
    const uint64_t* in = bits + r * words;
    uint16_t* out = mask + r * w;
    // Only zero or non-zero survives packing: a sample of 7 comes back as 1.
    for (int64_t c = 0; c < w; ++c) out[c] = static_cast<uint16_t>(BitAt(in, c));
  }
}

}  // namespace edgeseg::regions
