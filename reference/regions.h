// Slow literal versions of the region operations: repeated raster passes for
// the growth, label merging by rewriting every earlier sample, and the
// one-sample-at-a-time transfer and erosion. The unit tests and the region
// fuzz target compare the fast operations against them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace oracles {

// Repeated raster passes until one changes nothing; neighbours up, left,
// right, down, up-left, up-right, down-left, down-right.
inline void SlowGrowFromFrame(uint16_t* buffer, int32_t width, int32_t height, uint16_t mark) {
  if (mark == 0) return;
  const int64_t w = width;
  const int64_t n = int64_t{width} * height;
  const int64_t offsets[8] = {-w, -1, 1, w, -w - 1, -w + 1, w - 1, w + 1};
  bool changed = true;
  while (changed) {
    changed = false;
    for (int64_t k = 0; k < n; ++k) {
      const int64_t r = k / w;
      const int64_t c = k % w;
      if (r == 0 || r == height - 1 || c == 0 || c == w - 1 || buffer[k] != 0) continue;
      for (int64_t d : offsets) {
        if (buffer[k + d] == mark) {
          buffer[k] = mark;
          changed = true;
          break;
        }
      }
    }
  }
}

inline void ReplaceLabel(std::vector<uint32_t>& labels, int64_t lastIndex, uint32_t oldLabel, uint32_t newLabel) {
  for (int64_t i = 0; i <= lastIndex; ++i)
    if (labels[static_cast<size_t>(i)] == oldLabel) labels[static_cast<size_t>(i)] = newLabel;
}

// Provisional pass merging by rewriting every earlier sample, then sizes, the
// filter and the numbering. Neighbours outside the grid are background.
inline std::vector<uint32_t> SlowLabelRegions(const std::vector<uint16_t>& mask, int32_t width, int32_t height,
                                              uint32_t sizeLimit) {
  const int64_t w = width;
  const int64_t n = int64_t{width} * height;
  std::vector<uint32_t> provisional(static_cast<size_t>(n), 0);
  uint32_t counter = 1;
  for (int64_t k = 0; k < n; ++k) {
    const uint16_t v = mask[static_cast<size_t>(k)];
    if (v == 0) continue;
    const int64_t r = k / w;
    const int64_t c = k % w;
    std::vector<uint32_t> list;
    auto look = [&](bool inside, int64_t j) {
      if (inside && mask[static_cast<size_t>(j)] == v) list.push_back(provisional[static_cast<size_t>(j)]);
    };
    look(c > 0, k - 1);
    look(r > 0 && c < w - 1, k - w + 1);
    look(r > 0, k - w);
    look(r > 0 && c > 0, k - w - 1);
    if (list.empty()) {
      provisional[static_cast<size_t>(k)] = counter++;
      continue;
    }
    const uint32_t m = *std::min_element(list.begin(), list.end());
    provisional[static_cast<size_t>(k)] = m;
    for (uint32_t entry : list)
      if (entry != m) ReplaceLabel(provisional, k - 1, entry, m);
  }
  std::vector<uint64_t> size(counter, 0);
  for (uint32_t p : provisional) ++size[p];
  std::vector<uint32_t> number(counter, 0);
  uint32_t next = 1;
  for (uint32_t l = 1; l < counter; ++l) number[l] = size[l] > sizeLimit ? next++ : 0;
  for (uint32_t& p : provisional) p = number[p];
  return provisional;
}

// Pixel (c, r) of a width x height grid is 1 when it is interior and the four
// gradient samples (c - 1 .. c, r - 1 .. r) of the (width - 1)-wide gradient
// grid are all non-zero; every other pixel is 0.
inline std::vector<uint16_t> SlowGradientToPixelMask(const std::vector<uint16_t>& gradientMask, int32_t width,
                                                     int32_t height) {
  const int64_t w = width;
  const int64_t gw = w - 1;
  std::vector<uint16_t> out(static_cast<size_t>(w * height), 0);
  for (int64_t r = 1; r + 1 < height; ++r) {
    for (int64_t c = 1; c + 1 < w; ++c) {
      const auto at = [&](int64_t x, int64_t y) { return gradientMask[static_cast<size_t>(y * gw + x)] != 0; };
      out[static_cast<size_t>(r * w + c)] = at(c - 1, r - 1) && at(c, r - 1) && at(c - 1, r) && at(c, r) ? 1 : 0;
    }
  }
  return out;
}

// Frame samples become 0; an interior sample keeps its value when none of the
// nine samples around and including it is 0. Reads only the unchanged input.
inline std::vector<uint16_t> SlowErode3x3(const std::vector<uint16_t>& in, int32_t width, int32_t height) {
  const int64_t w = width;
  std::vector<uint16_t> out(in.size(), 0);
  for (int64_t r = 1; r + 1 < height; ++r) {
    for (int64_t c = 1; c + 1 < w; ++c) {
      bool keep = true;
      for (int64_t dr = -1; dr <= 1; ++dr)
        for (int64_t dc = -1; dc <= 1; ++dc) keep = keep && in[static_cast<size_t>((r + dr) * w + c + dc)] != 0;
      out[static_cast<size_t>(r * w + c)] = keep ? in[static_cast<size_t>(r * w + c)] : uint16_t{0};
    }
  }
  return out;
}

}  // namespace oracles
