// The record of statistics.h from passes over a grid: rows shared out among
// threads, each thread's rows gathered in a SampleSummary of its own
// (histogram.h), the parts merged exactly, and the fields that follow from
// the histogram, the range and the sums (exact_sums.h) set last.
#include "gradient/statistics.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "base/rows_ready.h"
#include "gradient/exact_sums.h"
#include "gradient/histogram.h"
#include "gradient/kernels.h"
#include "gradient/roberts.h"
#include "gradient/statistics_detail.h"

namespace edgeseg::gradient {

using detail::GridSpans;
using detail::kGridSpan;
using detail::SampleSummary;

namespace {

// The first sample in the order the statistics compare them (sample 0, then
// the interior row by row) that is a zero: the sign a zero minimum or
// maximum takes from sample-order comparisons.
float FirstZero(const GridSpans& spans, size_t w, size_t h) {
  std::vector<float> scratch(std::min(static_cast<size_t>(kGridSpan), std::max<size_t>(w, 3) - 2));
  const float first = *spans(scratch.data(), 0, 0, 1);
  if (first == 0.0f) return first;
  for (size_t y = 1; y + 1 < h; ++y) {
    for (size_t x = 1; x + 1 < w; x += kGridSpan) {
      const size_t n = std::min(static_cast<size_t>(kGridSpan), w - 1 - x);
      const float* v = spans(scratch.data(), static_cast<int64_t>(y), static_cast<int64_t>(x), static_cast<int64_t>(n));
      for (size_t i = 0; i < n; ++i) {
        if (v[i] == 0.0f) return v[i];
      }
    }
  }
  return 0.0f;
}

// The samples of a grid in memory, width w, found where they are.
GridSpans GridInMemory(const float* values, size_t w) {
  return [values, w](float*, int64_t row, int64_t column, int64_t) {
    return values + static_cast<size_t>(row) * w + static_cast<size_t>(column);
  };
}

// The record's scalar fields that follow from the histogram.
void SetPositions(GradientStats& stats) {
  const int64_t n = stats.SampleCount;
  // Cumulative shares as exact integer tests: C / n > 1 % and C / n >= 99 %.
  // n is below 2^46 for any buffer that fits in memory, so 100 * C and
  // 99 * n cannot overflow.
  int64_t cumulative = 0;
  for (int32_t k = 0; k < kHistogramBins; ++k) {
    cumulative += stats.Histogram[k];
    if (100 * cumulative > n) {
      stats.Percentile1 = static_cast<float>(k);
      break;
    }
  }
  cumulative = 0;
  for (int32_t k = 0; k < kHistogramBins; ++k) {
    cumulative += stats.Histogram[k];
    if (100 * cumulative >= 99 * n) {
      stats.Percentile99 = static_cast<float>(k);
      break;
    }
  }
  // Strictly greater: on equal counts the lower bin stays the peak.
  for (int32_t k = 0; k < kHistogramBins; ++k) {
    if (stats.Histogram[k] > stats.PeakCount) {
      stats.PeakCount = stats.Histogram[k];
      stats.PeakPosition = static_cast<float>(k);
    }
  }
}

// Minimum and maximum as sample-order comparisons give them, with the sign
// of a zero result taken from the first zero.
void SetRange(GradientStats& stats, float lowest, float highest, const GridSpans& spans, size_t w, size_t h) {
  stats.Min = lowest == 0.0f ? FirstZero(spans, w, h) : lowest;
  stats.Max = highest == 0.0f ? FirstZero(spans, w, h) : highest;
}

// Rows [begin, end) of a grid w wide into summary, each row's interior
// shown by showRow(summary, y). The tables' 32-bit counts are folded into
// histogram before any of them could overflow: `pending` counts the samples
// shown since the last fold, across calls.
template <typename ShowRow>
void SummariseRows(SampleSummary& summary, int64_t* histogram, size_t& pending, size_t w, size_t begin, size_t end,
                   ShowRow& showRow) {
  for (size_t y = begin; y < end; ++y) {
    showRow(summary, y);
    pending += w - 2;
    if (pending >= (size_t{1} << 30)) {
      summary.FoldInto(histogram);
      pending = 0;
    }
  }
}

// The interior of row y of the grid spans gives, in spans of at most
// kGridSpan samples.
void ShowGridRow(SampleSummary& summary, std::vector<float>& scratch, const GridSpans& spans, size_t w, size_t y) {
  for (size_t x = 1; x + 1 < w; x += kGridSpan) {
    const size_t n = std::min(static_cast<size_t>(kGridSpan), w - 1 - x);
    const float* v = spans(scratch.data(), static_cast<int64_t>(y), static_cast<int64_t>(x), static_cast<int64_t>(n));
    size_t i = summary.Eights(v, n);
    for (; i < n; ++i) summary.One(v[i]);
  }
}

// Gradient samples of a row made at a time where they cannot be kept in
// registers: few enough to stay in the first-level cache.
constexpr size_t kImageSpan = 256;

// count gradient samples of one grid row, from image rows top and bottom
// (RobertsGradientRow's samples), shown to summary. The kernel takes them
// from registers straight into the summary; the few the registers cannot
// give exactly (pixels of 2^15 and more, sums of squares of 2^24 and more)
// it takes through a small buffer, and the row's tail (all of it in the
// portable build) takes the general form through the same buffer.
void ShowImageRow(SampleSummary& summary, const uint16_t* top, const uint16_t* bottom, size_t count,
                  const detail::GradientKernels& kernels) {
  float buffer[kImageSpan];
  size_t x = kernels.summaryRow(summary, top, bottom, count, buffer);
  while (x < count) {
    const size_t n = std::min(kImageSpan, count - x);
    RobertsGradientRow(buffer, top + x, bottom + x, n);
    size_t i = summary.Eights(buffer, n);
    for (; i < n; ++i) summary.One(buffer[i]);
    x += n;
  }
}

// The record of the interior rows of a grid w x h whose first sample is
// sampleZero, without Mean and StdDev: the rows are shared out among
// threads in chunks, and each thread gathers the chunks it takes into its
// own part, which starts from sample 0 as the whole pass does. The parts
// combine exactly whichever rows each took: counts add, and the minimum and
// maximum of samples that are never NaN nor -0 (but for a NaN first sample,
// which every part keeps) do not depend on the order of comparison.
// makeShowRow() gives each part its own row visitor (with its own scratch);
// setRange(stats, lowest, highest) sets Min and Max from the parts' minimum
// and maximum, before the positions that depend on them.
template <typename MakeShowRow, typename SetMinMax>
GradientStats SummariseGrid(float sampleZero, size_t w, size_t h, int32_t threads, const MakeShowRow& makeShowRow,
                            const SetMinMax& setRange) {
  GradientStats stats;
  stats.SampleCount = static_cast<int64_t>(w - 2) * static_cast<int64_t>(h - 2);
  const auto rows = static_cast<int64_t>(h - 2);
  const int64_t grain = (int64_t{1} << 16) / static_cast<int64_t>(w) + 1;
  struct Part {
    explicit Part(float firstSample, decltype(makeShowRow()) show) : summary(firstSample), showRow(std::move(show)) {}
    SampleSummary summary;
    int64_t histogram[kHistogramBins] = {};
    size_t pending = 0;
    decltype(makeShowRow()) showRow;
  };
  std::vector<std::unique_ptr<Part>> results(static_cast<size_t>(PartCount(rows, threads, grain)));
  ParallelChunks(rows, threads, grain, [&](int64_t begin, int64_t end, int32_t worker) {
    std::unique_ptr<Part>& part = results[static_cast<size_t>(worker)];
    if (!part) part = std::make_unique<Part>(sampleZero, makeShowRow());
    SummariseRows(part->summary, part->histogram, part->pending, w, static_cast<size_t>(begin) + 1,
                  static_cast<size_t>(end) + 1, part->showRow);
  });
  float lowest = sampleZero;
  float highest = sampleZero;
  for (const auto& part : results) {
    if (!part) continue;
    part->summary.FoldInto(part->histogram);
    const float low = part->summary.Lowest();
    const float high = part->summary.Highest();
    lowest = low < lowest ? low : lowest;
    highest = high > highest ? high : highest;
    for (int32_t k = 0; k < kHistogramBins; ++k) stats.Histogram[k] += part->histogram[k];
  }
  setRange(stats, lowest, highest);
  SetPositions(stats);
  return stats;
}

}  // namespace

GradientStats GradientSummary(const float* values, int32_t width, int32_t height, int32_t threads) {
  return detail::GradientSummary(GridInMemory(values, static_cast<size_t>(std::max(width, 0))), width, height, threads);
}

GradientStats ImageGradientSummary(const uint16_t* image, int32_t width, int32_t height, int64_t stride,
                                   int32_t threads, const CancelToken* cancel, const RowsReady* ready) {
  return detail::ImageGradientSummary(image, width, height, stride, threads, cancel, detail::ChosenKernels(), ready);
}

GradientStats GradientStatistics(const float* values, int32_t width, int32_t height, int32_t threads) {
  if (width < 3 || height < 3) throw std::domain_error("gradient grid has no interior");
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  double sum = 0.0;
  double sumSq = 0.0;
  if (threads > 1) {
    // The sums' chains beside the shared-out summary.
    SideTask sums(true, [&] {
      for (size_t y = 1; y + 1 < h; ++y) detail::AddInteriorRow(sum, sumSq, values + y * w, width);
    });
    GradientStats stats = GradientSummary(values, width, height, threads);
    sums.Wait();
    detail::SetMoments(stats, sum, sumSq);
    return stats;
  }

  GradientStats stats;
  // One pass gathers both passes' results: the histogram counts do not
  // depend on the order in which samples are counted. Sum and SumSq are
  // added in sample order, row by row (AccumulateSums).
  const auto summary = std::make_unique<SampleSummary>(values[0]);
  size_t pending = 0;
  const auto showRow = [&](SampleSummary& visit, size_t y) {
    detail::AccumulateAndSummarise(sum, sumSq, values + y * w + 1, w - 2, visit);
  };
  SummariseRows(*summary, stats.Histogram, pending, w, 1, h - 1, showRow);
  summary->FoldInto(stats.Histogram);
  SetRange(stats, summary->Lowest(), summary->Highest(), GridInMemory(values, w), w, h);
  stats.SampleCount = static_cast<int64_t>(w - 2) * static_cast<int64_t>(h - 2);
  detail::SetMoments(stats, sum, sumSq);
  SetPositions(stats);
  return stats;
}

namespace detail {

GradientStats GradientSummary(const GridSpans& spans, int32_t width, int32_t height, int32_t threads) {
  // Without interior samples the mean would be 0 / 0; that is reported as an
  // error rather than returned as a NaN record.
  if (width < 3 || height < 3) throw std::domain_error("gradient grid has no interior");
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  float first[1];
  return SummariseGrid(
      *spans(first, 0, 0, 1), w, h, threads,
      [&] {
        return [&spans, w, scratch = std::vector<float>(std::min(static_cast<size_t>(kGridSpan), w - 2))](
                   SampleSummary& summary, size_t y) mutable { ShowGridRow(summary, scratch, spans, w, y); };
      },
      [&](GradientStats& stats, float lowest, float highest) { SetRange(stats, lowest, highest, spans, w, h); });
}

GradientStats ImageGradientSummary(const uint16_t* image, int32_t width, int32_t height, int64_t stride,
                                   int32_t threads, const CancelToken* cancel, const GradientKernels& kernels,
                                   const RowsReady* ready) {
  if (width < 4 || height < 4) throw std::domain_error("gradient grid has no interior");
  // Rows that overlap are no image: refused rather than summed.
  if (stride < width) {
    throw std::invalid_argument("stride " + std::to_string(stride) + " is below the width " + std::to_string(width));
  }
  const size_t w = static_cast<size_t>(width);
  const auto s = static_cast<size_t>(stride);
  float sampleZero = 0.0f;
  if (ready != nullptr) {
    const RowsReady::Reading reading(*ready, 2);
    RobertsGradientRow(&sampleZero, image, image + s, 1);
  } else {
    RobertsGradientRow(&sampleZero, image, image + s, 1);
  }
  return SummariseGrid(
      sampleZero, w - 1, static_cast<size_t>(height) - 1, threads,
      [&] {
        return [image, w, s, cancel, ready, &kernels](SampleSummary& summary, size_t y) {
          if (y % 64 == 0) ThrowIfCancelled(cancel);
          // Grid row y is made from image rows y and y + 1.
          std::optional<RowsReady::Reading> reading;
          if (ready != nullptr) reading.emplace(*ready, static_cast<int64_t>(y) + 2);
          const uint16_t* top = image + y * s + 1;
          ShowImageRow(summary, top, top + s, w - 3, kernels);
        };
      },
      // A Roberts sample is a root of a sum of squares: every zero among
      // them is +0, so no first zero needs to be looked for.
      [](GradientStats& stats, float lowest, float highest) {
        stats.Min = lowest;
        stats.Max = highest;
      });
}

}  // namespace detail

}  // namespace edgeseg::gradient
