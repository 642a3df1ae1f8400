// Region operations: frame marking and filling, grid transfer, erosion and
// labelling. Small fixtures are drawn as pictures (mask_pictures.h): '.' is
// 0, '#' is 1, 'M' is MarkValue, other digits are themselves. Label pictures
// use '.' for 0 and 1-9 / A-Z for the numbers 1-35.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "mask_pictures.h"
#include "reference/regions.h"
#include "regions/frame.h"
#include "regions/transfer.h"
#include "regions/labelling.h"
#include "regions/fill.h"
#include "regions/erosion.h"
#include "regions/bit_mask.h"
#include "regions/shrunk_bits.h"

namespace {

using edgeseg::regions::MarkValue;
using fixtures::FromPicture;
using fixtures::Mask;
using fixtures::ToPicture;

std::vector<std::string> LabelPicture(const std::vector<uint32_t>& labels, int32_t width, int32_t height) {
  std::vector<std::string> rows;
  for (int64_t r = 0; r < height; ++r) {
    std::string row;
    for (int64_t c = 0; c < width; ++c) {
      const uint32_t x = labels[static_cast<size_t>(r * width + c)];
      if (x == 0) row += '.';
      else if (x < 10) row += static_cast<char>('0' + x);
      else if (x < 36) row += static_cast<char>('A' + (x - 10));
      else row += '?';
    }
    rows.push_back(row);
  }
  return rows;
}

// A width x height picture of '.' with the rectangle [r0, r1] x [c0, c1]
// drawn in `ink`, either filled or as its one-sample-wide outline.
std::vector<std::string> Rect(int width, int height, int r0, int c0, int r1, int c1, bool filled, char ink = '#') {
  std::vector<std::string> rows(static_cast<size_t>(height), std::string(static_cast<size_t>(width), '.'));
  for (int r = r0; r <= r1; ++r) {
    for (int c = c0; c <= c1; ++c) {
      if (filled || r == r0 || r == r1 || c == c0 || c == c1) rows[static_cast<size_t>(r)][static_cast<size_t>(c)] = ink;
    }
  }
  return rows;
}

void FillSequence(Mask& m) {
  edgeseg::regions::MarkFrame(m.v.data(), m.width, m.height, MarkValue);
  edgeseg::regions::GrowFromFrame(m.v.data(), m.width, m.height, MarkValue);
  edgeseg::regions::FillEnclosed(m.v.data(), m.width, m.height);
  edgeseg::regions::ClearValue(m.v.data(), m.width, m.height, MarkValue);
}

// ---------------------------------------------------------------------------
// Frame marking and enclosed-area filling

struct FillCase {
  const char* name;
  std::vector<std::string> input;
  std::vector<std::string> expected;
};

std::vector<std::string> SquareWithoutTopRight() {
  std::vector<std::string> p = Rect(12, 12, 2, 2, 9, 9, false);
  p[2][9] = '.';
  return p;
}

TEST(FillSequence, EnclosedAreasAreFilledAndBackgroundCleared) {
  const std::vector<FillCase> cases = {
      {"square outline is filled", Rect(12, 12, 2, 2, 9, 9, false), Rect(12, 12, 2, 2, 9, 9, true)},
      {"corner gap lets the background in", SquareWithoutTopRight(), SquareWithoutTopRight()},
      {"edge frame fills everything", Rect(6, 5, 0, 0, 4, 5, false), Rect(6, 5, 0, 0, 4, 5, true)},
      {"edge line across the grid fills nothing",
       {"...#....", "...#....", "...#....", "...#....", "...#...."},
       {"...#....", "...#....", "...#....", "...#....", "...#...."}},
      {"no edges gives all zero", Rect(5, 4, 0, 0, -1, -1, true), Rect(5, 4, 0, 0, -1, -1, true)},
      {"all edges stays unchanged", Rect(4, 4, 0, 0, 3, 3, true), Rect(4, 4, 0, 0, 3, 3, true)},
      {"two-wide grid has no interior", {"..", "#.", ".#", ".."}, {"..", "#.", ".#", ".."}},
      {"ring inside a ring fills both",
       {".......", ".#####.", ".#...#.", ".#.#.#.", ".#...#.", ".#####.", "......."},
       {".......", ".#####.", ".#####.", ".#####.", ".#####.", ".#####.", "......."}},
      {"pocket reached only diagonally stays background",
       {"......", ".###..", ".#.#..", ".##.#.", "......"},
       {"......", ".###..", ".#.#..", ".##.#.", "......"}},
  };
  for (const FillCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Mask m = FromPicture(tc.input);
    FillSequence(m);
    EXPECT_EQ(ToPicture(m.v.data(), m.width, m.height), tc.expected);
    // The same in one call.
    Mask once = FromPicture(tc.input);
    edgeseg::regions::FillEnclosedAreas(once.v.data(), once.width, once.height);
    EXPECT_EQ(ToPicture(once.v.data(), once.width, once.height), tc.expected) << "FillEnclosedAreas";
  }
}

struct InPlaceCase {
  const char* name;
  std::vector<std::string> input;
  void (*op)(Mask&);
  std::vector<std::string> expected;
};

TEST(FillSequence, SingleOperations) {
  const std::vector<InPlaceCase> cases = {
      {"MarkFrame keeps non-zero frame samples",
       {"#..2", "....", "3..."},
       [](Mask& m) { edgeseg::regions::MarkFrame(m.v.data(), m.width, m.height, MarkValue); },
       {"#MM2", "M..M", "3MMM"}},
      {"MarkFrame on one column",
       {".", "#", "."},
       [](Mask& m) { edgeseg::regions::MarkFrame(m.v.data(), m.width, m.height, MarkValue); },
       {"M", "#", "M"}},
      {"ClearValue 0 changes nothing",
       {"#..2", "M.3.", "#..."},
       [](Mask& m) { edgeseg::regions::ClearValue(m.v.data(), m.width, m.height, 0); },
       {"#..2", "M.3.", "#..."}},
      {"ClearValue clears frame and interior",
       {"M..M", "#MM#", "M#.M"},
       [](Mask& m) { edgeseg::regions::ClearValue(m.v.data(), m.width, m.height, MarkValue); },
       {"....", "#..#", ".#.."}},
      {"GrowFromFrame with mark 0 returns at once",
       {"......", ".#..#.", "......"},
       [](Mask& m) { edgeseg::regions::GrowFromFrame(m.v.data(), m.width, m.height, 0); },
       {"......", ".#..#.", "......"}},
      // Seeds are every sample holding the mark, interior ones included; the
      // growth never enters the frame nor passes other values.
      {"GrowFromFrame from an interior seed",
       {"........", ".######.", ".#M...#.", ".#.##.#.", ".#.#2.#.", ".######.", "........"},
       [](Mask& m) { edgeseg::regions::GrowFromFrame(m.v.data(), m.width, m.height, MarkValue); },
       {"........", ".######.", ".#MMMM#.", ".#M##M#.", ".#M#2M#.", ".######.", "........"}},
      {"GrowFromFrame follows a corridor leftward and upward",
       {"########", "#......#", "#.######", "#......#", "######.#", "#......#", "#.######", "#M######"},
       [](Mask& m) { edgeseg::regions::GrowFromFrame(m.v.data(), m.width, m.height, MarkValue); },
       {"########", "#MMMMMM#", "#M######", "#MMMMMM#", "######M#", "#MMMMMM#", "#M######", "#M######"}},
      {"FillEnclosed leaves the frame alone",
       {"....", "..M.", "....", "...."},
       [](Mask& m) { edgeseg::regions::FillEnclosed(m.v.data(), m.width, m.height); },
       {"....", ".#M.", ".##.", "...."}},
  };
  for (const InPlaceCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Mask m = FromPicture(tc.input);
    tc.op(m);
    EXPECT_EQ(ToPicture(m.v.data(), m.width, m.height), tc.expected);
  }
}

TEST(FillSequence, EmptyGridIsNotTouched) {
  uint16_t sentinel = 0;
  edgeseg::regions::MarkFrame(&sentinel, 0, 5, MarkValue);
  edgeseg::regions::MarkFrame(&sentinel, 5, 0, MarkValue);
  edgeseg::regions::GrowFromFrame(&sentinel, 0, 5, MarkValue);
  edgeseg::regions::FillEnclosed(&sentinel, 5, 0);
  edgeseg::regions::ClearValue(&sentinel, 0, 0, 0);
  edgeseg::regions::Erode3x3(&sentinel, 0, 3);
  uint16_t gradient = 1;
  edgeseg::regions::GradientToPixelMask(&sentinel, &gradient, 0, 3);
  uint32_t label = 7;
  edgeseg::regions::LabelRegions(&label, &sentinel, 3, 0, 10);
  EXPECT_EQ(sentinel, 0);
  EXPECT_EQ(label, 7u);
}

// ---------------------------------------------------------------------------
// Grid transfer and erosion

TEST(GridTransfer, CoveredPixelsOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> gradient;
    std::vector<std::string> expected;  // one row and column larger
  };
  const std::vector<Case> cases = {
      {"single gradient sample sets nothing", {"....", ".#..", "...."}, {".....", ".....", ".....", "....."}},
      {"line one sample wide sets nothing", {"....", "####", "...."}, {".....", ".....", ".....", "....."}},
      {"2 x 2 block sets the shared pixel", {"....", ".##.", ".##."}, {".....", ".....", "..#..", "....."}},
      {"frame stays 0 under a full gradient mask", {"####", "####", "####"}, {".....", ".###.", ".###.", "....."}},
      {"mark and other values count as set", {"M2", "#7"}, {"...", ".#.", "..."}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Mask g = FromPicture(tc.gradient);
    const int32_t w = g.width + 1;
    const int32_t h = g.height + 1;
    std::vector<uint16_t> out(static_cast<size_t>(w * h), 9);
    edgeseg::regions::GradientToPixelMask(out.data(), g.v.data(), w, h);
    EXPECT_EQ(ToPicture(out.data(), w, h), tc.expected);
  }
}

TEST(GridTransfer, NarrowGridIsAllZeroWithoutReadingGradient) {
  for (const auto& [w, h] : std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {2, 5}, {5, 2}, {1, 4}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::vector<uint16_t> out(static_cast<size_t>(w * h), 9);
    // A null gradient buffer proves it is never read.
    edgeseg::regions::GradientToPixelMask(out.data(), nullptr, w, h);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), w * h);
  }
}

