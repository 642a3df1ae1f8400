// The Roberts-cross gradient magnitude of an image and its binarisation into
// a bit mask.
// Image: width x height uint16 samples, row-major, row y starting at image +
// y * stride (stride >= width: a sub-image or a strided view is read where it
// is, and the samples between a row's end and the next row are never read).
// Gradient grid: (width - 1)
// x (height - 1) floats, row-major; sample (x, y) belongs to the 2 x 2 pixel
// block whose top-left pixel is (x, y):
//   gradient(x, y) = sqrt((p(x, y) - p(x+1, y+1))^2 + (p(x+1, y) - p(x, y+1))^2)
// with the sum of squares exact and the root rounded once, to single.
#pragma once

#include <cstddef>
#include <cstdint>

namespace edgeseg::gradient {

// gradient: (width - 1) x (height - 1) floats, written whole; nothing is
// written when width or height is below 2. Rows are shared out among
// `threads` threads (base/parallel.h); the result does not depend on it.
void RobertsGradient(float* gradient, const uint16_t* image, int32_t width, int32_t height, int64_t stride,
                     int32_t threads = 1);

// count gradient samples of one row from the two image rows below it, from
// column 0 of top and bottom on: reads top[0, count] and bottom[0, count].
// The samples RobertsGradient gives there.
void RobertsGradientRow(float* gradient, const uint16_t* top, const uint16_t* bottom, size_t count);

// The edge mask of the image against threshold, as bits (regions/bit_mask.h):
// (width - 1) x (height - 1) samples in rows of BitStride(width - 1) words,
// written whole, each set where the gradient RobertsGradient gives is above
// threshold (reference/gradient.h: Binarise over the stored gradient). No
// root is taken: the threshold becomes a bound on the exact sums of squares.
void BinariseGradientBits(uint64_t* mask, const uint16_t* image, int32_t width, int32_t height, int64_t stride,
                          float threshold, int32_t threads = 1);

// The same bits kept by columns (regions/bit_mask.h): width - 1 rows of
// BitStride(height - 1) words, row x holding gradient column x, written
// whole. The form for the narrow images whose masks are kept by columns
// (regions::KeepByColumns): made 64 gradient rows at a time as
// BinariseGradientBits makes them, then transposed while they are in the
// cache. BinariseGradientBits cannot serve them: a row mask of such an image
// spends a whole word on each short row, the memory the columns are kept to
// save, and transposing it afterwards is one more pass over all of it.
// Neither can this form serve wide images: it would add the transposes.
void BinariseGradientColumns(uint64_t* columns, const uint16_t* image, int32_t width, int32_t height, int64_t stride,
                             float threshold, int32_t threads = 1);

}  // namespace edgeseg::gradient
