#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/kernel_form.h"
#include "gradient/exact_sums.h"
#include "gradient/kernels.h"
#include "gradient/roberts.h"
#include "gradient/statistics.h"
#include "reference/gradient.h"
#include "reference/regions.h"
#include "regions/bit_mask.h"

namespace {

using edgeseg::gradient::GradientStatistics;
using edgeseg::gradient::GradientStats;
using edgeseg::gradient::RobertsGradient;

constexpr float kSentinel = -7.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Gradient of one 2 x 2 block [a b; c d], with a sentinel behind it.
float BlockGradient(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  const uint16_t image[4] = {a, b, c, d};
  float out[2] = {kSentinel, kSentinel};
  RobertsGradient(out, image, 2, 2, 2);
  EXPECT_EQ(out[1], kSentinel) << "a 2 x 2 image has exactly one gradient sample";
  return out[0];
}

// D1 = a - d, D2 = b - c.
TEST(RobertsGradient, SingleBlockMagnitudes) {
  struct Case {
    const char* name;
    uint16_t a, b, c, d;
    float expected;
  };
  // clang-format off
  const Case cases[] = {
      {"constant", 1234, 1234, 1234, 1234, 0.0f},
      {"unit ramp, sqrt 2", 0, 1, 0, 1, 1.41421354f},
      {"D1 3, D2 4", 3, 4, 0, 0, 5.0f},
      {"D1 -3, D2 -4", 0, 0, 4, 3, 5.0f},
      // Sum 17733025 is above 2^24: a sum rounded to float first gives 4211.05957.
      {"D1 2764, D2 3177", 2764, 3177, 0, 0, 4211.06006f},
      {"D1 -4095, D2 4095", 0, 4095, 0, 4095, 5791.20459f},
      {"D1 65535, D2 0", 65535, 0, 0, 0, 65535.0f},
      // Squares above 2^31 and a sum above 2^32.
      {"D1 65535, D2 -65535", 65535, 0, 65535, 0, 92680.4844f},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(Bits(BlockGradient(c.a, c.b, c.c, c.d)), Bits(c.expected)) << c.name;
  }
  EXPECT_NE(static_cast<float>(std::sqrt(static_cast<float>(17733025))), 4211.06006f)
      << "the 2764 / 3177 case must tell a sum rounded to float apart";
}

TEST(RobertsGradient, ColumnRampIsSqrt2EverywhereAndFillsExactlyTheGrid) {
  const int32_t w = 7, h = 5;
  std::vector<uint16_t> image(w * h);
  for (int32_t i = 0; i < w * h; ++i) image[static_cast<size_t>(i)] = static_cast<uint16_t>(i % w);
  std::vector<float> gradient((w - 1) * (h - 1) + 1, kSentinel);
  RobertsGradient(gradient.data(), image.data(), w, h, w);
  for (size_t i = 0; i + 1 < gradient.size(); ++i) EXPECT_EQ(gradient[i], 1.41421354f) << "index " << i;
  EXPECT_EQ(gradient.back(), kSentinel);
}

// A single lit pixel lights exactly the blocks that contain it, which shows
// where each block lands in the packed (width - 1) x (height - 1) output.
TEST(RobertsGradient, PacksBlocksRowByRowWithoutGaps) {
  struct Case {
    const char* name;
    int32_t x, y;       // lit pixel of a 4 x 3 image
    float expected[6];  // blocks (0,0) (1,0) (2,0) (0,1) (1,1) (2,1)
  };
  // clang-format off
  const Case cases[] = {
      {"top-left pixel", 0, 0, {1, 0, 0, 0, 0, 0}},
      {"top-right pixel", 3, 0, {0, 0, 1, 0, 0, 0}},
      {"centre pixel (1,1)", 1, 1, {1, 1, 0, 1, 1, 0}},
      {"pixel (3,1) on the last column", 3, 1, {0, 0, 1, 0, 0, 1}},
      {"bottom-left pixel", 0, 2, {0, 0, 0, 1, 0, 0}},
      {"bottom-right pixel", 3, 2, {0, 0, 0, 0, 0, 1}},
  };
  // clang-format on
  for (const Case& c : cases) {
    uint16_t image[12] = {};
    image[c.y * 4 + c.x] = 1;
    float gradient[7];
    std::fill(gradient, gradient + 7, kSentinel);
    RobertsGradient(gradient, image, 4, 3, 4);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(gradient[i], c.expected[i]) << c.name << ", sample " << i;
    EXPECT_EQ(gradient[6], kSentinel) << c.name;
  }
}

TEST(RobertsGradient, DegenerateSizesWriteNothing) {
  const struct { int32_t w, h; } cases[] = {{1, 1}, {1, 6}, {6, 1}, {0, 4}, {4, 0}, {0, 0}};
  const std::vector<uint16_t> image(64, 9);
  for (const auto& c : cases) {
    float gradient[8];
    std::fill(gradient, gradient + 8, kSentinel);
    RobertsGradient(gradient, image.data(), c.w, c.h, c.w);
    for (float g : gradient) EXPECT_EQ(g, kSentinel) << c.w << " x " << c.h;
  }
}

// The fast path must match the plain form bit for bit, over odd widths (loop
// tails), the full 16-bit range and the extremes 0 / 65535.
TEST(RobertsGradient, MatchesStraightforwardFormOnRandomImages) {
  std::mt19937 rng(20240611u);
  for (int trial = 0; trial < 300; ++trial) {
    const int32_t w = 2 + static_cast<int32_t>(rng() % (trial < 200 ? 40u : 300u));
    const int32_t h = 2 + static_cast<int32_t>(rng() % 12u);
    // Full range, 12-bit, extremes only, 15-bit (just inside the int16
    // differences) and a small range (many exact roots).
    const int mode = trial % 5;
    std::vector<uint16_t> image(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (uint16_t& v : image) {
      const uint32_t r = static_cast<uint32_t>(rng());
      v = mode == 0   ? static_cast<uint16_t>(r)
          : mode == 1 ? static_cast<uint16_t>(r % 4096u)
          : mode == 2 ? static_cast<uint16_t>((r & 1u) ? 65535u : 0u)
          : mode == 3 ? static_cast<uint16_t>((r & 1u) ? 32767u - r % 3u : r % 3u)
                      : static_cast<uint16_t>(r % 64u);
    }
    const std::vector<float> expected = edgeseg::reference::RobertsGradient(image, w, h);
    std::vector<float> gradient(expected.size() + 1, kSentinel);
    RobertsGradient(gradient.data(), image.data(), w, h, w);
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(Bits(gradient[i]), Bits(expected[i])) << w << " x " << h << ", sample " << i;
    }
    ASSERT_EQ(gradient.back(), kSentinel) << w << " x " << h;
  }
}

// The gradient takes the single-precision root of sums of squares below 2^24
// as a shortcut; it must equal the double root rounded to single for every
// such sum.
TEST(RobertsGradient, SingleRootEqualsRoundedDoubleRootBelow2To24) {
  int64_t mismatches = 0;
  for (int32_t n = 0; n < (1 << 24); ++n) {
    const float single = std::sqrt(static_cast<float>(n));
    const auto viaDouble = static_cast<float>(std::sqrt(static_cast<double>(n)));
    mismatches += Bits(single) != Bits(viaDouble);
  }
  EXPECT_EQ(mismatches, 0);
}

// The edge bit of one 2 x 2 block [a b; c d] (gradient sqrt((a - d)^2 +
// (b - c)^2)) against a threshold, alone and as every sample of a row of 200
// (whole words for the kernels and a ragged last word), on every kernel
// form: set exactly when the magnitude, rounded once to single, is above the
// threshold.
TEST(Binarise, StrictlyAboveThreshold) {
  struct Case {
    const char* name;
    uint16_t a, b, c, d;
    float threshold;
    bool expected;
  };
  const float above37 = std::nextafter(37.0f, kInf);
  const float below37 = std::nextafter(37.0f, 0.0f);
  const auto root18 = static_cast<float>(std::sqrt(18.0));
  // clang-format off
  const Case cases[] = {
      {"equal to 37", 37, 0, 0, 0, 37.0f, false},
      {"next float above 37 as threshold", 37, 0, 0, 0, above37, false},
      {"next float below 37 as threshold", 37, 0, 0, 0, below37, true},
      {"NaN threshold", 4095, 0, 0, 0, kNaN, false},
      {"infinite threshold", 65535, 65535, 0, 0, kInf, false},
      {"largest gradient", 65535, 65535, 0, 0, 4095.0f, true},
      {"largest gradient against its own magnitude", 65535, 65535, 0, 0, 92680.4844f, false},
      {"zero at threshold 0", 5, 5, 5, 5, 0.0f, false},
      {"zero at threshold -1", 5, 5, 5, 5, -1.0f, true},
      {"zero at the smallest subnormal", 5, 5, 5, 5, std::numeric_limits<float>::denorm_min(), false},
      {"one at threshold 0", 1, 0, 0, 0, 0.0f, true},
      // The root of 2 * 3^2, rounded once to single, and the float below.
      {"root rounded to single, at it", 3, 3, 0, 0, root18, false},
      {"root rounded to single, just below it", 3, 3, 0, 0, std::nextafter(root18, 0.0f), true},
  };
  // clang-format on
  for (const Case& c : cases) {
    ASSERT_EQ(BlockGradient(c.a, c.b, c.c, c.d) > c.threshold, c.expected) << c.name << ": the float comparison";
    for (const int32_t count : {1, 200}) {
      // Two rows whose every 2 x 2 block is [a b; c d]: a b a b ... over c d c d ...
      // gives blocks [a b; c d] and [b a; d c] in turn, of the same magnitude.
      std::vector<uint16_t> image(2 * static_cast<size_t>(count + 1));
      for (int32_t x = 0; x <= count; ++x) {
        image[static_cast<size_t>(x)] = x % 2 == 0 ? c.a : c.b;
        image[static_cast<size_t>(count + 1 + x)] = x % 2 == 0 ? c.c : c.d;
      }
      const uint64_t tail = count % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (count % 64)) - 1;
      for (const edgeseg::KernelForm form : edgeseg::RunnableKernelForms()) {
        std::vector<uint64_t> bits(static_cast<size_t>(edgeseg::regions::BitStride(count)) + 1, 0x5A5A);
        edgeseg::gradient::detail::BinariseGradientBits(bits.data(), image.data(), count + 1, 2, count + 1, c.threshold,
                                                        1, edgeseg::gradient::detail::KernelsOf(form));
        for (size_t i = 0; i + 1 < bits.size(); ++i) {
          const uint64_t valid = i + 2 == bits.size() ? tail : ~uint64_t{0};
          EXPECT_EQ(bits[i], c.expected ? valid : 0u)
              << c.name << ", " << count << " samples, word " << i << ", " << edgeseg::KernelFormName(form);
        }
        EXPECT_EQ(bits.back(), 0x5A5Au) << "nothing written beyond the mask";
      }
    }
  }
}

