// Binary masks packed 64 samples to a word, the form the command's analysis
// keeps its masks in (an eighth of a byte a sample).
//
// A bit mask of width x height is row-major: row y starts at word
// y * BitStride(width), and sample (x, y) is bit x % 64 of that row's word
// x / 64. The bits of a row's last word beyond width are always 0, so that
// whole-word operations (shifts, counts, searches) need no masking at the
// row's end; every function writing a bit mask keeps them 0.
//
// A mask kept by columns is the bit mask of its transpose: the mask of
// width x height samples stored as height x width, column x being row x of
// BitStride(height) words. Narrow images keep their masks so (KeepByColumns):
// a row of fewer than 64 samples would take a whole word, however few bits
// it holds (8 bytes a row of a 4-pixel-wide image), while a column of a tall
// image wastes less than a word.
#pragma once

#include <cstdint>
#include <vector>

namespace edgeseg::regions {

// Words in a row of a bit mask width samples wide.
inline int64_t BitStride(int32_t width) { return (static_cast<int64_t>(width) + 63) / 64; }

inline bool BitAt(const uint64_t* row, int64_t x) { return (row[x >> 6] >> (x & 63)) & 1u; }

// Whether the masks of a width x height image (the gradient grid's and the
// pixel grid's) are kept by columns: when that takes a quarter fewer words.
// Every step of the analysis is symmetric under transposition (the
// gradient's magnitude, the frame, 8-connectivity, the 4 x 4 rule of the
// shrunk pixel mask) but for the numbering's raster order, which reads the
// pixel mask's rows through BitRows.
bool KeepByColumns(int32_t width, int32_t height);

// Transposes a 64 x 64 bit block in place: bit j of word k moves to bit k of
// word j.
void TransposeBits64(uint64_t* block);

// The rows of a bit mask kept by rows or by columns, each as BitStride(width)
// words. Rows of a mask kept by columns are made 64 at a time, by
// transposing 64 x 64 blocks, into a buffer of the reader's own: a pointer
// returned stays valid until the next call. One reader per thread.
class BitRows {
 public:
  BitRows(const uint64_t* bits, int32_t width, int32_t height, bool byColumns);
  int64_t Words() const { return words_; }
  const uint64_t* Row(int64_t r) {
    if (!byColumns_) return bits_ + r * words_;
    if ((r >> 6) != block_) MakeBlock(r >> 6);
    return rows_.data() + (r & 63) * words_;
  }

 private:
  void MakeBlock(int64_t block);

  const uint64_t* bits_;
  int32_t width_;
  int64_t words_;
  int64_t columnWords_;
  bool byColumns_;
  int64_t block_ = -1;
  std::vector<uint64_t> rows_;  // by columns: rows 64 * block_ .. + 63, words_ each
};

}  // namespace edgeseg::regions
