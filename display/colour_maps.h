// Colour tables and the painting of sample, label and gradient buffers into a
// 32-bit picture. Buffers are row-major of width x height; buffer row 0 is the
// picture's top row. Only the first three bytes of each pixel are written.
#pragma once

#include <cstdint>

#include "display/Bitmap.h"

namespace Unitdisplib {

// Blue-to-red ramp: JetTable[channel][i], channel 0 red, 1 green, 2 blue.
extern const uint8_t JetTable[3][256];

// Sixteen label colours as pixel bytes: blue, green, red, 0.
extern const uint8_t RegionPalette[16][4];

// Paints samples through JetTable over [lo, hi].
void DrawGrey(const uint16_t* samples, Bitmap::Picture& bitmap, int32_t width, int32_t height, int32_t lo, int32_t hi);

// Label 0 black, any other label RegionPalette[label mod 16].
void DrawRegions(const uint32_t* labels, Bitmap::Picture& bitmap, int32_t width, int32_t height);

// Paints float samples through JetTable over [lo, hi].
void DrawFloat(const float* samples, Bitmap::Picture& bitmap, int32_t width, int32_t height, float lo, float hi);

// The JetTable entries DrawGrey and DrawFloat would paint, one byte per
// sample, so that a preview can be painted later without its samples.
// JetIndicesGrey may write over its own samples (indices ==
// reinterpret_cast<uint8_t*>(samples)): each sample is read before its bytes
// are overwritten.
void JetIndicesGrey(uint8_t* indices, const uint16_t* samples, int32_t width, int32_t height, int32_t lo, int32_t hi);
void JetIndicesFloat(uint8_t* indices, const float* samples, int32_t width, int32_t height, float lo, float hi);

// One picture row (4 x width bytes) from JetTable indices or from labels, as
// the renderers paint it; the fourth bytes keep their value.
void PaintJetRow(uint8_t* pixels, const uint8_t* indices, int32_t width);
void PaintRegionsRow(uint8_t* pixels, const uint32_t* labels, int32_t width);

}  // namespace Unitdisplib
