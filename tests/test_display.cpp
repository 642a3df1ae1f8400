// Colour tables, the three renderers and the BMP writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "display/bmp.h"
#include "display/colour_maps.h"
#include "display/kernels.h"
#include "display/overlay.h"
#include "display/preview_painter.h"
#include "gradient/roberts.h"
#include "padded_rows.h"
#include "reference/display.h"
#include "reference/picture.h"
#include "reference/regions.h"
#include "regions/bit_mask.h"
#include "regions/labelling.h"

namespace {

using edgeseg::display::JetTable;
using edgeseg::display::RegionPalette;
using edgeseg::reference::Picture;
using edgeseg::reference::PixelFormat;
using testsupport::TempDir;

struct Bgr {
  int blue, green, red;
  bool operator==(const Bgr&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Bgr& c) {
  return os << "(b " << c.blue << ", g " << c.green << ", r " << c.red << ")";
}

Bgr PixelAt(Picture& picture, int32_t row, int32_t column) {
  const uint8_t* p = picture.ScanLine(row) + 4 * column;
  return {p[0], p[1], p[2]};
}

// The region preview's colours of one row of labels, straight from the
// palette (label 0 black, any other its low four bits' entry); the fourth
// bytes keep their value.
void PaintRegionsRow(uint8_t* pixels, const uint32_t* labels, int32_t width) {
  for (int32_t c = 0; c < width; ++c) {
    const uint8_t* colour = RegionPalette[labels[c] & 15];
    for (int k = 0; k < 3; ++k) pixels[4 * c + k] = labels[c] == 0 ? 0 : colour[k];
  }
}

Bgr JetColour(int index) { return {JetTable[2][index], JetTable[1][index], JetTable[0][index]}; }

std::vector<uint8_t> ReadBytes(const std::string& path) {
  const std::string bytes = testsupport::ReadFile(path);
  return {bytes.begin(), bytes.end()};
}

uint32_t U32At(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

// The JetTable index that DrawFloat gives one sample over [lo, hi].
int FloatIndex(float lo, float hi, float sample) {
  Picture picture;
  edgeseg::reference::DrawFloat(&sample, picture, 1, 1, lo, hi);
  const Bgr got = PixelAt(picture, 0, 0);
  for (int i = 0; i < 256; ++i)
    if (JetColour(i) == got) return i;
  return -1;
}

// ---------------------------------------------------------------- colour tables

TEST(JetTable, AnchorRows) {
  struct Row {
    int i, red, green, blue;
  };
  // clang-format off
  const Row rows[] = {
      {0, 0, 0, 131},     {1, 0, 0, 135},     {31, 0, 0, 255},    {32, 0, 3, 255},  {63, 0, 127, 255},
      {95, 0, 255, 255},  {96, 3, 255, 251},  {127, 127, 255, 127}, {159, 255, 255, 0}, {160, 255, 251, 0},
      {191, 255, 127, 0}, {223, 255, 0, 0},   {224, 251, 0, 0},   {255, 127, 0, 0},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE("index " + std::to_string(row.i));
    EXPECT_EQ(JetTable[0][row.i], row.red);
    EXPECT_EQ(JetTable[1][row.i], row.green);
    EXPECT_EQ(JetTable[2][row.i], row.blue);
  }
}

TEST(JetTable, NeighbouringStepsAreZeroOrFourExceptFourStepsOfThree) {
  struct Step {
    int channel, from;  // the step from index `from` to from + 1
  };
  const Step stepsOfThree[] = {{0, 95}, {1, 31}, {1, 222}, {2, 158}};
  for (int channel = 0; channel < 3; ++channel) {
    for (int i = 0; i < 255; ++i) {
      const int step = std::abs(JetTable[channel][i + 1] - JetTable[channel][i]);
      bool named = false;
      for (const Step& s : stepsOfThree) named = named || (s.channel == channel && s.from == i);
      SCOPED_TRACE("channel " + std::to_string(channel) + " step " + std::to_string(i));
      if (named)
        EXPECT_EQ(step, 3);
      else
        EXPECT_TRUE(step == 0 || step == 4) << step;
    }
  }
  for (int i = 0; i < 256; ++i) {
    const Bgr c = JetColour(i);
    EXPECT_FALSE(c == (Bgr{0, 0, 0}) || c == (Bgr{255, 255, 255})) << "index " << i;
  }
}

TEST(RegionPalette, RowsAreBlueGreenRedZero) {
  // clang-format off
  const Bgr rows[16] = {
      {0xC4, 0xFF, 0x00}, {0x00, 0x00, 0xFF}, {0x00, 0xFF, 0x00}, {0xFF, 0x00, 0x00},
      {0xFF, 0xFF, 0x00}, {0xFF, 0x00, 0xFF}, {0x00, 0xFF, 0xFF}, {0x00, 0x80, 0xFF},
      {0x80, 0x00, 0xFF}, {0x00, 0xFF, 0x80}, {0x80, 0xFF, 0x00}, {0xFF, 0x00, 0x80},
      {0xFF, 0x80, 0x00}, {0x00, 0xC4, 0xFF}, {0x00, 0xFF, 0xC4}, {0xFF, 0x00, 0xC4},
  };
  // clang-format on
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ((Bgr{RegionPalette[i][0], RegionPalette[i][1], RegionPalette[i][2]}), rows[i]) << "entry " << i;
    EXPECT_EQ(RegionPalette[i][3], 0) << "entry " << i;
  }
}

// ---------------------------------------------------------------- renderers

TEST(DrawRegions, LabelTakesEntryOfItsLowFourBitsAndZeroIsBlack) {
  struct Case {
    uint32_t label;
    Bgr colour;
  };
  // clang-format off
  const Case cases[] = {
      {0, {0, 0, 0}},
      {1, {0x00, 0x00, 0xFF}},
      {2, {0x00, 0xFF, 0x00}},
      {3, {0xFF, 0x00, 0x00}},
      {16, {0xC4, 0xFF, 0x00}},
      {17, {0x00, 0x00, 0xFF}},
      {33, {0x00, 0x00, 0xFF}},
      {65535, {0xFF, 0x00, 0xC4}},
      {65536, {0xC4, 0xFF, 0x00}},      // nonzero label whose low 16 bits are 0
      {65536 + 3, {0xFF, 0x00, 0x00}},  // entry 3
      {0xFFFFFFFFu, {0xFF, 0x00, 0xC4}},
  };
  // clang-format on
  constexpr int32_t n = int32_t(std::size(cases));
  uint32_t labels[n];
  for (int32_t i = 0; i < n; ++i) labels[i] = cases[i].label;
  Picture picture;
  edgeseg::reference::DrawRegions(labels, picture, n, 1);
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(PixelAt(picture, 0, i), cases[i].colour) << "label " << cases[i].label;
}

// Pictures one pixel high or wide: every region pixel lies on the edge, and
// no neighbour outside the buffer is read (the address sanitizer run sees
// any). Grey pixels take the input preview's ramp index.
TEST(PaintOverlay, ThinPicturesAreAllOutlineAndGreyElsewhere) {
  const uint16_t samples[] = {0, 4095, 1000, 2048, 4095};
  const uint32_t labels[] = {0, 3, 3, 0, 19};
  for (const auto& [width, height] : {std::pair<int32_t, int32_t>{5, 1}, std::pair<int32_t, int32_t>{1, 5}}) {
    uint8_t rgb[15];
    edgeseg::display::PaintOverlay(rgb, samples, labels, width, height);
    uint8_t grey[5];
    edgeseg::display::JetIndicesGrey(grey, samples, 5, 1, 0, 4095);
    for (int32_t i = 0; i < 5; ++i) {
      const uint8_t* pixel = rgb + 3 * i;
      if (labels[i] == 0) {
        EXPECT_EQ(pixel[0], grey[i]) << i;
        EXPECT_EQ(pixel[1], grey[i]) << i;
        EXPECT_EQ(pixel[2], grey[i]) << i;
      } else {
        const uint8_t* bgr = edgeseg::display::RegionPalette[labels[i] % 16];
        EXPECT_EQ(pixel[0], bgr[2]) << i;
        EXPECT_EQ(pixel[1], bgr[1]) << i;
        EXPECT_EQ(pixel[2], bgr[0]) << i;
      }
    }
  }
}

TEST(DrawGrey, FullInputRangeMatchesIntegerFloorOverAllSampleValues) {
  std::vector<uint16_t> samples(65536);
  for (uint32_t s = 0; s < 65536; ++s) samples[s] = uint16_t(s);
  Picture picture;
  edgeseg::reference::DrawGrey(samples.data(), picture, 256, 256, 0, 4095);
  for (uint32_t s = 0; s < 65536; ++s) {
    const uint32_t expected = std::min<uint32_t>(255, 255 * s / 4095);
    ASSERT_EQ(PixelAt(picture, int32_t(s / 256), int32_t(s % 256)), JetColour(int(expected))) << "sample " << s;
  }

  struct Anchor {
    uint16_t sample;
    int index;
  };
  const Anchor anchors[] = {{0, 0},      {16, 0},     {17, 1},     {273, 17},   {2056, 128},
                            {4079, 254}, {4094, 254}, {4095, 255}, {65535, 255}};
  for (const Anchor& a : anchors)
    EXPECT_EQ(PixelAt(picture, a.sample / 256, a.sample % 256), JetColour(a.index)) << "sample " << a.sample;
  EXPECT_EQ(PixelAt(picture, 0, 0), (Bgr{131, 0, 0}));
  EXPECT_EQ(PixelAt(picture, 4095 / 256, 4095 % 256), (Bgr{0, 0, 127}));
  EXPECT_EQ(PixelAt(picture, 255, 255), (Bgr{0, 0, 127}));
}

// Large pictures go through a 65536-entry index table, small ones map each
// sample directly; both must give the plain form's index for every sample
// value.
TEST(DrawGrey, TableAndDirectMappingGiveThePlainIndexForEverySampleValue) {
  struct Range {
    int32_t lo, hi;
  };
  // clang-format off
  const Range ranges[] = {
      {0, 4095},          {100, 100},        {0, 0},
      {4095, 0},          {-1000, 70000},    {17, 65535 + 17},
      {0, 1},             {-(1 << 30), 1 << 30},
      {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},  // range wraps to -1
      {30000, 30001},     {12345, 54321},    {-7, 3},
  };
  // clang-format on
  std::vector<uint16_t> samples(65536);
  for (uint32_t s = 0; s < 65536; ++s) samples[s] = uint16_t(s);
  for (const Range& range : ranges) {
    SCOPED_TRACE("lo " + std::to_string(range.lo) + " hi " + std::to_string(range.hi));
    Picture whole;
    edgeseg::reference::DrawGrey(samples.data(), whole, 256, 256, range.lo, range.hi);
    const std::vector<uint8_t> indices = edgeseg::reference::JetIndicesGrey(samples, 256, 256, range.lo, range.hi);
    Picture oneRow;
    for (int32_t r = 0; r < 256; ++r) {
      edgeseg::reference::DrawGrey(samples.data() + r * 256, oneRow, 256, 1, range.lo, range.hi);
      for (int32_t c = 0; c < 256; ++c) {
        const Bgr expected = JetColour(indices[static_cast<size_t>(r * 256 + c)]);
        ASSERT_EQ(PixelAt(whole, r, c), expected) << "table, sample " << r * 256 + c;
        ASSERT_EQ(PixelAt(oneRow, 0, c), expected) << "direct, sample " << r * 256 + c;
      }
    }
  }
}

// Over [100, 200] scale is 2.549999952316284 and offset rounds up to 255, so
// s x scale - offset lands just below an integer for some samples: the index
// there depends on taking the difference before rounding to single (a single
// product rounded first would give 51, 102 and 255 for 120, 140 and 200).
TEST(DrawGrey, IndexOfSelectedRanges) {
  struct Case {
    int32_t lo, hi;
    uint16_t sample;
    int index;
  };
  // clang-format off
  const Case cases[] = {
      {100, 100, 0, 0},   {100, 100, 99, 0},   {100, 100, 100, 0},  {100, 100, 101, 255},
      {100, 100, 65535, 255}, {0, 0, 0, 0},    {0, 0, 1, 255},  // equal bounds: range 1
      {100, 200, 99, 0},  {100, 200, 100, 0},  {100, 200, 101, 2},  {100, 200, 120, 50},
      {100, 200, 140, 101}, {100, 200, 199, 252}, {100, 200, 200, 254}, {100, 200, 201, 255},
  };
  // clang-format on
  for (const Case& c : cases) {
    Picture picture;
    edgeseg::reference::DrawGrey(&c.sample, picture, 1, 1, c.lo, c.hi);
    EXPECT_EQ(PixelAt(picture, 0, 0), JetColour(c.index)) << c.lo << ".." << c.hi << " sample " << c.sample;
  }
}

TEST(DrawFloat, IndexFollowsTheSingleStoredValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float lo, hi, sample;
    int index;
  };
  // clang-format off
  const Case cases[] = {
      {"hi 7, top lands below 255", 0, 7, 7.0f, 254},
      {"hi 7, middle", 0, 7, 3.5f, 127},
      {"hi 7, bottom", 0, 7, 0.0f, 0},
      {"hi 7, below", 0, 7, -1.0f, 0},
      {"hi 7, above", 0, 7, 8.0f, 255},
      {"hi 7, next single above 7", 0, 7, std::nextafter(7.0f, 8.0f), 255},
      {"hi 7, NaN", 0, 7, nan, 0},
      {"hi 100, top", 0, 100, 100.0f, 255},
      {"hi 100, middle", 0, 100, 50.0f, 127},
      {"flat 3.25, at", 3.25f, 3.25f, 3.25f, 0},
      {"flat 3.25, below", 3.25f, 3.25f, 3.0f, 0},
      {"flat 3.25, 3.26", 3.25f, 3.25f, 3.26f, 2},
      {"flat 3.25, 4.0", 3.25f, 3.25f, 4.0f, 191},
      {"flat 3.25, 4.25", 3.25f, 3.25f, 4.25f, 255},
      {"flat 3.25, far above", 3.25f, 3.25f, 1000.0f, 255},
      {"flat 3.25, NaN", 3.25f, 3.25f, nan, 0},
      {"100..200, 120 just below 51", 100, 200, 120.0f, 50},
      {"100..200, top just below 255", 100, 200, 200.0f, 254},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(FloatIndex(c.lo, c.hi, c.sample), c.index) << c.name;
}

// Whole rows (so every path of the renderer runs) of random samples and of
// samples a few units in the last place around every index boundary, over
// ranges of several kinds, against the plain form.
TEST(DrawFloat, MatchesTheDirectFormOnRandomAndBoundarySamples) {
  const float inf = std::numeric_limits<float>::infinity();
  // With these bounds scale is 1 + 2^-19 and offset -(100 - 2^-17); the
  // sample 2^-18 - 2^-37 gives x = 100 - 2^-18 - 2^-60 exactly. Rounded to
  // 64 bits that stays below the halfway point between the singles
  // 100 - 2^-17 and 100, so x is 100 - 2^-17 and the index 99; rounded to
  // double first it would be the halfway point itself, tie to even 100.
  const float crafty = 0x1p-18f - 0x1p-37f;
  const struct {
    const char* name;
    float lo, hi;
  } ranges[] = {
      {"0..7", 0.0f, 7.0f},
      {"0..100", 0.0f, 100.0f},
      {"flat 3.25", 3.25f, 3.25f},
      {"12-bit gradient", 0.0f, 5791.20459f},
      {"gradient with a noise floor", 1.41421354f, 4211.06006f},
      {"negative low", -3.3f, 3.7f},
      {"wide", 1e-3f, 1e30f},
      {"double rounding", -0x1.8fffccp+6f, 0x1.35ffdap+7f},
      {"gradient where small whole samples look halfway", 0.0f, 5359.87012f},
  };
  ASSERT_EQ(edgeseg::reference::JetIndicesFloat({crafty}, 1, 1, ranges[7].lo, ranges[7].hi)[0], 99);
  std::mt19937 random(17);
  for (const auto& r : ranges) {
    float range = r.hi - r.lo;
    if (range == 0.0f) range = 1.0f;
    std::vector<float> samples = {crafty, 0.0f, -0.0f, r.lo, r.hi, inf, -inf, std::numeric_limits<float>::quiet_NaN()};
    // Around each boundary k: lo + k * range / 255, nudged by up to 3 units.
    for (int k = 0; k <= 256; ++k) {
      float s = static_cast<float>(static_cast<double>(r.lo) + k * static_cast<double>(range) / 255.0);
      for (int step = 0; step < 3; ++step) s = std::nextafter(s, -inf);
      for (int step = 0; step < 7; ++step, s = std::nextafter(s, inf)) samples.push_back(s);
    }
    std::uniform_real_distribution<double> within(static_cast<double>(r.lo) - range * 0.1,
                                                  static_cast<double>(r.lo) + range * 1.1);
    for (int k = 0; k < 3000; ++k) samples.push_back(static_cast<float>(k));  // roots of perfect squares
    while (samples.size() < 40000) samples.push_back(static_cast<float>(within(random)));
    for (int i = 0; i < 10000; ++i) {
      const uint32_t bits = static_cast<uint32_t>(random());
      float s;
      std::memcpy(&s, &bits, sizeof s);
      samples.push_back(s);
    }
    const auto width = static_cast<int32_t>(samples.size() / 2);
    Picture picture;
    edgeseg::reference::DrawFloat(samples.data(), picture, width, 2, r.lo, r.hi);
    const std::vector<uint8_t> indices = edgeseg::reference::JetIndicesFloat(samples, width, 2, r.lo, r.hi);
    int64_t mismatches = 0;
    for (int32_t i = 0; i < 2 * width; ++i) {
      const Bgr expected = JetColour(indices[static_cast<size_t>(i)]);
      if (PixelAt(picture, i / width, i % width) != expected) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0) << r.name;
  }
}

TEST(Renderers, LeaveTheFourthByteAndAFittingStoreAlone) {
  constexpr int32_t w = 3, h = 2;
  const uint16_t grey[w * h] = {0, 100, 4095, 17, 2056, 65535};
  const uint32_t labels[w * h] = {0, 1, 16, 17, 0, 65535};
  const float gradient[w * h] = {0, 1, 2, 3, 7, 8};
  struct Renderer {
    const char* name;
    void (*draw)(Picture&, const uint16_t*, const uint32_t*, const float*);
    Bgr topLeft;
  };
  // clang-format off
  const Renderer renderers[] = {
      {"DrawGrey",
       [](Picture& p, const uint16_t* g, const uint32_t*, const float*) {
         edgeseg::reference::DrawGrey(g, p, w, h, 0, 4095);
       },
       JetColour(0)},
      {"DrawRegions",
       [](Picture& p, const uint16_t*, const uint32_t* l, const float*) {
         edgeseg::reference::DrawRegions(l, p, w, h);
       },
       Bgr{0, 0, 0}},
      {"DrawFloat",
       [](Picture& p, const uint16_t*, const uint32_t*, const float* f) {
         edgeseg::reference::DrawFloat(f, p, w, h, 0, 7);
       },
       JetColour(0)},
  };
  // clang-format on
  for (const Renderer& r : renderers) {
    SCOPED_TRACE(r.name);
    Picture picture;
    picture.SetWidth(w);
    picture.SetHeight(h);
    picture.SetFormat(PixelFormat::pf32bit);
    for (int32_t row = 0; row < h; ++row)
      for (int32_t byte = 0; byte < 4 * w; ++byte) picture.ScanLine(row)[byte] = 0xAB;
    const uint8_t* store = picture.ScanLine(0);
    r.draw(picture, grey, labels, gradient);
    EXPECT_EQ(picture.ScanLine(0), store);
    EXPECT_EQ(PixelAt(picture, 0, 0), r.topLeft);
    for (int32_t row = 0; row < h; ++row)
      for (int32_t c = 0; c < w; ++c) {
        EXPECT_EQ(picture.ScanLine(row)[4 * c + 3], 0xAB) << "row " << row << " column " << c;
        EXPECT_NE(picture.ScanLine(row)[4 * c], 0xAB) << "row " << row << " column " << c;
      }
  }
}

TEST(Renderers, BringTheBitmapToTheBufferSizeAndFormat) {
  const uint16_t grey[12] = {};
  Picture picture;
  EXPECT_EQ(picture.Width(), 0);
  EXPECT_EQ(picture.Height(), 0);
  EXPECT_EQ(picture.Format(), PixelFormat::pfDevice);
  edgeseg::reference::DrawGrey(grey, picture, 4, 3, 0, 4095);
  EXPECT_EQ(picture.Width(), 4);
  EXPECT_EQ(picture.Height(), 3);
  EXPECT_EQ(picture.Format(), PixelFormat::pf32bit);
  picture.ScanLine(2)[3] = 0xAB;
  // A new size gives a new, zero-filled store.
  edgeseg::reference::DrawGrey(grey, picture, 3, 4, 0, 4095);
  EXPECT_EQ(picture.Width(), 3);
  EXPECT_EQ(picture.Height(), 4);
  EXPECT_EQ(picture.ScanLine(2)[3], 0);
  EXPECT_EQ(PixelAt(picture, 3, 2), JetColour(0));
}

// The index maps and row painters that let a preview be painted without its
// samples must paint what the renderers paint, on small grids (direct
// mapping) and large ones (table mapping).
TEST(PreviewRows, IndicesAndRowPaintersMatchTheRenderers) {
  std::mt19937 random(23);
  const struct { int32_t width, height; } sizes[] = {{7, 5}, {301, 260}};
  for (const auto& size : sizes) {
    const int32_t w = size.width, h = size.height;
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::vector<uint16_t> grey(n);
    std::vector<uint32_t> labels(n);
    std::vector<float> gradient(n);
    for (size_t i = 0; i < n; ++i) {
      grey[i] = static_cast<uint16_t>(i % 3 == 0 ? random() % 65536 : random() % 4096);
      labels[i] = i % 4 == 0 ? 0u : static_cast<uint32_t>(random() % 70000);
      const auto bits = static_cast<uint32_t>(random());
      gradient[i] = i % 5 == 0 ? std::bit_cast<float>(bits) : static_cast<float>(random() % 600000) / 100.0f;
    }
    std::vector<uint8_t> full(n), window(n), floats(n);
    edgeseg::display::JetIndicesGrey(full.data(), grey.data(), w, h, 0, 4095);
    edgeseg::display::JetIndicesGrey(window.data(), grey.data(), w, h, 100, 300);
    edgeseg::display::JetIndicesFloat(floats.data(), gradient.data(), w, h,
                                      edgeseg::display::FloatJetMap(1.5f, 5791.20459f));
    // In place, over the samples themselves.
    std::vector<uint16_t> shared = grey;
    auto* inPlace = reinterpret_cast<uint8_t*>(shared.data());
    edgeseg::display::JetIndicesGrey(inPlace, shared.data(), w, h, 0, 4095);
    EXPECT_TRUE(std::equal(full.begin(), full.end(), inPlace)) << "in place, " << w << " x " << h;
    auto rowOf = [&](const std::vector<uint8_t>& indices, int32_t row) {
      return indices.data() + static_cast<size_t>(row) * static_cast<size_t>(w);
    };
    const struct {
      const char* name;
      std::function<void(Picture&)> draw;
      std::function<void(int32_t, uint8_t*)> paint;
    } previews[] = {
        {"grey 0..4095", [&](Picture& p) { edgeseg::reference::DrawGrey(grey.data(), p, w, h, 0, 4095); },
         [&](int32_t row, uint8_t* pixels) { edgeseg::display::PaintJetRow(pixels, rowOf(full, row), w); }},
        {"grey 100..300", [&](Picture& p) { edgeseg::reference::DrawGrey(grey.data(), p, w, h, 100, 300); },
         [&](int32_t row, uint8_t* pixels) { edgeseg::display::PaintJetRow(pixels, rowOf(window, row), w); }},
        {"float", [&](Picture& p) { edgeseg::reference::DrawFloat(gradient.data(), p, w, h, 1.5f, 5791.20459f); },
         [&](int32_t row, uint8_t* pixels) { edgeseg::display::PaintJetRow(pixels, rowOf(floats, row), w); }},
        {"regions", [&](Picture& p) { edgeseg::reference::DrawRegions(labels.data(), p, w, h); },
         [&](int32_t row, uint8_t* pixels) {
           PaintRegionsRow(pixels, labels.data() + static_cast<size_t>(row) * static_cast<size_t>(w), w);
         }},
    };
    for (const auto& preview : previews) {
      Picture picture;
      preview.draw(picture);
      std::vector<uint8_t> row(4 * static_cast<size_t>(w));
      int64_t mismatches = 0;
      for (int32_t r = 0; r < h; ++r) {
        std::fill(row.begin(), row.end(), 0xAB);
        preview.paint(r, row.data());
        for (int32_t c = 0; c < w; ++c) {
          const uint8_t* got = row.data() + 4 * c;
          if (Bgr{got[0], got[1], got[2]} != PixelAt(picture, r, c) || got[3] != 0xAB) ++mismatches;
        }
      }
      EXPECT_EQ(mismatches, 0) << preview.name << ", " << w << " x " << h;
    }
  }
}

// ---------------------------------------------------------------- bitmap

TEST(Picture, SettingTheCurrentSideKeepsTheStoreAnotherReplacesIt) {
  Picture picture;
  picture.SetWidth(5);
  EXPECT_THROW(picture.ScanLine(0), std::out_of_range);  // height still 0
  picture.SetHeight(2);
  picture.ScanLine(1)[19] = 0xAB;
  picture.SetWidth(5);
  picture.SetHeight(2);
  EXPECT_EQ(picture.ScanLine(1)[19], 0xAB);
  picture.SetWidth(6);
  picture.SetWidth(5);
  EXPECT_EQ(picture.ScanLine(1)[19], 0);
  picture.SetHeight(0);
  EXPECT_EQ(picture.Height(), 0);
  EXPECT_THROW(picture.ScanLine(0), std::out_of_range);
  EXPECT_THROW(picture.SetWidth(-1), std::invalid_argument);
  EXPECT_EQ(picture.Width(), 5);
}

TEST(Picture, ScanLineOutsideTheHeightThrows) {
  struct Case {
    int32_t width, height, row;
  };
  // clang-format off
  const Case cases[] = {
      {0, 0, 0}, {3, 2, -1}, {3, 2, 2}, {3, 2, std::numeric_limits<int32_t>::min()},
      {3, 2, std::numeric_limits<int32_t>::max()}, {0, 4, 4},
  };
  // clang-format on
  for (const Case& c : cases) {
    Picture picture;
    picture.SetWidth(c.width);
    picture.SetHeight(c.height);
    try {
      picture.ScanLine(c.row);
      ADD_FAILURE() << "no exception for row " << c.row;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "Scan line index out of range");
    }
  }
}

// ---------------------------------------------------------------- BMP file

// A w x h picture whose pixel (r, c) holds blue r, green c, red 0x5A.
void FillNumbered(Picture& picture, int32_t w, int32_t h) {
  picture.SetWidth(w);
  picture.SetHeight(h);
  picture.SetFormat(PixelFormat::pf32bit);
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c) {
      uint8_t* p = picture.ScanLine(r) + 4 * c;
      p[0] = uint8_t(r);
      p[1] = uint8_t(c);
      p[2] = 0x5A;
    }
}

