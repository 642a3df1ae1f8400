// The analysis of engine/segment.h without a labels buffer: the regions are
// kept as the shrunk pixel mask's bits and their numbering
// (regions/labelling.h), from which any band of labels is made on demand.
// The command writes its outputs band by band from this, so that beyond the
// image a run needs about a quarter of a byte a pixel (two bit masks at
// most at a time) and the numbering's tables. Segment is this analysis with
// the labels made whole at its end.
#pragma once

#include <cstdint>
#include <functional>

#include "base/large_block.h"
#include "base/rows_ready.h"
#include "engine/segment.h"
#include "regions/labelling.h"

namespace edgeseg::engine::detail {

struct BandedSegmentation {
  int32_t width = 0;
  int32_t height = 0;
  Analysis analysis;
  // The shrunk pixel mask, width x height bits (regions/bit_mask.h), kept by
  // columns when regions::KeepByColumns(width, height).
  LargeArray<uint64_t> pixelMask;
  regions::RegionNumbering regions;  // reads pixelMask, which moves with it
};

// Called with the statistics and the threshold just before the fill of
// enclosed areas, the analysis's one stage on a single thread: a caller with
// threads to share can start work of its own there that needs only the image
// and the statistics (the command starts writing its input and gradient
// previews), without slowing the stages shared among the threads.
using BesideFill = std::function<void(const Analysis& analysis)>;

// Segment's analysis of image with the same checks, threshold, statistics
// (as options.record asks) and regions; options.onGradient is not called
// (the gradient is never stored whole here). With ready (may be null), the
// image is still being read on another thread: the gradient summary (and
// the sums of the whole record) reads each row once ready says it is final,
// so that it runs while the rest is decoded, and every later stage starts
// once all rows were; raises RowsAbandoned when the reader gives up.
BandedSegmentation SegmentInBands(const ImageView& image, const SegmentOptions& options,
                                  const BesideFill& besideFill = {}, const RowsReady* ready = nullptr);

}  // namespace edgeseg::engine::detail
