// Reads the text image format: one image row per line-feed-ended line, each
// digit run one sample, every non-digit byte a separator, nothing after a NUL.
// Sample buffers are row-major uint16 of width x height; sizes are int32 but
// every product and index is 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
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

// Memory for large blocks (file contents, texts, image buffers). Blocks of a
// megabyte or more are mapped on their own, 2 MiB aligned and marked for
// transparent huge pages: touching fresh 4 KiB pages costs more than the work
// done on them. Raises std::bad_alloc. AllocateLarge leaves the contents
// uninitialised; AllocateLargeZeroed gives zeros without touching large
// blocks. Both are released with FreeLarge (null is ignored).
// ReserveLarge always maps, without reserving swap for the whole span, for a
// block sized by a bound of which only part is used.
void* AllocateLarge(std::size_t bytes);
void* AllocateLargeZeroed(std::size_t bytes);
void* ReserveLarge(std::size_t bytes);
void FreeLarge(void* block) noexcept;

// An owned, uninitialised array from AllocateLarge.
template <typename T>
class LargeArray {
 public:
  LargeArray() = default;
  explicit LargeArray(std::size_t count) : size_(count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(AllocateLarge(count * sizeof(T)));
  }
  LargeArray(LargeArray&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  LargeArray& operator=(LargeArray&& other) noexcept {
    if (this != &other) {
      FreeLarge(data_);
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ~LargeArray() { FreeLarge(data_); }

  // An array of count elements of which only the touched pages take memory.
  static LargeArray Reserved(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    LargeArray array;
    array.data_ = static_cast<T*>(ReserveLarge(count * sizeof(T)));
    array.size_ = count;
    return array;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  // Releases the memory now rather than at the end of the scope.
  void reset() { *this = LargeArray(); }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

// The bytes of a file, read in one piece.
using FileBlock = LargeArray<char>;

// The whole content of a regular file. Raises std::system_error when it cannot
// be opened or read (a socket, a FIFO or a device is refused too: its size is
// not known up front), std::runtime_error when fewer bytes arrive than its size.
FileBlock ReadWholeFile(const std::string& path);

// The size scan and the parse of a regular file's image text in one pass,
// read through a small buffer: the file is neither mapped nor copied (a
// first pass over freshly mapped page-cache pages costs more than read()).
class TextImageReader {
 public:
  // Opens path; raises as ReadWholeFile does. chunkBytes (1 byte to 1 GiB)
  // is how much each read() asks for.
  explicit TextImageReader(const std::string& path, std::size_t chunkBytes = std::size_t{256} << 10);
  ~TextImageReader();
  TextImageReader(const TextImageReader&) = delete;
  TextImageReader& operator=(const TextImageReader&) = delete;

  // The most runs the file can hold (each takes a digit and a separator):
  // samples passed to Read must have room for this many.
  std::size_t Capacity() const { return (size_ + 1) / 2; }

  // Width and height as ScanTextImageSize gives them (false and 0 x 0 when
  // the lines disagree), with samples[0, width x height) stored as
  // ParseTextImage stores them; samples beyond may receive the runs of an
  // unterminated last line. Raises std::range_error when one of the image's
  // runs is above 2147483647, std::length_error as the scan does,
  // std::system_error when a read fails and std::runtime_error when the file
  // ends before the size it had when opened.
  bool Read(uint16_t* samples, int32_t& width, int32_t& height);

 private:
  int fd_ = -1;
  std::size_t size_ = 0;
  std::size_t chunk_ = 0;
};

// File forms of ScanTextImageSize and ParseTextImage. A missing file gives
// false (0, 0) and 0 (buffer untouched) respectively.
bool ReadTextImageSize(const std::string& path, int32_t& width, int32_t& height);
int ReadTextImage(const std::string& path, uint16_t* buffer, int32_t width, int32_t height);

}  // namespace Unittextimagelib
