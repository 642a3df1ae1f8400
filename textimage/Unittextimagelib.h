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
void* AllocateLarge(std::size_t bytes);
void* AllocateLargeZeroed(std::size_t bytes);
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

// A whole regular file, read-only: mapped from the page cache when the file
// system allows it (no copy into fresh memory), else read into a block.
// Raises as ReadWholeFile does.
class MappedFile {
 public:
  MappedFile() = default;
  explicit MappedFile(const std::string& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Releases the file now rather than at the end of the scope.
  void reset() { *this = MappedFile(); }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  FileBlock copy_;
};

// The scan and the parse on a mapped file. A file that another process cuts
// short while it is read would fault on the missing pages; that raises
// std::runtime_error instead.
bool ScanTextImageSize(const MappedFile& file, int32_t& width, int32_t& height);
int ParseTextImage(uint16_t* buffer, int32_t width, int32_t height, const MappedFile& file);

// File forms of the two operations above. A missing file gives false (0, 0)
// and 0 (buffer untouched) respectively.
bool ReadTextImageSize(const std::string& path, int32_t& width, int32_t& height);
int ReadTextImage(const std::string& path, uint16_t* buffer, int32_t width, int32_t height);

}  // namespace Unittextimagelib