TEST(Erosion, ThreeByThree) {
  const std::vector<InPlaceCase> cases = {
      {"3 x 3 block erodes to its centre", Rect(7, 7, 2, 2, 4, 4, true), nullptr, Rect(7, 7, 3, 3, 3, 3, true)},
      {"5 x 5 block erodes to its central 3 x 3", Rect(9, 9, 2, 2, 6, 6, true), nullptr,
       Rect(9, 9, 3, 3, 5, 5, true)},
      {"line one pixel wide vanishes", Rect(9, 7, 3, 1, 3, 7, true), nullptr, Rect(9, 7, 0, 0, -1, -1, true)},
      {"line two pixels wide vanishes", Rect(9, 7, 2, 1, 3, 7, true), nullptr, Rect(9, 7, 0, 0, -1, -1, true)},
      {"interior all 1 with a MarkValue frame keeps every interior pixel",
       {"MMMMMM", "M####M", "M####M", "M####M", "MMMMMM"}, nullptr,
       {"......", ".####.", ".####.", ".####.", "......"}},
      {"interior all 1 with a zero frame loses the outer interior ring",
       {"......", ".####.", ".####.", ".####.", "......"}, nullptr,
       {"......", "......", "..##..", "......", "......"}},
      {"interior all 1 with a zero frame, larger", Rect(7, 7, 1, 1, 5, 5, true), nullptr,
       Rect(7, 7, 2, 2, 4, 4, true)},
      {"a survivor keeps its own value", {".....", ".777.", ".727.", ".777.", "....."}, nullptr,
       {".....", ".....", "..2..", ".....", "....."}},
      {"narrow grid becomes all 0", {"##", "##", "M#"}, nullptr, {"..", "..", ".."}},
  };
  for (const InPlaceCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Mask m = FromPicture(tc.input);
    edgeseg::regions::Erode3x3(m.v.data(), m.width, m.height);
    EXPECT_EQ(ToPicture(m.v.data(), m.width, m.height), tc.expected);
  }
}