TEST(SaveToFile, ThreeByTwoHeaderAndRowsBottomFirst) {
  TempDir dir;
  const std::string path = dir / "3x2.bmp";
  Picture picture;
  FillNumbered(picture, 3, 2);
  picture.SaveToFile(path);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  // clang-format off
  const std::vector<uint8_t> header = {
      0x42, 0x4D, 0x4E, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0,  // file header
      0x28, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0x20, 0, 0, 0, 0, 0, 0x18, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // resolution and colour counts
  };
  // clang-format on
  ASSERT_EQ(bytes.size(), 78u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 54), header);
  // clang-format off
  const std::vector<uint8_t> rows = {
      1, 0, 0x5A, 0, 1, 1, 0x5A, 0, 1, 2, 0x5A, 0,  // bottom row (row 1) first
      0, 0, 0x5A, 0, 0, 1, 0x5A, 0, 0, 2, 0x5A, 0,  // top row last
  };
  // clang-format on
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 54, bytes.end()), rows);
}

TEST(SaveToFile, FileSizeAndCornerPixels) {
  struct Size {
    int32_t w, h;
  };
  const Size sizes[] = {{0, 0}, {1, 1}, {7, 5}, {5, 0}, {0, 3}, {1000, 3}, {2, 700}};
  TempDir dir;
  const std::string path = dir / "sizes.bmp";
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h));
    Picture picture;
    FillNumbered(picture, s.w, s.h);
    picture.SaveToFile(path);
    const std::vector<uint8_t> bytes = ReadBytes(path);
    const uint32_t image = 4u * uint32_t(s.w) * uint32_t(s.h);
    ASSERT_EQ(bytes.size(), 54u + image);
    EXPECT_EQ(U32At(bytes, 2), 54u + image);
    EXPECT_EQ(U32At(bytes, 18), uint32_t(s.w));
    EXPECT_EQ(U32At(bytes, 22), uint32_t(s.h));
    EXPECT_EQ(U32At(bytes, 34), image);
    if (image == 0) continue;
    // Bottom-left pixel first, top-right pixel last.
    EXPECT_EQ(U32At(bytes, 54), uint32_t(uint8_t(s.h - 1)) | 0x5A0000u);
    EXPECT_EQ(U32At(bytes, bytes.size() - 4), uint32_t(uint8_t(s.w - 1)) << 8 | 0x5A0000u);
  }
}

