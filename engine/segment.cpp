#include "engine/segment.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "engine/banded_segment.h"
#include "engine/threshold.h"
#include "gradient/exact_sums.h"
#include "gradient/roberts.h"
#include "regions/bit_mask.h"
#include "regions/erosion.h"
#include "regions/fill.h"
#include "regions/labelling.h"

namespace edgeseg {

namespace {

// Samples between two checks of a cancellation token in a banded stage.
constexpr int64_t kCancelBandSamples = int64_t{1} << 22;

// Sum and SumSq of the gradient's interior, as GradientStatistics adds them,
// from gradient rows recomputed one at a time from the image: the gradient
// buffer itself is overwritten by the rest of the analysis meanwhile. Checks
// cancel every few rows: the analysis waits for it before it can leave.
void InteriorSumsFromImage(double& sum, double& sumSq, const uint16_t* image, int32_t width, int32_t height,
                           int64_t stride, const CancelToken* cancel, const RowsReady* ready) {
  const int32_t gw = width - 1;
  const int32_t gh = height - 1;
  if (gw < 3 || gh < 3) return;
  std::vector<float> row(static_cast<size_t>(gw));
  for (int32_t y = 1; y < gh - 1; ++y) {
    if (y % 64 == 0) ThrowIfCancelled(cancel);
    std::optional<RowsReady::Reading> reading;
    if (ready != nullptr) reading.emplace(*ready, y + 2);
    gradient::RobertsGradient(row.data(), image + y * stride, width, 2, stride);
    gradient::detail::AddInteriorRow(sum, sumSq, row.data(), gw);
  }
}

// Longest gradient row whose sums are added beside the rest (4 MiB of floats).
constexpr int32_t kMostSideRowSamples = int32_t{1} << 20;

}  // namespace

namespace {

// Sum and SumSq of the gradient for the whole record: beside the rest when
// there are threads to spare and a gradient row of their own would not add
// noticeably to the memory of the image, else in turn. Set() puts Mean and
// StdDev into the record once the sums are done.
class Moments {
 public:
  Moments(bool wanted, const ImageView& image, int32_t threads, const CancelToken* cancel,
          const RowsReady* ready = nullptr) {
    if (!wanted) return;
    sums_.emplace(threads > 1 && image.width - 1 <= kMostSideRowSamples, [=, this] {
      InteriorSumsFromImage(sum_, sumSq_, image.data, image.width, image.height, image.stride, cancel, ready);
    });
  }
  void Set(gradient::GradientStats& stats) {
    if (!sums_ || set_) return;
    sums_->Wait();
    gradient::detail::SetMoments(stats, sum_, sumSq_);
    set_ = true;
  }