TEST(GridTransfer, ThirteenByThirteenPipeline) {
  // 12 x 12 gradient grid with the filled square at rows and columns 2..9.
  const Mask gradient = FromPicture(Rect(12, 12, 2, 2, 9, 9, true));
  std::vector<uint16_t> pixels(13 * 13, 0);
  edgeseg::regions::GradientToPixelMask(pixels.data(), gradient.v.data(), 13, 13);
  EXPECT_EQ(ToPicture(pixels.data(), 13, 13), Rect(13, 13, 3, 3, 9, 9, true));

  std::vector<uint16_t> once = pixels;
  edgeseg::regions::MarkFrame(pixels.data(), 13, 13, MarkValue);
  edgeseg::regions::Erode3x3(pixels.data(), 13, 13);
  edgeseg::regions::ClearValue(pixels.data(), 13, 13, MarkValue);
  EXPECT_EQ(ToPicture(pixels.data(), 13, 13), Rect(13, 13, 4, 4, 8, 8, true));
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 1), 25);
  edgeseg::regions::ErodeInterior(once.data(), 13, 13);
  EXPECT_EQ(once, pixels) << "ErodeInterior";
}

// A region on the border loses its frame pixels there but no further row or
// column: the zeros of the frame count as set. A plain Erode3x3 would also
// take row 3 here.
TEST(Erosion, InteriorErosionCountsTheFrameAsSet) {
  Mask m = FromPicture({"#####..", "#####..", "#####..", "#####..", "......."});
  edgeseg::regions::ErodeInterior(m.v.data(), m.width, m.height);
  EXPECT_EQ(ToPicture(m.v.data(), m.width, m.height),
            (std::vector<std::string>{".......", ".###...", ".###...", ".###...", "......."}));
}

// ---------------------------------------------------------------------------
// Labelling

struct LabelCase {
  const char* name;
  std::vector<std::string> mask;
  uint32_t sizeLimit;
  std::vector<std::string> expected;
};

