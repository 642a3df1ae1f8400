// The two-pass form of the text image reader, on text in memory or in a file:
// a size scan, then a value parse into a caller-supplied buffer. Tests, fuzz
// targets and tools use it; the program reads in one pass (reader.h).
//
// Text image format: one image row per line-feed-ended line, each maximal run
// of the digits 0-9 one sample, every other byte a separator, nothing after
// a NUL. Sample buffers are row-major uint16 of width x height; sizes are
// int32 but every product and index is 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// An installed header: its own includes are relative to it.
#include "../base/large_block.h"

namespace edgeseg::textimage {

// Width and height of the image text in data[0, size). False (and 0, 0) when
// the line-feed-ended lines disagree in their number of runs; raises
// std::length_error when a count does not fit int32.
bool ScanTextImageSize(const char* data, std::size_t size, int32_t& width, int32_t& height);

// Stores the first width x height number runs of data into buffer (runs above
// 65535 stored as 65535). Returns 1 when all were stored, 0 when the data ended
// right after a run's last digit. Raises std::range_error for a run above
// 2147483647 and when the data ends before a run could start.
int ParseTextImage(uint16_t* buffer, int32_t width, int32_t height, const char* data, std::size_t size);

// The whole content of a regular file, read in one piece; raises as the file
// layer does (base/file_io.h).
LargeArray<char> ReadWholeFile(const std::string& path);

// File forms of ScanTextImageSize and ParseTextImage. A missing file gives
// false (0, 0) and 0 (buffer untouched) respectively.
bool ReadTextImageSize(const std::string& path, int32_t& width, int32_t& height);
int ReadTextImage(const std::string& path, uint16_t* buffer, int32_t width, int32_t height);

}  // namespace edgeseg::textimage
