// The whole analysis of an image in memory, without files: the Roberts
// gradient, its statistics, the automatic threshold, the edges with every
// area they enclose, that mask moved onto the pixel grid and shrunk by one
// pixel, and its 8-connected regions of more than ten pixels numbered 1, 2,
// 3, ... in the raster order of their first pixel. The program is this
// analysis between reading the image and writing the four files.
//
// image: width x height uint16 samples, row-major (values at their native
// bit depth; the input preview shows 0 to 4095). labels: width x height
// uint32, row-major.
#pragma once

#include <cstdint>
#include <functional>

// An installed header: its own includes are relative to it.
#include "../base/cancel.h"
#include "../base/large_block.h"
#include "../gradient/statistics.h"

namespace edgeseg {

// Regions of this many pixels or fewer are dropped.
inline constexpr uint32_t kRegionSizeLimit = 10;

struct Analysis {
  float threshold = 0.0f;         // the edge threshold the histogram gave
  gradient::GradientStats stats;  // of the gradient
  uint32_t regionCount = 0;       // labels run from 1 to regionCount
};

// Which fields of the gradient's record the analysis fills.
enum class GradientRecord {
  kWhole,    // every field: Mean and StdDev too, from the chains of rounded additions of Sum and SumSq
  kSummary,  // all but Mean and StdDev (left 0): what the threshold, its warning and the previews read
};

// Called once the gradient and its statistics exist and before their memory
// is reused: the last moment the gradient ((width - 1) x (height - 1) floats)
// can be read. From this call on the image is not read again. Only when
// given is the gradient stored whole; otherwise it is computed in row bands
// from the image each time it is needed.
using GradientVisitor = std::function<void(const float* gradient, const gradient::GradientStats& stats)>;

// Segments image into labels (written whole). Beyond the labels the analysis
// keeps its masks as bits (an eighth of a byte a pixel each, two at most at
// a time) and the gradient, when onGradient asks for it, in the labels
// buffer before they are written. Raises
// std::invalid_argument when width or height is below 1 and
// std::domain_error when the image is smaller than 4 x 4 (its gradient grid
// has no interior).
//
// threads: how many threads share the work (at most kMostThreads); 0 takes
// DefaultThreads() (base/parallel.h: EDGESEG_THREADS, else the CPUs the
// process may use). The result is the same for every count. With more than
// one, the gradient's Sum and SumSq (needed only for Mean and StdDev, so only
// for GradientRecord::kWhole) are added on a thread of their own from
// gradient rows recomputed from the image, beside the rest of the analysis.
//
// cancel: when given and set from another thread, the analysis raises
// Cancelled at its next check (between stages and bands of rows).
Analysis Segment(uint32_t* labels, const uint16_t* image, int32_t width, int32_t height,
                 const GradientVisitor& onGradient = {}, int32_t threads = 0, const CancelToken* cancel = nullptr,
                 GradientRecord record = GradientRecord::kWhole);

// Segment with labels of its own.
struct Segmentation {
  int32_t width = 0;
  int32_t height = 0;
  LargeArray<uint32_t> labels;  // width x height
  Analysis analysis;
};
Segmentation Segment(const uint16_t* image, int32_t width, int32_t height, int32_t threads = 0,
                     const CancelToken* cancel = nullptr);

}  // namespace edgeseg
