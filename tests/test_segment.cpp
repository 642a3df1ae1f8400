// The analysis in memory (engine/segment.h) and the command's block
// (engine/workspace.h).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "driver/run.h"
#include "engine/banded_segment.h"
#include "engine/segment.h"
#include "engine/threshold.h"
#include "engine/workspace.h"
#include "gradient/roberts.h"
#include "gradient/statistics.h"
#include "padded_rows.h"
#include "reference/analysis.h"
#include "regions/bit_mask.h"
#include "regions/fill.h"
#include "textimage/reader.h"
#include "textimage/writer.h"

namespace {

using edgeseg::gradient::GradientStats;
using testsupport::TempDir;

const std::string kSource = EDGESEG_SOURCE_DIR;

struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint16_t> samples;
};

// A text image file read with the library's reader.
Image ReadImage(const std::string& path) {
  Image image;
  edgeseg::textimage::TextImageReader reader(path);
  image.samples.resize(reader.Capacity());
  EXPECT_TRUE(reader.Read(image.samples.data(), image.width, image.height)) << path;
  image.samples.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
  return image;
}

// Options of the given thread count (and cancellation token).
edgeseg::SegmentOptions OnThreads(int32_t threads, const edgeseg::CancelToken* cancel = nullptr) {
  edgeseg::SegmentOptions options;
  options.threads = threads;
  options.cancel = cancel;
  return options;
}

std::string LabelText(const uint32_t* labels, int32_t width, int32_t height) {
  const auto text = edgeseg::reference::FormatRoiText(labels, width, height);
  return {text.data(), text.size()};
}

