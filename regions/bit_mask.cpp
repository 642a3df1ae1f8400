#include "regions/bit_mask.h"

#include <algorithm>

namespace edgeseg::regions {

bool KeepByColumns(int32_t width, int32_t height) {
  if (width < 2 || height < 2) return false;
  const int64_t byRows = BitStride(width - 1) * (height - 1) + BitStride(width) * height;
  const int64_t byColumns = BitStride(height - 1) * (width - 1) + BitStride(height) * width;
  return 4 * byColumns < 3 * byRows;
}

namespace {

// One step of the transpose: in every pair of neighbouring groups of Span
// words, the high Span bits of the first group's words trade places with
// the low Span bits of the second's. Constant spans and trip counts let the
// compiler keep the step in vector registers.
template <int Span, uint64_t Low>
inline void SwapHalves(uint64_t* block) {
  for (int base = 0; base < 64; base += 2 * Span) {
    for (int i = 0; i < Span; ++i) {
      uint64_t* a = block + base + i;
      const uint64_t t = ((a[0] >> Span) ^ a[Span]) & Low;
      a[0] ^= t << Span;
      a[Span] ^= t;
    }
  }
}

}  // namespace

void TransposeBits64(uint64_t* block) {
  // The off-diagonal halves swapped, then the quarters within each half, and
  // so on down to single bits.
  SwapHalves<32, 0x00000000FFFFFFFFu>(block);
  SwapHalves<16, 0x0000FFFF0000FFFFu>(block);
  SwapHalves<8, 0x00FF00FF00FF00FFu>(block);
  SwapHalves<4, 0x0F0F0F0F0F0F0F0Fu>(block);
  SwapHalves<2, 0x3333333333333333u>(block);
  SwapHalves<1, 0x5555555555555555u>(block);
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

}  // namespace edgeseg::regions
