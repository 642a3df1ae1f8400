// RGB pictures as PNG files (8 bits per channel, no interlace), through
// libspng: rows are asked for one at a time, top first, so a picture of any
// size takes one row of memory. The bytes depend only on the pixels (fixed
// compression level and filter choice).
//
// A row: width x 3 bytes, red, green, blue for each pixel, left to right.
#pragma once

#include <cstdint>
#include <functional>

#include "base/file_io.h"

namespace edgeseg::imagefile {

// Fills `rgb` with row `row` of the picture.
using RgbRows = std::function<void(uint8_t* rgb, int32_t row)>;

// Writes the picture into `out` (the caller commits it). Raises
// std::system_error when a write fails and std::runtime_error with
// libspng's reason when the encoding fails.
void WriteRgbPng(OutputFile& out, const RgbRows& rows, int32_t width, int32_t height);

}  // namespace edgeseg::imagefile
