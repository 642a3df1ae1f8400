// Growth of the background mark from the frame, filling of enclosed areas and
// 3 x 3 erosion, all in place on row-major uint16 masks of width x height.
#pragma once

#include <cstdint>

namespace Unitmorfologylib {

// Every interior zero 8-connected through interior zeros to a sample holding
// mark becomes mark. A mark of 0 returns at once.
void GrowFromFrame(uint16_t* buffer, int32_t width, int32_t height, uint16_t mark);

// Every interior zero becomes 1.
void FillEnclosed(uint16_t* buffer, int32_t width, int32_t height);

// Frame samples become 0; an interior sample keeps its value only when it and
// its eight neighbours are all non-zero.
void Erode3x3(uint16_t* buffer, int32_t width, int32_t height);

}  // namespace Unitmorfologylib
