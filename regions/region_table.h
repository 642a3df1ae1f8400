// The table of a segmentation's regions, one row per label 1 ... count,
// made in one pass over the labels (and the image, when given): area,
// bounding box, centroid, the input samples' mean, minimum and maximum, and
// the count of boundary pixels. The command's region CSV and the Python
// package's region table are this table.
//
// labels: width x height uint32, row-major, row 0 at the top, 0 for the
// background and at most `count` elsewhere. image: width x height uint16
// laid out alike, or null (the intensity columns are then left empty).
// Every column holds `count` values, row i for label i + 1.
#pragma once

#include <cstdint>
#include <vector>

namespace edgeseg::regions {

struct RegionTable {
  std::vector<uint32_t> label;
  std::vector<int64_t> area;  // pixels
  // The bounding box: first row and column, last row + 1 and last column
  // + 1 (scikit-image's bbox-0 ... bbox-3).
  std::vector<int64_t> minRow, minColumn, endRow, endColumn;
  // Mean row and column (centroid-0, centroid-1; the column is x and the
  // row y). Each is an exact integer sum converted to double and divided
  // once by the area: the same value on every machine.
  std::vector<double> centroidRow, centroidColumn;
  // Of the image's samples in the region; empty without an image. The mean
  // is the exact sum divided once by the area.
  std::vector<double> intensityMean;
  std::vector<uint16_t> intensityMin, intensityMax;
  // Pixels of the region with at least one of their 8 neighbours outside
  // the region or outside the image. Not scikit-image's perimeter, which
  // weighs the steps of a 4-connected contour.
  std::vector<int64_t> boundaryPixels;

  bool hasIntensity = false;  // made with an image: the intensity columns are filled

  std::size_t size() const { return label.size(); }
};

// The table of labels 1 ... count. A label without pixels (labels edited by
// the caller) has area 0, a bounding box of zeros, NaN centroid and mean,
// and minimum and maximum 0. Raises std::invalid_argument when a label is
// above count, or width or height is below 1.
RegionTable MakeRegionTable(const uint32_t* labels, const uint16_t* image, int32_t width, int32_t height,
                            uint32_t count);

}  // namespace edgeseg::regions
