// The two colour tables of the previews and the mapping of samples onto
// them: a blue-to-red ramp for the input and the gradient, a 16-colour
// palette for the labels. Buffers are row-major of width x height; pixel
// rows are 4 x width bytes (blue, green, red, then a fourth byte that is
// never written).
#pragma once

#include <cstdint>

#include "base/kernel_form.h"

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
void JetIndicesFloat(uint8_t* indices, const float* samples, int32_t width, int32_t height, float lo, float hi);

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
void PaintSampleWordsRow(uint8_t* pixels, const uint16_t* samples, const uint32_t* words, int32_t width,
                         uint16_t last);

namespace detail {

// The row kernels of the previews, each in a given form (CanRun(form) must
// hold): the preview painter chooses its form once, and the tests run every
// form against the others. Those taking a JetMap take the map of [lo, hi]
// made beforehand (FloatJetMap, GreyJetMap). Every form gives the same
// pixels.
//
// The region preview's pixels of labels[0, width) as whole pixel words:
// label 0 black, any other RegionPalette[label mod 16], fourth byte 0. words
// may be labels itself (each label is read before its word is written), so
// rows of labels turn into their pixels in place.
void PaintRegionWords(uint32_t* words, const uint32_t* labels, int32_t width, KernelForm form);
// One row of the gradient preview straight from two image rows: the count
// Roberts samples of gradient/roberts.h from top[0, count] and
// bottom[0, count], mapped over [lo, hi] as JetIndicesFloat maps them and
// painted as PaintJetRow paints; the same pixels as those steps, without
// storing the samples or their indices.
void PaintJetGradientRow(uint8_t* pixels, const uint16_t* top, const uint16_t* bottom, int32_t count, float lo,
                         float hi, KernelForm form);
void PaintJetGradientRow(uint8_t* pixels, const uint16_t* top, const uint16_t* bottom, int32_t count, JetMap map,
                         KernelForm form);
// One input preview row straight from samples: mapped over [lo, hi] as
// JetIndicesGrey maps them and painted as PaintJetRow paints; the fourth
// bytes keep their value. Where lo is 0 the mapping is one single product a
// sample, and the AVX-512 form paints sixteen samples at a time from it
// without a table; elsewhere each sample is mapped on its own, and for many
// rows a table of colours (PaintSampleWordsRow) costs less.
void PaintJetGreyRow(uint8_t* pixels, const uint16_t* samples, int32_t width, int32_t lo, int32_t hi,
                     KernelForm form);
void PaintJetGreyRow(uint8_t* pixels, const uint16_t* samples, int32_t width, JetMap map, KernelForm form);

}  // namespace detail

}  // namespace edgeseg::display
