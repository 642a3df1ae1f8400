// Frame marking, value clearing, gradient-to-pixel mask transfer and the
// labelling of 8-connected regions. Masks are row-major uint16 of
// width x height; labels are row-major uint32 of the same grid.
#pragma once

#include <cstdint>

namespace Unitfunctions {

// Background mark of the fill sequences; compared on all 16 bits.
inline constexpr uint16_t MarkValue = 0xFFFF;

// Every frame sample that is 0 becomes mark.
void MarkFrame(uint16_t* buffer, int32_t width, int32_t height, uint16_t mark);

// Every sample equal to value becomes 0; value 0 changes nothing.
void ClearValue(uint16_t* buffer, int32_t width, int32_t height, uint16_t value);

// pixelMask: width x height (written whole); gradientMask: (width - 1) x (height - 1).
// An interior pixel is 1 when the four gradient samples covering it are non-zero.
void GradientToPixelMask(uint16_t* pixelMask, const uint16_t* gradientMask, int32_t width, int32_t height);

// labels: width x height, written whole. The 8-connected regions of equal
// non-zero mask values with more than sizeLimit pixels are numbered 1, 2, ...
// in raster order of their first pixel; everything else becomes 0. The mask
// may share memory with the labels when it occupies exactly their upper half
// (mask == reinterpret_cast<uint16_t*>(labels) + width * height): every mask
// sample is read before a label is written over it.
void LabelRegions(uint32_t* labels, const uint16_t* mask, int32_t width, int32_t height, uint32_t sizeLimit);

}  // namespace Unitfunctions
