// Moves a mask from the gradient grid onto the pixel grid. The pixel mask is
// row-major uint16 of width x height, the gradient mask row-major uint16 of
// (width - 1) x (height - 1); gradient sample (x, y) covers the pixels
// (x .. x + 1, y .. y + 1).
#pragma once

#include <cstdint>

namespace edgeseg::regions {

// pixelMask is written whole: an interior pixel is 1 when the four gradient
// samples covering it are non-zero, every other pixel 0.
// Rows are shared out among `threads` threads.
void GradientToPixelMask(uint16_t* pixelMask, const uint16_t* gradientMask, int32_t width, int32_t height,
                         int32_t threads = 1);

}  // namespace edgeseg::regions
