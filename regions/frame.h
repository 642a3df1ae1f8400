// The frame mark of the fill and erosion sequences. Buffers are row-major
// uint16 masks of width x height, changed in place; the frame is row 0, the
// last row, column 0 and the last column.
#pragma once

#include <cstdint>

namespace edgeseg::regions {

// Background mark of the fill and erosion sequences; compared on all 16 bits.
// No buffer holds it once FillEnclosedAreas or ErodeInterior returns.
inline constexpr uint16_t MarkValue = 0xFFFF;

// Every frame sample that is 0 becomes mark.
void MarkFrame(uint16_t* buffer, int32_t width, int32_t height, uint16_t mark);

// Every sample equal to value becomes 0; value 0 changes nothing.
void ClearValue(uint16_t* buffer, int32_t width, int32_t height, uint16_t value);

}  // namespace edgeseg::regions
