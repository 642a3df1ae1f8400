/*
 * Stamps a mark on a mask's zero border samples and later erases it by value, wherever it has
 * spread.
 */
#include "regions/frame.h"

namespace edgeseg::regions {

void MarkFrame(uint16_t* buffer, int32_t width, int32_t height, uint16_t mark) {
  if (width <= 0 || height <= 0) return;
  const int64_t w = width;
  const int64_t h = height;
  uint16_t* top = buffer;
  uint16_t* bottom = buffer + (h - 1) * w;
  for (int64_t c = 0; c < w; ++c) {
    if (top[c] == 0) top[c] = mark;
    if (bottom[c] == 0) bottom[c] = mark;
  }
  // Corners come round twice without effect, since a filled sample is no longer 0.
  for (int64_t r = 0; r < h; ++r) {
    uint16_t* row = buffer + r * w;
    if (row[0] == 0) row[0] = mark;
    if (row[w - 1] == 0) row[w - 1] = mark;
  }
}

// Original samples equal to value are cleared too, so a mark must be absent from the mask
// beforehand.
void ClearValue(uint16_t* buffer, int32_t width, int32_t height, uint16_t value) {
  if (value == 0 || width <= 0 || height <= 0) return;
  // Widened before multiplying: 65536 x 65536 overflows 32 bits.
  const int64_t n = int64_t{width} * height;
  for (int64_t i = 0; i < n; ++i) {
    // Branch-free so the loop vectorises.
    buffer[i] = buffer[i] == value ? uint16_t{0} : buffer[i];
  }
}

}  // namespace edgeseg::regions
