// The labelling of the 8-connected regions of a bit mask (regions/bit_mask.h)
// with a size filter: the regions of more than sizeLimit pixels are numbered
// 1, 2, ... in the raster order of their first pixel, every other pixel is 0
// (reference/regions.h gives the same numbers by merging provisional labels
// over a 16-bit mask). Labels are row-major uint32 of the mask's grid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace edgeseg::regions {

// The numbering is kept as a small table per strip of rows instead of as
// labels: the labels of a strip are made again from the bits whenever they
// are asked for, so they need never be held whole. The bits (kept by rows,
// or by columns when byColumns: regions/bit_mask.h) are read by the
// constructor and by every later call: they must stay as they are while the
// numbering is used.
class RegionNumbering {
 public:
  RegionNumbering() = default;
  // Labels every strip on its own (strips shared among `threads` threads),
  // joins the labels that touch across strip boundaries and numbers the
  // regions of more than sizeLimit pixels.
  RegionNumbering(const uint64_t* bits, int32_t width, int32_t height, uint32_t sizeLimit, int32_t threads = 1,
                  bool byColumns = false);

  int32_t Width() const { return width_; }  // of the bits, and of every row of labels
  int32_t Height() const { return height_; }
  uint32_t Count() const { return count_; }            // regions numbered: labels 1 to Count()
  uint64_t LargestPixels() const { return largest_; }  // pixels of the largest of them (0 when none)
  int32_t StripRows() const { return stripRows_; }     // rows of every strip but perhaps the last
  // Pixels whose label has d decimal digits, for d from 1 to 10 (the
  // background's 0 has one; [0] is 0): what the labels' text takes.
  const std::array<uint64_t, 11>& PixelsByDigits() const { return pixelsByDigits_; }

  // The labels of rows [first, end) into labels, (end - first) x width
  // uint32. Rows are made a strip at a time: calls whose first and end fall
  // on strip boundaries (multiples of StripRows(), or the height) make no
  // row twice. Safe to call from several threads at once.
  void Rows(uint32_t* labels, int32_t first, int32_t end) const;

  // Every label (width x height), strips shared among `threads` threads.
  void All(uint32_t* labels, int32_t threads = 1) const;

 private:
  // Strip k's labels, its own rows only, into labels.
  void Strip(uint32_t* labels, int64_t k) const;

  const uint64_t* bits_ = nullptr;
  bool byColumns_ = false;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t stripRows_ = 1;
  uint32_t count_ = 0;
  uint64_t largest_ = 0;
  std::array<uint64_t, 11> pixelsByDigits_{};
  std::vector<std::vector<uint32_t>> number_;  // per strip, the final number of each of its labels (0 for none)
};

}  // namespace edgeseg::regions