TEST(SaveToFile, ReplacesALongerFileWhole) {
  TempDir dir;
  const std::string path = dir / "replace.bmp";
  testsupport::WriteFile(path, std::string(1000, 'x'));
  Picture picture;
  FillNumbered(picture, 1, 1);
  picture.SaveToFile(path);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  ASSERT_EQ(bytes.size(), 58u);
  EXPECT_EQ(U32At(bytes, 54), 0x5A0000u);
}

TEST(SaveToFile, FailuresRaiseTheirOwnErrors) {
  TempDir dir;
  Picture picture;
  FillNumbered(picture, 2, 2);

  const std::string missing = dir / "no_such_dir/out.bmp";
  EXPECT_THROW(picture.SaveToFile(missing), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(missing));

  try {
    picture.SaveToFile("/dev/full");
    ADD_FAILURE() << "no exception writing to /dev/full";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "cannot write '/dev/full': No space left on device");
  }

  // 4 x 32768 x 32768 bytes do not fit bfSize; the store is never touched.
  Picture huge;
  huge.SetWidth(32768);
  huge.SetHeight(32768);
  const std::string hugePath = dir / "huge.bmp";
  EXPECT_THROW(huge.SaveToFile(hugePath), std::length_error);
  EXPECT_FALSE(std::filesystem::exists(hugePath));
}

