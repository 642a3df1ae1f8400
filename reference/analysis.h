// Plain forms of every step between the image and the label file, written
// for clarity, not speed: the Roberts gradient from the exact integer sum,
// the histogram and its peak, the threshold's two scans, binarisation, the
// fill by a breadth-first search from the frame, the transfer and erosion of
// reference/regions.h, labelling by a breadth-first search per region in
// raster order, and the label text built with std::to_string. The fuzz
// target of whole runs compares the program's label file with FormatRoiText of
// Segment. Buffers are row-major std::vectors of width x height.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "reference/gradient.h"
#include "reference/regions.h"

namespace edgeseg::reference {

// Counts of the interior samples per unit bin, everything from 4095 up in
// the last bin.
inline std::array<int64_t, 4096> GradientHistogram(const std::vector<float>& values, int32_t width, int32_t height) {
  std::array<int64_t, 4096> bins{};
  for (int64_t r = 1; r + 1 < height; ++r) {
    for (int64_t c = 1; c + 1 < width; ++c) {
      const float v = values[static_cast<size_t>(r * width + c)];
      ++bins[v > 4095.0f ? 4095 : static_cast<size_t>(v)];
    }
  }
  return bins;
}

// From the lowest bin of the largest count, the first bin below bin 0's
// count (or, when there is none, the bin after the peak), then from there the
// first bin whose count rises over its predecessor's.
inline float SelectThreshold(const std::array<int64_t, 4096>& bins) {
  int peak = 0;
  for (int b = 1; b < 4096; ++b)
    if (bins[static_cast<size_t>(b)] > bins[static_cast<size_t>(peak)]) peak = b;
  int threshold = std::min(peak + 1, 4095);
  for (int b = peak; b < 4096; ++b) {
    if (bins[static_cast<size_t>(b)] < bins[0]) {
      threshold = b;
      break;
    }
  }
  for (int b = threshold; b < 4096; ++b)
    if (bins[static_cast<size_t>(b)] > bins[static_cast<size_t>(b - 1)]) return static_cast<float>(b);
  return static_cast<float>(threshold);
}

inline bool IsInterior(int64_t c, int64_t r, int64_t width, int64_t height) {
  return c > 0 && c < width - 1 && r > 0 && r < height - 1;
}

// The edges with every area they enclose: the zeros that no path of
// 8-neighbour steps through zeros joins to a zero of the frame become 1.
inline void FillEnclosedAreasBySearch(std::vector<uint16_t>& mask, int32_t width, int32_t height) {
  std::vector<bool> background(mask.size(), false);
  std::deque<int64_t> queue;
  for (int64_t r = 0; r < height; ++r) {
    for (int64_t c = 0; c < width; ++c) {
      const int64_t k = r * width + c;
      if (!IsInterior(c, r, width, height) && mask[static_cast<size_t>(k)] == 0) {
        background[static_cast<size_t>(k)] = true;
        queue.push_back(k);
      }
    }
  }
  while (!queue.empty()) {
    const int64_t k = queue.front();
    queue.pop_front();
    const int64_t r = k / width;
    const int64_t c = k % width;
    for (int64_t dr = -1; dr <= 1; ++dr) {
      for (int64_t dc = -1; dc <= 1; ++dc) {
        if (!IsInterior(c + dc, r + dr, width, height)) continue;  // the frame is seeded already
        const int64_t j = (r + dr) * width + c + dc;
        if (mask[static_cast<size_t>(j)] != 0 || background[static_cast<size_t>(j)]) continue;
        background[static_cast<size_t>(j)] = true;
        queue.push_back(j);
      }
    }
  }
  for (size_t k = 0; k < mask.size(); ++k)
    if (mask[k] == 0 && !background[k]) mask[k] = 1;
}

// The 8-connected regions of equal non-zero values, found one at a time in
// raster order of their first pixel; those of more than sizeLimit pixels are
// numbered 1, 2, ..., the rest become 0.
inline std::vector<uint32_t> LabelRegionsBySearch(const std::vector<uint16_t>& mask, int32_t width, int32_t height,
                                                  uint32_t sizeLimit) {
  std::vector<uint32_t> labels(mask.size(), 0);
  std::vector<bool> seen(mask.size(), false);
  uint32_t next = 1;
  for (int64_t start = 0; start < static_cast<int64_t>(mask.size()); ++start) {
    const uint16_t value = mask[static_cast<size_t>(start)];
    if (value == 0 || seen[static_cast<size_t>(start)]) continue;
    std::vector<int64_t> region{start};
    seen[static_cast<size_t>(start)] = true;
    for (size_t i = 0; i < region.size(); ++i) {
      const int64_t r = region[i] / width;
      const int64_t c = region[i] % width;
      for (int64_t dr = -1; dr <= 1; ++dr) {
        for (int64_t dc = -1; dc <= 1; ++dc) {
          if (r + dr < 0 || r + dr >= height || c + dc < 0 || c + dc >= width) continue;
          const int64_t j = (r + dr) * width + c + dc;
          if (seen[static_cast<size_t>(j)] || mask[static_cast<size_t>(j)] != value) continue;
          seen[static_cast<size_t>(j)] = true;
          region.push_back(j);
        }
      }
    }
    if (region.size() <= sizeLimit) continue;
    for (int64_t k : region) labels[static_cast<size_t>(k)] = next;
    ++next;
  }
  return labels;
}

// The labels of an image: gradient, threshold, edges with what they
// enclose, moved onto the pixel grid, eroded, labelled (regions of more than
// ten pixels). The image must be at least 4 x 4. The erosion leaves the frame
// 0, so no mark is left to clear.
inline std::vector<uint32_t> Segment(const std::vector<uint16_t>& image, int32_t width, int32_t height) {
  const int32_t gw = width - 1;
  const int32_t gh = height - 1;
  const std::vector<float> gradient = RobertsGradient(image, width, height);
  const float threshold = SelectThreshold(GradientHistogram(gradient, gw, gh));
  std::vector<uint16_t> edges(gradient.size());
  for (size_t k = 0; k < gradient.size(); ++k) edges[k] = gradient[k] > threshold ? 1 : 0;
  FillEnclosedAreasBySearch(edges, gw, gh);
  // The frame of the pixel mask counts as set during the erosion (it holds
  // the background mark then), so it erodes nothing by itself.
  std::vector<uint16_t> pixelMask = GradientToPixelMask(edges, width, height);
  for (int64_t r = 0; r < height; ++r)
    for (int64_t c = 0; c < width; ++c)
      if (!IsInterior(c, r, width, height)) pixelMask[static_cast<size_t>(r * width + c)] = 0xFFFF;
  return LabelRegionsBySearch(Erode3x3(pixelMask, width, height), width, height, 10);
}

// Decimal values, one space between the values of a row, a line feed after
// every row.
inline std::string FormatRoiText(const uint32_t* labels, int32_t width, int32_t height) {
  std::string text;
  for (int64_t r = 0; r < height; ++r) {
    for (int64_t c = 0; c < width; ++c) {
      text += std::to_string(labels[r * width + c]);
      text += c + 1 < width ? ' ' : '\n';
    }
  }
  return text;
}
inline std::string FormatRoiText(const std::vector<uint32_t>& labels, int32_t width, int32_t height) {
  return FormatRoiText(labels.data(), width, height);
}

}  // namespace edgeseg::reference
