// The overlay picture: the input in grey with the outline of every region in
// its palette colour, the picture a person checks a segmentation by.
//
// image and labels are row-major width x height; rgb is 3 x width x height
// bytes, red, green, blue a pixel, row 0 the top row. The grey level of a
// sample is its index on the input preview's ramp (the same mapping over the
// same range as the input preview), so a sample looks as bright here as it
// sits high on that preview's scale. An outline pixel is a pixel of a region
// (label not 0) with one of its eight neighbours outside that region or
// outside the image; it takes RegionPalette[label mod 16].
#pragma once

#include <cstdint>

namespace edgeseg::display {

// Paints the overlay of image and labels into rgb. Reads three label rows
// at a time and holds two rows of scratch: linear time, memory of a row.
void PaintOverlay(uint8_t* rgb, const uint16_t* image, const uint32_t* labels, int32_t width, int32_t height);

}  // namespace edgeseg::display
