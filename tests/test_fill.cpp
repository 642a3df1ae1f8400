// Filling of enclosed areas on bit masks, against the four steps of the fill
// on the same mask as 16-bit samples (reference/regions.h): every stack
// bound must give exactly their result, padding bits included.
// Pictures: '.' is 0, '#' is 1 (mask_pictures.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "mask_patterns.h"
#include "mask_pictures.h"
#include "reference/regions.h"
#include "regions/bit_mask.h"
#include "regions/fill.h"

namespace {

using edgeseg::regions::FillEnclosedAreas;
using fixtures::Checkerboard;
using fixtures::CombOfTeeth;
using fixtures::FromPicture;
using fixtures::Mask;
using fixtures::WindingCorridor;

std::vector<uint64_t> Packed(const Mask& g) { return edgeseg::reference::PackMask(g.v, g.width, g.height); }

// The words the four steps of the fill give, packed.
std::vector<uint64_t> Expected(const Mask& g) {
  return edgeseg::reference::PackMask(edgeseg::reference::FillEnclosedAreas(g.v, g.width, g.height), g.width, g.height);
}

// The fill with its stack of pending ranges bounded at `stack`.
void FillWithStack(std::vector<uint64_t>& bits, const Mask& g, size_t stack) {
  edgeseg::regions::detail::FillEnclosedAreas(bits.data(), g.width, g.height, {1, 1, stack});
}

// The fill cut into `strips` strips of rows taken by `threads` threads.
std::vector<uint64_t> FilledInStrips(const Mask& g, int32_t strips, int32_t threads, size_t stack = 0) {
  std::vector<uint64_t> bits = Packed(g);
  edgeseg::regions::detail::FillEnclosedAreas(bits.data(), g.width, g.height, {strips, threads, stack});
  return bits;
}

Mask Random(int32_t width, int32_t height, double zeros, std::mt19937& rng) {
  Mask g{width, height, std::vector<uint16_t>(static_cast<size_t>(int64_t{width} * height))};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (uint16_t& x : g.v) x = u(rng) < zeros ? uint16_t{0} : uint16_t{1};
  return g;
}

Mask Random(int32_t width, int32_t height, double zeros, std::mt19937&& rng) {
  return Random(width, height, zeros, rng);
}

// The default stack bound, an ample one and stacks of one, three and forty
// ranges, against the 16-bit steps.
void ExpectSameAsSteps(const Mask& g, const std::string& name) {
  const std::vector<uint64_t> expected = Expected(g);
  const std::vector<uint64_t> input = Packed(g);
  std::vector<uint64_t> bits = input;
  FillEnclosedAreas(bits.data(), g.width, g.height);
  ASSERT_EQ(bits, expected) << name << " " << g.width << "x" << g.height;
  for (const size_t stack : {size_t{1} << 20, size_t{1}, size_t{3}, size_t{40}}) {
    bits = input;
    FillWithStack(bits, g, stack);
    ASSERT_EQ(bits, expected) << name << " " << g.width << "x" << g.height << ", stack " << stack;
  }
  // Strips of a few rows, of one row, and a stack of one in each.
  for (const int32_t strips : {2, 3, 5, g.height}) {
    for (const size_t stack : {size_t{0}, size_t{1}}) {
      ASSERT_EQ(FilledInStrips(g, strips, 3, stack), expected)
          << name << " " << g.width << "x" << g.height << ", " << strips << " strips, stack " << stack;
    }
  }
}

TEST(FillBits, EveryMaskOfUpToTwentySamples) {
  // All 2^20 masks of 5 x 4 and 4 x 5 with a stack of one range, and all
  // masks of 4 x 4, 5 x 3 and 3 x 5 with a stack of one and of 64.
  const struct {
    int32_t width;
    int32_t height;
  } sizes[] = {{5, 4}, {4, 5}, {4, 4}, {5, 3}, {3, 5}};
  for (const auto& size : sizes) {
    const int32_t n = size.width * size.height;
    Mask g{size.width, size.height, std::vector<uint16_t>(static_cast<size_t>(n))};
    for (uint32_t pattern = 0; pattern < (1u << n); ++pattern) {
      for (int32_t k = 0; k < n; ++k) g.v[static_cast<size_t>(k)] = static_cast<uint16_t>((pattern >> k) & 1u);
      const std::vector<uint64_t> expected = Expected(g);
      for (const size_t stack : {size_t{1}, size_t{64}}) {
        if (n == 20 && stack != 1) continue;
        std::vector<uint64_t> bits = Packed(g);
        FillWithStack(bits, g, stack);
        ASSERT_EQ(bits, expected) << size.width << "x" << size.height << " pattern " << pattern << ", stack " << stack;
      }
    }
  }
}

TEST(FillBits, RandomMasksAcrossWordBoundaries) {
  std::mt19937 rng(2026);
  const int32_t widths[] = {1, 2, 3, 4, 5, 63, 64, 65, 127, 128, 129, 200};
  const int32_t heights[] = {1, 2, 3, 4, 5, 297};
  // Zeros near the percolation threshold of 8-connected sites, where the
  // background is most tangled, and on either side of it.
  const double densities[] = {0.2, 0.35, 0.41, 0.45, 0.5, 0.6, 0.8};
  for (const int32_t w : widths) {
    for (const int32_t h : heights) {
      for (const double zeros : densities) {
        ExpectSameAsSteps(Random(w, h, zeros, rng), "zeros " + std::to_string(zeros));
      }
    }
  }
}

// The winding corridor (mask_patterns.h) turned a quarter: it winds across
// the rows, so the flood goes up and down the whole grid many times.
Mask VerticalCorridor(int32_t width, int32_t height) {
  Mask g{width, height, std::vector<uint16_t>(static_cast<size_t>(int64_t{width} * height), 1)};
  auto at = [&](int32_t y, int32_t x) -> uint16_t& { return g.v[static_cast<size_t>(int64_t{y} * width + x)]; };
  at(1, 0) = 0;
  bool down = true;
  for (int32_t x = 1; x < width - 1; x += 2) {
    for (int32_t y = 1; y < height - 1; ++y) at(y, x) = 0;
    if (x + 2 < width - 1) at(down ? height - 2 : 1, x + 1) = 0;
    down = !down;
  }
  return g;
}

// Edges on every third diagonal: the background between them joins only
// through corners.
Mask DiagonalStripes(int32_t width, int32_t height) {
  Mask g{width, height, std::vector<uint16_t>(static_cast<size_t>(int64_t{width} * height))};
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) g.v[static_cast<size_t>(int64_t{y} * width + x)] = (x + y) % 3 == 0;
  return g;
}

