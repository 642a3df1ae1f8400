// 3 x 3 erosion of a mask in place. Masks are row-major uint16 of
// width x height; the frame is row 0, the last row, column 0 and the last
// column.
#pragma once

#include <cstdint>

namespace edgeseg::regions {

// Frame samples become 0; an interior sample keeps its value only when it and
// its eight neighbours are all non-zero. Rows are shared out among `threads`
// threads.
void Erode3x3(uint16_t* buffer, int32_t width, int32_t height, int32_t threads = 1);

// The mask shrunk by one pixel, with the image border counted as set: the
// zeros of the frame are marked (MarkFrame), the mask eroded (Erode3x3) and
// the mark cleared (ClearValue). A region touching the border therefore
// loses only its frame pixels there, not a further row or column.
void ErodeInterior(uint16_t* mask, int32_t width, int32_t height, int32_t threads = 1);

}  // namespace edgeseg::regions
