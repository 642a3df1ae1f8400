// Region operations: the fill, the transfer with erosion and the labelling
// of bit masks, against their plain forms over 16-bit masks
// (reference/regions.h), and those plain forms against drawn fixtures. Small
// fixtures are drawn as pictures (mask_pictures.h): '.' is 0, '#' is 1, 'M'
// is MarkValue, other digits are themselves. Label pictures use '.' for 0
// and 1-9 / A-Z for the numbers 1-35.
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
#include "reference/analysis.h"
#include "reference/regions.h"
#include "regions/bit_mask.h"
#include "regions/erosion.h"
#include "regions/fill.h"
#include "regions/labelling.h"

namespace {

namespace reference = edgeseg::reference;
using edgeseg::reference::MarkValue;
using edgeseg::reference::PackMask;
using edgeseg::reference::Transposed;
using fixtures::FromPicture;
using fixtures::Mask;
using fixtures::ToPicture;

std::vector<std::string> LabelPicture(const std::vector<uint32_t>& labels, int32_t width, int32_t height) {
  std::vector<std::string> rows;
  for (int64_t r = 0; r < height; ++r) {
    std::string row;
    for (int64_t c = 0; c < width; ++c) {
      const uint32_t x = labels[static_cast<size_t>(r * width + c)];
      if (x == 0)
        row += '.';
      else if (x < 10)
        row += static_cast<char>('0' + x);
      else if (x < 36)
        row += static_cast<char>('A' + (x - 10));
      else
        row += '?';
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
      if (filled || r == r0 || r == r1 || c == c0 || c == c1)
        rows[static_cast<size_t>(r)][static_cast<size_t>(c)] = ink;
    }
  }
  return rows;
}

// The fill of a mask's bits (its non-zero samples set), unpacked.
std::vector<uint16_t> FilledBits(const std::vector<uint16_t>& mask, int32_t width, int32_t height) {
  std::vector<uint64_t> bits = PackMask(mask, width, height);
  edgeseg::regions::FillEnclosedAreas(bits.data(), width, height);
  return reference::UnpackMask(bits.data(), width, height);
}

// The bits of a w x h image's pixel mask from its gradient mask's bits.
std::vector<uint64_t> ShrunkBits(const std::vector<uint16_t>& gradient, int32_t w, int32_t h, int32_t threads = 1) {
  const std::vector<uint64_t> in = PackMask(gradient, w - 1, h - 1);
  std::vector<uint64_t> out(static_cast<size_t>(edgeseg::regions::BitStride(w) * h), ~uint64_t{0});
  edgeseg::regions::TransferAndErode(out.data(), in.data(), w, h, threads);
  return out;
}

// The plain forms' pixel mask of a w x h image from its gradient mask.
std::vector<uint16_t> ShrunkPlain(const std::vector<uint16_t>& gradient, int32_t w, int32_t h) {
  return reference::ErodeInterior(reference::GradientToPixelMask(gradient, w, h), w, h);
}

// The numbering's labels of a mask's bits, whole.
std::vector<uint32_t> NumberedBits(const std::vector<uint16_t>& mask, int32_t w, int32_t h, uint32_t sizeLimit,
                                   uint32_t* count = nullptr, int32_t threads = 1) {
  const std::vector<uint64_t> bits = PackMask(mask, w, h);
  const edgeseg::regions::RegionNumbering numbering(bits.data(), w, h, sizeLimit, threads);
  std::vector<uint32_t> labels(mask.size(), 12345);
  numbering.All(labels.data(), threads);
  if (count != nullptr) *count = numbering.Count();
  return labels;
}

bool OnlyZeroAndOne(const std::vector<uint16_t>& mask) {
  return std::all_of(mask.begin(), mask.end(), [](uint16_t v) { return v <= 1; });
}

// ---------------------------------------------------------------------------
// Frame marking and enclosed-area filling

struct FillCase {
  const char* name;
  std::vector<std::string> input;
  std::vector<std::string> expected;
};

// Opening the corner (2, 9) leaves (2, 8) and (3, 9) set, so the inside sample (3, 8) touches the
// gap only diagonally. The case therefore holds only if the background also grows across corners.
std::vector<std::string> SquareWithoutTopRight() {
  std::vector<std::string> p = Rect(12, 12, 2, 2, 9, 9, false);
  p[2][9] = '.';
  return p;
}

TEST(FillSequence, EnclosedAreasAreFilledAndBackgroundCleared) {
  // clang-format off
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
  // clang-format on
  for (const FillCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Mask m = FromPicture(tc.input);
    const std::vector<uint16_t> steps = reference::FillEnclosedAreas(m.v, m.width, m.height);
    EXPECT_EQ(ToPicture(steps.data(), m.width, m.height), tc.expected) << "the four steps";
    const std::vector<uint16_t> bits = FilledBits(m.v, m.width, m.height);
    EXPECT_EQ(ToPicture(bits.data(), m.width, m.height), tc.expected) << "the fill of the bits";
  }
}

struct InPlaceCase {
  const char* name;
  std::vector<std::string> input;
  std::vector<uint16_t> (*op)(const Mask&);
  std::vector<std::string> expected;
};

TEST(FillSequence, SingleOperations) {
  // clang-format off
  const std::vector<InPlaceCase> cases = {
      {"MarkFrame keeps non-zero frame samples",
       {"#..2", "....", "3..."},
       [](const Mask& m) { return reference::MarkFrame(m.v, m.width, m.height, MarkValue); },
       {"#MM2", "M..M", "3MMM"}},
      {"MarkFrame on one column",
       {".", "#", "."},
       [](const Mask& m) { return reference::MarkFrame(m.v, m.width, m.height, MarkValue); },
       {"M", "#", "M"}},
      {"ClearValue 0 changes nothing",
       {"#..2", "M.3.", "#..."},
       [](const Mask& m) { return reference::ClearValue(m.v, m.width, m.height, 0); },
       {"#..2", "M.3.", "#..."}},
      {"ClearValue clears frame and interior",
       {"M..M", "#MM#", "M#.M"},
       [](const Mask& m) { return reference::ClearValue(m.v, m.width, m.height, MarkValue); },
       {"....", "#..#", ".#.."}},
      {"GrowFromFrame with mark 0 returns at once",
       {"......", ".#..#.", "......"},
       [](const Mask& m) { return reference::GrowFromFrame(m.v, m.width, m.height, 0); },
       {"......", ".#..#.", "......"}},
      // Seeds are every sample holding the mark, interior ones included; the
      // growth never enters the frame nor passes other values.
      {"GrowFromFrame from an interior seed",
       {"........", ".######.", ".#M...#.", ".#.##.#.", ".#.#2.#.", ".######.", "........"},
       [](const Mask& m) { return reference::GrowFromFrame(m.v, m.width, m.height, MarkValue); },
       {"........", ".######.", ".#MMMM#.", ".#M##M#.", ".#M#2M#.", ".######.", "........"}},
      {"GrowFromFrame follows a corridor leftward and upward",
       {"########", "#......#", "#.######", "#......#", "######.#", "#......#", "#.######", "#M######"},
       [](const Mask& m) { return reference::GrowFromFrame(m.v, m.width, m.height, MarkValue); },
       {"########", "#MMMMMM#", "#M######", "#MMMMMM#", "######M#", "#MMMMMM#", "#M######", "#M######"}},
      {"FillEnclosed leaves the frame alone",
       {"....", "..M.", "....", "...."},
       [](const Mask& m) { return reference::FillEnclosed(m.v, m.width, m.height); },
       {"....", ".#M.", ".##.", "...."}},
  };
  // clang-format on
  for (const InPlaceCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Mask m = FromPicture(tc.input);
    const std::vector<uint16_t> out = tc.op(m);
    EXPECT_EQ(ToPicture(out.data(), m.width, m.height), tc.expected);
  }
}

TEST(RegionBits, EmptyGridIsNotTouched) {
  uint64_t sentinel = 5;
  edgeseg::regions::FillEnclosedAreas(&sentinel, 0, 5);
  edgeseg::regions::TransferAndErode(&sentinel, nullptr, 0, 3);
  edgeseg::regions::TransferAndErode(&sentinel, nullptr, 3, 0);
  const edgeseg::regions::RegionNumbering numbering(&sentinel, 3, 0, 10);
  uint32_t label = 7;
  numbering.All(&label);
  EXPECT_EQ(numbering.Count(), 0u);
  EXPECT_EQ(sentinel, 5u);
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
  // clang-format off
  const std::vector<Case> cases = {
      {"single gradient sample sets nothing", {"....", ".#..", "...."}, {".....", ".....", ".....", "....."}},
      {"line one sample wide sets nothing", {"....", "####", "...."}, {".....", ".....", ".....", "....."}},
      {"2 x 2 block sets the shared pixel", {"....", ".##.", ".##."}, {".....", ".....", "..#..", "....."}},
      {"frame stays 0 under a full gradient mask", {"####", "####", "####"}, {".....", ".###.", ".###.", "....."}},
      {"mark and other values count as set", {"M2", "#7"}, {"...", ".#.", "..."}},
  };
  // clang-format on
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Mask g = FromPicture(tc.gradient);
    const int32_t w = g.width + 1;
    const int32_t h = g.height + 1;
    const std::vector<uint16_t> out = reference::GradientToPixelMask(g.v, w, h);
    EXPECT_EQ(ToPicture(out.data(), w, h), tc.expected);
  }
}

