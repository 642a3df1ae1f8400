// Reads the text image format: one image row per line-feed-ended line, each
// digit run one sample, every non-digit byte a separator, nothing after a NUL.
// Sample buffers are row-major uint16 of width x height; sizes are int32 but
// every product and index is 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Unittextimagelib {

// Width and height of the image text in data[0, size). False (and 0, 0) when
// the line-feed-ended lines disagree in their number of runs; raises
// std::length_error when a count does not fit int32.
bool ScanTextImageSize(const char* data, std::size_t size, int32_t& width, int32_t& height);

// Stores the first width x height number runs of data into buffer (runs above
// 65535 stored as 65535). Returns 1 when all were stored, 0 when the data ended
// right after a run's last digit. Raises std::range_error for a run above
// 2147483647 and when the data ends before a run could start.
int ParseTextImage(uint16_t* buffer, int32_t width, int32_t height, const char* data, std::size_t size);

// True when path names an existing entry that is not a directory.
bool FileExists(const std::string& path);

// The bytes of a file, read in one piece.
struct FileBlock {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

// The whole content of a regular file. Raises std::system_error when it cannot
// be opened or read (a socket, a FIFO or a device is refused too: its size is
// not known up front), std::runtime_error when fewer bytes arrive than its size.
FileBlock ReadWholeFile(const std::string& path);

// File forms of the two operations above. A missing file gives false (0, 0)
// and 0 (buffer untouched) respectively.
bool ReadTextImageSize(const std::string& path, int32_t& width, int32_t& height);
int ReadTextImage(const std::string& path, uint16_t* buffer, int32_t width, int32_t height);

}  // namespace Unittextimagelib
