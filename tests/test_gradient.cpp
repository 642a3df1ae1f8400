#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gradient/Unitfunctionsfloat.h"

namespace {

using Unitfunctionsfloat::Binarise;
using Unitfunctionsfloat::GradientStatistics;
using Unitfunctionsfloat::GradientStats;
using Unitfunctionsfloat::RobertsGradient;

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
  RobertsGradient(out, image, 2, 2);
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
  RobertsGradient(gradient.data(), image.data(), w, h);
  for (size_t i = 0; i + 1 < gradient.size(); ++i) EXPECT_EQ(gradient[i], 1.41421354f) << "index " << i;
  EXPECT_EQ(gradient.back(), kSentinel);
}

// A single lit pixel lights exactly the blocks that contain it, which shows
// where each block lands in the packed (width - 1) x (height - 1) output.
TEST(RobertsGradient, PacksBlocksRowByRowWithoutGaps) {
  struct Case {
    const char* name;
    int32_t x, y;  // lit pixel of a 4 x 3 image
    float expected[6];  // blocks (0,0) (1,0) (2,0) (0,1) (1,1) (2,1)
  };
  const Case cases[] = {
      {"top-left pixel", 0, 0, {1, 0, 0, 0, 0, 0}},
      {"top-right pixel", 3, 0, {0, 0, 1, 0, 0, 0}},
      {"centre pixel (1,1)", 1, 1, {1, 1, 0, 1, 1, 0}},
      {"pixel (3,1) on the last column", 3, 1, {0, 0, 1, 0, 0, 1}},
      {"bottom-left pixel", 0, 2, {0, 0, 0, 1, 0, 0}},
      {"bottom-right pixel", 3, 2, {0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    uint16_t image[12] = {};
    image[c.y * 4 + c.x] = 1;
    float gradient[7];
    std::fill(gradient, gradient + 7, kSentinel);
    RobertsGradient(gradient, image, 4, 3);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(gradient[i], c.expected[i]) << c.name << ", sample " << i;
    EXPECT_EQ(gradient[6], kSentinel) << c.name;
  }
}

TEST(RobertsGradient, DegenerateSizesWriteNothing) {
  const struct {
    int32_t w, h;
  } cases[] = {{1, 1}, {1, 6}, {6, 1}, {0, 4}, {4, 0}, {0, 0}};
  const std::vector<uint16_t> image(64, 9);
  for (const auto& c : cases) {
    float gradient[8];
    std::fill(gradient, gradient + 8, kSentinel);
    RobertsGradient(gradient, image.data(), c.w, c.h);
    for (float g : gradient) EXPECT_EQ(g, kSentinel) << c.w << " x " << c.h;
  }
}

// Straightforward form: exact 64-bit integer sum, root in double, one rounding.
std::vector<float> ReferenceGradient(const std::vector<uint16_t>& image, int32_t w, int32_t h) {
  std::vector<float> out;
  for (int32_t y = 0; y + 1 < h; ++y) {
    for (int32_t x = 0; x + 1 < w; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
      const int64_t d1 = int64_t{image[i]} - image[i + static_cast<size_t>(w) + 1];
      const int64_t d2 = int64_t{image[i + 1]} - image[i + static_cast<size_t>(w)];
      out.push_back(static_cast<float>(std::sqrt(static_cast<double>(d1 * d1 + d2 * d2))));
    }
  }
  return out;
}

// The fast path must match the plain form bit for bit, over odd widths (loop
// tails), the full 16-bit range and the extremes 0 / 65535.
TEST(RobertsGradient, MatchesStraightforwardFormOnRandomImages) {
  std::mt19937 rng(20240611u);
  for (int trial = 0; trial < 300; ++trial) {
    const int32_t w = 2 + static_cast<int32_t>(rng() % (trial < 200 ? 40u : 300u));
    const int32_t h = 2 + static_cast<int32_t>(rng() % 12u);
    const int mode = trial % 3;
    std::vector<uint16_t> image(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (uint16_t& v : image) {
      const uint32_t r = static_cast<uint32_t>(rng());
      v = mode == 0   ? static_cast<uint16_t>(r)
          : mode == 1 ? static_cast<uint16_t>(r % 4096u)
                      : static_cast<uint16_t>((r & 1u) ? 65535u : 0u);
    }
    const std::vector<float> expected = ReferenceGradient(image, w, h);
    std::vector<float> gradient(expected.size() + 1, kSentinel);
    RobertsGradient(gradient.data(), image.data(), w, h);
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(Bits(gradient[i]), Bits(expected[i])) << w << " x " << h << ", sample " << i;
    }
    ASSERT_EQ(gradient.back(), kSentinel) << w << " x " << h;
  }
}

TEST(Binarise, StrictlyAboveThreshold) {
  struct Case {
    const char* name;
    float sample;
    float threshold;
    uint16_t expected;
  };
  const float above37 = std::nextafter(37.0f, kInf);
  const float below37 = std::nextafter(37.0f, 0.0f);
  const Case cases[] = {
      {"equal to 37", 37.0f, 37.0f, 0},
      {"next float above 37", above37, 37.0f, 1},
      {"next float below 37", below37, 37.0f, 0},
      {"NaN", kNaN, 37.0f, 0},
      {"infinity", kInf, 37.0f, 1},
      {"largest gradient", 92680.4844f, 4095.0f, 1},
      {"zero at threshold 0", 0.0f, 0.0f, 0},
      {"negative zero at threshold 0", -0.0f, 0.0f, 0},
      {"smallest subnormal at threshold 0", std::numeric_limits<float>::denorm_min(), 0.0f, 1},
      {"one at threshold 0", 1.0f, 0.0f, 1},
  };
  for (const Case& c : cases) {
    const float gradient[1] = {c.sample};
    uint16_t mask[1] = {0xBEEF};
    Binarise(mask, gradient, 1, 1, c.threshold);
    EXPECT_EQ(mask[0], c.expected) << c.name;
  }
}

TEST(Binarise, WritesEveryGridSampleAndNothingBeyond) {
  const int32_t w = 5, h = 3;
  std::vector<float> gradient(w * h);
  for (size_t i = 0; i < gradient.size(); ++i) gradient[i] = static_cast<float>(i % 4) * 20.0f;  // 0 20 40 60
  std::vector<uint16_t> mask(w * h + 1, 0xBEEF);
  Binarise(mask.data(), gradient.data(), w, h, 37.0f);
  for (size_t i = 0; i < gradient.size(); ++i) EXPECT_EQ(mask[i], i % 4 >= 2 ? 1 : 0) << "index " << i;
  EXPECT_EQ(mask.back(), 0xBEEF);

  uint16_t untouched[2] = {0xBEEF, 0xBEEF};
  Binarise(untouched, gradient.data(), 0, 3, 37.0f);
  Binarise(untouched, gradient.data(), 3, 0, 37.0f);
  EXPECT_EQ(untouched[0], 0xBEEF);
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
  std::vector<int64_t> expected(Unitfunctionsfloat::kHistogramBins, 0);
  for (const Bin& b : c.bins) expected[static_cast<size_t>(b.bin)] = b.count;
  for (int32_t k = 0; k < Unitfunctionsfloat::kHistogramBins; ++k) {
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
  const std::vector<StatsCase> cases = {
      {"all zeros", 6, 5, std::vector<float>(30, 0.0f),
       0, 0, 0, 0, 0, 0, 12, 0, 12, {{0, 12}}},
      {"5 x 5 ones, sample 0 is 100", 5, 5, FivebyFiveOnes(),
       1, 100, 1, 0, 1, 1, 9, 1, 9, {{1, 9}}},
      {"4 x 4 with 2.5 2.5 7 7, tie to the lower bin", 4, 4, Grid(4, 4, 0.0f, {2.5f, 2.5f, 7.0f, 7.0f}),
       0, 7, 4.75f, 2.25f, 2, 7, 2, 2, 4, {{2, 2}, {7, 2}}},
      {"3 x 3, centre only", 3, 3, Grid(3, 3, 3.0f, {17.75f}),
       3, 17.75f, 17.75f, 0, 17, 17, 1, 17, 1, {{17, 1}}},
      // The single-precision mean rounds up to 4095.5, which cancels the whole
      // variance: the raw formula gives -0.1665, clamped to 0.
      {"bin boundaries at 4095", 5, 3, Grid(5, 3, 0.0f, {4095.0f, below4095, 4096.5f}),
       0, 4096.5f, 4095.5f, 0, 4094, 4095, 2, 4095, 3, {{4094, 1}, {4095, 2}}},
      {"everything above 4095", 4, 4, Grid(4, 4, 5000.0f, {4100.0f, 5000.0f, 92680.4844f, 4095.5f}),
       4095.5f, 92680.4844f, 26468.9961f, 38228.9961f, 4095, 4095, 4, 4095, 4, {{4095, 4}}},
      // Percentile1 where the count first reaches 2 (C / n > 1 %), Percentile99
      // where it first reaches 99 (C / n >= 99 %).
      {"100 samples", 12, 12, Percentiles100(),
       0, 80, 49.6150017f, 7.2127738f, 6, 70, 96, 50, 100, {{5, 1}, {6, 1}, {50, 96}, {70, 1}, {80, 1}}},
      {"10 samples: smallest and largest bin", 7, 4,
       Grid(7, 4, 1.0f, {9.0f, 3.5f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 12.25f, 9.0f}),
       1, 12.25f, 8.77499962f, 2.00764322f, 3, 12, 8, 9, 10, {{3, 1}, {9, 8}, {12, 1}}},
  };
  for (const StatsCase& c : cases) {
    ExpectStats(GradientStatistics(c.values.data(), c.width, c.height), c);
  }
}

TEST(GradientStatistics, FrameSamplesOtherThanSampleZeroChangeNothing) {
  const std::vector<float> plain = FivebyFiveOnes();
  std::vector<float> framed = plain;
  framed[24] = 5000.0f;  // last sample
  framed[4] = 0.0f;      // top-right corner
  framed[10] = 0.5f;     // left column
  const GradientStats a = GradientStatistics(plain.data(), 5, 5);
  const GradientStats b = GradientStatistics(framed.data(), 5, 5);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(b.Max, 100.0f);
  EXPECT_EQ(b.Min, 1.0f);
}

TEST(GradientStatistics, GridWithoutInteriorRaises) {
  const struct {
    int32_t w, h;
  } cases[] = {{2, 2}, {2, 9}, {9, 2}, {1, 1}, {0, 0}, {3, 2}, {2, 3}, {-1, 5}};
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
long double RawVariance(float value, int64_t n) {
  double sum = 0.0, sumSq = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    sum = static_cast<double>(static_cast<long double>(sum) + value);
    sumSq = static_cast<double>(static_cast<long double>(sumSq) + static_cast<double>(value) * value);
  }
  const long double count = static_cast<long double>(n);
  const float mean = static_cast<float>(sum / count);
  return (sumSq - count * mean * mean) / count;
}

// Constant interiors whose sum of squares is not exact: the raw variance comes
// out below zero, and StdDev must be exactly +0 rather than NaN.
TEST(GradientStatistics, NegativeVarianceFromRoundingGivesZeroStdDev) {
  struct Case {
    const char* name;
    int32_t side;
    float value;
  };
  const Case cases[] = {
      {"12 x 12 of sqrt 2 (gradient of a column ramp)", 12, 1.41421354f},
      {"11 x 11 of the largest 12-bit gradient", 11, 5791.20459f},
      {"9 x 9 of 13.3", 9, 13.3f},
      {"10 x 10 of 0.1", 10, 0.1f},
  };
  for (const Case& c : cases) {
    const int64_t n = int64_t{c.side - 2} * (c.side - 2);
    ASSERT_LT(static_cast<double>(RawVariance(c.value, n)), 0.0) << c.name;
    const std::vector<float> values(static_cast<size_t>(c.side) * static_cast<size_t>(c.side), c.value);
    const GradientStats s = GradientStatistics(values.data(), c.side, c.side);
    EXPECT_EQ(Bits(s.StdDev), Bits(0.0f)) << c.name;
    EXPECT_EQ(s.Mean, c.value) << c.name;
  }
}

}  // namespace