std::vector<std::string> Label(const std::vector<std::string>& picture, uint32_t sizeLimit) {
  const Mask m = FromPicture(picture);
  std::vector<uint32_t> labels(m.v.size(), 12345);
  const uint32_t count = edgeseg::regions::LabelRegions(labels.data(), m.v.data(), m.width, m.height, sizeLimit);
  EXPECT_EQ(count, *std::max_element(labels.begin(), labels.end())) << "the count of the regions kept";
  return LabelPicture(labels, m.width, m.height);
}

TEST(Labelling, SmallFixtures) {
  const std::vector<LabelCase> cases = {
      {"all zero stays zero", {".....", ".....", "....."}, 0, {".....", ".....", "....."}},
      {"11 pixels survive, 10 pixels are dropped",
       {"..........", ".######...", ".#####....", "..........", ".#####....", ".#####....", ".........."}, 10,
       {"..........", ".111111...", ".11111....", "..........", ".00000....", ".00000....", ".........."}},
      {"diagonal line of 11 is one region",
       {"#..........", ".#.........", "..#........", "...#.......", "....#......", ".....#.....",
        "......#....", ".......#...", "........#..", ".........#.", "..........#"},
       10,
       {"1..........", ".1.........", "..1........", "...1.......", "....1......", ".....1.....",
        "......1....", ".......1...", "........1..", ".........1.", "..........1"}},
      {"blocks touching at a corner are one region", {"......", ".##...", ".##...", "...##.", "...##.", "......"},
       0, {"......", ".11...", ".11...", "...11.", "...11.", "......"}},
      {"U shape ends with one number", {".......", ".#...#.", ".#...#.", ".#...#.", ".#####.", "......."}, 0,
       {".......", ".1...1.", ".1...1.", ".1...1.", ".11111.", "......."}},
      {"V and W shapes merge at their feet",
       {"#.#.#...#", ".#.#.#.#.", "......#..", "#.......#"}, 0,
       {"1.1.1...1", ".1.1.1.1.", "......1..", "2.......3"}},
      {"ring with its hole", {".......", ".#####.", ".#...#.", ".#.#.#.", ".#...#.", ".#####.", "......."}, 0,
       {".......", ".11111.", ".1...1.", ".1.2.1.", ".1...1.", ".11111.", "......."}},
      {"1 and 2 touching are two regions", {"......", ".1122.", ".1122.", "......"}, 0,
       {"......", ".1122.", ".1122.", "......"}},
      {"different values only diagonal", {"1.2", ".2.", "2.1"}, 0, {"1.2", ".2.", "2.3"}},
      {"non-zero frame samples see background outside", {"#..#", "#..#", "...#"}, 0, {"1..2", "1..2", "...2"}},
      {"rows do not wrap around", {"...#", "#...", "...."}, 0, {"...1", "2...", "...."}},
      {"one column", {"#", "#", ".", "#"}, 1, {"1", "1", ".", "."}},
      {"one row", {"##.#.##"}, 1, {"11.0.22"}},
  };
  for (const LabelCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> expected = tc.expected;
    // '0' in an expected picture marks a dropped region: background.
    for (std::string& row : expected) std::replace(row.begin(), row.end(), '0', '.');
    EXPECT_EQ(Label(tc.mask, tc.sizeLimit), expected);
  }
}

TEST(Labelling, NumberingFollowsFirstPixelsAndSkipsDroppedRegions) {
  // A starts at row 2 column 40, B at row 3 column 5, C at row 3 column 20.
  // A and C are 4 x 4 blocks (16 pixels); B is 4 x bHeight.
  for (const auto& [bRows, a, b, c] : std::vector<std::tuple<int, uint32_t, uint32_t, uint32_t>>{
           {4, 1, 2, 3},  // every region above the limit
           {2, 1, 0, 2},  // B has 8 pixels: dropped, no number skipped
       }) {
    SCOPED_TRACE(bRows);
    const int32_t w = 50;
    const int32_t h = 10;
    std::vector<uint16_t> mask(static_cast<size_t>(w * h), 0);
    auto block = [&](int r0, int c0, int rows) {
      for (int r = r0; r < r0 + rows; ++r)
        for (int col = c0; col < c0 + 4; ++col) mask[static_cast<size_t>(r * w + col)] = 1;
    };
    block(2, 40, 4);
    block(3, 5, bRows);
    block(3, 20, 4);
    std::vector<uint32_t> labels(mask.size(), 99);
    edgeseg::regions::LabelRegions(labels.data(), mask.data(), w, h, 10);
    EXPECT_EQ(labels[2 * w + 40], a);
    EXPECT_EQ(labels[5 * w + 43], a);
    EXPECT_EQ(labels[3 * w + 5], b);
    EXPECT_EQ(labels[static_cast<size_t>((3 + bRows - 1) * w + 8)], b);
    EXPECT_EQ(labels[3 * w + 20], c);
    EXPECT_EQ(labels[6 * w + 23], c);
    EXPECT_EQ(*std::max_element(labels.begin(), labels.end()), std::max({a, b, c}));
  }
}

