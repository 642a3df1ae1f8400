// The PNG row filters undone: a filtered row is its filter type byte's
// prediction of each byte from the byte one pixel to the left (a), the byte
// above (b) and the byte above and to the left (c), as the PNG rules define
// them for non-interlaced images. Bytes left of the row and the row above the
// first are zeros. Samples stay as stored (16-bit ones big-endian).
#pragma once

#include <cstddef>
#include <cstdint>

namespace edgeseg::imagefile {

// Undoes filter type `filter` (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth) on
// the rowBytes bytes of row, in place, given the unfiltered row above
// (previous; null for the first row) and the bytes per pixel (1 to 8).
// False, row untouched, for any other filter type.
bool UnfilterRow(uint8_t* row, const uint8_t* previous, std::size_t rowBytes, std::size_t pixelBytes, uint8_t filter);

}  // namespace edgeseg::imagefile