TEST(Binarise, DegenerateSizesWriteNothing) {
  const std::vector<uint16_t> image(8, 100);
  for (const auto& [w, h] : std::vector<std::pair<int32_t, int32_t>>{{1, 8}, {8, 1}, {0, 3}, {3, 0}}) {
    uint64_t untouched[2] = {0x5A5A, 0x5A5A};
    edgeseg::gradient::BinariseGradientBits(untouched, image.data(), w, h, w, 37.0f);
    edgeseg::gradient::BinariseGradientColumns(untouched, image.data(), w, h, w, 37.0f);
    EXPECT_EQ(untouched[0], 0x5A5Au) << w << " x " << h;
  }
}

// The bits of the binarised gradient are the plain binarisation's of the
// stored gradient (reference/gradient.h), at widths
// around whole words, on several threads, for samples on both sides of 2^15
// and thresholds between, at and beyond the magnitudes; padding bits stay 0.
TEST(Binarise, GradientBitsAreThePlainBinarisationsBits) {
  const struct {
    int32_t width;
    int32_t height;
  } sizes[] = {{2, 2},    {5, 4},    {64, 3}, {65, 7},   {66, 5},  {129, 9},
               {4097, 3}, {4162, 4}, {4, 66}, {9, 1100}, {70, 130}};
  const struct {
    const char* name;
    uint16_t mostValue;
  } images[] = {{"12-bit samples", 200},
                {"samples up to 65535", 65535},
                {"samples around 2^15", 33000},
                {"12-bit samples, a few of 2^15 and more", 4095}};
  const float thresholds[] = {90.0f, 0.0f, -1.0f, 141.42136f, 30000.5f, 92681.9f, 92682.0f, 1e9f};
  std::mt19937 rng(5);
  for (const auto& size : sizes) {
    for (const auto& kind : images) {
      std::vector<uint16_t> image(static_cast<size_t>(size.width) * static_cast<size_t>(size.height));
      for (uint16_t& v : image) v = static_cast<uint16_t>(rng() % (uint32_t{kind.mostValue} + 1));
      if (kind.mostValue == 33000) {
        for (uint16_t& v : image) v = static_cast<uint16_t>(v % 2 == 0 ? 32767 - v % 7 : 32768 + v % 5);
      }
      if (kind.mostValue == 4095) {
        for (int32_t k = 0; k < 3; ++k) image[rng() % image.size()] = static_cast<uint16_t>(32768 + rng() % 32768);
      }
      const int32_t gw = size.width - 1;
      const int32_t gh = size.height - 1;
      const std::vector<float> gradient = edgeseg::reference::RobertsGradient(image, size.width, size.height);
      for (const float threshold : thresholds) {
        const std::vector<uint16_t> mask = edgeseg::reference::Binarise(gradient, threshold);
        const std::vector<uint64_t> expected = edgeseg::reference::PackMask(mask, gw, gh);
        // Kept by columns: the bits of the transposed mask.
        const std::vector<uint64_t> expectedColumns =
            edgeseg::reference::PackMask(edgeseg::reference::Transposed(mask, gw, gh), gh, gw);
        for (const int32_t threads : {1, 3}) {
          for (const edgeseg::KernelForm form : edgeseg::RunnableKernelForms()) {
            std::vector<uint64_t> bits(expected.size(), ~uint64_t{0});
            edgeseg::gradient::detail::BinariseGradientBits(bits.data(), image.data(), size.width, size.height,
                                                            size.width, threshold, threads,
                                                            edgeseg::gradient::detail::KernelsOf(form));
            EXPECT_EQ(bits, expected) << size.width << " x " << size.height << ", " << kind.name << ", threshold "
                                      << threshold << ", " << threads << " threads, " << edgeseg::KernelFormName(form);
            std::vector<uint64_t> columns(expectedColumns.size(), ~uint64_t{0});
            edgeseg::gradient::detail::BinariseGradientColumns(columns.data(), image.data(), size.width, size.height,
                                                               size.width, threshold, threads,
                                                               edgeseg::gradient::detail::KernelsOf(form));
            EXPECT_EQ(columns, expectedColumns)
                << size.width << " x " << size.height << " by columns, " << kind.name << ", threshold " << threshold
                << ", " << threads << " threads, " << edgeseg::KernelFormName(form);
          }
        }
      }
    }
  }
}

