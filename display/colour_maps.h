// The two colour tables of the previews and the mapping of samples onto
// them: a blue-to-red ramp for the input and the gradient, a 16-colour
// palette for the labels. Buffers are row-major of width x height; pixel
// rows are 4 x width bytes (blue, green, red, then a fourth byte that is
// never written).
#pragma once

#include <cstdint>

namespace edgeseg::display {

// Blue-to-red ramp: JetTable[channel][i], channel 0 red, 1 green, 2 blue.
extern const uint8_t JetTable[3][256];

// Sixteen label colours as pixel bytes: blue, green, red, 0.
extern const uint8_t RegionPalette[16][4];

// The linear map of a display range [lo, hi] onto the 256 entries of
// JetTable, as the functions below that take lo and hi work it out: in
// extended precision, which costs more than painting a short row, so that a
// painter of many rows makes it once and passes it to the row painters.
struct JetMap {
  float scale;
  float offset;
};
JetMap GreyJetMap(int32_t lo, int32_t hi);  // over 16-bit sample values
JetMap FloatJetMap(float lo, float hi);     // over gradient samples

// The JetTable entries of the input and gradient previews, one byte per
// sample, so that a preview can be painted later without its samples.
// JetIndicesGrey may write over its own samples (indices ==
// reinterpret_cast<uint8_t*>(samples)): each sample is read before its bytes
// are overwritten.
void JetIndicesGrey(uint8_t* indices, const uint16_t* samples, int32_t width, int32_t height, int32_t lo, int32_t hi);
// JetIndicesFloat maps through a FloatJetMap: the gradient preview's general
// form paints its spans through it.
void JetIndicesFloat(uint8_t* indices, const float* samples, int32_t width, int32_t height, JetMap map);

// One picture row (4 x width bytes) from JetTable indices; the fourth bytes
// keep their value.
void PaintJetRow(uint8_t* pixels, const uint8_t* indices, int32_t width);

// The colour PaintJetRow gives JetTable index `index`, as a little-endian
// pixel word: blue in the low byte, then green, red, and 0.
uint32_t JetPixelWord(uint8_t index);

// The sample value from which on every sample takes the top ramp index
// under JetIndicesGrey's mapping over [lo, hi]: hi + 1 when lo <= hi (the
// mapping only rises, and one step past hi already lands above 255 however
// the scale and offset round), else 65535. A table of the words of samples
// 0 to this value covers every sample.
uint16_t GreyTableLast(int32_t lo, int32_t hi);

// One picture row from samples through `words`, the pixel word (as
// JetPixelWord gives them) of every sample value from 0 to `last`; a sample
// above last takes words[last] (GreyTableLast). The fourth bytes keep their
// value. One lookup a pixel where indices and then colours would take two.
void PaintSampleWordsRow(uint8_t* pixels, const uint16_t* samples, const uint32_t* words, int32_t width, uint16_t last);

}  // namespace edgeseg::display