// A file written row by row, or span by span, holds the bytes of the same
// picture saved whole, also when the rows span several write buffers or a
// row is longer than a span (and comes in pieces); failures raise as
// SaveToFile's do.
TEST(SaveRowsToFile, SameBytesAsSaveToFileAndSameFailures) {
  const struct {
    int32_t width, height;
  } sizes[] = {{3, 2},
               {1, 1},
               {1500, 1000},
               {edgeseg::display::kMostSpanPixels, 2},
               {2 * edgeseg::display::kMostSpanPixels + 5, 3}};
  TempDir dir;
  for (const auto& size : sizes) {
    Picture picture;
    picture.SetWidth(size.width);
    picture.SetHeight(size.height);
    auto paint = [&](int32_t row, uint8_t* pixels) {
      for (int32_t c = 0; c < size.width; ++c) {
        pixels[4 * c] = static_cast<uint8_t>(row * 7 + c);
        pixels[4 * c + 1] = static_cast<uint8_t>(row ^ c);
        pixels[4 * c + 2] = static_cast<uint8_t>(c * 3 + 1);
      }
    };
    for (int32_t r = 0; r < size.height; ++r) paint(r, picture.ScanLine(r));
    const std::string whole = dir / "whole.bmp", rows = dir / "rows.bmp";
    picture.SaveToFile(whole);
    std::vector<int32_t> order;
    edgeseg::reference::SaveRowsToFile(rows, size.width, size.height, [&](int32_t row, uint8_t* pixels) {
      order.push_back(row);
      paint(row, pixels);
    });
    EXPECT_TRUE(testsupport::ReadFile(rows) == testsupport::ReadFile(whole)) << size.width << " x " << size.height;
    ASSERT_EQ(order.size(), static_cast<size_t>(size.height));
    EXPECT_EQ(order.front(), size.height - 1);
    EXPECT_EQ(order.back(), 0);

    const std::string spans = dir / "spans.bmp";
    int32_t widest = 0;
    std::vector<uint8_t> row(4 * static_cast<size_t>(size.width));
    edgeseg::reference::SaveSpansToFile(
        spans, size.width, size.height, [&](int32_t r, int32_t column, int32_t count, uint8_t* pixels) {
          widest = std::max(widest, count);
          paint(r, row.data());
          std::copy_n(row.data() + 4 * static_cast<size_t>(column), 4 * static_cast<size_t>(count), pixels);
        });
    EXPECT_TRUE(testsupport::ReadFile(spans) == testsupport::ReadFile(whole)) << size.width << " x " << size.height;
    // Rows come whole where they fit a band and no band ends inside them.
    EXPECT_LE(widest, edgeseg::display::kMostSpanPixels) << size.width << " x " << size.height;
    if (4 * size.width < 65536) {
      EXPECT_EQ(widest, size.width) << size.width << " x " << size.height;
    }
  }

  auto paintNothing = [](int32_t, uint8_t*) {};
  const std::string missing = dir / "no_such_dir/out.bmp";
  EXPECT_THROW(edgeseg::reference::SaveRowsToFile(missing, 3, 2, paintNothing), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(missing));
  try {
    edgeseg::reference::SaveRowsToFile("/dev/full", 3, 2, paintNothing);
    ADD_FAILURE() << "no exception writing to /dev/full";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "cannot write '/dev/full': No space left on device");
  }
  const std::string hugePath = dir / "huge_rows.bmp";
  EXPECT_THROW(edgeseg::reference::SaveRowsToFile(hugePath, 32768, 32768, paintNothing), std::length_error);
  EXPECT_FALSE(std::filesystem::exists(hugePath));
}

