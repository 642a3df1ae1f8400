// Filling of the areas a bit mask encloses (regions/bit_mask.h: 64 samples a
// word, rows padded to whole words, padding bits 0). Every 0 sample that no
// 8-connected path of 0 samples joins to a 0 sample of the frame (row 0, the
// last row, column 0, the last column) becomes 1; everything else, padding
// included, stays as it was. On a mask of 0 and 1 this is the background
// mark grown from the frame, every interior zero it does not reach set and
// the mark cleared again (reference/regions.h spells out those four steps
// over 16-bit samples).
//
// One flood from the frame marks in a bit plane what the frame's zeros
// reach, and every zero left unmarked becomes 1. The flood works on whole
// words (runs are filled inside a word with shifts, and each queued range
// covers the new runs one scan found), so it costs time linear in the runs
// and words, and beyond the mask one bit plane of marks plus
// O(width + height) bookkeeping, whatever the pattern. It runs on one
// thread: strips on threads of their own would flood every area crossing
// them once per strip (docs/performance.md).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cancel.h"

namespace edgeseg::regions {

// Fills the enclosed zeros of mask in place. cancel, when given and set,
// makes it raise Cancelled at its next check (every few rows and every few
// thousand runs); the mask is then left part-filled.
void FillEnclosedAreas(uint64_t* mask, int32_t width, int32_t height, const CancelToken* cancel = nullptr);

namespace detail {

// FillEnclosedAreas with the flood's stack of pending ranges bounded at
// stackEntries (at least 1) instead of by the grid's sides; ranges that find
// it full are kept as one column range per row, spread once the stack is
// empty. The result is the same for any bound, which is how the tests reach
// the path taken when the stack is full.
void FillEnclosedAreas(uint64_t* mask, int32_t width, int32_t height, std::size_t stackEntries,
                       const CancelToken* cancel = nullptr);

}  // namespace detail

}  // namespace edgeseg::regions
