#include "regions/Unitmorfologylib.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace Unitmorfologylib {

namespace {

// A pending scan of row `row`, columns x0..x1 (already clipped to the
// interior), for zero samples to flood.
struct Span {
  int32_t row;
  int32_t x0;
  int32_t x1;
};

// Queues a scan of columns x0..x1 of row `row`, clipped to the interior.
inline void PushSpan(std::vector<Span>& stack, int32_t row, int32_t x0, int32_t x1, int32_t width, int32_t height) {
  if (row < 1 || row > height - 2) return;
  if (x0 < 1) x0 = 1;
  if (x1 > width - 2) x1 = width - 2;
  if (x0 > x1) return;
  stack.push_back({row, x0, x1});
}

// Scan-line flood fill: every interior zero reachable by 8-neighbour steps
// through interior zeros from the samples of the pending spans becomes mark.
// Each filled run is written once and queues the rows above and below over
// its extent plus one column on each side (the diagonal steps); the rows it
// queues are disjoint between runs of one row but for those two columns, so
// every sample is read a bounded number of times.
void Flood(uint16_t* buffer, int32_t width, int32_t height, uint16_t mark, std::vector<Span>& stack) {
  const int64_t w = width;
  while (!stack.empty()) {
    const Span s = stack.back();
    stack.pop_back();
    uint16_t* row = buffer + int64_t{s.row} * w;
    int32_t x = s.x0;
    while (x <= s.x1) {
      if (row[x] != 0) {
        ++x;
        continue;
      }
      int32_t left = x;
      while (left > 1 && row[left - 1] == 0) --left;
      int32_t right = x;
      while (right < width - 2 && row[right + 1] == 0) ++right;
      for (int32_t c = left; c <= right; ++c) row[c] = mark;
      PushSpan(stack, s.row - 1, left - 1, right + 1, width, height);
      PushSpan(stack, s.row + 1, left - 1, right + 1, width, height);
      // row[right + 1] is non-zero or frame, so the next run starts later.
      x = right + 2;
    }
  }
}

}  // namespace

void GrowFromFrame(uint16_t* buffer, int32_t width, int32_t height, uint16_t mark) {
  if (mark == 0 || width < 3 || height < 3) return;
  const int64_t w = width;
  std::vector<Span> stack;
  // Every interior zero next to a mark seeds a complete flood. A flood leaves
  // no zero next to anything it marked, so later seeds come only from marks
  // that were there from the start.
  for (int32_t r = 1; r < height - 1; ++r) {
    const uint16_t* up = buffer + (r - 1) * w;
    const uint16_t* mid = buffer + r * w;
    const uint16_t* down = buffer + (r + 1) * w;
    for (int32_t c = 1; c < width - 1; ++c) {
      if (mid[c] != 0) continue;
      const bool seeded = up[c - 1] == mark || up[c] == mark || up[c + 1] == mark || mid[c - 1] == mark ||
                          mid[c + 1] == mark || down[c - 1] == mark || down[c] == mark || down[c + 1] == mark;
      if (!seeded) continue;
      stack.push_back({r, c, c});
      Flood(buffer, width, height, mark, stack);
    }
  }
}

void FillEnclosed(uint16_t* buffer, int32_t width, int32_t height) {
  if (width < 3 || height < 3) return;
  const int64_t w = width;
  const int64_t h = height;
  for (int64_t r = 1; r < h - 1; ++r) {
    uint16_t* row = buffer + r * w;
    for (int64_t c = 1; c < w - 1; ++c) row[c] = row[c] == 0 ? uint16_t{1} : row[c];
  }
}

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

}  // namespace Unitmorfologylib
