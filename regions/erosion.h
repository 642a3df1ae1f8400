// The pixel-grid mask of a gradient-grid mask, shrunk by one pixel, on bit
// masks (regions/bit_mask.h), made in one pass over the rows. The gradient
// mask is (width - 1) x (height - 1), gradient sample (x, y) covering the
// pixels (x .. x + 1, y .. y + 1); the pixel mask is width x height.
//
// It is the move onto the pixel grid (an interior pixel set when the four
// gradient samples covering it are) followed by the 3 x 3 erosion with the
// frame counted as set (frame zeros marked, eroded, the mark cleared), so a
// region touching the border loses only its frame pixels there: together
// an interior pixel is set when the 4 x 4 gradient samples around it are,
// counting as set whatever lies beyond the frame after the move.
// reference/regions.h spells out the steps over 16-bit samples.
#pragma once

#include <cstdint>

namespace edgeseg::regions {

// pixel is written whole, padding bits 0, and must not overlap gradient;
// frame pixels are 0. Rows are shared out among `threads` threads.
void TransferAndErode(uint64_t* pixel, const uint64_t* gradient, int32_t width, int32_t height, int32_t threads = 1);

}  // namespace edgeseg::regions
