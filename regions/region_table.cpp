#include "regions/region_table.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

namespace edgeseg::regions {
namespace {

// Whether the pixel at (row, column), labelled l, has an 8-neighbour that is
// outside the image or labelled otherwise.
bool OnBoundary(const uint32_t* labels, int64_t width, int64_t height, int64_t row, int64_t column, uint32_t l) {
  if (row == 0 || column == 0 || row == height - 1 || column == width - 1) return true;
  const uint32_t* above = labels + (row - 1) * width + column;
  const uint32_t* here = above + width;
  const uint32_t* below = here + width;
  return above[-1] != l || above[0] != l || above[1] != l || here[-1] != l || here[1] != l || below[-1] != l ||
         below[0] != l || below[1] != l;
}

}  // namespace

RegionTable MakeRegionTable(const uint32_t* labels, const uint16_t* image, int32_t width, int32_t height,
                            uint32_t count) {
  if (width < 1 || height < 1) throw std::invalid_argument("the labels have no pixels");
  const auto n = static_cast<std::size_t>(count);
  RegionTable table;
  table.label.resize(n);
  table.area.assign(n, 0);
  table.minRow.assign(n, 0);
  table.minColumn.assign(n, 0);
  table.endRow.assign(n, 0);
  table.endColumn.assign(n, 0);
  table.boundaryPixels.assign(n, 0);
  std::vector<int64_t> sumRow(n, 0), sumColumn(n, 0);
  std::vector<uint64_t> sumSample(image != nullptr ? n : 0, 0);
  table.hasIntensity = image != nullptr;
  if (image != nullptr) {
    table.intensityMin.assign(n, UINT16_MAX);
    table.intensityMax.assign(n, 0);
  }
  const int64_t w = width;
  const int64_t h = height;
  for (int64_t row = 0; row < h; ++row) {
    const uint32_t* line = labels + row * w;
    for (int64_t column = 0; column < w; ++column) {
      const uint32_t l = line[column];
      if (l == 0) continue;
      if (l > count) {
        throw std::invalid_argument("the labels hold " + std::to_string(l) + ", above the region count " +
                                    std::to_string(count));
      }
      const std::size_t i = l - 1;
      // Raster order: the first pixel seen holds the smallest row, the last
      // the largest.
      if (table.area[i] == 0) {
        table.minRow[i] = row;
        table.minColumn[i] = column;
        table.endColumn[i] = column + 1;
      }
      table.minColumn[i] = std::min(table.minColumn[i], column);
      table.endColumn[i] = std::max(table.endColumn[i], column + 1);
      table.endRow[i] = row + 1;
      ++table.area[i];
      sumRow[i] += row;
      sumColumn[i] += column;
      if (OnBoundary(labels, w, h, row, column, l)) ++table.boundaryPixels[i];
      if (image != nullptr) {
        const uint16_t sample = image[row * w + column];
        sumSample[i] += sample;
        table.intensityMin[i] = std::min(table.intensityMin[i], sample);
        table.intensityMax[i] = std::max(table.intensityMax[i], sample);
      }
    }
  }
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  table.centroidRow.resize(n);
  table.centroidColumn.resize(n);
  if (image != nullptr) table.intensityMean.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    table.label[i] = static_cast<uint32_t>(i + 1);
    // The sums are exact integers; a sample sum (below 2^46) converts
    // exactly, a coordinate sum of a very tall or wide image may round once
    // in the conversion. Both steps are IEEE-rounded, so every machine gives
    // the same double.
    const auto area = static_cast<double>(table.area[i]);
    const bool empty = table.area[i] == 0;
    table.centroidRow[i] = empty ? kNone : static_cast<double>(sumRow[i]) / area;
    table.centroidColumn[i] = empty ? kNone : static_cast<double>(sumColumn[i]) / area;
    if (image != nullptr) {
      table.intensityMean[i] = empty ? kNone : static_cast<double>(sumSample[i]) / area;
      if (empty) table.intensityMin[i] = 0;
    }
  }
  return table;
}

}  // namespace edgeseg::regions