// A square spiral of wall with an open path winding into its centre, drawn
// inside a closed box: everything inside the box is enclosed.
Mask EnclosedSpiral(int32_t side) {
  Mask g{side, side, std::vector<uint16_t>(static_cast<size_t>(int64_t{side} * side), 0)};
  auto at = [&](int32_t y, int32_t x) -> uint16_t& { return g.v[static_cast<size_t>(int64_t{y} * side + x)]; };
  for (int32_t k = 1; k < side - 1; ++k) at(1, k) = at(side - 2, k) = at(k, 1) = at(k, side - 2) = 1;
  // Walls at every other ring, each with one opening, alternating sides.
  for (int32_t ring = 3, n = 0; ring < side / 2; ring += 2, ++n) {
    const int32_t lo = ring;
    const int32_t hi = side - 1 - ring;
    for (int32_t k = lo; k <= hi; ++k) at(lo, k) = at(hi, k) = at(k, lo) = at(k, hi) = 1;
    if (n % 2 == 0)
      at(lo, hi - 1) = 0;
    else
      at(hi, lo + 1) = 0;
  }
  return g;
}

TEST(FillBits, AdversarialPatterns) {
  const Mask winding{130, 97, WindingCorridor(130, 97)};
  const Mask across = VerticalCorridor(131, 60);
  const Mask spiral = EnclosedSpiral(75);
  const Mask comb{129, 40, CombOfTeeth(129, 40)};
  const struct {
    const char* name;
    Mask grid;
  } cases[] = {
      {"corridor winding up the rows", winding},
      {"corridor winding across the rows", across},
      {"enclosed spiral", spiral},
      {"comb of open and closed teeth", comb},
      {"checkerboard, zero corner", {67, 33, Checkerboard(67, 33, true)}},
      {"checkerboard, set corner", {66, 34, Checkerboard(66, 34, false)}},
      {"single row", Random(200, 1, 0.5, std::mt19937(1))},
      {"single column", Random(1, 150, 0.5, std::mt19937(2))},
      // Backgrounds joined only diagonally, or a maze of small pieces, queue
      // the most ranges.
      {"noise 40%", Random(61, 47, 0.6, std::mt19937(11))},
      {"diagonal stripes", DiagonalStripes(61, 47)},
  };
  for (const auto& c : cases) ExpectSameAsSteps(c.grid, c.name);
  // The fixtures are not trivial: the spiral fills, the closed teeth fill
  // and the open ones stay, the corridors stay open.
  EXPECT_NE(Expected(spiral), Packed(spiral));
  EXPECT_NE(Expected(comb), Packed(comb));
  EXPECT_EQ(Expected(winding), Packed(winding));
  EXPECT_EQ(Expected(across), Packed(across));
}