// The bundled sample: 22 regions, and the very labels the program writes.
TEST(Segment, BundledSampleGivesTheProgramsLabels) {
  const std::string input = kSource + "/examples/cells.txt";
  const Image image = ReadImage(input);
  ASSERT_EQ(image.samples.size(), static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
  ASSERT_FALSE(image.samples.empty());
  const edgeseg::Segmentation result = edgeseg::Segment({image.samples.data(), image.width, image.height});
  EXPECT_EQ(result.width, image.width);
  EXPECT_EQ(result.height, image.height);
  EXPECT_EQ(result.analysis.regionCount, 22u);
  const uint32_t* labels = result.labels.data();
  const size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  EXPECT_EQ(*std::max_element(labels, labels + n), 22u);

  TempDir dir;
  const auto run = testsupport::RunEdgeseg(dir, {input, "out"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(LabelText(labels, image.width, image.height) == testsupport::ReadFile(dir / "out"));
}

// A token never set changes nothing, at every thread count; a set one stops
// the analysis (and the growth from the frame on its own) with Cancelled.
TEST(Segment, CancellationTokenStopsOnlyWhenSet) {
  const Image image = ReadImage(kSource + "/examples/cells.txt");
  const size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  const edgeseg::Segmentation plain = edgeseg::Segment({image.samples.data(), image.width, image.height}, OnThreads(1));
  for (const int32_t threads : {1, 2, 4}) {
    edgeseg::CancelToken token;
    const edgeseg::Segmentation watched =
        edgeseg::Segment({image.samples.data(), image.width, image.height}, OnThreads(threads, &token));
    EXPECT_TRUE(std::equal(plain.labels.data(), plain.labels.data() + n, watched.labels.data())) << threads;
    EXPECT_EQ(watched.analysis.regionCount, plain.analysis.regionCount);
    token.Request();
    EXPECT_THROW(edgeseg::Segment({image.samples.data(), image.width, image.height}, OnThreads(threads, &token)),
                 edgeseg::Cancelled)
        << threads;
  }
  // An open 600 x 600 grid: one flood covers it all from the first seed.
  std::vector<uint64_t> mask(static_cast<size_t>(edgeseg::regions::BitStride(600)) * 600, 0);
  edgeseg::CancelToken token;
  token.Request();
  EXPECT_THROW(edgeseg::regions::FillEnclosedAreas(mask.data(), 600, 600, 1, &token), edgeseg::Cancelled);
}

// Every golden case: the labels of the analysis are the committed label file.
TEST(Segment, GoldenInputsGiveTheCommittedLabels) {
  for (const char* name : {"stages", "flat", "ramp", "cells_crop"}) {
    const std::string dir = kSource + "/tests/golden/" + name + "/";
    const Image image = ReadImage(dir + "input.txt");
    const edgeseg::Segmentation result = edgeseg::Segment({image.samples.data(), image.width, image.height});
    const std::string expected = testsupport::ReadFile(dir + "out");
    ASSERT_FALSE(expected.empty()) << name;
    EXPECT_TRUE(LabelText(result.labels.data(), image.width, image.height) == expected) << name;
    const uint32_t* labels = result.labels.data();
    EXPECT_EQ(result.analysis.regionCount, *std::max_element(labels, labels + image.samples.size())) << name;
  }
}

// The record, the threshold and the gradient shown to the visitor are those
// of the gradient of the image; the visitor runs once.
TEST(Segment, ReportsTheGradientItsStatisticsAndTheThreshold) {
  const Image image = ReadImage(kSource + "/examples/cells.txt");
  const int32_t w = image.width;
  const int32_t h = image.height;
  std::vector<float> gradient(static_cast<size_t>(w - 1) * static_cast<size_t>(h - 1));
  edgeseg::gradient::RobertsGradient(gradient.data(), image.samples.data(), w, h, w);
  const GradientStats stats = edgeseg::gradient::GradientStatistics(gradient.data(), w - 1, h - 1);

  int visits = 0;
  edgeseg::SegmentOptions options;
  options.onGradient = [&](const float* seen, const GradientStats& s) {
    ++visits;
    EXPECT_TRUE(std::equal(gradient.begin(), gradient.end(), seen));
    EXPECT_TRUE(s == stats);
  };
  const edgeseg::Segmentation visited = edgeseg::Segment({image.samples.data(), w, h}, options);
  const edgeseg::Analysis& analysis = visited.analysis;
  EXPECT_EQ(visits, 1);
  EXPECT_TRUE(analysis.stats == stats);
  EXPECT_EQ(analysis.threshold, edgeseg::engine::SelectThreshold(stats));
  EXPECT_EQ(analysis.regionCount, 22u);
  const edgeseg::Segmentation own = edgeseg::Segment({image.samples.data(), w, h});
  EXPECT_TRUE(std::equal(visited.labels.data(), visited.labels.data() + image.samples.size(), own.labels.data()));
}

// The summary record (the command's) leaves out only Mean and StdDev; the
// whole record (the library's default) has them as GradientStatistics gives
// them. The labels are the same either way, at every thread count.
TEST(Segment, SummaryRecordLeavesOutOnlyMeanAndStdDev) {
  const Image image = ReadImage(kSource + "/examples/cells.txt");
  const int32_t w = image.width;
  const int32_t h = image.height;
  std::vector<float> gradient(static_cast<size_t>(w - 1) * static_cast<size_t>(h - 1));
  edgeseg::gradient::RobertsGradient(gradient.data(), image.samples.data(), w, h, w);
  const GradientStats whole = edgeseg::gradient::GradientStatistics(gradient.data(), w - 1, h - 1);
  ASSERT_GT(whole.Mean, 0.0f);
  ASSERT_GT(whole.StdDev, 0.0f);
  const edgeseg::Segmentation reference = edgeseg::Segment({image.samples.data(), w, h}, OnThreads(1));
  for (const int32_t threads : {1, 2, 3}) {
    for (const auto record : {edgeseg::GradientRecord::kWhole, edgeseg::GradientRecord::kSummary}) {
      edgeseg::SegmentOptions options = OnThreads(threads);
      options.record = record;
      const edgeseg::Segmentation result = edgeseg::Segment({image.samples.data(), w, h}, options);
      const edgeseg::Analysis& a = result.analysis;
      const uint32_t* labels = result.labels.data();
      GradientStats expected = whole;
      if (record == edgeseg::GradientRecord::kSummary) expected.Mean = expected.StdDev = 0.0f;
      EXPECT_TRUE(a.stats == expected) << threads;
      EXPECT_EQ(a.threshold, edgeseg::engine::SelectThreshold(whole));
      EXPECT_TRUE(std::equal(labels, labels + image.samples.size(), reference.labels.data())) << threads;
    }
  }
}

// The command's run asks only for the summary: its record has no Mean or
// StdDev (their sums are never added) and is otherwise the library's.
TEST(Segment, CommandRunRecordsTheSummaryOnly) {
  const std::string input = kSource + "/examples/cells.txt";
  const Image image = ReadImage(input);
  const edgeseg::Segmentation library = edgeseg::Segment({image.samples.data(), image.width, image.height});
  ASSERT_GT(library.analysis.stats.Mean, 0.0f);
  TempDir dir;
  const edgeseg::driver::RunResult run = edgeseg::driver::RunFiles(input, dir / "out");
  ASSERT_EQ(run.status, edgeseg::driver::kSuccess) << run.reason;
  GradientStats expected = library.analysis.stats;
  expected.Mean = expected.StdDev = 0.0f;
  EXPECT_TRUE(run.analysis.stats == expected);
  EXPECT_EQ(run.analysis.threshold, library.analysis.threshold);
  EXPECT_EQ(run.analysis.regionCount, library.analysis.regionCount);
}

TEST(Segment, RefusesImagesWithoutPixelsOrWithoutGradientInterior) {
  const std::vector<uint16_t> image(64, 100);
  const struct { int32_t width, height; } noPixels[] = {{0, 5}, {5, 0}, {0, 0}, {-1, 4}, {4, -3}};
  for (const auto& c : noPixels) {
    EXPECT_THROW(edgeseg::Segment({image.data(), c.width, c.height}), std::invalid_argument)
        << c.width << " x " << c.height;
  }
  // Below 4 x 4 the gradient grid has no interior: its mean would be 0 / 0.
  const struct { int32_t width, height; } noInterior[] = {{3, 3}, {1, 1}, {2, 8}, {8, 3}, {3, 16}};
  for (const auto& c : noInterior) {
    EXPECT_THROW(edgeseg::Segment({image.data(), c.width, c.height}), std::domain_error)
        << c.width << " x " << c.height;
  }
}

// Every argument is checked before a sample is read (a null image is never
// dereferenced), and every refusal names the values it was given.
TEST(Segment, RefusesEachBadArgumentNamingItsValue) {
  const std::vector<uint16_t> image(64 * 64, 100);
  const auto what = [](const auto& call) {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return "invalid_argument: " + std::string(e.what());
    } catch (const std::domain_error& e) {
      return "domain_error: " + std::string(e.what());
    }
    return std::string("nothing raised");
  };
  const auto options = [](int32_t threads, std::optional<float> threshold) {
    edgeseg::SegmentOptions o = OnThreads(threads);
    o.threshold = threshold;
    return o;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // clang-format off
  const struct {
    const char* name;
    edgeseg::ImageView view;
    int32_t threads;
    std::optional<float> threshold;
    std::string message;
  } named[] = {
      {"null image", {nullptr, 64, 64, 0}, 0, {}, "invalid_argument: the image is null (64 x 64 expected)"},
      {"null image, strided", {nullptr, 8, 8, 16}, 0, {}, "invalid_argument: the image is null (8 x 8 expected)"},
      {"width 0", {image.data(), 0, 5, 0}, 0, {}, "invalid_argument: image has no pixels: 0 x 5"},
      {"3 x 16", {image.data(), 3, 16, 0}, 0, {},
       "domain_error: gradient grid has no interior: the image is 3 x 16 pixels, the analysis needs at least 4 x 4"},
      {"stride below width", {image.data(), 64, 8, 10}, 0, {}, "invalid_argument: stride 10 is below the width 64"},
      {"negative stride", {image.data(), 8, 8, -8}, 0, {}, "invalid_argument: stride -8 is below the width 8"},
      {"stride overflows", {image.data(), 8, 8, std::numeric_limits<int64_t>::max() / 4}, 0, {},
       "invalid_argument: stride 2305843009213693951 times the height 8 overflows"},
      {"threads -1", {image.data(), 8, 8, 0}, -1, {},
       "invalid_argument: threads -1 is outside 0 to 64 (0: the default)"},
      {"threads 65", {image.data(), 8, 8, 0}, 65, {},
       "invalid_argument: threads 65 is outside 0 to 64 (0: the default)"},
      {"negative threshold", {image.data(), 8, 8, 0}, 1, -0.5f,
       "invalid_argument: threshold -0.5 is not a gradient value (a finite number, 0 or above)"},
      {"NaN threshold", {image.data(), 8, 8, 0}, 1, nan,
       "invalid_argument: threshold nan is not a gradient value (a finite number, 0 or above)"},
      {"infinite threshold", {image.data(), 8, 8, 0}, 1, inf,
       "invalid_argument: threshold inf is not a gradient value (a finite number, 0 or above)"},
  };
  // clang-format on
  for (const auto& c : named) {
    const edgeseg::SegmentOptions given = options(c.threads, c.threshold);
    EXPECT_EQ(what([&] { edgeseg::Segment(c.view, given); }), c.message) << c.name;
    // The command's banded form shares the checks.
    EXPECT_EQ(what([&] { edgeseg::engine::detail::SegmentInBands(c.view, given); }), c.message) << c.name;
  }
  // The edges of the accepted ranges are accepted.
  EXPECT_NO_THROW(edgeseg::Segment({image.data(), 8, 8, 64}, options(64, 0.0f)));
}

// A view into a larger image (rows `stride` samples apart) gives the labels
// of its packed copy, at one thread and several, with the options it is
// given.
TEST(Segment, SubImageViewGivesTheLabelsOfItsCopy) {
  const Image image = ReadImage(kSource + "/examples/cells.txt");
  const int32_t left = 13, top = 7, width = 301, height = 203;
  ASSERT_LE(left + width, image.width);
  ASSERT_LE(top + height, image.height);
  std::vector<uint16_t> copy;
  for (int32_t y = top; y < top + height; ++y) {
    const auto row = image.samples.begin() + static_cast<std::ptrdiff_t>(y) * image.width + left;
    copy.insert(copy.end(), row, row + width);
  }
  const uint16_t* origin = image.samples.data() + static_cast<size_t>(top) * static_cast<size_t>(image.width) + left;
  for (const int32_t threads : {1, 3}) {
    edgeseg::SegmentOptions options = OnThreads(threads);
    options.minSize = 40;
    const edgeseg::Segmentation packed = edgeseg::Segment({copy.data(), width, height}, options);
    const edgeseg::Segmentation viewed = edgeseg::Segment({origin, width, height, image.width}, options);
    ASSERT_GT(packed.analysis.regionCount, 5u);
    EXPECT_EQ(viewed.analysis.regionCount, packed.analysis.regionCount) << threads;
    EXPECT_EQ(viewed.analysis.threshold, packed.analysis.threshold) << threads;
    EXPECT_TRUE(viewed.analysis.stats == packed.analysis.stats) << threads;
    EXPECT_TRUE(std::equal(packed.labels.data(), packed.labels.data() + copy.size(), viewed.labels.data())) << threads;
  }
}

// A view whose rows lie further apart than its width, with 0xFFFF between
// them (poisoned under AddressSanitizer: tests/padded_rows.h), is read in
// place and its padding never: the same labels, record, threshold and
// gradient as its packed copy, through every reader of the image (the
// summary, the sums of the whole record, the stored gradient, the edge bits
// by rows and by columns, the banded analysis).
TEST(Segment, PaddingBetweenTheViewsRowsIsNeverRead) {
  const Image image = ReadImage(kSource + "/examples/cells.txt");
  const struct {
    const char* name;
    int32_t left, top, width, height;
    bool byColumns;  // regions::KeepByColumns
  } cases[] = {
      {"wide: masks by rows", 13, 7, 301, 203, false},
      {"one mask word a row", 50, 2, 63, 260, false},
      {"narrow: masks by columns", 40, 3, 24, 260, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.left + c.width, image.width);
    ASSERT_LE(c.top + c.height, image.height);
    std::vector<uint16_t> copy;
    for (int32_t y = c.top; y < c.top + c.height; ++y) {
      const auto row = image.samples.begin() + static_cast<std::ptrdiff_t>(y) * image.width + c.left;
      copy.insert(copy.end(), row, row + c.width);
    }
    const testsupport::PaddedRows padded(copy.data(), c.width, c.height);
    ASSERT_GT(padded.stride(), c.width);
    const edgeseg::ImageView packedView{copy.data(), c.width, c.height};
    const edgeseg::ImageView paddedView{padded.data(), c.width, c.height, padded.stride()};
    ASSERT_EQ(edgeseg::regions::KeepByColumns(c.width, c.height), c.byColumns);
    for (const int32_t threads : {1, 3}) {
      for (const bool storeGradient : {false, true}) {
        SCOPED_TRACE(std::to_string(threads) + (storeGradient ? " threads, gradient stored" : " threads"));
        std::vector<float> packedGradient, paddedGradient;
        const auto run = [&](const edgeseg::ImageView& view, std::vector<float>& gradient) {
          edgeseg::SegmentOptions options = OnThreads(threads);
          options.minSize = 0;
          if (storeGradient) {
            options.onGradient = [&](const float* g, const edgeseg::gradient::GradientStats&) {
              gradient.assign(g, g + static_cast<size_t>(c.width - 1) * static_cast<size_t>(c.height - 1));
            };
          }
          return edgeseg::Segment(view, options);
        };
        const edgeseg::Segmentation packed = run(packedView, packedGradient);
        const edgeseg::Segmentation viewed = run(paddedView, paddedGradient);
        ASSERT_GT(packed.analysis.regionCount, 0u);
        EXPECT_EQ(viewed.analysis.regionCount, packed.analysis.regionCount);
        EXPECT_EQ(viewed.analysis.threshold, packed.analysis.threshold);
        EXPECT_TRUE(viewed.analysis.stats == packed.analysis.stats);
        EXPECT_TRUE(std::equal(packed.labels.data(), packed.labels.data() + copy.size(), viewed.labels.data()));
        EXPECT_EQ(paddedGradient, packedGradient);
      }
      edgeseg::engine::detail::BandedSegmentation banded =
          edgeseg::engine::detail::SegmentInBands(paddedView, OnThreads(threads));
      const edgeseg::Segmentation packed = edgeseg::Segment(packedView, OnThreads(threads));
      std::vector<uint32_t> labels(copy.size());
      banded.regions.All(labels.data(), threads);
      EXPECT_TRUE(banded.analysis.stats == packed.analysis.stats) << threads << " threads, banded";
      EXPECT_TRUE(std::equal(labels.begin(), labels.end(), packed.labels.data())) << threads << " threads, banded";
    }
  }
}

// A threshold and a size limit of the caller's: the automatic threshold
// given back, and the default limit, change nothing; a lower threshold makes
// more edges and a higher one fewer; a size limit drops exactly the regions
// of that many pixels or fewer.
TEST(Segment, GivenThresholdAndSizeLimitReplaceTheDefaults) {
  const Image image = ReadImage(kSource + "/examples/cells.txt");
  const edgeseg::ImageView view{image.samples.data(), image.width, image.height, 0};
  const edgeseg::Segmentation automatic = edgeseg::Segment(view);
  ASSERT_EQ(automatic.analysis.threshold, 43.0f);
  ASSERT_EQ(automatic.analysis.regionCount, 22u);
  const size_t n = image.samples.size();
  // Region sizes under the default limit, to predict other limits with.
  std::vector<uint64_t> sizes(automatic.analysis.regionCount + 1, 0);
  for (size_t i = 0; i < n; ++i) ++sizes[automatic.labels.data()[i]];
  const uint64_t smallest = *std::min_element(sizes.begin() + 1, sizes.end());
  const auto regionsAbove = [&](uint64_t limit) {
    return static_cast<uint32_t>(std::count_if(sizes.begin() + 1, sizes.end(), [&](uint64_t s) { return s > limit; }));
  };
  const struct {
    const char* name;
    std::optional<float> threshold;
    uint32_t minSize;
    uint32_t regions;  // expected; 0 with `same` checks the labels of the default run
    bool same;
  } cases[] = {
      {"automatic threshold given back", 43.0f, 10, 22, true},
      {"default size limit given", std::nullopt, edgeseg::kRegionSizeLimit, 22, true},
      {"limit just below the smallest region", std::nullopt, static_cast<uint32_t>(smallest - 1), 22, true},
      {"limit at the smallest region", std::nullopt, static_cast<uint32_t>(smallest), regionsAbove(smallest), false},
      {"limit above every region", std::nullopt, 1u << 30, 0, false},
  };
  for (const auto& c : cases) {
    edgeseg::SegmentOptions options;
    options.threshold = c.threshold;
    options.minSize = c.minSize;
    const edgeseg::Segmentation result = edgeseg::Segment(view, options);
    EXPECT_EQ(result.analysis.regionCount, c.regions) << c.name;
    EXPECT_EQ(result.analysis.threshold, c.threshold.value_or(43.0f)) << c.name;
    if (c.same) {
      EXPECT_TRUE(std::equal(automatic.labels.data(), automatic.labels.data() + n, result.labels.data())) << c.name;
    }
  }
}

// A given threshold decides which outlines are edges: a bright square (a
// step of 2900) and a faint one (a step of 100) on a flat ground. The
// Roberts gradient across a straight step s is s * sqrt(2), at a corner s;
// an outline with a corner that is no edge is open.
TEST(Segment, GivenThresholdSelectsTheOutlinesAboveIt) {
  constexpr int32_t kWidth = 48, kHeight = 32;
  std::vector<uint16_t> image(kWidth * kHeight, 100);
  for (int32_t y = 6; y < 22; ++y) {
    for (int32_t x = 4; x < 20; ++x) image[static_cast<size_t>(y * kWidth + x)] = 3000;
    for (int32_t x = 26; x < 42; ++x) image[static_cast<size_t>(y * kWidth + x)] = 200;
  }
  const struct {
    float threshold;
    uint32_t regions;
  } cases[] = {
      {0.0f, 2},     // every step is an edge
      {99.0f, 2},    // below the faint square's corners
      {100.0f, 1},   // at them: an edge is strictly above, so its outline opens
      {2899.0f, 1},  // still below the bright square's corners
      {2900.0f, 0},  // at them
  };
  for (const auto& c : cases) {
    edgeseg::SegmentOptions options;
    options.threshold = c.threshold;
    const edgeseg::Segmentation result = edgeseg::Segment({image.data(), kWidth, kHeight}, options);
    EXPECT_EQ(result.analysis.regionCount, c.regions) << c.threshold;
    EXPECT_EQ(result.analysis.threshold, c.threshold);
  }
}

TEST(Segment, SmallestImageHasNoRegion) {
  // 4 x 4 is the smallest image analysed; no region fits in its interior.
  const std::vector<uint16_t> image(16, 100);
  const edgeseg::Segmentation smallest = edgeseg::Segment({image.data(), 4, 4});
  EXPECT_EQ(smallest.analysis.regionCount, 0u);
  EXPECT_EQ(std::count(smallest.labels.data(), smallest.labels.data() + 16, 0u), 16);
}

// An image of blocks of bright and dark columns (every 37 rows, 14 rows
// high, in every band of 41 columns) on a gentle ramp with a little noise:
// regions even at 4 pixels wide, a few of them cut by the frame.
std::vector<uint16_t> StripedBlocks(int32_t width, int32_t height, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-6, 6);
  std::vector<uint16_t> image(static_cast<size_t>(int64_t{width} * height));
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const bool block = y % 37 < 14 && x % 41 < 30;
      const int64_t v = 400 + y % 90 + (block && x % 2 == 1 ? 300 : 0) + noise(rng);
      image[static_cast<size_t>(y * width + x)] = static_cast<uint16_t>(v);
    }
  }
  return image;
}