TEST(Labelling, MoreThan65535SurvivingRegions) {
  // Sites on a stride-3 lattice; sites with (i + j) even get a second pixel
  // below, and only those two-pixel regions survive the limit 1.
  const int32_t w = 1300;
  const int32_t h = 1300;
  const int32_t sites = (w - 2 + 2) / 3;  // rows/columns 1, 4, ..., 1297
  std::vector<uint16_t> mask(static_cast<size_t>(int64_t{w} * h), 0);
  for (int32_t i = 0; i < sites; ++i) {
    for (int32_t j = 0; j < sites; ++j) {
      const int64_t k = int64_t{3 * i + 1} * w + 3 * j + 1;
      mask[static_cast<size_t>(k)] = 1;
      if ((i + j) % 2 == 0) mask[static_cast<size_t>(k + w)] = 1;
    }
  }
  std::vector<uint32_t> labels(mask.size(), 0);
  const uint32_t count = edgeseg::regions::LabelRegions(labels.data(), mask.data(), w, h, 1);

  uint32_t expected = 0;
  int64_t wrong = 0;
  for (int32_t i = 0; i < sites; ++i) {
    for (int32_t j = 0; j < sites; ++j) {
      const int64_t k = int64_t{3 * i + 1} * w + 3 * j + 1;
      const uint32_t want = (i + j) % 2 == 0 ? ++expected : 0;
      wrong += labels[static_cast<size_t>(k)] != want;
      if (want != 0) wrong += labels[static_cast<size_t>(k + w)] != want;
    }
  }
  EXPECT_GT(expected, 65535u);
  EXPECT_EQ(count, expected);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(*std::max_element(labels.begin(), labels.end()), expected);
  EXPECT_EQ(std::count_if(labels.begin(), labels.end(), [](uint32_t x) { return x != 0; }), 2 * int64_t{expected});
}

// ---------------------------------------------------------------------------
// Differential tests against the plain forms (reference/regions.h)

int32_t RandomSide(std::mt19937& rng) {
  // Sides 1 to 3 often, otherwise up to 48.
  return std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? std::uniform_int_distribution<int32_t>(1, 3)(rng)
                                                            : std::uniform_int_distribution<int32_t>(1, 48)(rng);
}

TEST(Differential, GrowFromFrameMatchesRepeatedPasses) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    const int32_t w = RandomSide(rng);
    const int32_t h = RandomSide(rng);
    const double edgeDensity = std::uniform_real_distribution<double>(0.0, 0.7)(rng);
    const double seedDensity = std::uniform_real_distribution<double>(0.0, 0.03)(rng);
    const uint16_t mark = seed % 5 == 0 ? uint16_t{7} : MarkValue;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<uint16_t> mask(static_cast<size_t>(int64_t{w} * h));
    for (uint16_t& x : mask) {
      const double p = u(rng);
      x = p < seedDensity ? mark : p < seedDensity + edgeDensity ? (u(rng) < 0.9 ? uint16_t{1} : uint16_t{2}) : 0;
    }
    if (seed % 4 != 0) edgeseg::regions::MarkFrame(mask.data(), w, h, mark);
    std::vector<uint16_t> fast = mask;
    edgeseg::regions::GrowFromFrame(fast.data(), w, h, mark);
    ASSERT_EQ(fast, edgeseg::reference::GrowFromFrame(mask, w, h, mark))
        << "seed " << seed << " size " << w << "x" << h;
    // With room for a single span, the row ranges kept for the rest do the
    // work: the same result.
    std::vector<uint16_t> bounded = mask;
    edgeseg::regions::GrowFromFrameBounded(bounded.data(), w, h, mark, 1);
    ASSERT_EQ(bounded, fast) << "seed " << seed << " size " << w << "x" << h << " stack of 1";
  }
}

TEST(Differential, GrowFromFrameOnFragmentedBackgroundsWithAnyStackBound) {
  // Backgrounds joined only diagonally, or a maze of small pieces, queue the
  // most spans; every stack bound gives the same result.
  const struct {
    const char* name;
    uint16_t (*edge)(int32_t x, int32_t y, std::mt19937& rng);
  } patterns[] = {
      {"checkerboard", [](int32_t x, int32_t y, std::mt19937&) { return static_cast<uint16_t>((x ^ y) & 1); }},
      {"noise 40%", [](int32_t, int32_t, std::mt19937& rng) { return static_cast<uint16_t>(rng() % 10 < 4); }},
      {"diagonal stripes", [](int32_t x, int32_t y, std::mt19937&) { return static_cast<uint16_t>((x + y) % 3 == 0); }},
  };
  for (const auto& p : patterns) {
    std::mt19937 rng(11);
    const int32_t w = 61;
    const int32_t h = 47;
    std::vector<uint16_t> mask(static_cast<size_t>(w * h));
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) mask[static_cast<size_t>(y * w + x)] = p.edge(x, y, rng);
    edgeseg::regions::MarkFrame(mask.data(), w, h, MarkValue);
    const std::vector<uint16_t> slow = edgeseg::reference::GrowFromFrame(mask, w, h, MarkValue);
    for (const size_t stackEntries : {size_t{1}, size_t{3}, size_t{40}, size_t{1} << 20}) {
      std::vector<uint16_t> bounded = mask;
      edgeseg::regions::GrowFromFrameBounded(bounded.data(), w, h, MarkValue, stackEntries);
      EXPECT_EQ(bounded, slow) << p.name << ", stack of " << stackEntries;
    }
  }
}

