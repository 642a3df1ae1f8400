// The previews' rows with AVX-512 (F, BW), sixteen pixels at a time: the
// input and gradient previews' from samples (or Roberts samples from two
// image rows), the jet colours computed in the registers and written with a
// masked store that leaves every fourth byte as it was; the region
// preview's words from labels, the palette in one register. Compiled for those instructions alone (the rest of the
// build stays SSE2) and called only where CanRun(KernelForm::kAvx512).
#pragma once

#include <cstdint>

namespace edgeseg::display::detail {

// The pixels PaintJetGradientRow paints for a range [0, hi] (a map whose
// offset is 0 and whose single scale is `scale`), from the start of the row
// sixteen samples at a time. Stops before the first sixteen it cannot give
// exactly (a pixel read of 2^15 or more, a sum of squares of 2^24 or more)
// and where fewer than sixteen remain; returns how many it painted. Reads
// top[0, n] and bottom[0, n] for the n it paints, and writes only the first
// three bytes of each of those n pixels.
int32_t PaintZeroOffsetJetAvx512(uint8_t* pixels, const uint16_t* top, const uint16_t* bottom, int32_t count,
                                 float scale);

// The pixels PaintJetGreyRow paints for a range [0, hi] (a map whose offset
// is 0 and whose single scale is `scale`: the index of a sample is its single
// product with the scale, clamped and truncated), sixteen samples at a time;
// returns how many it painted, count rounded down to a multiple of sixteen.
// Writes only the first three bytes of each of those pixels.
int32_t PaintZeroOffsetGreyAvx512(uint8_t* pixels, const uint16_t* samples, int32_t count, float scale);

// PaintRegionWords's words for labels[0, n), n count rounded down to a
// multiple of sixteen; returns n. words may be labels itself. palette: the
// sixteen palette words, label k & 15 taking palette[k & 15] and label 0
// taking 0.
int32_t PaintRegionWordsAvx512(uint32_t* words, const uint32_t* labels, int32_t count, const uint32_t* palette);

}  // namespace edgeseg::display::detail
