// Binary masks packed 64 samples to a word, the form the command's analysis
// keeps its masks in (an eighth of a byte a sample).
//
// A bit mask of width x height is row-major: row y starts at word
// y * BitStride(width), and sample (x, y) is bit x % 64 of that row's word
// x / 64. The bits of a row's last word beyond width are always 0, so that
// whole-word operations (shifts, counts, searches) need no masking at the
// row's end; every function writing a bit mask keeps them 0.
#pragma once

#include <cstdint>

namespace edgeseg::regions {

// Words in a row of a bit mask width samples wide.
inline int64_t BitStride(int32_t width) { return (static_cast<int64_t>(width) + 63) / 64; }

inline bool BitAt(const uint64_t* row, int64_t x) { return (row[x >> 6] >> (x & 63)) & 1u; }

// The bits of a 16-bit mask: 1 where the sample is not 0.
void PackMask(uint64_t* bits, const uint16_t* mask, int32_t width, int32_t height);

// A 16-bit mask of 0 and 1 from bits.
void UnpackMask(uint16_t* mask, const uint64_t* bits, int32_t width, int32_t height);

}  // namespace edgeseg::regions