 private:
  double sum_ = 0.0;
  double sumSq_ = 0.0;
  bool set_ = false;
  std::optional<SideTask> sums_;
};

std::string SizeText(int32_t width, int32_t height) { return std::to_string(width) + " x " + std::to_string(height); }

// The shortest text that reads back as value (1.5, 30, nan, -inf).
std::string FloatText(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// A caller's mistake is refused before any sample is read, with the values
// that make it one.
void CheckArguments(const ImageView& image, const SegmentOptions& options) {
  const int32_t width = image.width;
  const int32_t height = image.height;
  if (width < 1 || height < 1) throw std::invalid_argument("image has no pixels: " + SizeText(width, height));
  if (width - 1 < 3 || height - 1 < 3) {
    throw std::domain_error("gradient grid has no interior: the image is " + SizeText(width, height) +
                            " pixels, the analysis needs at least 4 x 4");
  }
  if (image.data == nullptr) {
    throw std::invalid_argument("the image is null (" + SizeText(width, height) + " expected)");
  }
  if (image.stride != 0 && image.stride < width) {
    throw std::invalid_argument("stride " + std::to_string(image.stride) + " is below the width " +
                                std::to_string(width));
  }
  // The last row's end must be an offset the pointer arithmetic can hold.
  if (image.stride > (std::numeric_limits<int64_t>::max() - width) / height) {
    throw std::invalid_argument("stride " + std::to_string(image.stride) + " times the height " +
                                std::to_string(height) + " overflows");
  }
  if (options.threads < 0 || options.threads > kMostThreads) {
    throw std::invalid_argument("threads " + std::to_string(options.threads) + " is outside 0 to " +
                                std::to_string(kMostThreads) + " (0: the default)");
  }
  if (options.threshold && !(std::isfinite(*options.threshold) && *options.threshold >= 0.0f)) {
    throw std::invalid_argument("threshold " + FloatText(*options.threshold) +
                                " is not a gradient value (a finite number, 0 or above)");
  }
}

// The view with its stride given: 0 stands for packed rows.
ImageView WithStride(const ImageView& image) {
  ImageView view = image;
  if (view.stride == 0) view.stride = view.width;
  return view;
}

int32_t Threads(const SegmentOptions& options) { return options.threads > 0 ? options.threads : DefaultThreads(); }

// The given threshold, else the histogram's.
float Threshold(const gradient::GradientStats& stats, const SegmentOptions& options) {
  return options.threshold ? *options.threshold : engine::SelectThreshold(stats);
}

// Edges, then edges plus every area they enclose, on the gradient grid; back
// onto the pixel grid, shrunk by one pixel; its regions numbered.
void MaskRegions(engine::detail::BandedSegmentation& result, const ImageView& image, uint32_t minSize, int32_t threads,
                 const CancelToken* cancel, const engine::detail::BesideFill& besideFill = {}) {
  const int32_t width = result.width;
  const int32_t height = result.height;
  const int32_t gw = width - 1;
  const int32_t gh = height - 1;
  // A narrow image's masks are kept by columns, the whole analysis but the
  // numbering done on their transposes (regions/bit_mask.h).
  const bool byColumns = regions::KeepByColumns(width, height);
  {
    LargeArray<uint64_t> edges(
        static_cast<size_t>(byColumns ? regions::BitStride(gh) * gw : regions::BitStride(gw) * gh));
    if (byColumns) {
      gradient::BinariseGradientColumns(edges.data(), image.data, width, height, image.stride,
                                        result.analysis.threshold, threads);
    } else {
      gradient::BinariseGradientBits(edges.data(), image.data, width, height, image.stride, result.analysis.threshold,
                                     threads);
    }
    ThrowIfCancelled(cancel);
    // The image previews need no more than the gradient's range: a caller
    // with threads to share starts them here, beside the rest.
    if (besideFill) besideFill(result.analysis);
    // On two threads the fill keeps to one: the strips' labelling costs
    // more than a second thread saves, and the caller's work beside the fill
    // would take that thread's CPU (docs/performance.md).
    const int32_t fillThreads = threads > 2 ? threads : 1;
    if (byColumns) {
      regions::FillEnclosedAreas(edges.data(), gh, gw, fillThreads, cancel);
      ThrowIfCancelled(cancel);
      result.pixelMask = LargeArray<uint64_t>(static_cast<size_t>(regions::BitStride(height) * width));
      regions::TransferAndErode(result.pixelMask.data(), edges.data(), height, width, threads);
    } else {
      regions::FillEnclosedAreas(edges.data(), gw, gh, fillThreads, cancel);
      ThrowIfCancelled(cancel);
      result.pixelMask = LargeArray<uint64_t>(static_cast<size_t>(regions::BitStride(width) * height));
      regions::TransferAndErode(result.pixelMask.data(), edges.data(), width, height, threads);
    }
  }
  ThrowIfCancelled(cancel);
  result.regions = regions::RegionNumbering(result.pixelMask.data(), width, height, minSize, threads, byColumns);
}

}  // namespace

Segmentation Segment(const ImageView& view, const SegmentOptions& options) {
  CheckArguments(view, options);
  const ImageView image = WithStride(view);
  const int32_t width = view.width;
  const int32_t height = view.height;
  const int32_t t = Threads(options);
  const CancelToken* cancel = options.cancel;
  const int32_t gw = width - 1;
  const int32_t gh = height - 1;
  Segmentation segmentation;
  segmentation.width = width;
  segmentation.height = height;
  segmentation.labels = LargeArray<uint32_t>(static_cast<size_t>(width) * static_cast<size_t>(height));
  uint32_t* labels = segmentation.labels.data();
  engine::detail::BandedSegmentation result;
  result.width = width;
  result.height = height;
  Moments moments(options.record == GradientRecord::kWhole, image, t, cancel);
  Analysis& analysis = result.analysis;
  if (options.onGradient) {
    // The caller reads the gradient whole: stored in the labels buffer, in
    // bands of rows when it can be cancelled (each gradient row depends on
    // two image rows only, so the result is the same).
    float* gradient = reinterpret_cast<float*>(labels);
    const int32_t bandRows =
        cancel != nullptr ? std::max<int32_t>(1, static_cast<int32_t>(kCancelBandSamples / width)) : gh;
    for (int32_t row = 0; row < gh; row += bandRows) {
      ThrowIfCancelled(cancel);
      const int32_t rows = std::min(bandRows, gh - row);
      gradient::RobertsGradient(gradient + static_cast<size_t>(row) * static_cast<size_t>(gw),
                                image.data + row * image.stride, width, rows + 1, image.stride, t);
    }
    analysis.stats = gradient::GradientSummary(gradient, gw, gh, t);
    analysis.threshold = Threshold(analysis.stats, options);
    ThrowIfCancelled(cancel);
    moments.Set(analysis.stats);
    options.onGradient(gradient, analysis.stats);
  } else {
    // Otherwise computed again wherever it is read: a Roberts sample costs
    // less than its trip through memory.
    analysis.stats = gradient::ImageGradientSummary(image.data, width, height, image.stride, t, cancel);
    analysis.threshold = Threshold(analysis.stats, options);
  }
  ThrowIfCancelled(cancel);
  MaskRegions(result, image, options.minSize, t, cancel);
  ThrowIfCancelled(cancel);
  result.regions.All(labels, t);
  analysis.regionCount = result.regions.Count();
  moments.Set(analysis.stats);
  segmentation.analysis = analysis;
  return segmentation;
}

namespace engine::detail {

BandedSegmentation SegmentInBands(const ImageView& view, const SegmentOptions& options, const BesideFill& besideFill,
                                  const RowsReady* ready) {
  CheckArguments(view, options);
  const ImageView image = WithStride(view);
  const int32_t t = Threads(options);
  BandedSegmentation result;
  result.width = view.width;
  result.height = view.height;
  Moments moments(options.record == GradientRecord::kWhole, image, t, options.cancel, ready);
  Analysis& analysis = result.analysis;
  analysis.stats =
      gradient::ImageGradientSummary(image.data, image.width, image.height, image.stride, t, options.cancel, ready);
  // The summary reads no frame row: the binarisation reads the last one too.
  if (ready != nullptr) ready->WaitFor(image.height);
  analysis.threshold = Threshold(analysis.stats, options);
  ThrowIfCancelled(options.cancel);
  MaskRegions(result, image, options.minSize, t, options.cancel, besideFill);
  analysis.regionCount = result.regions.Count();
  moments.Set(analysis.stats);
  return result;
}

}  // namespace engine::detail

}  // namespace edgeseg