// The two compositions against the operations they are made of, on masks of
// the values a binarised and filled mask holds (0, 1) and another value (2);
// neither leaves the mark behind.
TEST(Differential, CompositionsEqualTheirSequences) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    const int32_t w = RandomSide(rng);
    const int32_t h = RandomSide(rng);
    const double density = std::uniform_real_distribution<double>(0.0, 0.8)(rng);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Mask mask{w, h, std::vector<uint16_t>(static_cast<size_t>(int64_t{w} * h))};
    for (uint16_t& x : mask.v) x = u(rng) < density ? (u(rng) < 0.9 ? uint16_t{1} : uint16_t{2}) : uint16_t{0};
    const std::string name = "seed " + std::to_string(seed) + " size " + std::to_string(w) + "x" + std::to_string(h);

    Mask sequence = mask;
    FillSequence(sequence);
    Mask once = mask;
    edgeseg::regions::FillEnclosedAreas(once.v.data(), w, h);
    ASSERT_EQ(once.v, sequence.v) << "FillEnclosedAreas, " << name;
    ASSERT_EQ(std::count(once.v.begin(), once.v.end(), MarkValue), 0) << "FillEnclosedAreas, " << name;

    sequence = mask;
    edgeseg::regions::MarkFrame(sequence.v.data(), w, h, MarkValue);
    edgeseg::regions::Erode3x3(sequence.v.data(), w, h);
    edgeseg::regions::ClearValue(sequence.v.data(), w, h, MarkValue);
    once = mask;
    edgeseg::regions::ErodeInterior(once.v.data(), w, h);
    ASSERT_EQ(once.v, sequence.v) << "ErodeInterior, " << name;
    ASSERT_EQ(std::count(once.v.begin(), once.v.end(), MarkValue), 0) << "ErodeInterior, " << name;
  }
}

TEST(Differential, LabelRegionsMatchesReplaceLabelMerging) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    const int32_t w = RandomSide(rng);
    const int32_t h = RandomSide(rng);
    const double density = std::uniform_real_distribution<double>(0.05, 0.9)(rng);
    const int values = std::uniform_int_distribution<int>(1, 3)(rng);
    const uint32_t sizeLimit = std::uniform_int_distribution<uint32_t>(0, 6)(rng);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::uniform_int_distribution<int> value(1, values);
    std::vector<uint16_t> mask(static_cast<size_t>(int64_t{w} * h));
    for (uint16_t& x : mask) x = u(rng) < density ? static_cast<uint16_t>(value(rng)) : uint16_t{0};
    std::vector<uint32_t> fast(mask.size(), 12345);
    const uint32_t count = edgeseg::regions::LabelRegions(fast.data(), mask.data(), w, h, sizeLimit);
    ASSERT_EQ(fast, edgeseg::reference::LabelRegions(mask, w, h, sizeLimit))
        << "seed " << seed << " size " << w << "x" << h << " limit " << sizeLimit;
    // The count returned is the number of regions kept: the largest label.
    ASSERT_EQ(count, *std::max_element(fast.begin(), fast.end())) << "seed " << seed;

    // The same with the mask in the upper half of the label buffer, where
    // the labels of the last rows overwrite the mask rows above them.
    std::vector<uint32_t> shared(mask.size(), 12345);
    uint16_t* inside = reinterpret_cast<uint16_t*>(shared.data()) + mask.size();
    std::copy(mask.begin(), mask.end(), inside);
    ASSERT_EQ(edgeseg::regions::LabelRegions(shared.data(), inside, w, h, sizeLimit), count)
        << "shared buffer, seed " << seed;
    ASSERT_EQ(shared, fast) << "shared buffer, seed " << seed << " size " << w << "x" << h;
  }
}

// The transpose of a width x height mask: height x width.
std::vector<uint16_t> Transposed(const std::vector<uint16_t>& mask, int32_t width, int32_t height) {
  std::vector<uint16_t> t(mask.size());
  for (int64_t r = 0; r < height; ++r) {
    for (int64_t c = 0; c < width; ++c) {
      t[static_cast<size_t>(c * height + r)] = mask[static_cast<size_t>(r * width + c)];
    }
  }
  return t;
}

