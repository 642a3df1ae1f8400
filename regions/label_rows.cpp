#include "regions/label_rows.h"

#include <algorithm>
#include <cstddef>

namespace edgeseg::regions {

LabelRows::LabelRows(const uint32_t* labels, int32_t width, int32_t height)
    : labels_(labels), width_(width), height_(height) {}

LabelRows::LabelRows(const regions::RegionNumbering& numbering, const uint32_t* labels)
    : labels_(labels), numbering_(&numbering), width_(numbering.Width()), height_(numbering.Height()) {}

int32_t LabelRows::StripRows() const { return numbering_ != nullptr ? numbering_->StripRows() : std::max(height_, 1); }

const uint32_t* LabelRows::Rows(uint32_t* scratch, int32_t first, int32_t end) const {
  if (labels_ != nullptr) return labels_ + static_cast<std::size_t>(first) * static_cast<std::size_t>(width_);
  numbering_->Rows(scratch, first, end);
  return scratch;
}

}  // namespace edgeseg::regions