TEST(GridTransfer, NarrowGridIsAllZeroWithoutReadingGradient) {
  for (const auto& [w, h] : std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {2, 5}, {5, 2}, {1, 4}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::vector<uint64_t> out(static_cast<size_t>(edgeseg::regions::BitStride(w) * h), ~uint64_t{0});
    // A null gradient buffer proves it is never read.
    edgeseg::regions::TransferAndErode(out.data(), nullptr, w, h);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0u), static_cast<int64_t>(out.size()));
  }
}

TEST(Erosion, ThreeByThree) {
  // clang-format off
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
  // clang-format on
  for (const InPlaceCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Mask m = FromPicture(tc.input);
    const std::vector<uint16_t> out = reference::Erode3x3(m.v, m.width, m.height);
    EXPECT_EQ(ToPicture(out.data(), m.width, m.height), tc.expected);
  }
}

TEST(GridTransfer, ThirteenByThirteenPipeline) {
  // 12 x 12 gradient grid with the filled square at rows and columns 2..9.
  const Mask gradient = FromPicture(Rect(12, 12, 2, 2, 9, 9, true));
  const std::vector<uint16_t> pixels = reference::GradientToPixelMask(gradient.v, 13, 13);
  EXPECT_EQ(ToPicture(pixels.data(), 13, 13), Rect(13, 13, 3, 3, 9, 9, true));
  const std::vector<uint16_t> eroded = reference::ErodeInterior(pixels, 13, 13);
  EXPECT_EQ(ToPicture(eroded.data(), 13, 13), Rect(13, 13, 4, 4, 8, 8, true));
  EXPECT_EQ(std::count(eroded.begin(), eroded.end(), 1), 25);
  EXPECT_EQ(ShrunkBits(gradient.v, 13, 13), PackMask(eroded, 13, 13)) << "TransferAndErode";
}