// Narrow images keep their masks by columns (regions/bit_mask.h), the
// others by rows: either way, at one and at several threads, the labels are
// the plain forms'.
TEST(Segment, NarrowAndTallImagesGiveThePlainFormsLabels) {
  const struct {
    const char* name;
    int32_t width, height;
    bool byColumns;
  } shapes[] = {
      {"narrowest, one block of rows", 4, 60, true},
      {"narrowest, a ragged last block", 4, 3001, true},
      {"five wide", 5, 1000, true},
      {"half a word and a column", 33, 2000, true},
      {"a column less than a word, by rows", 63, 400, false},
      {"a word and a column", 65, 700, true},
      {"two words, by rows", 128, 300, false},
      {"short and wide, by rows", 3000, 40, false},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ASSERT_EQ(edgeseg::regions::KeepByColumns(shape.width, shape.height), shape.byColumns);
    const std::vector<uint16_t> image = StripedBlocks(shape.width, shape.height, 7u);
    const std::vector<uint32_t> expected = edgeseg::reference::Segment(image, shape.width, shape.height);
    ASSERT_GT(*std::max_element(expected.begin(), expected.end()), 1u);
    for (const int32_t threads : {1, 3}) {
      const edgeseg::Segmentation result =
          edgeseg::Segment({image.data(), shape.width, shape.height}, OnThreads(threads));
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), result.labels.data())) << threads << " threads";
      EXPECT_EQ(result.analysis.regionCount, *std::max_element(expected.begin(), expected.end()));
    }
  }
}

