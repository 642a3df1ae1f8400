// The whole analysis of an image in memory, without files: the Roberts
// gradient, its statistics, the edge threshold (automatic unless given), the
// edges with every area they enclose, that mask moved onto the pixel grid and
// shrunk by one pixel, and its 8-connected regions of more than minSize
// pixels numbered 1, 2, 3, ... in the raster order of their first pixel. The
// program is this analysis between reading the image and writing the four
// files.
//
// image: an ImageView of uint16 samples (values at their native bit depth;
// the input preview shows 0 to 4095), rows `stride` samples apart, so that a
// sub-image or a numpy view is read where it is. labels: width x height
// uint32, row-major, packed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

// An installed header: its own includes are relative to it.
#include "../base/cancel.h"
#include "../base/large_block.h"
#include "../gradient/statistics.h"

namespace edgeseg {

// Regions of this many pixels or fewer are dropped unless the options say
// otherwise.
inline constexpr uint32_t kRegionSizeLimit = 10;

// width x height samples; row y starts at data + y * stride. stride >= width
// (0 stands for width: packed rows).
struct ImageView {
  const uint16_t* data = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int64_t stride = 0;
};

struct Analysis {
  float threshold = 0.0f;         // the edge threshold used: the histogram's, or the one given
  gradient::GradientStats stats;  // of the gradient
  uint32_t regionCount = 0;       // labels run from 1 to regionCount
};

// Which fields of the gradient's record the analysis fills.
enum class GradientRecord {
  kWhole,    // every field: Mean and StdDev too, from the chains of rounded additions of Sum and SumSq
  kSummary,  // all but Mean and StdDev (left 0): what the threshold, its warning and the previews read
};

// Called once the gradient and its statistics exist and before their memory
// is reused: the last moment the gradient ((width - 1) x (height - 1) floats,
// packed) can be read. Only when given is the gradient stored whole;
// otherwise it is computed in row bands from the image each time it is
// needed.
using GradientVisitor = std::function<void(const float* gradient, const gradient::GradientStats& stats)>;

struct SegmentOptions {
  // How many threads share the work: 0 takes DefaultThreads()
  // (base/parallel.h: EDGESEG_THREADS, else the CPUs the process may use),
  // else 1 to kMostThreads. The result is the same for every count. With
  // more than one, the gradient's Sum and SumSq (needed only for Mean and
  // StdDev, so only for GradientRecord::kWhole) are added on a thread of
  // their own beside the rest of the analysis.
  int32_t threads = 0;
  // When given and set from another thread, the analysis raises Cancelled at
  // its next check (between stages and bands of rows).
  const CancelToken* cancel = nullptr;
  GradientRecord record = GradientRecord::kWhole;
  GradientVisitor onGradient;
  // A gradient sample above the threshold is an edge. None: the automatic
  // threshold from the gradient histogram (engine/threshold.h). A given one
  // is finite and not negative.
  std::optional<float> threshold;
  // The largest region dropped, in pixels (0 keeps every region).
  uint32_t minSize = kRegionSizeLimit;
};

// The labels and the analysis of one image.
struct Segmentation {
  int32_t width = 0;
  int32_t height = 0;
  LargeArray<uint32_t> labels;  // width x height, packed
  Analysis analysis;
};

// Segments image. Beyond the labels the analysis keeps its masks as bits (an
// eighth of a byte a pixel each, two at most at a time), the gradient when
// onGradient asks for it (in the labels before they are written); the
// samples are read in place, and those between a row's end and the next row
// never. Every
// argument is checked before a sample is read, each refusal naming the
// values given: std::invalid_argument for a null image, a width or height
// below 1, a stride below the width, a thread count outside 0 to
// kMostThreads and a negative or non-finite threshold; std::domain_error for
// an image smaller than 4 x 4 (its gradient grid has no interior).
Segmentation Segment(const ImageView& image, const SegmentOptions& options = {});

}  // namespace edgeseg
