// The labelling of 8-connected regions with a size filter. The mask is
// row-major uint16 of width x height; the labels are row-major uint32 of the
// same grid, written whole: 0 for background, 1 to N for the regions.
#pragma once

#include <cstdint>

namespace edgeseg::regions {

// The 8-connected regions of equal non-zero mask values with more than
// sizeLimit pixels are numbered 1, 2, ... in raster order of their first
// pixel; everything else becomes 0. Returns the number of regions kept. The
// mask may share memory with the labels when it occupies exactly their upper
// half (mask == reinterpret_cast<uint16_t*>(labels) + width * height): every
// mask sample is read before a label is written over it.
uint32_t LabelRegions(uint32_t* labels, const uint16_t* mask, int32_t width, int32_t height, uint32_t sizeLimit);

}  // namespace edgeseg::regions