// A file written in bands by several threads at once holds the bytes of the
// picture saved whole, whatever the bands (whole strips, one row, the
// default of bytes) and also where a row comes in spans: every pixel is
// painted once, by whichever thread took its band, but for a pixel that a
// boundary between bands of bytes cuts (at most one per block). Rows put
// from elsewhere in pieces, smaller and larger than a block, in any order,
// make the same file. Of six threads that help at once, at most
// kMostHelpers paint (the others return at once), and the file comes out
// whole.
TEST(BmpBands, ThreadsTogetherWriteTheSameBytesAsSaveToFile) {
  const struct {
    int32_t width, height, bandRows;
  } cases[] = {{3, 2, 0},       {1, 1, 0},     {1500, 1000, 0}, {1500, 1000, 1},
               {333, 1001, 16}, {97, 50, 200}, {5000, 60, 0},   {edgeseg::display::kMostSpanPixels + 5, 3, 0}};
  TempDir dir;
  for (const auto& c : cases) {
    const auto paint = [&](int32_t row, int32_t column, int32_t count, uint8_t* pixels) {
      for (int32_t i = 0; i < count; ++i) {
        const int32_t x = column + i;
        pixels[4 * i] = static_cast<uint8_t>(row * 7 + x);
        pixels[4 * i + 1] = static_cast<uint8_t>(row ^ x);
        pixels[4 * i + 2] = static_cast<uint8_t>(x * 3 + 1);
      }
    };
    Picture picture;
    picture.SetWidth(c.width);
    picture.SetHeight(c.height);
    for (int32_t r = 0; r < c.height; ++r) paint(r, 0, c.width, picture.ScanLine(r));
    const std::string whole = dir / "whole.bmp";
    picture.SaveToFile(whole);

    edgeseg::OutputFile file(dir / "bands.bmp");
    edgeseg::display::BmpBands bands(file, c.width, c.height, c.bandRows);
    std::atomic<int64_t> painted{0};
    std::atomic<int32_t> painting{0};
    std::atomic<int32_t> mostPainting{0};
    const auto help = [&] {
      bands.Help([&](int32_t row, int32_t column, int32_t count, uint8_t* pixels) {
        const int32_t now = ++painting;
        for (int32_t most = mostPainting.load(); now > most && !mostPainting.compare_exchange_weak(most, now);) {
        }
        painted += count;
        paint(row, column, count, pixels);
        --painting;
      });
    };
    std::vector<std::thread> others;
    for (int k = 0; k < 5; ++k) others.emplace_back(help);
    help();
    for (std::thread& t : others) t.join();
    EXPECT_LE(mostPainting.load(), edgeseg::display::BmpBands::kMostHelpers);
    file.Commit();
    EXPECT_TRUE(testsupport::ReadFile(dir / "bands.bmp") == testsupport::ReadFile(whole))
        << c.width << " x " << c.height << " in bands of " << c.bandRows;
    const int64_t pixels = int64_t{c.width} * c.height;
    const int64_t cut = c.bandRows > 0 && c.width <= edgeseg::display::kMostSpanPixels
                            ? 0
                            : (54 + 4 * pixels) / static_cast<int64_t>(edgeseg::display::BmpBands::kBlockBytes);
    EXPECT_GE(painted.load(), pixels) << c.width << " x " << c.height;
    EXPECT_LE(painted.load() - pixels, cut) << c.width << " x " << c.height;

    // Rows painted elsewhere and put in pieces of up to five rows, from the
    // top down, the last piece first.
    edgeseg::OutputFile putFile(dir / "put.bmp");
    edgeseg::display::BmpBands put(putFile, c.width, c.height, c.bandRows);
    std::vector<std::pair<int32_t, int32_t>> pieces;  // first row, rows
    for (int32_t first = 0, k = 0; first < c.height; first += pieces.back().second, ++k) {
      pieces.emplace_back(first, std::min(1 + k % 5, c.height - first));
    }
    std::rotate(pieces.begin(), pieces.end() - 1, pieces.end());
    for (const auto& [first, count] : pieces) {
      const size_t rowBytes = 4 * static_cast<size_t>(c.width);
      std::vector<uint8_t> rows(rowBytes * static_cast<size_t>(count));
      for (int32_t r = 0; r < count; ++r) paint(first + r, 0, c.width, rows.data() + rowBytes * static_cast<size_t>(r));
      put.PutRows(rows.data(), first, count);
    }
    putFile.Commit();
    EXPECT_TRUE(testsupport::ReadFile(dir / "put.bmp") == testsupport::ReadFile(whole))
        << c.width << " x " << c.height << " put in pieces";
  }
}

