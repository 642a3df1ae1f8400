#include "driver/segment.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/parallel.h"
#include "driver/threshold.h"
#include "driver/workspace.h"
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

}  // namespace

Analysis Segment(uint32_t* labels, const uint16_t* image, int32_t width, int32_t height,
                 const GradientVisitor& onGradient, int32_t threads, const CancelToken* cancel) {
  if (width < 1 || height < 1) throw std::invalid_argument("image has no pixels");
  const int32_t t = threads > 0 ? std::min(threads, kMostThreads) : DefaultThreads();
  const int32_t gw = width - 1;
  const int32_t gh = height - 1;
  const driver::AnalysisBuffers buffers(labels, width, height);
  Analysis analysis;

  // In bands of rows when it can be cancelled (each gradient row depends on
  // two image rows only, so the result is the same): the first stage also
  // touches the fresh labels memory and takes the longest.
  const int32_t bandRows = cancel != nullptr ? std::max<int32_t>(1, static_cast<int32_t>(kCancelBandSamples / width)) : gh;
  for (int32_t row = 0; row < gh; row += bandRows) {
    ThrowIfCancelled(cancel);
    const int32_t rows = std::min(bandRows, gh - row);
    gradient::RobertsGradient(buffers.gradient + static_cast<size_t>(row) * static_cast<size_t>(gw),
                              image + static_cast<size_t>(row) * static_cast<size_t>(width), width, rows + 1, t);
  }
  ThrowIfCancelled(cancel);
  // The sums beside the rest need a gradient row of their own: not for rows
  // so long that it would add noticeably to the memory of the image.
  const bool sideSums = t > 1 && gw <= kMostSideRowSamples;
  double sum = 0.0;
  double sumSq = 0.0;
  SideTask sums(sideSums, [&] { InteriorSumsFromImage(sum, sumSq, image, width, height, cancel); });
  bool momentsSet = false;
  auto setMoments = [&] {
    if (momentsSet) return;
    sums.Wait();
    gradient::SetMoments(analysis.stats, sum, sumSq);
    momentsSet = true;
  };
  if (sideSums) {
    analysis.stats = gradient::GradientSummary(buffers.gradient, gw, gh, t);
  } else {
    // One thread or very long rows: the one-pass form, the gradient's own
    // samples.
    analysis.stats = gradient::GradientStatistics(buffers.gradient, gw, gh);
    momentsSet = true;
  }
  analysis.threshold = driver::SelectThreshold(analysis.stats);
  ThrowIfCancelled(cancel);
  if (onGradient) {
    setMoments();
    onGradient(buffers.gradient, analysis.stats);
  }

  // Edges, then edges plus every area they enclose, on the gradient grid.
  gradient::Binarise(buffers.gradientMask, buffers.gradient, gw, gh, analysis.threshold, t);
  ThrowIfCancelled(cancel);
  regions::FillEnclosedAreas(buffers.gradientMask, gw, gh, t, cancel);
  ThrowIfCancelled(cancel);

  // Back onto the pixel grid, shrunk by one pixel, then numbered.
  regions::GradientToPixelMask(buffers.pixelMask, buffers.gradientMask, width, height, t);
  ThrowIfCancelled(cancel);
  regions::ErodeInterior(buffers.pixelMask, width, height, t);
  ThrowIfCancelled(cancel);
  analysis.regionCount =
      regions::LabelRegions(buffers.labels, buffers.pixelMask, width, height, kRegionSizeLimit, t);
  setMoments();
  return analysis;
}

Segmentation Segment(const uint16_t* image, int32_t width, int32_t height, int32_t threads,
                     const CancelToken* cancel) {
  if (width < 1 || height < 1) throw std::invalid_argument("image has no pixels");
  Segmentation result;
  result.width = width;
  result.height = height;
  result.labels = LargeArray<uint32_t>(static_cast<size_t>(width) * static_cast<size_t>(height));
  result.analysis = Segment(result.labels.data(), image, width, height, {}, threads, cancel);
  return result;
}

}  // namespace edgeseg
