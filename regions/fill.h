// Filling of the areas a mask encloses: the background mark grown from the
// frame, every interior zero it does not reach set. Masks are row-major
// uint16 of width x height, changed in place; the frame is row 0, the last
// row, column 0 and the last column, the interior everything else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cancel.h"

namespace edgeseg::regions {

// Every interior zero 8-connected through interior zeros to a sample holding
// mark becomes mark. A mark of 0 returns at once. Beyond the buffer it needs
// O(width + height) memory whatever the pattern.
void GrowFromFrame(uint16_t* buffer, int32_t width, int32_t height, uint16_t mark);

// GrowFromFrame with its stack of pending spans bounded at stackEntries (at
// least 1) rather than by the grid's sides; the result is the same for any
// bound. For tests of the path taken when the stack is full. cancel, when
// given and set, makes it raise Cancelled at its next check (every few rows
// and every few thousand spans).
void GrowFromFrameBounded(uint16_t* buffer, int32_t width, int32_t height, uint16_t mark, std::size_t stackEntries,
                          const CancelToken* cancel = nullptr);

// Every interior zero becomes 1.
void FillEnclosed(uint16_t* buffer, int32_t width, int32_t height);

// Every zero of the mask that the frame cannot reach through zeros becomes 1;
// the rest stays as it was: MarkFrame, GrowFromFrame and FillEnclosed with
// MarkValue, then ClearValue of the mark. The growth is one thread's; the
// filling and clearing share rows among `threads` threads. cancel as for
// GrowFromFrameBounded (the mask is then left part-filled).
void FillEnclosedAreas(uint16_t* mask, int32_t width, int32_t height, int32_t threads = 1,
                       const CancelToken* cancel = nullptr);

}  // namespace edgeseg::regions
