// A copy of packed samples whose rows lie further apart than their width, for
// the readers that take a row stride: every sample between a row's end and
// the next row's start (and after the last row) is 0xFFFF, which would
// change any gradient it entered, and in AddressSanitizer builds those
// samples are poisoned too, so that a read of any of them stops the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "TestSupport.h"

#if EDGESEG_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace testsupport {

class PaddedRows {
 public:
  // width x height packed samples. The stride is a multiple of four samples
  // and at least four more than the width: with the block's 8-byte-aligned
  // start, every row starts on an 8-byte boundary, where the sanitizer's
  // poisoning of the padding before it ends exactly.
  PaddedRows(const uint16_t* packed, int32_t width, int32_t height)
      : width_(width), height_(height), stride_((int64_t{width} + 7) / 4 * 4), samples_(new uint16_t[Size()]) {
    for (size_t i = 0; i < Size(); ++i) samples_[i] = 0xFFFF;
    for (int64_t y = 0; y < height_; ++y) {
      std::memcpy(Row(y), packed + y * width_, static_cast<size_t>(width_) * sizeof(uint16_t));
      Poison(y, true);
    }
  }
  ~PaddedRows() {
    for (int64_t y = 0; y < height_; ++y) Poison(y, false);
  }
  PaddedRows(const PaddedRows&) = delete;
  PaddedRows& operator=(const PaddedRows&) = delete;

  const uint16_t* data() const { return samples_.get(); }
  int64_t stride() const { return stride_; }

 private:
  size_t Size() const { return static_cast<size_t>(stride_ * height_); }
  uint16_t* Row(int64_t y) { return samples_.get() + y * stride_; }
  void Poison([[maybe_unused]] int64_t y, [[maybe_unused]] bool poison) {
#if EDGESEG_TEST_ASAN
    uint16_t* padding = Row(y) + width_;
    const auto bytes = static_cast<size_t>(stride_ - width_) * sizeof(uint16_t);
    if (poison) {
      __asan_poison_memory_region(padding, bytes);
    } else {
      __asan_unpoison_memory_region(padding, bytes);
    }
#endif
  }

  int64_t width_;
  int64_t height_;
  int64_t stride_;
  std::unique_ptr<uint16_t[]> samples_;
};

}  // namespace testsupport
