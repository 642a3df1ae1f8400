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
//
// With `threads` above 1 and a mask of only 0 and 1 (as the pipeline's), the
// mask is first packed into bits (width x height / 8 bytes), strips of rows
// are labelled on their own threads, the labels that meet across strip
// boundaries are merged, and one pass renumbers every strip: the result is
// the same for any thread count.
uint32_t LabelRegions(uint32_t* labels, const uint16_t* mask, int32_t width, int32_t height, uint32_t sizeLimit,
                      int32_t threads = 1);

}  // namespace edgeseg::regions
