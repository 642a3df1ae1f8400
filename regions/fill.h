// Filling of the areas a bit mask encloses (regions/bit_mask.h: 64 samples a
// word, rows padded to whole words, padding bits 0). Every 0 sample that no
// 8-connected path of 0 samples joins to a 0 sample of the frame (row 0, the
// last row, column 0, the last column) becomes 1; everything else, padding
// included, stays as it was. On a mask of 0 and 1 this is the background
// mark grown from the frame, every interior zero it does not reach set and
// the mark cleared again (reference/regions.h spells out those four steps
// over 16-bit samples).
//
// The rows are cut into strips, each filled on a thread of its own as if it
// were the whole mask but for its faces (its first and last rows, where
// another strip lies beyond): one flood from the strip's part of the frame
// marks in a bit plane what it reaches, and the zeros it did not reach are
// labelled by their runs, a row at a time, which tells the face runs each
// of their components holds. The face runs, joined with the 8-adjacent runs
// of the next strip's face and with one node for the frame, make a
// union-find: a component is background only when its set holds the frame.
// Each strip then floods the background it did not reach from its face
// runs, and every zero left unmarked becomes 1. One strip is the whole mask
// flooded from the frame.
//
// The floods work on whole words (runs are filled inside a word with
// shifts, and each queued range covers the new runs one scan found), so the
// fill costs time linear in the runs and words, and beyond the mask one bit
// plane of marks, the face runs (at most one in 128 samples) and
// O(width + height) bookkeeping a strip, whatever the pattern.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cancel.h"

namespace edgeseg::regions {

// Fills the enclosed zeros of mask in place on up to `threads` threads (the
// result is the same for any count). cancel, when given and set, makes it
// raise Cancelled at its next check (every few rows and every few thousand
// runs); the mask is then left part-filled.
void FillEnclosedAreas(uint64_t* mask, int32_t width, int32_t height, int32_t threads = 1,
                       const CancelToken* cancel = nullptr);

namespace detail {

// How FillEnclosedAreas cuts its work: into `strips` strips of rows (at
// least 1, at most the height), taken by up to `threads` threads, with each
// flood's stack of pending ranges bounded at stackEntries (0: by the strip's
// sides). Ranges that find the stack full are kept as one column range per
// row, spread once the stack is empty. The result is the same for every
// plan, which is how the tests reach 1-row strips and the full stack.
struct FillPlan {
  int32_t strips = 1;
  int32_t threads = 1;
  std::size_t stackEntries = 0;
};

void FillEnclosedAreas(uint64_t* mask, int32_t width, int32_t height, const FillPlan& plan,
                       const CancelToken* cancel = nullptr);

}  // namespace detail

}  // namespace edgeseg::regions
