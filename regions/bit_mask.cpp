#include "regions/bit_mask.h"

#include <algorithm>

namespace edgeseg::regions {

void PackMask(uint64_t* bits, const uint16_t* mask, int32_t width, int32_t height) {
  const int64_t w = width;
  const int64_t words = BitStride(width);
  for (int64_t r = 0; r < height; ++r) {
    const uint16_t* in = mask + r * w;
    uint64_t* out = bits + r * words;
    for (int64_t word = 0; word < words; ++word) {
      const int64_t c0 = word * 64;
      const int64_t count = std::min<int64_t>(64, w - c0);
      uint64_t v = 0;
      for (int64_t c = 0; c < count; ++c) v |= uint64_t{in[c0 + c] != 0} << c;
      out[word] = v;
    }
  }
}

bool KeepByColumns(int32_t width, int32_t height) {
  if (width < 2 || height < 2) return false;
  const int64_t byRows = BitStride(width - 1) * (height - 1) + BitStride(width) * height;
  const int64_t byColumns = BitStride(height - 1) * (width - 1) + BitStride(height) * width;
  return 4 * byColumns < 3 * byRows;
}

void TransposeBits64(uint64_t* block) {
  // The off-diagonal halves swapped, then the quarters within each half, and
  // so on down to single bits.
  uint64_t low = 0x00000000FFFFFFFFu;
  for (int span = 32; span != 0; span >>= 1, low ^= low << span) {
    for (int k = 0; k < 64; k = (k + span + 1) & ~span) {
      const uint64_t t = ((block[k] >> span) ^ block[k + span]) & low;
      block[k] ^= t << span;
      block[k + span] ^= t;
    }
  }
}

BitRows::BitRows(const uint64_t* bits, int32_t width, int32_t height, bool byColumns)
    : bits_(bits), width_(width), words_(BitStride(width)), columnWords_(BitStride(height)), byColumns_(byColumns) {
  if (byColumns_) rows_.resize(static_cast<size_t>(64 * words_));
}

void BitRows::MakeBlock(int64_t block) {
  uint64_t square[64];
  for (int64_t word = 0; word < words_; ++word) {
    const int64_t first = 64 * word;
    const int64_t columns = std::min<int64_t>(64, width_ - first);
    for (int64_t j = 0; j < columns; ++j) square[j] = bits_[(first + j) * columnWords_ + block];
    for (int64_t j = columns; j < 64; ++j) square[j] = 0;
    TransposeBits64(square);
    for (int64_t k = 0; k < 64; ++k) rows_[static_cast<size_t>(k * words_ + word)] = square[k];
  }
  block_ = block;
}

void UnpackMask(uint16_t* mask, const uint64_t* bits, int32_t width, int32_t height) {
  const int64_t w = width;
  const int64_t words = BitStride(width);
  for (int64_t r = 0; r < height; ++r) {
    const uint64_t* in = bits + r * words;
    uint16_t* out = mask + r * w;
    for (int64_t c = 0; c < w; ++c) out[c] = static_cast<uint16_t>(BitAt(in, c));
  }
}

}  // namespace edgeseg::regions