// A region on the border loses its frame pixels there but no further row or
// column: the zeros of the frame count as set. A plain Erode3x3 would also
// take row 3 here.
TEST(Erosion, InteriorErosionCountsTheFrameAsSet) {
  const std::vector<std::string> expected{".......", ".###...", ".###...", ".###...", "......."};
  const Mask m = FromPicture({"#####..", "#####..", "#####..", "#####..", "......."});
  const std::vector<uint16_t> out = reference::ErodeInterior(m.v, m.width, m.height);
  EXPECT_EQ(ToPicture(out.data(), m.width, m.height), expected);
  // The bits: a gradient mask whose move onto the pixel grid touches the
  // top, bottom and left frame.
  const Mask gradient = FromPicture({"#####.", "#####.", "#####.", "#####."});
  EXPECT_EQ(ShrunkBits(gradient.v, 7, 5), PackMask(FromPicture(expected).v, 7, 5));
}

// ---------------------------------------------------------------------------
// Labelling

struct LabelCase {
  const char* name;
  std::vector<std::string> mask;
  // A region is kept only if it has more pixels than this, so with a limit of 10 a region of 11
  // stays and one of 10 goes. With 0 every region is kept.
  uint32_t sizeLimit;
  std::vector<std::string> expected;
};

// The plain form's labels as a picture; on a mask of 0 and 1, the
// numbering's labels of its bits too, which must be the same.
std::vector<std::string> Label(const std::vector<std::string>& picture, uint32_t sizeLimit) {
  const Mask m = FromPicture(picture);
  const std::vector<uint32_t> labels = reference::LabelRegions(m.v, m.width, m.height, sizeLimit);
  if (OnlyZeroAndOne(m.v)) {
    uint32_t count = 0;
    EXPECT_EQ(NumberedBits(m.v, m.width, m.height, sizeLimit, &count), labels) << "the numbering of the bits";
    EXPECT_EQ(count, *std::max_element(labels.begin(), labels.end())) << "the count of the regions kept";
  }
  return LabelPicture(labels, m.width, m.height);
}

