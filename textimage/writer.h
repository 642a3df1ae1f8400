// Writes a label buffer as a text image: decimal values, one space between the
// values of a row, every row ended by one line feed. The buffer is row-major
// uint32 of width x height (width, height >= 1).
#pragma once

#include <cstdint>
#include <string>

#include "textimage/Unittextimagelib.h"

namespace Unittextroilib {

// The exact text WriteRoiText writes; raises std::bad_alloc when it does not fit.
Unittextimagelib::LargeArray<char> FormatRoiText(const uint32_t* labels, int32_t width, int32_t height);

// Creates (or truncates) path and writes the text in full. Returns 0 when every
// byte was written, -1 on a short write. Raises std::system_error when the file
// cannot be created; an existing file is not touched if building the text fails.
int WriteRoiText(const std::string& path, const uint32_t* labels, int32_t width, int32_t height);

}  // namespace Unittextroilib
