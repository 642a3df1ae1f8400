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

RegionSums SumRegions(const uint32_t* labels, const uint16_t* image, int32_t width, int32_t height, uint32_t count,
                      const LabelPart& part, int64_t imageStride) {
  const auto n = static_cast<std::size_t>(count);
  RegionSums sums;
  for (auto* column : {&sums.area, &sums.minRow, &sums.minColumn, &sums.endRow, &sums.endColumn, &sums.firstColumn,
                       &sums.sumRow, &sums.sumColumn, &sums.boundaryPixels}) {
    column->assign(n, 0);
  }
  if (image != nullptr) {
    sums.sumSample.assign(n, 0);
    sums.intensityMin.assign(n, UINT16_MAX);
    sums.intensityMax.assign(n, 0);
  }
  AddRegionSums(sums, labels, image, width, height, count, part, imageStride);
  return sums;
}

void AddRegionSums(RegionSums& sums, const uint32_t* labels, const uint16_t* image, int32_t width, int32_t height,
                   uint32_t count, const LabelPart& part, int64_t imageStride) {
  if (width < 1 || height < 1) throw std::invalid_argument("the labels have no pixels");
  if (part.row < 0 || part.column < 0 || part.height < 1 || part.width < 1 || part.row + part.height > height ||
      part.column + part.width > width) {
    throw std::invalid_argument("the part does not lie within the labels");
  }
  if (sums.area.size() != count || (image != nullptr && sums.sumSample.size() != count)) {
    throw std::invalid_argument("the sums are not those of the labels' count");
  }
  const int64_t w = width;
  const int64_t h = height;
  for (int64_t r = 0; r < part.height; ++r) {
    const int64_t row = part.row + r;
    const int64_t imageRow = part.imageRow + r;
    const uint32_t* line = labels + row * w;
    for (int64_t c = 0; c < part.width; ++c) {
      const int64_t column = part.column + c;
      const int64_t imageColumn = part.imageColumn + c;
      const uint32_t l = line[column];
      if (l == 0) continue;
      if (l > count) {
        throw std::invalid_argument("the labels hold " + std::to_string(l) + ", above the region count " +
                                    std::to_string(count));
      }
      const std::size_t i = l - 1;
      // Raster order: the first pixel seen holds the smallest row, the last
      // the largest.
      if (sums.area[i] == 0) {
        sums.minRow[i] = imageRow;
        sums.minColumn[i] = imageColumn;
        sums.firstColumn[i] = imageColumn;
        sums.endColumn[i] = imageColumn + 1;
      }
      sums.minColumn[i] = std::min(sums.minColumn[i], imageColumn);
      sums.endColumn[i] = std::max(sums.endColumn[i], imageColumn + 1);
      sums.endRow[i] = imageRow + 1;
      ++sums.area[i];
      sums.sumRow[i] += imageRow;
      sums.sumColumn[i] += imageColumn;
      if (OnBoundary(labels, w, h, row, column, l)) ++sums.boundaryPixels[i];
      if (image != nullptr) {
        const uint16_t sample = image[r * imageStride + c];
        sums.sumSample[i] += sample;
        sums.intensityMin[i] = std::min(sums.intensityMin[i], sample);
        sums.intensityMax[i] = std::max(sums.intensityMax[i], sample);
      }
    }
  }
}

RegionTable MakeRegionTable(const uint32_t* labels, const uint16_t* image, int32_t width, int32_t height,
                            uint32_t count) {
  if (width < 1 || height < 1) throw std::invalid_argument("the labels have no pixels");
  RegionSums sums = SumRegions(labels, image, width, height, count, LabelPart{0, 0, height, width, 0, 0}, width);
  const auto n = static_cast<std::size_t>(count);
  RegionTable table;
  table.label.resize(n);
  table.area = std::move(sums.area);
  table.minRow = std::move(sums.minRow);
  table.minColumn = std::move(sums.minColumn);
  table.endRow = std::move(sums.endRow);
  table.endColumn = std::move(sums.endColumn);
  table.boundaryPixels = std::move(sums.boundaryPixels);
  table.hasIntensity = image != nullptr;
  if (image != nullptr) {
    table.intensityMin = std::move(sums.intensityMin);
    table.intensityMax = std::move(sums.intensityMax);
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
    table.centroidRow[i] = empty ? kNone : static_cast<double>(sums.sumRow[i]) / area;
    table.centroidColumn[i] = empty ? kNone : static_cast<double>(sums.sumColumn[i]) / area;
    if (image != nullptr) {
      table.intensityMean[i] = empty ? kNone : static_cast<double>(sums.sumSample[i]) / area;
      if (empty) table.intensityMin[i] = 0;
    }
  }
  return table;
}

}  // namespace edgeseg::regions