TEST(Labelling, SmallFixtures) {
  // clang-format off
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
  // clang-format on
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
    const std::vector<uint32_t> labels = NumberedBits(mask, w, h, 10);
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
  uint32_t count = 0;
  const std::vector<uint32_t> labels = NumberedBits(mask, w, h, 1, &count);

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

// The fill of the bits against the four steps on random masks of 0, 1 and 2
// (every non-zero sample an edge), with an ample stack and with a stack of
// one range; the transfer and erosion of the bits against the plain
// transfer and interior erosion.
TEST(Differential, BitOperationsEqualTheirSteps) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    const int32_t w = RandomSide(rng);
    const int32_t h = RandomSide(rng);
    const double density = std::uniform_real_distribution<double>(0.0, 0.8)(rng);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<uint16_t> mask(static_cast<size_t>(int64_t{w} * h));
    for (uint16_t& x : mask) x = u(rng) < density ? (u(rng) < 0.9 ? uint16_t{1} : uint16_t{2}) : uint16_t{0};
    const std::string name = "seed " + std::to_string(seed) + " size " + std::to_string(w) + "x" + std::to_string(h);

    std::vector<uint16_t> binary(mask.size());
    for (size_t k = 0; k < mask.size(); ++k) binary[k] = mask[k] != 0;
    const std::vector<uint16_t> steps = reference::FillEnclosedAreas(mask, w, h);
    ASSERT_EQ(std::count(steps.begin(), steps.end(), MarkValue), 0) << "the steps leave no mark, " << name;
    std::vector<uint16_t> expected(steps.size());
    for (size_t k = 0; k < steps.size(); ++k) expected[k] = steps[k] != 0;
    ASSERT_EQ(expected, reference::FillEnclosedAreas(binary, w, h)) << "the steps on the binary mask, " << name;
    ASSERT_EQ(FilledBits(mask, w, h), expected) << "FillEnclosedAreas, " << name;
    std::vector<uint64_t> bits = PackMask(mask, w, h);
    edgeseg::regions::detail::FillEnclosedAreas(bits.data(), w, h, {1, 1, 1});
    ASSERT_EQ(bits, PackMask(expected, w, h)) << "FillEnclosedAreas with a stack of 1, " << name;

    if (w >= 2 && h >= 2) {
      // This mask as the gradient mask of a (w + 1) x (h + 1) image.
      const std::vector<uint16_t> pixel = ShrunkPlain(binary, w + 1, h + 1);
      ASSERT_EQ(std::count(pixel.begin(), pixel.end(), MarkValue), 0) << "the erosion leaves no mark, " << name;
      ASSERT_EQ(ShrunkBits(binary, w + 1, h + 1), PackMask(pixel, w + 1, h + 1)) << "TransferAndErode, " << name;
    }
  }
}