// A failing band stops every caller's next band (another thread's too, once
// the failure has reached its caller) and reaches its own caller; a device
// is written in order by the first caller alone.
TEST(BmpBands, FailureStopsEveryCallerAndDevicesTakeTheirBytesInOrder) {
  TempDir dir;
  edgeseg::OutputFile file(dir / "failing.bmp");
  edgeseg::display::BmpBands failing(file, 64, 4096, 1);
  std::atomic<int32_t> failures{0};
  const auto paint = [&](int32_t row, int32_t, int32_t, uint8_t*) {
    if (row == 4000) throw std::runtime_error("band failed");
  };
  const auto help = [&] {
    try {
      failing.Help(paint);
    } catch (const std::runtime_error&) {
      ++failures;
    }
  };
  std::thread other(help);
  help();
  other.join();
  EXPECT_EQ(failures.load(), 1);
  failing.Help([](int32_t, int32_t, int32_t, uint8_t*) { ADD_FAILURE() << "a band painted after the failure"; });

  edgeseg::OutputFile device("/dev/null");
  ASSERT_TRUE(device.inPlace());
  edgeseg::display::BmpBands inOrder(device, 5, 300, 7);
  std::vector<int32_t> rows;
  const auto record = [&](int32_t row, int32_t, int32_t, uint8_t*) { rows.push_back(row); };
  inOrder.Help(record);
  inOrder.Help([](int32_t, int32_t, int32_t, uint8_t*) { ADD_FAILURE() << "a second caller painted a row"; });
  ASSERT_EQ(rows.size(), 300u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], 299 - static_cast<int32_t>(i));
}

// A real decoder must read our files: Pillow under the system interpreter.
TEST(SaveToFile, PillowDecodesSizeAndPixels) {
  if (std::system("/usr/bin/python3 -c 'import PIL.Image' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 with PIL (Debian python3-pil) is not installed";
  TempDir dir;
  const std::string path = dir / "pillow.bmp";
  Picture picture;
  picture.SetWidth(3);
  picture.SetHeight(2);
  struct Pixel {
    int32_t row, column;
    int red, green, blue;
  };
  // clang-format off
  const Pixel pixels[] = {
      {0, 0, 255, 0, 0}, {0, 1, 0, 255, 0}, {0, 2, 0, 0, 255},
      {1, 0, 10, 20, 30}, {1, 1, 0, 0, 0}, {1, 2, 196, 128, 1},
  };
  // clang-format on
  for (const Pixel& p : pixels) {
    uint8_t* at = picture.ScanLine(p.row) + 4 * p.column;
    at[0] = uint8_t(p.blue);
    at[1] = uint8_t(p.green);
    at[2] = uint8_t(p.red);
  }
  picture.SaveToFile(path);
  const std::string command =
      "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert('RGB'); "
      "print(*im.size, *[v for y in range(im.size[1]) for x in range(im.size[0]) for v in im.getpixel((x, y))])\" " +
      path;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ASSERT_EQ(::pclose(pipe), 0) << output;
  std::istringstream in(output);
  int width = 0, height = 0;
  in >> width >> height;
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);
  for (const Pixel& p : pixels) {
    int red = -1, green = -1, blue = -1;
    in >> red >> green >> blue;
    EXPECT_EQ((Bgr{blue, green, red}), (Bgr{p.blue, p.green, p.red})) << "row " << p.row << " column " << p.column;
  }
}

}  // namespace

