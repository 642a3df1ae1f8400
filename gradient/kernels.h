// The kernels of the gradient operations that have a form for each
// KernelForm (base/kernel_form.h), as one table per form, and the one place
// where the form is chosen from the CPU. Every form of a kernel gives the
// same bits; the operations of roberts.h and statistics.h run the chosen
// one, and the entries below that take a kernel set let the tests run each
// runnable form against the others.
//
// Each kernel works along one row of gradient samples from image rows top
// and bottom (sample k reads top[k], top[k + 1], bottom[k], bottom[k + 1]),
// takes what it can from the row's start and returns how much it took; the
// caller finishes the rest with the general form. The baseline forms live
// beside their operation (roberts.cpp, histogram.cpp), each wider form in a
// file of its own (bits_avx512.cpp, histogram_avx512.cpp), compiled for its
// instructions alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cancel.h"
#include "base/kernel_form.h"
#include "gradient/statistics.h"

namespace edgeseg::gradient::detail {

class SampleSummary;

struct GradientKernels {
  // BinariseGradientBits's words of one row, from word 0 on: bit k of word i
  // set where sample 64 i + k has a sum of squares above `most` (the largest
  // sum at or below the threshold). Writes at most `words` whole words and
  // stops before the first one it cannot take exactly; returns how many it
  // wrote. Word i reads top[64 i, 64 i + 64] and bottom[64 i, 64 i + 64].
  size_t (*bitWords)(uint64_t* out, const uint16_t* top, const uint16_t* bottom, size_t words, int64_t most);
  // ImageGradientSummary's samples of one row (RobertsGradientRow's) shown
  // to summary, from column 0 on, through scratch (room for eight) where the
  // registers cannot give them; returns how many it took, at most count.
  size_t (*summaryRow)(SampleSummary& summary, const uint16_t* top, const uint16_t* bottom, size_t count,
                       float* scratch);
};

// The kernels of form; std::invalid_argument when CanRun(form) is false.
const GradientKernels& KernelsOf(KernelForm form);

// The kernels of FastestKernelForm(): chosen from the CPU once per process.
const GradientKernels& ChosenKernels();

// The kernels, form by form.
size_t BitWordsBaseline(uint64_t* out, const uint16_t* top, const uint16_t* bottom, size_t words, int64_t most);
size_t BitWordsAvx512(uint64_t* out, const uint16_t* top, const uint16_t* bottom, size_t words, int64_t most);
size_t SummaryRowBaseline(SampleSummary& summary, const uint16_t* top, const uint16_t* bottom, size_t count,
                          float* scratch);
size_t SummaryRowAvx512(SampleSummary& summary, const uint16_t* top, const uint16_t* bottom, size_t count,
                        float* scratch);

// The public operations of the same names with the given kernels.
void BinariseGradientBits(uint64_t* mask, const uint16_t* image, int32_t width, int32_t height, int64_t stride,
                          float threshold, int32_t threads, const GradientKernels& kernels);
void BinariseGradientColumns(uint64_t* columns, const uint16_t* image, int32_t width, int32_t height, int64_t stride,
                             float threshold, int32_t threads, const GradientKernels& kernels);
GradientStats ImageGradientSummary(const uint16_t* image, int32_t width, int32_t height, int64_t stride,
                                   int32_t threads, const CancelToken* cancel, const GradientKernels& kernels,
                                   const RowsReady* ready = nullptr);

}  // namespace edgeseg::gradient::detail
