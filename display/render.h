// The painting of sample, label and gradient buffers into a 32-bit picture
// (bmp.h). Buffers are row-major of width x height; buffer row 0 is the
// picture's top row. The picture is resized to width x height first (height,
// then width, each only when it differs); only the first three bytes of each
// pixel are written.
#pragma once

#include <cstdint>

#include "display/bmp.h"

namespace edgeseg::display {

// Paints samples through JetTable over [lo, hi].
void DrawGrey(const uint16_t* samples, Picture& bitmap, int32_t width, int32_t height, int32_t lo, int32_t hi);

// Label 0 black, any other label RegionPalette[label mod 16].
void DrawRegions(const uint32_t* labels, Picture& bitmap, int32_t width, int32_t height);

// Paints float samples through JetTable over [lo, hi].
void DrawFloat(const float* samples, Picture& bitmap, int32_t width, int32_t height, float lo, float hi);

}  // namespace edgeseg::display