// The spiral of EnclosedSpiral with an opening in its box: the whole path
// is background, reached from the frame only through the rings, which cross
// every strip many times.
Mask OpenSpiral(int32_t side) {
  Mask g = EnclosedSpiral(side);
  g.v[static_cast<size_t>(side + 2)] = 0;  // row 1, column 2: the box's top wall
  return g;
}

// Walls of one sample between a closed box and the frame, a hole on each
// side of a thin wall, and boxes whose one gap is a corner: whatever strip
// face falls on a wall or a gap, the joins must see only 8-adjacent runs.
Mask ThinWalls() {
  return FromPicture({
      "..............................",
      ".#########....############....",
      ".#.......#....#....#.....#....",
      ".#.#####.#....#....#.....#....",
      ".#.#...#.#....######.....#....",
      ".#.#.#.#.#....#..........#....",
      ".#.#...#.#....############....",
      ".#.#####.#....................",
      ".#.......#.....####....####...",
      ".#########....#....#..#....#..",
      "..............#....#..#.......",
      "......#.......#....#..#....#..",
      ".....#.#.......#####...####...",
      "......#.......................",
  });
}

// Every cut into strips (one to the height, so every row is a face once, and
// 1-row strips) on 1, 2, 3 and 15 threads gives the one-strip fill, which is
// the four steps' result.
TEST(FillBits, EveryCutIntoStrips) {
  const Mask open = OpenSpiral(45);
  const Mask closed = EnclosedSpiral(45);
  const struct {
    const char* name;
    Mask grid;
  } cases[] = {
      {"spiral reaching the frame through other strips", open},
      {"enclosed spiral", closed},
      {"thin walls", ThinWalls()},
      {"corridor winding across the rows", VerticalCorridor(67, 40)},
      {"checkerboard, zero corner", {70, 31, Checkerboard(70, 31, true)}},
      {"checkerboard, set corner", {65, 30, Checkerboard(65, 30, false)}},
      {"diagonal stripes", DiagonalStripes(130, 33)},
      {"noise near percolation", Random(140, 37, 0.41, std::mt19937(5))},
      {"single column", Random(1, 40, 0.5, std::mt19937(6))},
  };
  for (const auto& c : cases) {
    const std::vector<uint64_t> expected = Expected(c.grid);
    for (int32_t strips = 1; strips <= c.grid.height; ++strips) {
      for (const int32_t threads : {1, 2, 3, 15}) {
        ASSERT_EQ(FilledInStrips(c.grid, strips, threads), expected)
            << c.name << ", " << strips << " strips, " << threads << " threads";
      }
    }
  }
  // The spirals are what they say: the open one stays, the closed one fills.
  EXPECT_EQ(Expected(open), Packed(open));
  EXPECT_NE(Expected(closed), Packed(closed));
  // More strips than rows are as many strips as rows.
  EXPECT_EQ(FilledInStrips(open, 1000, 4), Expected(open));
}

TEST(FillBits, SmallPictures) {
  const struct {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {"diamond leaks through its corners",
       {".....", "..#..", ".#.#.", "..#..", "....."},
       {".....", "..#..", ".#.#.", "..#..", "....."}},
      {"diagonal leak to the frame",
       {"#####", "#..##", "###.#", "####.", "#####"},
       {"#####", "#..##", "###.#", "####.", "#####"}},
      {"ring with its hole",
       {"......", ".####.", ".#..#.", ".####.", "......"},
       {"......", ".####.", ".####.", ".####.", "......"}},
  };
  for (const auto& c : cases) {
    const Mask in = FromPicture(c.in);
    const Mask out = FromPicture(c.out);
    for (const size_t stack : {size_t{1}, size_t{1} << 10}) {
      std::vector<uint64_t> bits = Packed(in);
      FillWithStack(bits, in, stack);
      EXPECT_EQ(bits, Packed(out)) << c.name << ", stack " << stack;
    }
  }
}

TEST(FillBits, CancelledTokenRaisesCancelled) {
  std::mt19937 rng(3);
  const Mask g = Random(300, 300, 0.5, rng);
  edgeseg::CancelToken token;
  token.Request();
  std::vector<uint64_t> bits = Packed(g);
  EXPECT_THROW(FillEnclosedAreas(bits.data(), g.width, g.height, 1, &token), edgeseg::Cancelled);
}

TEST(FillBits, EmptyGridIsNotTouched) {
  uint64_t sentinel = 5;
  FillEnclosedAreas(&sentinel, 0, 5);
  FillEnclosedAreas(&sentinel, 5, 0);
  EXPECT_EQ(sentinel, 5u);
}

}  // namespace