// The analysis of a tall image four pixels wide holds its masks at about a
// bit a pixel: with a whole word a mask row (8 bytes for 4 pixels) its two
// masks took 4 bytes a pixel beyond the image. Measured in a child process,
// as the growth of its peak RSS from the image made to the analysis done,
// against the half byte a pixel that the budget of 2.5 bytes a pixel leaves
// beside the image.
TEST(SegmentInBands, TallNarrowImageStaysWithinHalfAByteAPixelBesideTheImage) {
  if (EDGESEG_TEST_ASAN || EDGESEG_TEST_TSAN) GTEST_SKIP() << "sanitizers keep shadow memory of their own";
  constexpr int32_t kWidth = 4;
  constexpr int32_t kHeight = int32_t{1} << 23;
  constexpr int64_t kPixels = int64_t{kWidth} * kHeight;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    const std::vector<uint16_t> image = StripedBlocks(kWidth, kHeight, 3u);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const edgeseg::engine::detail::BandedSegmentation result =
        edgeseg::engine::detail::SegmentInBands({image.data(), kWidth, kHeight}, OnThreads(2));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Peak RSS growth in KiB, and the regions, so that the work was done.
    const int64_t report[2] = {after.ru_maxrss - before.ru_maxrss, int64_t{result.analysis.regionCount}};
    const bool sent = ::write(fds[1], report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  int64_t report[2] = {-1, -1};
  const ssize_t got = ::read(fds[0], report, sizeof report);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
  EXPECT_GT(report[1], 1000);
  EXPECT_LE(report[0] * 1024, kPixels / 2) << "peak RSS grew by " << report[0] << " KiB";
}

// An image given to the analysis while it is still being written: a thread
// copies the rows in bands of the given sizes (taken in turn), publishing
// each band once written, into a buffer whose rows hold 0xFFFF until then.
// The analysis reads no row before it is published, so the record (the
// whole one, the sums' chains too), the threshold and the labels are those
// of the finished image, one row at a time or in uneven bands, whatever the
// threads; a reader that gives up makes it raise RowsAbandoned instead of
// waiting for ever.
TEST(SegmentInBands, RowsReadAsTheyArePublishedGiveTheFinishedImagesResult) {
  const Image image = ReadImage(kSource + "/examples/cells.txt");
  const int32_t w = image.width;
  const int32_t h = image.height;
  const auto feed = [&](std::vector<uint16_t>& rows, edgeseg::RowsReady& ready, const std::vector<int32_t>& bands,
                        int32_t abandonAfter) {
    int32_t done = 0;
    for (std::size_t k = 0; done < h; ++k) {
      if (done >= abandonAfter) {
        ready.Abandon();
        return;
      }
      const int32_t n = std::min(bands[k % bands.size()], h - done);
      // A pause before each band, so that the analysis catches up with it.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      const auto at = static_cast<std::ptrdiff_t>(done) * w;
      std::copy_n(image.samples.begin() + at, static_cast<std::ptrdiff_t>(n) * w, rows.begin() + at);
      done += n;
      ready.Publish(done);
    }
  };
  const struct {
    const char* name;
    std::vector<int32_t> bands;
  } plans[] = {{"one row at a time", {1}}, {"uneven bands", {5, 1, 64, 2, 17, 3}}, {"one band", {h}}};
  for (const int32_t threads : {1, 2, 3, 15}) {
    edgeseg::SegmentOptions options = OnThreads(threads);
    options.record = edgeseg::GradientRecord::kWhole;
    const edgeseg::Segmentation whole = edgeseg::Segment({image.samples.data(), w, h}, options);
    ASSERT_GT(whole.analysis.regionCount, 0u);
    for (const auto& plan : plans) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + plan.name);
      std::vector<uint16_t> rows(image.samples.size(), 0xFFFF);
      edgeseg::RowsReady ready;
      std::thread writer([&] { feed(rows, ready, plan.bands, h); });
      edgeseg::engine::detail::BandedSegmentation banded =
          edgeseg::engine::detail::SegmentInBands({rows.data(), w, h}, options, {}, &ready);
      writer.join();
      std::vector<uint32_t> labels(rows.size());
      banded.regions.All(labels.data(), threads);
      EXPECT_TRUE(banded.analysis.stats == whole.analysis.stats);
      EXPECT_EQ(banded.analysis.threshold, whole.analysis.threshold);
      EXPECT_EQ(banded.analysis.regionCount, whole.analysis.regionCount);
      EXPECT_TRUE(std::equal(labels.begin(), labels.end(), whole.labels.data()));
    }
    SCOPED_TRACE(std::to_string(threads) + " threads, abandoned");
    std::vector<uint16_t> rows(image.samples.size(), 0xFFFF);
    edgeseg::RowsReady ready;
    std::thread writer([&] { feed(rows, ready, {7}, h / 2); });
    EXPECT_THROW(edgeseg::engine::detail::SegmentInBands({rows.data(), w, h}, options, {}, &ready),
                 edgeseg::RowsAbandoned);
    writer.join();
  }
}

// Byte addresses, so that the relations are compared without forming
// pointers past the buffers.
uintptr_t At(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(Workspace, LabelsFollowTheImageInsideTheBlock) {
  const struct {
    int32_t width, height;
  } sizes[] = {{1, 1}, {4, 4}, {2, 2}, {3, 3}, {1, 7}, {7, 1}, {5, 3}, {6, 4}, {7, 10}, {4097, 3}, {1000, 999}};
  for (const auto& size : sizes) {
    const int32_t w = size.width;
    const int32_t h = size.height;
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const auto n = static_cast<size_t>(int64_t{w} * h);

    // The program's block: the image, then the labels on a 4-byte boundary,
    // both inside the block.
    std::vector<uint32_t> storage((edgeseg::engine::BlockUnits(n) + 1) / 2);
    auto* block = reinterpret_cast<uint16_t*>(storage.data());
    const uint32_t* labels = edgeseg::engine::LabelsInBlock(block, n);
    EXPECT_EQ(At(labels) % 4, 0u);
    EXPECT_GE(At(labels), At(block) + 2 * n);
    EXPECT_LE(At(labels) + 4 * n, At(block) + 2 * edgeseg::engine::BlockUnits(n));
  }
}

}  // namespace
