// The row kernels of the previews that have a form for each KernelForm
// (base/kernel_form.h), as one table per form, and the one place where the
// form is chosen from the CPU. Every form of a kernel gives the same pixels;
// the preview painter (preview_painter.h) runs the chosen one, and the tests
// run each runnable form against the others through KernelsOf.
//
// Pixels are as colour_maps.h paints them: 4 bytes each, blue, green, red,
// and a fourth byte that the jet rows leave as it was. The baseline forms
// live in colour_maps.cpp; the AVX-512 forms in jet_avx512.cpp, their
// instructions compiled for them alone, each leaving to the baseline form
// (the *From entries below) what its registers cannot give exactly.
#pragma once

#include <cstdint>

#include "base/kernel_form.h"
#include "display/colour_maps.h"

namespace edgeseg::display::detail {

struct DisplayKernels {
  // The region preview's pixels of labels[0, width) as whole pixel words:
  // label 0 black, any other RegionPalette[label mod 16], fourth byte 0.
  // words may be labels itself (each label is read before its word is
  // written), so rows of labels turn into their pixels in place.
  void (*regionWords)(uint32_t* words, const uint32_t* labels, int32_t width);
  // One row of the gradient preview straight from two image rows: the count
  // Roberts samples of gradient/roberts.h from top[0, count] and
  // bottom[0, count], mapped by map (FloatJetMap) as JetIndicesFloat maps
  // them and painted as PaintJetRow paints, without storing the samples or
  // their indices.
  void (*jetGradientRow)(uint8_t* pixels, const uint16_t* top, const uint16_t* bottom, int32_t count, JetMap map);
  // One input preview row straight from samples[0, width): mapped by map
  // (GreyJetMap) as JetIndicesGrey maps them and painted as PaintJetRow
  // paints. Each sample is mapped on its own: for many rows a table of
  // colours (PaintSampleWordsRow) costs less, unless greyRowsFromZero.
  void (*jetGreyRow)(uint8_t* pixels, const uint16_t* samples, int32_t width, JetMap map);
  // Whether jetGreyRow maps a range from 0 (a map whose offset is 0, a
  // single product a sample) sixteen samples at a time without a table,
  // faster than the table for rows of at least sixty-four.
  bool greyRowsFromZero;
};

// The kernels of form; std::invalid_argument when CanRun(form) is false.
const DisplayKernels& KernelsOf(KernelForm form);

// The kernels of FastestKernelForm(): chosen from the CPU once per process.
const DisplayKernels& ChosenKernels();

// The kernels, form by form.
void RegionWordsBaseline(uint32_t* words, const uint32_t* labels, int32_t width);
void RegionWordsAvx512(uint32_t* words, const uint32_t* labels, int32_t width);
void JetGradientRowBaseline(uint8_t* pixels, const uint16_t* top, const uint16_t* bottom, int32_t count, JetMap map);
void JetGradientRowAvx512(uint8_t* pixels, const uint16_t* top, const uint16_t* bottom, int32_t count, JetMap map);
void JetGreyRowBaseline(uint8_t* pixels, const uint16_t* samples, int32_t width, JetMap map);
void JetGreyRowAvx512(uint8_t* pixels, const uint16_t* samples, int32_t width, JetMap map);

// The baseline forms from column (or sample) c of the row on, for the wider
// forms to finish a row with.
void RegionWordsFrom(uint32_t* words, const uint32_t* labels, int32_t width, int32_t c);
void JetGradientRowFrom(uint8_t* pixels, const uint16_t* top, const uint16_t* bottom, int32_t count, JetMap map,
                        int32_t c);
void JetGreyRowFrom(uint8_t* pixels, const uint16_t* samples, int32_t width, JetMap map, int32_t c);

}  // namespace edgeseg::display::detail
