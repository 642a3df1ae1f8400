// The pixel-grid mask of a gradient-grid mask, shrunk by one pixel, on bit
// masks (regions/bit_mask.h): what GradientToPixelMask and then
// ErodeInterior give on 16-bit masks, made in one pass over the rows.
// The gradient mask is (width - 1) x (height - 1), the pixel mask
// width x height.
#pragma once

#include <cstdint>

namespace edgeseg::regions {

// pixel is written whole and must not overlap gradient. An interior pixel is
// set when the 4 x 4 gradient samples around it are all set, counting as set
// whatever lies beyond the frame after the move onto the pixel grid; frame
// pixels are 0. Rows are shared out among `threads` threads.
void ShrunkPixelBits(uint64_t* pixel, const uint64_t* gradient, int32_t width, int32_t height, int32_t threads = 1);

}  // namespace edgeseg::regions