// The form tests run each runnable form's kernels against the baseline's: a
// table that held the baseline kernels under a wider form would have them
// compare the baseline with itself. A form the build or the CPU lacks is
// refused, and the public entries take the fastest form's kernels.
TEST(GradientKernels, EachRunnableFormHasItsOwnKernels) {
  using edgeseg::KernelForm;
  using edgeseg::gradient::detail::KernelsOf;
  const auto& baseline = KernelsOf(KernelForm::kBaseline);
  for (const KernelForm form : edgeseg::kKernelForms) {
    const char* name = edgeseg::KernelFormName(form);
    if (!edgeseg::CanRun(form)) {
      EXPECT_THROW(KernelsOf(form), std::invalid_argument) << name;
    } else if (form != KernelForm::kBaseline) {
      EXPECT_NE(KernelsOf(form).bitWords, baseline.bitWords) << name;
      EXPECT_NE(KernelsOf(form).summaryRow, baseline.summaryRow) << name;
    }
  }
  EXPECT_EQ(&edgeseg::gradient::detail::ChosenKernels(), &KernelsOf(edgeseg::FastestKernelForm()));
}

// Grid of `width` x `height` samples filled with `frame`, interior values in
// raster order.
std::vector<float> Grid(int32_t width, int32_t height, float frame, const std::vector<float>& interior) {
  std::vector<float> g(static_cast<size_t>(width) * static_cast<size_t>(height), frame);
  size_t next = 0;
  for (int32_t y = 1; y + 1 < height; ++y) {
    for (int32_t x = 1; x + 1 < width; ++x) {
      g[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = interior.at(next++);
    }
  }
  EXPECT_EQ(next, interior.size());
  return g;
}

struct Bin {
  int32_t bin;
  int64_t count;
};

struct StatsCase {
  const char* name;
  int32_t width, height;
  std::vector<float> values;
  float min, max, mean, stdDev, p1, p99;
  int64_t peakCount;
  float peakPosition;
  int64_t sampleCount;
  std::vector<Bin> bins;  // every non-empty bin
};

void ExpectStats(const GradientStats& s, const StatsCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(Bits(s.Min), Bits(c.min));
  EXPECT_EQ(Bits(s.Max), Bits(c.max));
  EXPECT_EQ(Bits(s.Mean), Bits(c.mean));
  EXPECT_EQ(Bits(s.StdDev), Bits(c.stdDev));
  EXPECT_EQ(s.Percentile1, c.p1);
  EXPECT_EQ(s.Percentile99, c.p99);
  EXPECT_EQ(s.PeakCount, c.peakCount);
  EXPECT_EQ(s.PeakPosition, c.peakPosition);
  EXPECT_EQ(s.SampleCount, c.sampleCount);
  std::vector<int64_t> expected(edgeseg::gradient::kHistogramBins, 0);
  for (const Bin& b : c.bins) expected[static_cast<size_t>(b.bin)] = b.count;
  for (int32_t k = 0; k < edgeseg::gradient::kHistogramBins; ++k) {
    EXPECT_EQ(s.Histogram[k], expected[static_cast<size_t>(k)]) << "bin " << k;
  }
}

std::vector<float> FivebyFiveOnes() {
  std::vector<float> v(25, 1.0f);
  v[0] = 100.0f;
  return v;
}

std::vector<float> Percentiles100() {
  // 12 x 12 grid, 100 interior samples: 5, 6.5, 96 x 50, 70, 80.
  std::vector<float> interior(100, 50.0f);
  interior[0] = 5.0f;
  interior[1] = 6.5f;
  interior[98] = 70.0f;
  interior[99] = 80.0f;
  return Grid(12, 12, 0.0f, interior);
}

TEST(GradientStatistics, Records) {
  const float below4095 = std::nextafter(4095.0f, 0.0f);
  // clang-format off
  const std::vector<StatsCase> cases = {
      {.name = "all zeros", .width = 6, .height = 5, .values = std::vector<float>(30, 0.0f),
       .min = 0, .max = 0, .mean = 0, .stdDev = 0, .p1 = 0, .p99 = 0,
       .peakCount = 12, .peakPosition = 0, .sampleCount = 12, .bins = {{0, 12}}},
      {.name = "5 x 5 ones, sample 0 is 100", .width = 5, .height = 5, .values = FivebyFiveOnes(),
       .min = 1, .max = 100, .mean = 1, .stdDev = 0, .p1 = 1, .p99 = 1,
       .peakCount = 9, .peakPosition = 1, .sampleCount = 9, .bins = {{1, 9}}},
      {.name = "4 x 4 with 2.5 2.5 7 7, tie to the lower bin", .width = 4, .height = 4,
       .values = Grid(4, 4, 0.0f, {2.5f, 2.5f, 7.0f, 7.0f}),
       .min = 0, .max = 7, .mean = 4.75f, .stdDev = 2.25f, .p1 = 2, .p99 = 7,
       .peakCount = 2, .peakPosition = 2, .sampleCount = 4, .bins = {{2, 2}, {7, 2}}},
      {.name = "3 x 3, centre only", .width = 3, .height = 3, .values = Grid(3, 3, 3.0f, {17.75f}),
       .min = 3, .max = 17.75f, .mean = 17.75f, .stdDev = 0, .p1 = 17, .p99 = 17,
       .peakCount = 1, .peakPosition = 17, .sampleCount = 1, .bins = {{17, 1}}},
      // The single-precision mean rounds up to 4095.5, which cancels the whole
      // variance: the raw formula gives -0.1665, clamped to 0.
      {.name = "bin boundaries at 4095", .width = 5, .height = 3,
       .values = Grid(5, 3, 0.0f, {4095.0f, below4095, 4096.5f}),
       .min = 0, .max = 4096.5f, .mean = 4095.5f, .stdDev = 0, .p1 = 4094, .p99 = 4095,
       .peakCount = 2, .peakPosition = 4095, .sampleCount = 3, .bins = {{4094, 1}, {4095, 2}}},
      {.name = "everything above 4095", .width = 4, .height = 4,
       .values = Grid(4, 4, 5000.0f, {4100.0f, 5000.0f, 92680.4844f, 4095.5f}),
       .min = 4095.5f, .max = 92680.4844f, .mean = 26468.9961f, .stdDev = 38228.9961f, .p1 = 4095, .p99 = 4095,
       .peakCount = 4, .peakPosition = 4095, .sampleCount = 4, .bins = {{4095, 4}}},
      // Percentile1 where the count first reaches 2 (C / n > 1 %), Percentile99
      // where it first reaches 99 (C / n >= 99 %).
      {.name = "100 samples", .width = 12, .height = 12, .values = Percentiles100(),
       .min = 0, .max = 80, .mean = 49.6150017f, .stdDev = 7.2127738f, .p1 = 6, .p99 = 70,
       .peakCount = 96, .peakPosition = 50, .sampleCount = 100, .bins = {{5, 1}, {6, 1}, {50, 96}, {70, 1}, {80, 1}}},
      {.name = "10 samples: smallest and largest bin", .width = 7, .height = 4,
       .values = Grid(7, 4, 1.0f, {9.0f, 3.5f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 12.25f, 9.0f}),
       .min = 1, .max = 12.25f, .mean = 8.77499962f, .stdDev = 2.00764322f, .p1 = 3, .p99 = 12,
       .peakCount = 8, .peakPosition = 9, .sampleCount = 10, .bins = {{3, 1}, {9, 8}, {12, 1}}},
  };
  // clang-format on
  for (const StatsCase& c : cases) {
    ExpectStats(GradientStatistics(c.values.data(), c.width, c.height), c);
  }
}

// The image summary takes sums of squares below 2^24 as exact singles; a
// larger one must not be rounded to single before its root. 4103^2 + 26^2 =
// 16835285 has the single root 4103.0825..., while the root of its single
// rounding (16835284) rounds to 4103.082: a form that let the sum through
// would report the wrong maximum. The sample lies inside the first 32 of its
// row, where the widest form takes samples.
TEST(ImageGradientSummary, SumsOfSquaresFrom2To24AreNotRoundedBeforeTheRoot) {
  constexpr int32_t kWidth = 40;
  constexpr int32_t kHeight = 4;
  std::vector<uint16_t> image(kWidth * kHeight, 0);
  // Sample (10, 1): p(10, 1) - p(11, 2) = 4103 and p(11, 1) - p(10, 2) = 26.
  image[1 * kWidth + 10] = 4103;
  image[1 * kWidth + 11] = 26;
  const auto exact = static_cast<float>(std::sqrt(16835285.0));
  ASSERT_NE(exact, static_cast<float>(std::sqrt(static_cast<double>(static_cast<float>(16835285)))));
  for (const edgeseg::KernelForm form : edgeseg::RunnableKernelForms()) {
    const GradientStats stats = edgeseg::gradient::detail::ImageGradientSummary(
        image.data(), kWidth, kHeight, kWidth, 1, nullptr, edgeseg::gradient::detail::KernelsOf(form));
    EXPECT_EQ(stats.Max, exact) << edgeseg::KernelFormName(form);
    // With sample (9, 1), whose root is 4103.
    EXPECT_EQ(stats.Histogram[4095], 2) << edgeseg::KernelFormName(form);
  }
}

// Rows that overlap are refused with the values that make them so, before a
// sample is read; a stride of the width is packed rows.
TEST(ImageGradientSummary, RefusesAStrideBelowTheWidth) {
  const std::vector<uint16_t> image(64, 100);
  try {
    edgeseg::gradient::ImageGradientSummary(image.data(), 8, 8, 7);
    ADD_FAILURE() << "stride 7 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "stride 7 is below the width 8");
  }
  EXPECT_EQ(edgeseg::gradient::ImageGradientSummary(image.data(), 8, 8, 8).SampleCount, 25);
}

TEST(GradientStatistics, FrameSamplesOtherThanSampleZeroChangeNothing) {
  const std::vector<float> plain = FivebyFiveOnes();
  std::vector<float> framed = plain;
  framed[24] = 5000.0f;  // last sample
  framed[4] = 0.0f;      // top-right corner
  framed[10] = 0.5f;     // left column
  const GradientStats a = GradientStatistics(plain.data(), 5, 5);
  const GradientStats b = GradientStatistics(framed.data(), 5, 5);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(b.Max, 100.0f);
  EXPECT_EQ(b.Min, 1.0f);
}

// Min and Max follow sample-order comparisons, so a zero result carries the
// sign of the first zero met (sample 0, then the interior row by row), even
// where a later zero of the other sign sits in an earlier column.
TEST(GradientStatistics, ZeroMinimumAndMaximumKeepTheFirstZerosSign) {
  const float pz = 0.0f, nz = -0.0f;
  const struct {
    const char* name;
    float first;
    std::vector<float> row1, row2;
    float min, max;
  } cases[] = {
      {"+0 then -0 in an earlier column", 9.0f, {1, 1, 1, pz, 1}, {nz, 1, 1, 1, 1}, pz, 9.0f},
      {"-0 then +0 in an earlier column", 9.0f, {1, 1, 1, nz, 1}, {pz, 1, 1, 1, 1}, nz, 9.0f},
      {"sample 0 is the first zero", nz, {1, pz, 1, 1, 1}, {1, 1, 1, 1, 1}, nz, 1.0f},
      {"maximum of non-positive samples", -9.0f, {-1, -1, -1, nz, -1}, {pz, -1, -1, -1, -1}, -9.0f, nz},
  };
  for (const auto& c : cases) {
    std::vector<float> grid(7 * 4, 5.0f);
    grid[0] = c.first;
    for (size_t x = 0; x < 5; ++x) {
      grid[7 + 1 + x] = c.row1[x];
      grid[14 + 1 + x] = c.row2[x];
    }
    const GradientStats s = GradientStatistics(grid.data(), 7, 4);
    EXPECT_EQ(Bits(s.Min), Bits(c.min)) << c.name;
    EXPECT_EQ(Bits(s.Max), Bits(c.max)) << c.name;
  }
}

TEST(GradientStatistics, GridWithoutInteriorRaises) {
  const struct { int32_t w, h; } cases[] = {{2, 2}, {2, 9}, {9, 2}, {1, 1}, {0, 0}, {3, 2}, {2, 3}, {-1, 5}};
  const std::vector<float> values(81, 1.0f);
  for (const auto& c : cases) {
    EXPECT_THROW(GradientStatistics(values.data(), c.w, c.h), std::domain_error) << c.w << " x " << c.h;
  }
}

// Near-constant samples where the mean and variance depend on the last bits:
// 81 values of sqrt 2 moved by ((i * i) mod 17) - 8 units in the last place.
// Expected values come from an exact rational model of the extended-precision
// steps; the same steps done in plain double give StdDev 9.12455871e-05.
TEST(GradientStatistics, MeanAndStdDevFollowExtendedPrecision) {
  std::vector<float> interior;
  for (uint32_t i = 0; i < 81; ++i) {
    const uint32_t bits = Bits(1.41421354f) + (i * i) % 17u - 8u;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    interior.push_back(v);
  }
  const std::vector<float> values = Grid(11, 11, 0.0f, interior);
  const GradientStats s = GradientStatistics(values.data(), 11, 11);
  EXPECT_EQ(Bits(s.Mean), Bits(1.41421354f));
  EXPECT_EQ(Bits(s.StdDev), Bits(9.12455798e-05f));

  double sum = 0.0, sumSq = 0.0;
  for (float v : interior) {
    sum += v;
    sumSq += static_cast<double>(v) * v;
  }
  const float mean = static_cast<float>(sum / 81.0);
  const double plainVar = (sumSq - (81.0 * mean) * mean) / 81.0;
  EXPECT_NE(Bits(static_cast<float>(std::sqrt(plainVar))), Bits(9.12455798e-05f))
      << "the case must tell extended from double arithmetic apart";
}

// The variance formula as carried out in the statistics, without the clamp.
double RawVariance(float value, int64_t n) {
  double sum = 0.0, sumSq = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    sum = edgeseg::reference::AddExtended(sum, value);
    sumSq = edgeseg::reference::AddExtended(sumSq, static_cast<double>(value) * value);
  }
  const edgeseg::Extended count = edgeseg::ToExtended(n);
  const float mean = edgeseg::ToFloat(edgeseg::Divide(edgeseg::ToExtended(sum), count));
  const edgeseg::Extended square =
      edgeseg::Multiply(edgeseg::Multiply(count, edgeseg::ToExtended(double{mean})), edgeseg::ToExtended(double{mean}));
  return edgeseg::ToDouble(edgeseg::Divide(edgeseg::Subtract(edgeseg::ToExtended(sumSq), square), count));
}

