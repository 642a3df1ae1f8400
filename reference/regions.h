// Plain forms of the region operations (regions/), written for clarity, not
// speed: the definitions the fast operations are tested against. The growth
// repeats raster passes until nothing changes, the labelling merges labels by
// rewriting every earlier sample, the rest visits one sample at a time.
//
// Masks are row-major uint16 vectors of width x height, labels row-major
// uint32 vectors of the same grid; the frame is row 0, the last row, column 0
// and the last column, the interior everything else. Each function takes its
// input by value or reference and returns the result. PackMask and
// UnpackMask carry a mask to and from the bit masks the library works on
// (regions/bit_mask.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "regions/bit_mask.h"

namespace edgeseg::reference {

// The background mark of the fill and erosion sequences; compared on all 16
// bits. No mask holds it once FillEnclosedAreas or ErodeInterior returns.
inline constexpr uint16_t MarkValue = 0xFFFF;

// The bit mask of a 16-bit mask: 1 where the sample is not 0, padding 0.
inline std::vector<uint64_t> PackMask(const std::vector<uint16_t>& mask, int32_t width, int32_t height) {
  const int64_t stride = regions::BitStride(width);
  std::vector<uint64_t> bits(static_cast<size_t>(stride * height), 0);
  for (int64_t r = 0; r < height; ++r)
    for (int64_t c = 0; c < width; ++c)
      if (mask[static_cast<size_t>(r * width + c)] != 0)
        bits[static_cast<size_t>(r * stride + c / 64)] |= uint64_t{1} << (c % 64);
  return bits;
}

// A 16-bit mask of 0 and 1 from a bit mask.
inline std::vector<uint16_t> UnpackMask(const uint64_t* bits, int32_t width, int32_t height) {
  const int64_t stride = regions::BitStride(width);
  std::vector<uint16_t> mask(static_cast<size_t>(int64_t{width} * height));
  for (int64_t r = 0; r < height; ++r)
    for (int64_t c = 0; c < width; ++c) mask[static_cast<size_t>(r * width + c)] = regions::BitAt(bits + r * stride, c);
  return mask;
}

// The transpose of a width x height mask: height x width, the form of a
// mask kept by columns.
inline std::vector<uint16_t> Transposed(const std::vector<uint16_t>& mask, int32_t width, int32_t height) {
  std::vector<uint16_t> t(mask.size());
  for (int64_t r = 0; r < height; ++r)
    for (int64_t c = 0; c < width; ++c)
      t[static_cast<size_t>(c * height + r)] = mask[static_cast<size_t>(r * width + c)];
  return t;
}

inline bool OnFrame(int64_t k, int32_t width, int32_t height) {
  const int64_t r = k / width;
  const int64_t c = k % width;
  return r == 0 || r == height - 1 || c == 0 || c == width - 1;
}

// Every frame sample that is 0 becomes mark.
inline std::vector<uint16_t> MarkFrame(std::vector<uint16_t> mask, int32_t width, int32_t height, uint16_t mark) {
  for (int64_t k = 0; k < static_cast<int64_t>(mask.size()); ++k)
    if (OnFrame(k, width, height) && mask[static_cast<size_t>(k)] == 0) mask[static_cast<size_t>(k)] = mark;
  return mask;
}

// Every sample equal to value becomes 0; value 0 changes nothing.
inline std::vector<uint16_t> ClearValue(std::vector<uint16_t> mask, int32_t width, int32_t height, uint16_t value) {
  for (int64_t k = 0; k < int64_t{width} * height; ++k)
    if (mask[static_cast<size_t>(k)] == value) mask[static_cast<size_t>(k)] = 0;
  return mask;
}

// Repeated raster passes until one changes nothing: an interior zero with a
// neighbour (up, left, right, down, up-left, up-right, down-left, down-right)
// holding mark becomes mark. A mark of 0 changes nothing.
inline std::vector<uint16_t> GrowFromFrame(std::vector<uint16_t> mask, int32_t width, int32_t height, uint16_t mark) {
  if (mark == 0) return mask;
  const int64_t w = width;
  const int64_t n = int64_t{width} * height;
  const int64_t offsets[8] = {-w, -1, 1, w, -w - 1, -w + 1, w - 1, w + 1};
  bool changed = true;
  while (changed) {
    changed = false;
    for (int64_t k = 0; k < n; ++k) {
      if (OnFrame(k, width, height) || mask[static_cast<size_t>(k)] != 0) continue;
      for (int64_t d : offsets) {
        if (mask[static_cast<size_t>(k + d)] == mark) {
          mask[static_cast<size_t>(k)] = mark;
          changed = true;
          break;
        }
      }
    }
  }
  return mask;
}

// Every interior zero becomes 1.
inline std::vector<uint16_t> FillEnclosed(std::vector<uint16_t> mask, int32_t width, int32_t height) {
  for (int64_t k = 0; k < static_cast<int64_t>(mask.size()); ++k)
    if (!OnFrame(k, width, height) && mask[static_cast<size_t>(k)] == 0) mask[static_cast<size_t>(k)] = 1;
  return mask;
}

// The four steps of the fill with the background mark: mark the frame, grow
// it, fill what it did not reach, clear the mark.
inline std::vector<uint16_t> FillEnclosedAreas(std::vector<uint16_t> mask, int32_t width, int32_t height) {
  mask = MarkFrame(std::move(mask), width, height, MarkValue);
  mask = GrowFromFrame(std::move(mask), width, height, MarkValue);
  mask = FillEnclosed(std::move(mask), width, height);
  return ClearValue(std::move(mask), width, height, MarkValue);
}

// Pixel (c, r) of a width x height grid is 1 when it is interior and the four
// gradient samples (c - 1 .. c, r - 1 .. r) of the (width - 1)-wide gradient
// grid are all non-zero; every other pixel is 0.
inline std::vector<uint16_t> GradientToPixelMask(const std::vector<uint16_t>& gradientMask, int32_t width,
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
inline std::vector<uint16_t> Erode3x3(const std::vector<uint16_t>& mask, int32_t width, int32_t height) {
  const int64_t w = width;
  std::vector<uint16_t> out(mask.size(), 0);
  for (int64_t r = 1; r + 1 < height; ++r) {
    for (int64_t c = 1; c + 1 < w; ++c) {
      bool keep = true;
      for (int64_t dr = -1; dr <= 1; ++dr)
        for (int64_t dc = -1; dc <= 1; ++dc) keep = keep && mask[static_cast<size_t>((r + dr) * w + c + dc)] != 0;
      out[static_cast<size_t>(r * w + c)] = keep ? mask[static_cast<size_t>(r * w + c)] : uint16_t{0};
    }
  }
  return out;
}

// The erosion with the frame counted as set: mark the frame's zeros, erode,
// clear the mark.
inline std::vector<uint16_t> ErodeInterior(std::vector<uint16_t> mask, int32_t width, int32_t height) {
  return ClearValue(Erode3x3(MarkFrame(std::move(mask), width, height, MarkValue), width, height), width, height,
                    MarkValue);
}

// Every sample k in [0, lastIndex] holding oldLabel takes newLabel.
inline void ReplaceLabel(std::vector<uint32_t>& labels, int64_t lastIndex, uint32_t oldLabel, uint32_t newLabel) {
  for (int64_t i = 0; i <= lastIndex; ++i)
    if (labels[static_cast<size_t>(i)] == oldLabel) labels[static_cast<size_t>(i)] = newLabel;
}

// A provisional pass in raster order (a sample takes the smallest label of
// its already visited neighbours of equal value, left, up-right, up and
// up-left, and every other of those labels is rewritten to it everywhere
// before), then the region sizes, the filter (more than sizeLimit pixels)
// and the numbering 1, 2, ... in the order of the provisional labels, which
// is the raster order of the regions' first pixels. Neighbours outside the
// grid are background.
inline std::vector<uint32_t> LabelRegions(const std::vector<uint16_t>& mask, int32_t width, int32_t height,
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

}  // namespace edgeseg::reference
