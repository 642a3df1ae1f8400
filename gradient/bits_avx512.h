// The binarised gradient's bit rows with AVX-512 (F, BW): 64 Roberts samples
// of a row to one word, the exact sums of squares formed sixteen at a time
// and compared into mask registers. Compiled for those instructions alone
// (the rest of the build stays SSE2) and called only where
// CanRun(KernelForm::kAvx512).
#pragma once

#include <cstddef>
#include <cstdint>

namespace edgeseg::gradient::detail {

// The words BinariseGradientBits writes for one row of samples from image
// rows top and bottom, from word 0 on: bit k of word i set where sample
// 64 i + k has a sum of squares above `limit` (the largest sum at or below
// the threshold, clamped to int32). Stops before the first word that reads
// a pixel of 2^15 or more (the sums could then leave int32) and after
// `words` words; returns how many it wrote. Word i reads top[64 i, 64 i +
// 64] and bottom[64 i, 64 i + 64].
size_t SumBitsAvx512(uint64_t* out, const uint16_t* top, const uint16_t* bottom, size_t words, int32_t limit);

}  // namespace edgeseg::gradient::detail