// The bit masks' pipeline from the filled gradient mask on against the
// 16-bit one: the shrunk pixel mask, and the numbering's labels (whole, and
// any band of rows) with its count and largest region, with the masks kept
// by rows and by columns. Widths around whole words; strips of one row and
// more.
TEST(Differential, BitMasksGiveTheSixteenBitPipelinesRegions) {
  const int32_t wordWidths[] = {63, 64, 65, 66, 127, 128, 129, 130};
  // Heights of one, two and several blocks of 64 rows, which the numbering
  // of masks kept by columns transposes in turn.
  const int32_t blockHeights[] = {64, 65, 128, 130, 300};
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    const int32_t w = seed % 3 == 0 ? wordWidths[seed / 3 % 8] : RandomSide(rng) + 1;
    const int32_t h = seed % 5 == 1 ? blockHeights[seed / 5 % 5] : RandomSide(rng) + 1;
    const int32_t threads = static_cast<int32_t>(1 + seed % 4) * (seed % 7 == 0 ? 2 : 1);
    const uint32_t sizeLimit = std::uniform_int_distribution<uint32_t>(0, 10)(rng);
    const double density = std::uniform_real_distribution<double>(0.3, 1.0)(rng);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const int32_t gw = w - 1;
    const int32_t gh = h - 1;
    std::vector<uint16_t> gradient(static_cast<size_t>(int64_t{gw} * gh));
    for (uint16_t& x : gradient) x = u(rng) < density ? uint16_t{1} : uint16_t{0};
    const std::string name = "seed " + std::to_string(seed) + " size " + std::to_string(w) + "x" + std::to_string(h) +
                             " threads " + std::to_string(threads);

    std::vector<uint16_t> pixel(static_cast<size_t>(int64_t{w} * h));
    edgeseg::regions::GradientToPixelMask(pixel.data(), gradient.data(), w, h);
    edgeseg::regions::ErodeInterior(pixel.data(), w, h);
    std::vector<uint64_t> gradientBits(static_cast<size_t>(edgeseg::regions::BitStride(gw) * gh) + 1, 7);
    edgeseg::regions::PackMask(gradientBits.data(), gradient.data(), gw, gh);
    // Garbage before the call: every word is written.
    std::vector<uint64_t> pixelBits(static_cast<size_t>(edgeseg::regions::BitStride(w) * h), ~uint64_t{0});
    edgeseg::regions::ShrunkPixelBits(pixelBits.data(), gradientBits.data(), w, h, threads);
    std::vector<uint64_t> expectedBits(pixelBits.size());
    edgeseg::regions::PackMask(expectedBits.data(), pixel.data(), w, h);
    ASSERT_EQ(pixelBits, expectedBits) << name;

    std::vector<uint32_t> labels(pixel.size());
    const uint32_t count = edgeseg::regions::LabelRegions(labels.data(), pixel.data(), w, h, sizeLimit);
    const edgeseg::regions::RegionNumbering numbering(pixelBits.data(), w, h, sizeLimit, threads);
    ASSERT_EQ(numbering.Count(), count) << name;
    std::vector<uint64_t> sizes(count + 1, 0);
    for (const uint32_t l : labels) ++sizes[l];
    const uint64_t largest = count == 0 ? 0 : *std::max_element(sizes.begin() + 1, sizes.end());
    EXPECT_EQ(numbering.LargestPixels(), largest) << name;
    std::array<uint64_t, 11> byDigits{};
    for (const uint32_t l : labels) ++byDigits[std::to_string(l).size()];
    EXPECT_EQ(numbering.PixelsByDigits(), byDigits) << name;
    std::vector<uint32_t> all(labels.size(), 12345);
    numbering.All(all.data(), threads);
    ASSERT_EQ(all, labels) << name;

    // The same masks kept by columns: the shrink of the transposed gradient
    // mask is the transposed pixel mask, and the numbering read through it
    // gives the same labels.
    std::vector<uint64_t> gradientColumns(static_cast<size_t>(edgeseg::regions::BitStride(gh) * gw) + 1, 7);
    edgeseg::regions::PackMask(gradientColumns.data(), Transposed(gradient, gw, gh).data(), gh, gw);
    std::vector<uint64_t> pixelColumns(static_cast<size_t>(edgeseg::regions::BitStride(h) * w), ~uint64_t{0});
    edgeseg::regions::ShrunkPixelBits(pixelColumns.data(), gradientColumns.data(), h, w, threads);
    std::vector<uint64_t> expectedColumns(pixelColumns.size());
    edgeseg::regions::PackMask(expectedColumns.data(), Transposed(pixel, w, h).data(), h, w);
    ASSERT_EQ(pixelColumns, expectedColumns) << name;
    const edgeseg::regions::RegionNumbering byColumns(pixelColumns.data(), w, h, sizeLimit, threads, true);
    ASSERT_EQ(byColumns.Count(), count) << name;
    EXPECT_EQ(byColumns.LargestPixels(), largest) << name;
    EXPECT_EQ(byColumns.PixelsByDigits(), byDigits) << name;
    std::fill(all.begin(), all.end(), 12345);
    byColumns.All(all.data(), threads);
    ASSERT_EQ(all, labels) << name << " (by columns)";

    // Bands on strip boundaries and off them.
    for (int k = 0; k < 4; ++k) {
      const int32_t first = std::uniform_int_distribution<int32_t>(0, h - 1)(rng);
      const int32_t end = k == 0 ? std::min(h, first / numbering.StripRows() * numbering.StripRows() +
                                                   numbering.StripRows())
                                 : std::uniform_int_distribution<int32_t>(first + 1, h)(rng);
      const int32_t from = k == 0 ? first / numbering.StripRows() * numbering.StripRows() : first;
      for (const edgeseg::regions::RegionNumbering* n : {&numbering, &byColumns}) {
        std::vector<uint32_t> band(static_cast<size_t>(int64_t{end - from} * w), 12345);
        n->Rows(band.data(), from, end);
        ASSERT_TRUE(std::equal(band.begin(), band.end(), labels.begin() + int64_t{from} * w))
            << name << " rows " << from << " to " << end << (n == &byColumns ? " (by columns)" : "");
      }
    }
  }
}

