// Filling of the areas a bit mask encloses (regions/bit_mask.h: 64 samples a
// word, rows padded to whole words, padding bits 0). Every 0 sample that no
// 8-connected path of 0 samples joins to a 0 sample of the frame (row 0, the
// last row, column 0, the last column) becomes 1; everything else, padding
// included, stays as it was. The result equals FillEnclosedAreas on the
// unpacked mask, whatever the number of threads.
//
// The rows are cut into strips, one a thread (at most one a row). Each
// strip, on its own thread, marks in a bit plane what its frame zeros reach
// inside it, then floods from each zero run of its first and last rows not
// yet reached, one class a flood; the classes are joined across the strips'
// borders; then each strip unmarks the classes that do not reach the frame,
// and every zero left unmarked becomes 1. The floods work on whole words
// (runs are filled inside a word with shifts, and each queued range covers
// the new runs one scan found), so a pass costs time linear in the runs and
// words while its stack of ranges has room (the row ranges kept once it is
// full are a safeguard, as in GrowFromFrameBounded). Beyond the mask: one bit plane of marks plus O(width x strips +
// height) bookkeeping. Narrow separate components crossing a strip, such as
// a comb's teeth, are flooded one class at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cancel.h"

namespace edgeseg::regions {

// Fills the enclosed zeros of mask in place, on up to `threads` threads.
// cancel, when given and set, makes it raise Cancelled at its next check
// (every few rows and every few thousand runs); the mask is then left
// part-filled.
void FillEnclosedBits(uint64_t* mask, int32_t width, int32_t height, int32_t threads = 1,
                      const CancelToken* cancel = nullptr);

// FillEnclosedBits on `strips` strips of rows (1 to height) run by up to
// `threads` threads, with the stack of pending runs of each strip bounded at
// stackEntries (at least 1); runs that find it full are kept as column
// ranges of their rows instead. The result is the same for any strips,
// threads and bound. For tests of the strip borders and of the path taken
// when the stack is full.
void FillEnclosedBitsInStrips(uint64_t* mask, int32_t width, int32_t height, int32_t strips, int32_t threads,
                              std::size_t stackEntries, const CancelToken* cancel = nullptr);

}  // namespace edgeseg::regions
