// Masks of any size drawn by rule, for the tests and the benchmarks of the
// region operations: patterns that make the fill follow the background far,
// both ways and across every strip of rows. Each returns a row-major mask of
// width x height samples of 0 and 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fixtures {

// All 1 but for one corridor of zeros: it enters from the bottom frame and
// winds back and forth up the grid, turning at each side, so the background
// must follow it leftward and upward as often as rightward, and crosses
// every border between strips of rows many times both ways.
inline std::vector<uint16_t> WindingCorridor(int32_t width, int32_t height) {
  std::vector<uint16_t> mask(static_cast<size_t>(int64_t{width} * height), 1);
  auto at = [&](int32_t y, int32_t x) -> uint16_t& { return mask[static_cast<size_t>(int64_t{y} * width + x)]; };
  at(height - 1, 1) = 0;
  bool gapRight = true;
  for (int32_t y = height - 2; y >= 1; y -= 2) {
    for (int32_t x = 1; x < width - 1; ++x) at(y, x) = 0;
    if (y - 2 >= 1) at(y - 1, gapRight ? width - 2 : 1) = 0;
    gapRight = !gapRight;
  }
  return mask;
}

// All 1 but for teeth of zeros on every other column, from row 1 to the row
// above the last, with walls between them; the first tooth and every second
// one after it also reach the top frame. So open teeth (background) and
// closed ones (enclosed) alternate across the row.
inline std::vector<uint16_t> CombOfTeeth(int32_t width, int32_t height) {
  std::vector<uint16_t> mask(static_cast<size_t>(int64_t{width} * height), 1);
  for (int32_t x = 1; x < width - 1; x += 2) {
    for (int32_t y = (x / 2) % 2 == 0 ? 0 : 1; y < height - 1; ++y)
      mask[static_cast<size_t>(int64_t{y} * width + x)] = 0;
  }
  return mask;
}

// 0 and 1 alternating along rows and columns, 0 at (0, 0) when zeroCorner:
// the zeros join only diagonally.
inline std::vector<uint16_t> Checkerboard(int32_t width, int32_t height, bool zeroCorner) {
  std::vector<uint16_t> mask(static_cast<size_t>(int64_t{width} * height));
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      mask[static_cast<size_t>(int64_t{y} * width + x)] = static_cast<uint16_t>(((x ^ y) & 1) == (zeroCorner ? 1 : 0));
  return mask;
}

}  // namespace fixtures
