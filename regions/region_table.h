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
//
// SumRegions gives the exact sums the table divides, over a rectangle of the
// labels only: a chunk of a larger image keeps them to add them up with the
// other chunks' (edgeseg.dask), and the table is that of the whole labels.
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

// Per label, over the part's pixels alone: pixels, bounding box (rows and
// columns of the whole image, the part's first pixel being (imageRow,
// imageColumn)), the column of its first pixel in raster order, the exact
// sums of rows, columns and samples, and the boundary pixels, whose
// neighbours are read in the whole labels (every pixel beyond them counting
// as outside the region). A label without pixels in the part has area 0,
// every other field 0 but intensityMin 65535.
struct RegionSums {
  std::vector<int64_t> area, minRow, minColumn, endRow, endColumn, firstColumn;
  std::vector<int64_t> sumRow, sumColumn, boundaryPixels;
  std::vector<uint64_t> sumSample;                   // empty without an image
  std::vector<uint16_t> intensityMin, intensityMax;  // empty without an image
};

// The rectangle of the labels SumRegions reads, and where it lies in the image.
struct LabelPart {
  int32_t row = 0, column = 0, height = 0, width = 0;  // in the labels
  int64_t imageRow = 0, imageColumn = 0;               // of its first pixel in the image
};

// labels: width x height, the part within them. image: the part's samples
// (part.height x part.width, rows imageStride apart), or null. Raises
// std::invalid_argument as MakeRegionTable does, or when the part does not
// lie within the labels.
RegionSums SumRegions(const uint32_t* labels, const uint16_t* image, int32_t width, int32_t height, uint32_t count,
                      const LabelPart& part, int64_t imageStride);

// SumRegions's sums of the part added to sums, which SumRegions made for the
// same count (with an image when image is given): parts below one another,
// taken top to bottom, add up to the sums of the part they make together.
// labels may then be a strip of the whole labels (with the rows above and
// below the part where the whole labels have them, for the boundary pixels).
void AddRegionSums(RegionSums& sums, const uint32_t* labels, const uint16_t* image, int32_t width, int32_t height,
                   uint32_t count, const LabelPart& part, int64_t imageStride);

// The table of labels 1 ... count. A label without pixels (labels edited by
// the caller) has area 0, a bounding box of zeros, NaN centroid and mean,
// and minimum and maximum 0. Raises std::invalid_argument when a label is
// above count, or width or height is below 1.
RegionTable MakeRegionTable(const uint32_t* labels, const uint16_t* image, int32_t width, int32_t height,
                            uint32_t count);

}  // namespace edgeseg::regions
