// The region labels of a segmentation, handed over a band of rows at a time
// from wherever they are: held whole (row-major uint32, width x height), or
// made from the region numbering (regions/labelling.h) a strip of rows at a
// time into the caller's scratch. Only this type tells the two apart: the
// label text and the region preview both take their rows from it. It holds
// pointers only; the labels and the numbering must outlive it.
#pragma once

#include <cstdint>

#include "regions/labelling.h"

namespace edgeseg::regions {

class LabelRows {
 public:
  LabelRows() = default;  // no labels: no rows may be asked for
  // Labels held whole, width x height.
  LabelRows(const uint32_t* labels, int32_t width, int32_t height);
  // The numbering's labels. When they are also held whole (labels, from the
  // numbering's All()), rows are read from there instead of made, but the
  // strips stay the numbering's, so that callers cut their bands alike.
  explicit LabelRows(const RegionNumbering& numbering, const uint32_t* labels = nullptr);

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  // Bands that start at multiples of this and hold this many rows (the last
  // perhaps fewer) make no row twice: the numbering's strip, or the whole
  // height for labels held without a numbering.
  int32_t StripRows() const;
  // Whether Rows makes rows into its scratch (else it needs none).
  bool MakesRows() const { return labels_ == nullptr && numbering_ != nullptr; }

  // Rows [first, end) of the labels, (end - first) x width uint32: made into
  // scratch, which has room for that many, or where they are held. Safe to
  // call from several threads at once, each with its own scratch.
  const uint32_t* Rows(uint32_t* scratch, int32_t first, int32_t end) const;

 private:
  const uint32_t* labels_ = nullptr;
  const RegionNumbering* numbering_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
};

}  // namespace edgeseg::regions
