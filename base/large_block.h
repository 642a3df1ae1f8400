// Memory for large blocks (image buffers, file contents, texts). Blocks of a
// megabyte or more are mapped on their own, 2 MiB aligned and marked for
// transparent huge pages: touching fresh 4 KiB pages costs more than the work
// done on them. Every block is at least 16-byte aligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace edgeseg {

// AllocateLarge leaves the contents uninitialised; AllocateLargeZeroed gives
// zeros without touching large blocks. ReserveLarge always maps, without
// reserving swap for the whole span, for a block sized by a bound of which
// only part is used. All raise std::bad_alloc and are released with
// FreeLarge (null is ignored).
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

}  // namespace edgeseg