namespace {

// The preview painter, span by span, against the whole-buffer painting of
// the colour maps: the input through JetIndicesGrey of the whole image, the
// regions through PaintRegionsRow, the gradient through JetIndicesFloat of
// the stored gradient. Spans of one pixel, of odd lengths and of more than
// the painter's own span; a small image (direct mapping) and a wide one
// (table); narrow ones, whose gradient previews are painted in blocks of
// rows, asked for top down and bottom up (as the BMP files store them).
TEST(PreviewPainter, SpansPaintWhatTheWholeBuffersGive) {
  const struct {
    const char* name;
    int32_t width, height;
    uint32_t values;    // samples drawn from [0, values)
    float gradientLow;  // 0: the gradient's indices are plain products
    bool bottomUp;
  } cases[] = {
      {"small", 13, 5, 5000, 1.0f, false},
      {"wide", 9000, 9, 5000, 1.0f, false},
      {"wide, range from 0", 9000, 9, 5000, 0.0f, false},
      {"16-bit samples, range from 0", 1001, 7, 65536, 0.0f, false},
      {"narrowest and tall, range from 0", 4, 3001, 5000, 0.0f, true},
      {"narrow, 16-bit samples", 9, 1500, 65536, 1.0f, false},
      {"a word less two, range from 0", 63, 150, 5000, 0.0f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = static_cast<size_t>(c.width);
    const size_t n = w * static_cast<size_t>(c.height);
    std::mt19937 random(42);
    std::vector<uint16_t> image(n);
    std::vector<uint32_t> labels(n);
    for (size_t i = 0; i < n; ++i) {
      image[i] = static_cast<uint16_t>(random() % c.values);  // above 4095 too: clamped to the top colour
      labels[i] = random() % 3 == 0 ? 0 : static_cast<uint32_t>(random() % 40);
    }
    const int32_t gw = c.width - 1;
    const int32_t gh = c.height - 1;
    std::vector<float> gradient(static_cast<size_t>(gw) * static_cast<size_t>(gh));
    edgeseg::gradient::RobertsGradient(gradient.data(), image.data(), c.width, c.height, c.width);
    const float gradientMax = *std::max_element(gradient.begin(), gradient.end());
    std::vector<uint8_t> inputIndices(n);
    edgeseg::display::JetIndicesGrey(inputIndices.data(), image.data(), c.width, c.height, 0, 4095);
    std::vector<uint8_t> gradientIndices(gradient.size());
    edgeseg::display::JetIndicesFloat(gradientIndices.data(), gradient.data(), gw, gh,
                                      edgeseg::display::FloatJetMap(c.gradientLow, gradientMax));

    edgeseg::display::PreviewSource source;
    source.image = image.data();
    source.labels = edgeseg::regions::LabelRows(labels.data(), c.width, c.height);
    source.width = c.width;
    source.height = c.height;
    source.gradientLow = c.gradientLow;
    source.gradientHigh = gradientMax;
    const struct {
      edgeseg::display::Preview preview;
      int32_t width, height;
      std::function<void(uint8_t*, int32_t row, int32_t width)> wholeRow;
    } previews[] = {
        {edgeseg::display::Preview::kInput, c.width, c.height,
         [&](uint8_t* p, int32_t r, int32_t width) {
           edgeseg::display::PaintJetRow(p, inputIndices.data() + static_cast<size_t>(r) * w, width);
         }},
        {edgeseg::display::Preview::kRegions, c.width, c.height,
         [&](uint8_t* p, int32_t r, int32_t width) {
           PaintRegionsRow(p, labels.data() + static_cast<size_t>(r) * w, width);
         }},
        {edgeseg::display::Preview::kGradient, gw, gh,
         [&](uint8_t* p, int32_t r, int32_t width) {
           edgeseg::display::PaintJetRow(p, gradientIndices.data() + static_cast<size_t>(r) * (w - 1), width);
         }},
    };
    // The same image in rows further apart than its width, whose padding
    // must never be read (tests/padded_rows.h).
    const testsupport::PaddedRows padded(image.data(), c.width, c.height);
    edgeseg::display::PreviewSource paddedSource = source;
    paddedSource.image = padded.data();
    paddedSource.stride = padded.stride();
    for (const auto& [p, from] :
         {std::pair{previews[0], source}, std::pair{previews[1], source}, std::pair{previews[2], source},
          std::pair{previews[0], paddedSource}, std::pair{previews[2], paddedSource}}) {
      SCOPED_TRACE(from.stride == 0 ? "packed" : "padded rows");
      edgeseg::display::PreviewPainter painter(p.preview, from);
      ASSERT_EQ(painter.Width(), p.width);
      ASSERT_EQ(painter.Height(), p.height);
      const auto bytes = 4 * static_cast<size_t>(p.width);
      std::vector<uint8_t> expected(bytes), got(bytes);
      for (int32_t k = 0; k < p.height; ++k) {
        const int32_t r = c.bottomUp ? p.height - 1 - k : k;
        // Colours set beforehand, fourth bytes 0 (as the painter's buffers
        // hold them): both paintings must write every colour and keep the
        // fourth bytes 0.
        for (size_t i = 0; i < bytes; ++i) expected[i] = got[i] = i % 4 == 3 ? 0 : 0xA5;
        p.wholeRow(expected.data(), r, p.width);
        // Spans of 1, 2, 3, ... pixels, then the rest of the row at once.
        int32_t column = 0;
        for (int32_t span = 1; column + span < p.width / 2; ++span) {
          painter.Paint(got.data() + 4 * static_cast<size_t>(column), r, column, span);
          column += span;
        }
        painter.Paint(got.data() + 4 * static_cast<size_t>(column), r, column, p.width - column);
        ASSERT_EQ(got, expected) << "preview " << static_cast<int>(p.preview) << " row " << r;
      }
    }
  }
}

// The gradient row painted from registers against its stored samples'
// indices, in every form, over many ranges from 0 (so many scales) and
// random 12-bit rows: the single product the registers take must round as
// the exact product does, and the computed colours must be the table's. Some
// rows hold pixels of 2^15 and more, which the registers cannot take: the
// forms must hand those samples to the general form and go on after them.
// The row's length leaves a tail, and the fourth bytes must keep their value.
TEST(JetGradientRow, SameAsTheStoredGradientsIndicesForManyRanges) {
  constexpr int32_t kCount = 4096 + 13;
  std::mt19937 random(11);
  std::vector<uint16_t> rows(2 * (kCount + 1));
  std::vector<float> gradient(kCount);
  std::vector<uint8_t> indices(kCount), expected(4 * kCount), got(4 * kCount);
  std::bitset<256> seen;
  for (int32_t trial = 0; trial < 300; ++trial) {
    for (uint16_t& v : rows) v = static_cast<uint16_t>(random() % 4096);
    if (trial % 3 == 0) {
      for (int32_t k = 0; k < 20; ++k) rows[random() % rows.size()] = static_cast<uint16_t>(32768 + random() % 32768);
    }
    const uint16_t* top = rows.data();
    const uint16_t* bottom = rows.data() + kCount + 1;
    edgeseg::gradient::RobertsGradientRow(gradient.data(), top, bottom, kCount);
    // Ranges below, at and above the row's own maximum.
    const float hi = std::uniform_real_distribution<float>(1.0f, 6000.0f)(random);
    edgeseg::display::JetIndicesFloat(indices.data(), gradient.data(), kCount, 1,
                                      edgeseg::display::FloatJetMap(0.0f, hi));
    for (uint8_t i : indices) seen.set(i);
    std::fill(expected.begin(), expected.end(), uint8_t{0xA5});
    edgeseg::display::PaintJetRow(expected.data(), indices.data(), kCount);
    for (edgeseg::KernelForm form : edgeseg::RunnableKernelForms()) {
      std::fill(got.begin(), got.end(), uint8_t{0xA5});
      edgeseg::display::detail::KernelsOf(form).jetGradientRow(got.data(), top, bottom, kCount,
                                                               edgeseg::display::FloatJetMap(0.0f, hi));
      ASSERT_EQ(got, expected) << "range [0, " << hi << "], " << edgeseg::KernelFormName(form);
    }
  }
  // Every colour of the ramp was compared.
  EXPECT_TRUE(seen.all()) << seen.count() << " of 256 indices";
}

// Every sample value of 0..65535 must take the colour of its own index, in
// the input preview's two row painters: through a table of the words up to
// GreyTableLast, and straight from the samples in every form (the AVX-512
// form maps ranges from 0 without a table, sixteen at a time; a width that
// is not a multiple of sixteen leaves it a tail). Ranges at the edges of the
// 16-bit values, a reversed one, ones past them, and random ones, some from
// 0. The fourth bytes must keep their value.
TEST(InputPreviewRows, TableAndEveryFormGiveEverySamplesColour) {
  struct Range {
    int32_t lo, hi;
  };
  std::vector<Range> ranges = {
      {0, 4095},  {0, 0},   {5, 5},    {0, 65535},        {65534, 65535}, {65535, 65535}, {100, 300}, {60000, 65000},
      {1, 65534}, {-5, 10}, {4095, 0}, {-100000, 100000}, {70000, 80000}, {0, 1},         {0, 255},   {0, 70000}};
  std::mt19937 random(5);
  for (int32_t k = 0; k < 100; ++k) {
    const auto a = static_cast<int32_t>(random() % 65536);
    const auto b = static_cast<int32_t>(random() % 65536);
    ranges.push_back({k % 4 == 0 ? 0 : std::min(a, b), std::max(a, b)});
  }
  constexpr int32_t kAll = 65536;
  std::vector<uint16_t> samples(kAll);
  for (size_t s = 0; s < samples.size(); ++s) samples[s] = static_cast<uint16_t>(s);
  std::vector<uint8_t> indices(kAll), expected(4 * kAll), got(4 * kAll);
  for (const Range& r : ranges) {
    const std::string name = "range [" + std::to_string(r.lo) + ", " + std::to_string(r.hi) + "]";
    edgeseg::display::JetIndicesGrey(indices.data(), samples.data(), kAll, 1, r.lo, r.hi);
    std::fill(expected.begin(), expected.end(), uint8_t{0x5A});
    edgeseg::display::PaintJetRow(expected.data(), indices.data(), kAll);

    const uint16_t last = edgeseg::display::GreyTableLast(r.lo, r.hi);
    std::vector<uint32_t> words(size_t{last} + 1);
    for (size_t s = 0; s < words.size(); ++s) words[s] = edgeseg::display::JetPixelWord(indices[s]);
    std::fill(got.begin(), got.end(), uint8_t{0x5A});
    edgeseg::display::PaintSampleWordsRow(got.data(), samples.data(), words.data(), kAll, last);
    ASSERT_EQ(got, expected) << name << ", table to " << last;

    for (edgeseg::KernelForm form : edgeseg::RunnableKernelForms()) {
      std::fill(got.begin(), got.end(), uint8_t{0x5A});
      edgeseg::display::detail::KernelsOf(form).jetGreyRow(got.data(), samples.data(), kAll - 7,
                                                           edgeseg::display::GreyJetMap(r.lo, r.hi));
      ASSERT_TRUE(std::equal(got.begin(), got.end() - 28, expected.begin()))
          << name << ", " << edgeseg::KernelFormName(form);
      ASSERT_TRUE(std::all_of(got.end() - 28, got.end(), [](uint8_t b) { return b == 0x5A; })) << name;
    }
  }
}

// The region preview's words in every form, into a buffer of their own and
// in place over the labels: PaintRegionsRow's colours with fourth bytes of
// 0. Labels whose low four bits are 0 but which are not 0 take palette entry
// 0, label 0 is black, and the top bytes do not matter; runs and single
// labels alternate, and the width leaves tails after sixteen and four.
TEST(RegionWords, EveryFormGivesTheRegionColours) {
  constexpr int32_t kWidth = 103;
  std::mt19937 random(3);
  std::vector<uint32_t> labels(kWidth);
  for (int32_t c = 0; c < kWidth; ++c) {
    labels[static_cast<size_t>(c)] =
        c % 7 == 0 ? 0u : (c < 40 ? static_cast<uint32_t>(c / 5) : static_cast<uint32_t>(random()));
  }
  labels[41] = 0x80000000u;
  labels[42] = 0xFF000011u;
  labels[43] = 0xFFFFFFFFu;
  labels[44] = 16;
  std::vector<uint8_t> expected(4 * kWidth, 0);
  PaintRegionsRow(expected.data(), labels.data(), kWidth);
  for (edgeseg::KernelForm form : edgeseg::RunnableKernelForms()) {
    std::vector<uint32_t> words(kWidth, 0xDEADBEEFu);
    edgeseg::display::detail::KernelsOf(form).regionWords(words.data(), labels.data(), kWidth);
    EXPECT_EQ(std::memcmp(words.data(), expected.data(), expected.size()), 0) << edgeseg::KernelFormName(form);
    std::vector<uint32_t> inPlace(labels);
    edgeseg::display::detail::KernelsOf(form).regionWords(inPlace.data(), inPlace.data(), kWidth);
    EXPECT_EQ(std::memcmp(inPlace.data(), expected.data(), expected.size()), 0)
        << "in place, " << edgeseg::KernelFormName(form);
  }
}

// Label rows made from a numbering a strip at a time, read from the labels
// held whole, and read from them while cut as the numbering's strips: the
// same rows band by band, and the same region preview painted bottom up in
// spans, as the BMP writer asks for it (the painter keeps one strip). The
// last strip is shorter than the others.
TEST(LabelRows, NumberingAndHeldLabelsGiveTheSameRowsAndRegionPreview) {
  constexpr int32_t kWidth = 37;
  constexpr int32_t kHeight = 50;
  const auto w = static_cast<size_t>(kWidth);
  const size_t n = w * kHeight;
  std::mt19937 random(7);
  std::vector<uint16_t> mask(n);
  for (uint16_t& m : mask) m = random() % 3 == 0 ? 1 : 0;  // below the 8-connected percolation density
  const std::vector<uint64_t> bits = edgeseg::reference::PackMask(mask, kWidth, kHeight);
  const edgeseg::regions::RegionNumbering numbering(bits.data(), kWidth, kHeight, 2, 3);
  const int32_t strip = numbering.StripRows();
  ASSERT_LT(strip, kHeight);
  ASSERT_NE(kHeight % strip, 0);
  std::vector<uint32_t> all(n);
  numbering.All(all.data());
  ASSERT_GT(*std::max_element(all.begin(), all.end()), 16u);  // more labels than palette entries

  const struct {
    const char* name;
    edgeseg::regions::LabelRows rows;
    int32_t stripRows;
    bool makesRows;
  } sources[] = {
      {"numbering", edgeseg::regions::LabelRows(numbering), strip, true},
      {"held", edgeseg::regions::LabelRows(all.data(), kWidth, kHeight), kHeight, false},
      {"held with the numbering's strips", edgeseg::regions::LabelRows(numbering, all.data()), strip, false},
  };
  for (const auto& s : sources) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(s.rows.Width(), kWidth);
    ASSERT_EQ(s.rows.Height(), kHeight);
    ASSERT_EQ(s.rows.StripRows(), s.stripRows);
    ASSERT_EQ(s.rows.MakesRows(), s.makesRows);
    for (int32_t first = 0; first < kHeight; first += s.stripRows) {
      const int32_t end = std::min(kHeight, first + s.stripRows);
      std::vector<uint32_t> scratch(static_cast<size_t>(s.stripRows) * w, 0xDEADBEEFu);
      const uint32_t* rows = s.rows.Rows(scratch.data(), first, end);
      EXPECT_EQ(rows == scratch.data(), s.makesRows) << "rows from " << first;
      EXPECT_TRUE(std::equal(rows, rows + static_cast<size_t>(end - first) * w, all.begin() + first * kWidth))
          << "rows from " << first;
    }
    // Whole rows turned into their pixels in place: PaintRegionsRow's
    // colours with fourth bytes of 0, whatever the labels' top bytes were.
    std::vector<uint32_t> inPlace(all);
    inPlace[3] = 0xFF000011u;
    edgeseg::display::PaintRegionPixels(inPlace.data(), inPlace.data(), kWidth, kHeight);
    std::vector<uint8_t> rowPixels(4 * w);
    for (int32_t r = 0; r < kHeight; ++r) {
      std::vector<uint32_t> row(all.begin() + r * kWidth, all.begin() + (r + 1) * kWidth);
      if (r == 0) row[3] = 0xFF000011u;
      std::fill(rowPixels.begin(), rowPixels.end(), uint8_t{0});
      PaintRegionsRow(rowPixels.data(), row.data(), kWidth);
      ASSERT_EQ(std::memcmp(rowPixels.data(), inPlace.data() + static_cast<size_t>(r) * w, 4 * w), 0) << "row " << r;
    }

    edgeseg::display::PreviewSource source;
    source.labels = s.rows;
    source.width = kWidth;
    source.height = kHeight;
    edgeseg::display::PreviewPainter painter(edgeseg::display::Preview::kRegions, source);
    std::vector<uint8_t> expected(4 * w), got(4 * w);
    for (int32_t r = kHeight - 1; r >= 0; --r) {
      PaintRegionsRow(expected.data(), all.data() + static_cast<size_t>(r) * w, kWidth);
      std::fill(got.begin(), got.end(), uint8_t{0});
      painter.Paint(got.data(), r, 0, 5);
      painter.Paint(got.data() + 4 * 5, r, 5, kWidth - 5);
      ASSERT_EQ(got, expected) << "row " << r;
    }
  }
}

}  // namespace