// Constant interiors whose sum of squares is not exact: the raw variance comes
// out below zero, and StdDev must be exactly +0 rather than NaN.
TEST(GradientStatistics, NegativeVarianceFromRoundingGivesZeroStdDev) {
  struct Case {
    const char* name;
    int32_t side;
    float value;
  };
  // clang-format off
  const Case cases[] = {
      {"12 x 12 of sqrt 2 (gradient of a column ramp)", 12, 1.41421354f},
      {"11 x 11 of the largest 12-bit gradient", 11, 5791.20459f},
      {"9 x 9 of 13.3", 9, 13.3f},
      {"10 x 10 of 0.1", 10, 0.1f},
  };
  // clang-format on
  for (const Case& c : cases) {
    const int64_t n = int64_t{c.side - 2} * (c.side - 2);
    ASSERT_LT(RawVariance(c.value, n), 0.0) << c.name;
    const std::vector<float> values(static_cast<size_t>(c.side) * static_cast<size_t>(c.side), c.value);
    const GradientStats s = GradientStatistics(values.data(), c.side, c.side);
    EXPECT_EQ(Bits(s.StdDev), Bits(0.0f)) << c.name;
    EXPECT_EQ(s.Mean, c.value) << c.name;
  }
}

}  // namespace

namespace {

uint64_t Bits64(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// The accumulation step must give the bits of the extended-precision addition
// rounded to double, including where a plain double addition would not.
TEST(AddExtended, MatchesTheExtendedForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    double a, b;
  } cases[] = {
      // Exact sum 1 + 2^-53 + 2^-70: 64 bits round it to the halfway point
      // 1 + 2^-53, which ties to 1; a plain double addition gives 1 + 2^-52.
      {"double rounding down to even", 1.0, 0x1p-53 + 0x1p-70},
      {"double rounding up to even", 1.0 + 0x1p-52, 0x1p-53 + 0x1p-70},
      {"exact halfway stays a tie", 1.0, 0x1p-53},
      {"just below halfway", 1.0, 0x1p-53 - 0x1p-75},
      {"sum lands on a power of two", 0x1p30 - 0.25, 0.25},
      {"below a power of two", 0x1p30, -0x1p-24 - 0x1p-80},
      {"zeros", 0.0, 0.0},
      {"negative zeros", -0.0, -0.0},
      {"cancellation", 3.5, -3.5},
      {"subnormals", 0x1p-1070, 0x1p-1073},
      {"sum of squares scale", 5.6e14, 8.000001907348633},
      {"infinity", inf, 1.0},
      {"infinities of both signs", inf, -inf},
      {"overflow", 0x1.fffffffffffffp1023, 0x1p970},
      {"NaN", nan, 1.0},
  };
  for (const auto& c : cases) {
    const double expected = edgeseg::reference::AddExtended(c.a, c.b);
    const double got = edgeseg::gradient::detail::AddExtended(c.a, c.b);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.name;
    } else {
      EXPECT_EQ(Bits64(got), Bits64(expected)) << c.name;
    }
  }
  EXPECT_NE(Bits64(1.0 + (0x1p-53 + 0x1p-70)), Bits64(edgeseg::reference::AddExtended(1.0, 0x1p-53 + 0x1p-70)))
      << "the first case must tell the two roundings apart";

