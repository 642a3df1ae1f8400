#include "engine/segment.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/parallel.h"
#include "engine/threshold.h"
#include "engine/workspace.h"
#include "gradient/roberts.h"
#include "regions/erosion.h"
#include "regions/fill.h"
#include "regions/labelling.h"
#include "regions/transfer.h"

namespace edgeseg {

namespace {

// Samples between two checks of a cancellation token in a banded stage.
constexpr int64_t kCancelBandSamples = int64_t{1} << 22;

// Sum and SumSq of the gradient's interior, as GradientStatistics adds them,
// from gradient rows recomputed one at a time from the image: the gradient
// buffer itself is overwritten by the rest of the analysis meanwhile. Checks
// cancel every few rows: the analysis waits for it before it can leave.
void InteriorSumsFromImage(double& sum, double& sumSq, const uint16_t* image, int32_t width, int32_t height,
                           const CancelToken* cancel) {
  const int32_t gw = width - 1;
  const int32_t gh = height - 1;
  if (gw < 3 || gh < 3) return;
  std::vector<float> row(static_cast<size_t>(gw));
  for (int32_t y = 1; y < gh - 1; ++y) {
    if (y % 64 == 0) ThrowIfCancelled(cancel);
    gradient::RobertsGradient(row.data(), image + static_cast<size_t>(y) * static_cast<size_t>(width), width, 2);
    gradient::AddInteriorRow(sum, sumSq, row.data(), gw);
  }
}

// Longest gradient row whose sums are added beside the rest (4 MiB of floats).
constexpr int32_t kMostSideRowSamples = int32_t{1} << 20;

// The image's gradient grid, made span by span from the two image rows above
// and below each grid row (the samples RobertsGradient gives there). Checks
// cancel at the start of every 64th row.
gradient::GridSpans ImageGradient(const uint16_t* image, int32_t width, const CancelToken* cancel) {
  const auto w = static_cast<size_t>(width);
  return [image, w, cancel](float* scratch, int64_t row, int64_t column, int64_t count) -> const float* {
    if (row % 64 == 0 && column <= 1) ThrowIfCancelled(cancel);
    const uint16_t* top = image + static_cast<size_t>(row) * w + static_cast<size_t>(column);
    gradient::RobertsGradientRow(scratch, top, top + w, static_cast<size_t>(count));
    return scratch;
  };
}

}  // namespace

Analysis Segment(uint32_t* labels, const uint16_t* image, int32_t width, int32_t height,
                 const GradientVisitor& onGradient, int32_t threads, const CancelToken* cancel, GradientRecord record) {
  if (width < 1 || height < 1) throw std::invalid_argument("image has no pixels");
  const int32_t t = threads > 0 ? std::min(threads, kMostThreads) : DefaultThreads();
  const int32_t gw = width - 1;
  const int32_t gh = height - 1;
  if (gw < 3 || gh < 3) throw std::domain_error("gradient grid has no interior");
  const engine::AnalysisBuffers buffers(labels, width, height);
  Analysis analysis;

  // Sum and SumSq only for the whole record: beside the rest when there are
  // threads to spare and a gradient row of their own would not add
  // noticeably to the memory of the image, else in turn.
  const bool moments = record == GradientRecord::kWhole;
  double sum = 0.0;
  double sumSq = 0.0;
  std::optional<SideTask> sums;
  if (moments) {
    sums.emplace(t > 1 && gw <= kMostSideRowSamples,
                 [&] { InteriorSumsFromImage(sum, sumSq, image, width, height, cancel); });
  }
  bool momentsSet = !moments;
  auto setMoments = [&] {
    if (momentsSet) return;
    sums->Wait();
    gradient::SetMoments(analysis.stats, sum, sumSq);
    momentsSet = true;
  };

  if (onGradient) {
    // The caller reads the gradient whole: stored in the labels buffer, in
    // bands of rows when it can be cancelled (each gradient row depends on
    // two image rows only, so the result is the same).
    const int32_t bandRows =
        cancel != nullptr ? std::max<int32_t>(1, static_cast<int32_t>(kCancelBandSamples / width)) : gh;
    for (int32_t row = 0; row < gh; row += bandRows) {
      ThrowIfCancelled(cancel);
      const int32_t rows = std::min(bandRows, gh - row);
      gradient::RobertsGradient(buffers.gradient + static_cast<size_t>(row) * static_cast<size_t>(gw),
                                image + static_cast<size_t>(row) * static_cast<size_t>(width), width, rows + 1, t);
    }
    analysis.stats = gradient::GradientSummary(buffers.gradient, gw, gh, t);
  } else {
    // Otherwise computed again wherever it is read: a Roberts sample costs
    // less than its trip through memory, and the labels' fresh pages are
    // first touched by the smaller mask.
    analysis.stats = gradient::GradientSummary(ImageGradient(image, width, cancel), gw, gh, t);
  }
  analysis.threshold = engine::SelectThreshold(analysis.stats);
  ThrowIfCancelled(cancel);
  if (onGradient) {
    setMoments();
    onGradient(buffers.gradient, analysis.stats);
  }

  // Edges, then edges plus every area they enclose, on the gradient grid.
  gradient::BinariseGradient(buffers.gradientMask, image, width, height, analysis.threshold, t);
  ThrowIfCancelled(cancel);
  regions::FillEnclosedAreas(buffers.gradientMask, gw, gh, t, cancel);
  ThrowIfCancelled(cancel);

  // Back onto the pixel grid, shrunk by one pixel, then numbered.
  regions::GradientToPixelMask(buffers.pixelMask, buffers.gradientMask, width, height, t);
  ThrowIfCancelled(cancel);
  regions::ErodeInterior(buffers.pixelMask, width, height, t);
  ThrowIfCancelled(cancel);
  analysis.regionCount = regions::LabelRegions(buffers.labels, buffers.pixelMask, width, height, kRegionSizeLimit, t);
  setMoments();
  return analysis;
}

Segmentation Segment(const uint16_t* image, int32_t width, int32_t height, int32_t threads, const CancelToken* cancel) {
  if (width < 1 || height < 1) throw std::invalid_argument("image has no pixels");
  Segmentation result;
  result.width = width;
  result.height = height;
  result.labels = LargeArray<uint32_t>(static_cast<size_t>(width) * static_cast<size_t>(height));
  result.analysis = Segment(result.labels.data(), image, width, height, {}, threads, cancel);
  return result;
}

}  // namespace edgeseg