TEST(Differential, NumberingMatchesReplaceLabelMerging) {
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
    const std::string name = "seed " + std::to_string(seed) + " size " + std::to_string(w) + "x" + std::to_string(h) +
                             " limit " + std::to_string(sizeLimit);
    // The two plain forms agree on masks of several values.
    const std::vector<uint32_t> merged = reference::LabelRegions(mask, w, h, sizeLimit);
    ASSERT_EQ(merged, reference::LabelRegionsBySearch(mask, w, h, sizeLimit)) << name;
    // The numbering of the bits: every non-zero sample set.
    std::vector<uint16_t> binary(mask.size());
    for (size_t k = 0; k < mask.size(); ++k) binary[k] = mask[k] != 0;
    const std::vector<uint32_t> expected = reference::LabelRegions(binary, w, h, sizeLimit);
    uint32_t count = 0;
    const int32_t threads = static_cast<int32_t>(1 + seed % 3);
    ASSERT_EQ(NumberedBits(binary, w, h, sizeLimit, &count, threads), expected) << name;
    // The count is the number of regions kept: the largest label.
    ASSERT_EQ(count, *std::max_element(expected.begin(), expected.end())) << name;
  }
}

// The bit masks' pipeline from the filled gradient mask on against the
// plain 16-bit steps: the shrunk pixel mask, and the numbering's labels (whole, and
// any band of rows) with its count and largest region, with the masks kept
// by rows and by columns. Widths around whole words; strips of one row and
// more.
TEST(Differential, BitMasksGiveThePlainStepsRegions) {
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

    const std::vector<uint16_t> pixel = ShrunkPlain(gradient, w, h);
    // Garbage before the call: every word is written.
    const std::vector<uint64_t> pixelBits = ShrunkBits(gradient, w, h, threads);
    ASSERT_EQ(pixelBits, PackMask(pixel, w, h)) << name;

    const std::vector<uint32_t> labels = reference::LabelRegionsBySearch(pixel, w, h, sizeLimit);
    const uint32_t count = *std::max_element(labels.begin(), labels.end());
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
    const std::vector<uint64_t> pixelColumns = ShrunkBits(Transposed(gradient, gw, gh), h, w, threads);
    ASSERT_EQ(pixelColumns, PackMask(Transposed(pixel, w, h), h, w)) << name;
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
      const int32_t end =
          k == 0 ? std::min(h, first / numbering.StripRows() * numbering.StripRows() + numbering.StripRows())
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
// time: around every span edge, for the long rows of a narrow image's
// transposed masks, and for wide and tall shapes of other sizes, the shrunk
// bits are the plain steps'.
TEST(Differential, ShrunkBitsOfLongRowsInSpans) {
  struct Shape {
    const char* name;
    int32_t width;
    int32_t height;
  };
  // clang-format off
  const Shape shapes[] = {
      {"one span exactly", 4096 * 64, 4},
      {"one span and one column", 4096 * 64 + 1, 5},
      {"two spans and a ragged third", 8192 * 64 + 77, 3},
      {"a 4-wide image's column mask", 300000, 4},
      {"a 9-wide image's column mask", 270001, 9},
      {"16385 wide", 16385, 5},
      {"32769 wide", 32769, 4},
      {"32770 wide, 3 high", 32770, 3},
      {"40037 wide", 40000 + 37, 7},
      {"narrow and tall", 4, 3000},
  };
  // clang-format on
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const Shape& s : shapes) {
    const int32_t gw = s.width - 1;
    const int32_t gh = s.height - 1;
    std::vector<uint16_t> gradient(static_cast<size_t>(int64_t{gw} * gh));
    for (uint16_t& x : gradient) x = u(rng) < 0.9 ? uint16_t{1} : uint16_t{0};
    const std::vector<uint64_t> expected = PackMask(ShrunkPlain(gradient, s.width, s.height), s.width, s.height);
    for (const int32_t threads : {1, 3}) {
      EXPECT_EQ(ShrunkBits(gradient, s.width, s.height, threads), expected) << s.name << ", threads " << threads;
    }
  }
}

}  // namespace