  // Random sums as the statistics make them (a running double, a float or a
  // float squared), and random pairs placed near half a unit of the sum.
  std::mt19937_64 random(99);
  std::uniform_real_distribution<double> magnitude(-80.0, 80.0);
  int64_t mismatches = 0;
  for (int i = 0; i < 2000000; ++i) {
    const double a =
        std::ldexp(1.0 + static_cast<double>(random() >> 12) * 0x1p-52, static_cast<int>(magnitude(random)));
    double b;
    switch (i % 4) {
      case 0:
        b = static_cast<float>(
            std::ldexp(static_cast<double>(random() >> 40), static_cast<int>(magnitude(random) / 4)));
        break;
      case 1: {
        const double f = static_cast<float>(std::ldexp(static_cast<double>(random() >> 40), -12));
        b = f * f;
        break;
      }
      default: {
        // Half a unit of a, moved by a few units of a 64-bit significand.
        int exponent;
        std::frexp(a, &exponent);
        const double half = std::ldexp(1.0, exponent - 54);
        const double nudge = std::ldexp(static_cast<double>(static_cast<int64_t>(random() % 9) - 4), exponent - 65);
        b = (i % 8 < 4 ? half : -half / 2) + nudge + std::ldexp(static_cast<double>(random() % 3), exponent - 80);
        break;
      }
    }
    if (Bits64(edgeseg::gradient::detail::AddExtended(a, b)) != Bits64(edgeseg::reference::AddExtended(a, b))) {
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Row accumulation against the step-by-step extended form, bit for bit, on
// runs longer than the blocks it works in; the gradient-like runs reach sums
// where the plain double chain rounds differently many times.
TEST(AccumulateSums, MatchesStepByStepExtendedAddition) {
  std::mt19937 random(11);
  const struct {
    const char* name;
    std::function<float()> sample;
    double startSum, startSumSq;
  } kinds[] = {
      {"gradients of 12-bit images, large running sums",
       [&] {
         const auto d1 = static_cast<double>(random() % 4096), d2 = static_cast<double>(random() % 4096);
         return static_cast<float>(std::sqrt(d1 * d1 + d2 * d2));
       },
       0x1p33, 0x1p52},
      {"gradients of noise, from zero",
       [&] { return static_cast<float>(std::sqrt(static_cast<double>(random() % 5000))); }, 0.0, 0.0},
      {"sum near the exact range's end", [&] { return static_cast<float>(random() % 100000) + 0.5f; }, 0x1p40 - 0x1p30,
       0.0},
      {"samples below 1", [&] { return static_cast<float>(random() % 1000) * 1e-4f; }, 0.0, 0.0},
      {"samples below 1 on a large sum", [&] { return static_cast<float>(1 + random() % 1000) * 2.4e-4f; }, 0x1.8p39,
       0x1p40},
      {"start not on the 2^-23 grid", [&] { return static_cast<float>(random() % 50); }, 0x1p-30, 1.0},
      {"negative start and samples", [&] { return static_cast<float>(static_cast<int>(random() % 200) - 100); }, -5.0,
       0.0},
      {"infinity and NaN", [&] { return random() % 500 == 0 ? (random() % 2 ? kInf : kNaN) : 3.0f; }, 0.0, 0.0},
      // (1 + 2^-23)^2 is just above half a unit of 2^53: rounded to 64 bits
      // the sum is the halfway point, which ties back to 2^53, while the plain
      // double sum rounds up. Every step of the squares is such a step.
      {"every step a double-rounding hazard", [&] { return 1.0f + 0x1p-23f; }, 0.0, 0x1p53},
  };
  int64_t plainDiffers = 0;  // steps of either sum where plain double addition is wrong
  for (const auto& kind : kinds) {
    for (size_t count : {1u, 255u, 256u, 257u, 1000u, 4094u, 100000u}) {
      std::vector<float> values(count);
      for (float& v : values) v = kind.sample();
      double sum = kind.startSum, sumSq = kind.startSumSq;
      double plainSumSq = sumSq;
      double expectedSum = sum, expectedSumSq = sumSq;
      for (float v : values) {
        const double d = v;
        plainDiffers += Bits64(expectedSum + d) != Bits64(edgeseg::reference::AddExtended(expectedSum, d));
        expectedSum = edgeseg::reference::AddExtended(expectedSum, d);
        plainDiffers += Bits64(plainSumSq + d * d) != Bits64(edgeseg::reference::AddExtended(plainSumSq, d * d));
        plainSumSq = expectedSumSq = edgeseg::reference::AddExtended(expectedSumSq, d * d);
      }
      edgeseg::gradient::detail::AccumulateSums(sum, sumSq, values.data(), values.size());
      if (std::isnan(expectedSum)) {
        EXPECT_TRUE(std::isnan(sum)) << kind.name << ", " << count;
      } else {
        EXPECT_EQ(Bits64(sum), Bits64(expectedSum)) << kind.name << ", " << count;
        EXPECT_EQ(Bits64(sumSq), Bits64(expectedSumSq)) << kind.name << ", " << count;
      }
    }
  }
  EXPECT_GT(plainDiffers, 10) << "the runs must include steps where the plain double sum is wrong";
}

// The records' operator== with the float fields compared by their bits: a
// NaN Mean (from a NaN sample) must be the same NaN, and -0 is not +0.
bool SameBits(const GradientStats& a, const GradientStats& b) {
  GradientStats x = a;
  GradientStats y = b;
  for (float GradientStats::*field :
       {&GradientStats::Min, &GradientStats::Max, &GradientStats::Mean, &GradientStats::StdDev,
        &GradientStats::Percentile1, &GradientStats::Percentile99, &GradientStats::PeakPosition}) {
    if (Bits(a.*field) != Bits(b.*field)) return false;
    x.*field = 0.0f;
    y.*field = 0.0f;
  }
  return x == y;
}

TEST(GradientStatistics, MatchesThePlainDefinitionOnRandomGrids) {
  std::mt19937 random(5);
  const struct {
    const char* name;
    std::function<float()> sample;
  } kinds[] = {
      {"gradients of 12-bit images",
       [&] {
         const auto d1 = static_cast<double>(random() % 4096), d2 = static_cast<double>(random() % 4096);
         return static_cast<float>(std::sqrt(d1 * d1 + d2 * d2));
       }},
      {"wide exponents",
       [&] { return std::ldexp(static_cast<float>(random() % 65536), static_cast<int>(random() % 60) - 40); }},
      {"near-constant", [&] { return 1.41421354f + static_cast<float>(static_cast<int>(random() % 9) - 4) * 1.2e-7f; }},
      {"mostly zero", [&] { return random() % 8 == 0 ? static_cast<float>(random() % 50) : 0.0f; }},
      {"signs, infinities and NaN",
       [&] {
         const auto r = static_cast<uint32_t>(random() % 100);
         return r == 0 ? kInf : r == 1 ? kNaN : r < 10 ? -static_cast<float>(r) : static_cast<float>(r) * 41.5f;
       }},
  };
  for (const auto& kind : kinds) {
    for (int trial = 0; trial < 6; ++trial) {
      const int32_t w = 3 + static_cast<int32_t>(random() % 90), h = 3 + static_cast<int32_t>(random() % 70);
      std::vector<float> values(static_cast<size_t>(w) * static_cast<size_t>(h));
      for (float& v : values) v = kind.sample();
      const GradientStats expected = edgeseg::reference::GradientStatistics(values, w, h);
      const GradientStats got = GradientStatistics(values.data(), w, h);
      EXPECT_TRUE(SameBits(got, expected)) << kind.name << ", " << w << " x " << h;
    }
  }
}

}  // namespace