// Rows longer than a span of the shrink (4096 words) are made a span at a
// time: around every span edge, and for the long rows of a narrow image's
// transposed masks, the shrunk bits are the 16-bit pipeline's.
TEST(Differential, ShrunkBitsOfLongRowsInSpans) {
  struct Shape {
    const char* name;
    int32_t width;
    int32_t height;
  };
  const Shape shapes[] = {
      {"one span exactly", 4096 * 64, 4},
      {"one span and one column", 4096 * 64 + 1, 5},
      {"two spans and a ragged third", 8192 * 64 + 77, 3},
      {"a 4-wide image's column mask", 300000, 4},
      {"a 9-wide image's column mask", 270001, 9},
  };
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const Shape& s : shapes) {
    const int32_t gw = s.width - 1;
    const int32_t gh = s.height - 1;
    std::vector<uint16_t> gradient(static_cast<size_t>(int64_t{gw} * gh));
    for (uint16_t& x : gradient) x = u(rng) < 0.9 ? uint16_t{1} : uint16_t{0};
    std::vector<uint16_t> pixel(static_cast<size_t>(int64_t{s.width} * s.height));
    edgeseg::regions::GradientToPixelMask(pixel.data(), gradient.data(), s.width, s.height);
    edgeseg::regions::ErodeInterior(pixel.data(), s.width, s.height);
    std::vector<uint64_t> gradientBits(static_cast<size_t>(edgeseg::regions::BitStride(gw) * gh));
    edgeseg::regions::PackMask(gradientBits.data(), gradient.data(), gw, gh);
    std::vector<uint64_t> expected(static_cast<size_t>(edgeseg::regions::BitStride(s.width) * s.height));
    edgeseg::regions::PackMask(expected.data(), pixel.data(), s.width, s.height);
    for (const int32_t threads : {1, 3}) {
      std::vector<uint64_t> bits(expected.size(), ~uint64_t{0});
      edgeseg::regions::ShrunkPixelBits(bits.data(), gradientBits.data(), s.width, s.height, threads);
      EXPECT_EQ(bits, expected) << s.name << ", threads " << threads;
    }
  }
}

}  // namespace

// Wide masks are eroded in bands of columns, right to left: around every
// band edge, at one and two threads, the result is the plain erosion's.
TEST(Differential, ErosionOfWideAndNarrowMasksInBands) {
  struct Shape {
    const char* name;
    int32_t width;
    int32_t height;
  };
  const Shape shapes[] = {
      {"one band and one column", 16385, 5},   {"two bands and one column", 32769, 4},
      {"two bands and two columns", 32770, 3}, {"three bands, ragged", 40000 + 37, 7},
      {"exactly two bands", 32768, 6},         {"narrow and tall", 4, 3000},
  };
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const Shape& s : shapes) {
    std::vector<uint16_t> mask(static_cast<size_t>(int64_t{s.width} * s.height));
    for (uint16_t& x : mask) x = u(rng) < 0.85 ? uint16_t{1} : uint16_t{0};
    const std::vector<uint16_t> plain = edgeseg::reference::Erode3x3(mask, s.width, s.height);
    const std::vector<uint16_t> interior = edgeseg::reference::ErodeInterior(mask, s.width, s.height);
    for (int32_t threads : {1, 2}) {
      std::vector<uint16_t> fast = mask;
      edgeseg::regions::Erode3x3(fast.data(), s.width, s.height, threads);
      EXPECT_EQ(fast, plain) << s.name << ", threads " << threads;
      fast = mask;
      edgeseg::regions::ErodeInterior(fast.data(), s.width, s.height, threads);
      EXPECT_EQ(fast, interior) << s.name << " (interior), threads " << threads;
    }
  }
}
