// The chunk steps (engine/chunked.h) against the whole image's analysis:
// for every chunking in the table, each chunk's edges, filled mask and
// window regions are the whole image's there, and the chunks' region sums
// add up to the whole image's region table.
#include "engine/chunked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/segment.h"
#include "gradient/roberts.h"
#include "regions/bit_mask.h"
#include "regions/fill.h"
#include "regions/region_table.h"

namespace {

using edgeseg::engine::ChunkGrid;
using edgeseg::regions::BitAt;
using edgeseg::regions::BitStride;

constexpr float kThreshold = 100.0f;

// 200 with noise below 32; a ring at 3000 and a thick box at 2800, each
// enclosing ground (filled), a bar at 2500 across most of the width (a
// region crossing many chunks), squares on the frame (whose flat inside
// reaches the frame: only their edges stay, and are eroded away) and a
// one-pixel diagonal line (likewise), and a comb whose teeth only the
// band above them joins before the erosion.
struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint16_t> samples;
};

Picture MakePicture(int32_t width, int32_t height) {
  Picture p{width, height, std::vector<uint16_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height))};
  uint32_t state = 12345;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      int value = 200 + static_cast<int>(state >> 27);
      const int dy = y - height / 3;
      const int dx = x - width / 3;
      const int d2 = dx * dx + dy * dy;
      if (d2 >= 49 && d2 <= 110) value = 3000;
      if (y >= height - 7 && y < height - 3 && x >= 2 && x < width - 3) value = 2500;
      const bool inBox = y >= 9 && y < 20 && x >= width - 13 && x < width - 2;
      const bool inHole = y >= 12 && y < 17 && x >= width - 10 && x < width - 5;
      if (inBox && !inHole) value = 2800;
      // A comb: a band of 2 rows the erosion clears, over teeth it keeps,
      // each a region of its own.
      if (y >= 28 && y < 36 && x >= 4 && x < 34 && (y < 30 || x % 6 < 4)) value = 2600;
      if ((x < 6 && y < 5) || (x >= width - 5 && y >= height - 4) || (x >= width - 7 && y < 6)) value = 1800;
      if (x == y + 20 && y < height / 2) value = 3500;
      p.samples[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
          static_cast<uint16_t>(value);
    }
  }
  return p;
}

// The whole image's filled mask on the gradient grid and its labels with
// every region kept.
struct Whole {
  std::vector<uint64_t> filled;  // (width - 1) x (height - 1) bits
  edgeseg::Segmentation segmentation;
  edgeseg::regions::RegionTable table;
};

Whole Analyse(const Picture& p) {
  Whole whole;
  const int32_t gw = p.width - 1;
  const int32_t gh = p.height - 1;
  whole.filled.assign(static_cast<std::size_t>(BitStride(gw) * gh), 0);
  edgeseg::gradient::BinariseGradientBits(whole.filled.data(), p.samples.data(), p.width, p.height, p.width,
                                          kThreshold);
  edgeseg::regions::FillEnclosedAreas(whole.filled.data(), gw, gh);
  edgeseg::SegmentOptions options;
  options.threads = 1;
  options.threshold = kThreshold;
  options.minSize = 0;
  whole.segmentation = edgeseg::Segment(edgeseg::ImageView{p.samples.data(), p.width, p.height, p.width}, options);
  whole.table = edgeseg::regions::MakeRegionTable(whole.segmentation.labels.data(), p.samples.data(), p.width, p.height,
                                                  whole.segmentation.analysis.regionCount);
  return whole;
}

std::vector<int32_t> Starts(const std::vector<int32_t>& sizes) {
  std::vector<int32_t> starts{0};
  for (const int32_t s : sizes) starts.push_back(starts.back() + s);
  return starts;
}

ChunkGrid GridOf(const std::vector<int32_t>& rows, const std::vector<int32_t>& columns, std::size_t i, std::size_t j) {
  const auto around = [](const std::vector<int32_t>& s, std::size_t k) {
    return std::array<int32_t, 4>{k > 0 ? s[k - 1] : s[k], s[k], s[k + 1], k + 2 < s.size() ? s[k + 2] : s[k + 1]};
  };
  return ChunkGrid{around(rows, i), around(columns, j), rows.back(), columns.back()};
}

struct Chunking {
  const char* name;
  int32_t width, height;
  std::vector<int32_t> rows, columns;  // chunk sizes
};

const std::vector<Chunking>& Chunkings() {
  static const std::vector<Chunking> table = {
      {"one chunk", 40, 45, {45}, {40}},
      {"3 x 3 chunks, a region across many", 40, 45, std::vector<int32_t>(15, 3), {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 7}},
      // Chunks of 1 and 2 pixels, which the window may meet first or last
      // only: at the frame's every side.
      {"1-row and 1-column chunks at the frame", 40, 45, {1, 14, 15, 14, 1}, {1, 13, 12, 13, 1}},
      {"2 x 2 chunks at the corners", 40, 45, {2, 41, 2}, {2, 36, 2}},
      {"a last chunk of 1 row beside one of 3", 40, 45, {41, 3, 1}, {36, 3, 1}},
      {"odd sizes", 41, 47, {7, 13, 17, 10}, {5, 11, 19, 6}},
      {"4 x 4 image, 1 x 1 chunks beside 3", 4, 4, {3, 1}, {1, 3}},
  };
  return table;
}

class ChunkSteps : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChunkSteps, AddUpToTheWholeImage) {
  const Chunking& c = Chunkings()[GetParam()];
  SCOPED_TRACE(c.name);
  const Picture p = MakePicture(c.width, c.height);
  const Whole whole = Analyse(p);
  const std::vector<int32_t> rows = Starts(c.rows);
  const std::vector<int32_t> columns = Starts(c.columns);
  ASSERT_EQ(rows.back(), c.height);
  ASSERT_EQ(columns.back(), c.width);
  const std::size_t chunkRows = c.rows.size();
  const std::size_t chunkColumns = c.columns.size();
  const int64_t gwords = BitStride(c.width - 1);
  const auto filledAt = [&](int64_t y, int64_t x) {
    return y < c.height - 1 && x < c.width - 1 && BitAt(whole.filled.data() + y * gwords, x);
  };
  // Edges and filled masks, chunk by chunk.
  std::vector<std::vector<uint64_t>> filled(chunkRows * chunkColumns);
  for (std::size_t i = 0; i < chunkRows; ++i) {
    for (std::size_t j = 0; j < chunkColumns; ++j) {
      const ChunkGrid grid = GridOf(rows, columns, i, j);
      const uint16_t* pixels = p.samples.data() + static_cast<std::ptrdiff_t>(grid.rows[1]) * p.width + grid.columns[1];
      const auto components = edgeseg::engine::ChunkEdgeComponents(pixels, p.width, grid, kThreshold);
      // A component is background when it is not filled in the whole image;
      // all its samples must agree.
      std::vector<int> background(components.count + 1, -1);
      std::vector<uint32_t> labels(static_cast<std::size_t>(grid.Width()) * static_cast<std::size_t>(grid.Height()));
      components.numbering.All(labels.data());
      const int64_t words = BitStride(grid.Width());
      for (int32_t y = 0; y < grid.Height(); ++y) {
        for (int32_t x = 0; x < grid.Width(); ++x) {
          const int64_t gy = grid.rows[1] + y;
          const int64_t gx = grid.columns[1] + x;
          const bool edge = BitAt(components.edges.data() + y * words, x);
          const uint32_t l = labels[static_cast<std::size_t>(int64_t{y} * grid.Width() + x)];
          ASSERT_EQ(edge, l == 0) << y << " " << x;
          if (gy >= c.height - 1 || gx >= c.width - 1) {
            ASSERT_TRUE(edge) << "past the gradient grid";
            continue;
          }
          if (edge) {
            ASSERT_TRUE(filledAt(gy, gx));
            continue;
          }
          const int is = filledAt(gy, gx) ? 0 : 1;
          ASSERT_TRUE(background[l] == -1 || background[l] == is) << "component " << l << " split by the fill";
          background[l] = is;
        }
      }
      std::vector<bool> flags(background.size());
      for (std::size_t l = 1; l < flags.size(); ++l) flags[l] = background[l] == 1;
      auto& mask = filled[i * chunkColumns + j];
      mask.assign(static_cast<std::size_t>(words * grid.Height()), ~uint64_t{0});
      edgeseg::engine::FilledChunk(mask.data(), components, grid, flags);
      for (int32_t y = 0; y < grid.Height(); ++y) {
        for (int32_t x = 0; x < words * 64; ++x) {
          const bool expected = x < grid.Width() && filledAt(grid.rows[1] + y, grid.columns[1] + x);
          ASSERT_EQ(BitAt(mask.data() + y * words, x), expected) << "filled " << y << " " << x;
        }
      }
    }
  }
  // The window regions: the whole labels' mask on the chunk and one pixel
  // around it, each window label within one region; the sums over the
  // chunks make the whole table.
  const uint32_t count = whole.segmentation.analysis.regionCount;
  std::vector<int64_t> area(count, 0), boundary(count, 0), sumRow(count, 0), sumSample(count, 0);
  std::vector<int64_t> first(count, INT64_MAX), endColumn(count, 0);
  const uint32_t* labels = whole.segmentation.labels.data();
  for (std::size_t i = 0; i < chunkRows; ++i) {
    for (std::size_t j = 0; j < chunkColumns; ++j) {
      const ChunkGrid grid = GridOf(rows, columns, i, j);
      std::array<const uint64_t*, 9> around{};
      for (int a = -1; a <= 1; ++a) {
        for (int b = -1; b <= 1; ++b) {
          const auto ii = static_cast<int64_t>(i) + a;
          const auto jj = static_cast<int64_t>(j) + b;
          if (ii < 0 || jj < 0 || ii >= static_cast<int64_t>(chunkRows) || jj >= static_cast<int64_t>(chunkColumns)) {
            continue;
          }
          around[static_cast<std::size_t>(3 * (a + 1) + b + 1)] =
              filled[static_cast<std::size_t>(ii) * chunkColumns + static_cast<std::size_t>(jj)].data();
        }
      }
      const auto regions = edgeseg::engine::ChunkRegionLabels(around, grid);
      std::vector<uint32_t> windowLabels(static_cast<std::size_t>(regions.windowWidth) *
                                         static_cast<std::size_t>(regions.windowHeight));
      regions.numbering.All(windowLabels.data());
      std::map<uint32_t, uint32_t> region;  // window label -> whole label
      for (int32_t y = std::max(grid.rows[1] - 1, 0); y < std::min(grid.rows[2] + 1, c.height); ++y) {
        for (int32_t x = std::max(grid.columns[1] - 1, 0); x < std::min(grid.columns[2] + 1, c.width); ++x) {
          const int64_t inWindow =
              int64_t{y - grid.rows[1] + regions.top} * regions.windowWidth + (x - grid.columns[1] + regions.left);
          const uint32_t w = windowLabels[static_cast<std::size_t>(inWindow)];
          const uint32_t l = labels[static_cast<std::size_t>(int64_t{y} * c.width + x)];
          ASSERT_EQ(w != 0, l != 0) << "pixel " << y << " " << x;
          if (w == 0) continue;
          const auto [at, added] = region.emplace(w, l);
          ASSERT_EQ(at->second, l) << "window label " << w << " spans two regions";
        }
      }
      const uint16_t* image = p.samples.data() + static_cast<std::ptrdiff_t>(grid.rows[1]) * p.width + grid.columns[1];
      const auto sums = edgeseg::regions::SumRegions(
          windowLabels.data(), image, regions.windowWidth, regions.windowHeight, regions.count,
          {regions.top, regions.left, grid.Height(), grid.Width(), grid.rows[1], grid.columns[1]}, p.width);
      for (uint32_t w = 1; w <= regions.count; ++w) {
        const std::size_t k = w - 1;
        if (sums.area[k] == 0) continue;
        const std::size_t l = region.at(w) - 1;
        area[l] += sums.area[k];
        boundary[l] += sums.boundaryPixels[k];
        sumRow[l] += sums.sumRow[k];
        sumSample[l] += static_cast<int64_t>(sums.sumSample[k]);
        first[l] = std::min(first[l], sums.minRow[k] * c.width + sums.firstColumn[k]);
        endColumn[l] = std::max(endColumn[l], sums.endColumn[k]);
      }
    }
  }
  for (std::size_t l = 0; l < count; ++l) {
    SCOPED_TRACE("region " + std::to_string(l + 1));
    EXPECT_EQ(area[l], whole.table.area[l]);
    EXPECT_EQ(boundary[l], whole.table.boundaryPixels[l]);
    EXPECT_EQ(static_cast<double>(sumRow[l]) / static_cast<double>(area[l]), whole.table.centroidRow[l]);
    EXPECT_EQ(static_cast<double>(sumSample[l]) / static_cast<double>(area[l]), whole.table.intensityMean[l]);
    EXPECT_EQ(first[l] / c.width, whole.table.minRow[l]);
    EXPECT_EQ(endColumn[l], whole.table.endColumn[l]);
    // Numbered in raster order: the first pixels increase.
    if (l > 0) {
      EXPECT_GT(first[l], first[l - 1]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkSteps, ::testing::Range(std::size_t{0}, Chunkings().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           std::string name = Chunkings()[param.param].name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(ChunkSteps, TheFixturesHoldWhatTheTableIsAbout) {
  // Filled areas, and a region wider than 3 chunks of 3.
  const Picture p = MakePicture(40, 45);
  const Whole whole = Analyse(p);
  ASSERT_GE(whole.segmentation.analysis.regionCount, 8u);
  const auto widest = *std::max_element(whole.table.endColumn.begin(), whole.table.endColumn.end());
  EXPECT_GT(widest - *std::min_element(whole.table.minColumn.begin(), whole.table.minColumn.end()), 9);
  std::vector<uint64_t> edges(static_cast<std::size_t>(BitStride(39) * 44));
  edgeseg::gradient::BinariseGradientBits(edges.data(), p.samples.data(), 40, 45, 40, kThreshold);
  EXPECT_NE(edges, whole.filled) << "nothing enclosed";
}

TEST(ChunkSteps, RefusesNeighboursTooSmallForTheWindow) {
  // Chunks of 2 rows beside a chunk: the window needs 3 gradient rows of
  // the chunk above.
  const Picture p = MakePicture(12, 12);
  std::vector<uint64_t> mask(12, 0);
  std::array<const uint64_t*, 9> around{};
  around.fill(mask.data());
  const ChunkGrid grid{{2, 4, 6, 8}, {0, 0, 12, 12}, 12, 12};
  EXPECT_THROW(edgeseg::engine::ChunkRegionLabels(around, grid), std::invalid_argument);
  const ChunkGrid missing{{0, 3, 6, 9}, {0, 0, 12, 12}, 12, 12};
  around[1] = nullptr;
  EXPECT_THROW(edgeseg::engine::ChunkRegionLabels(around, missing), std::invalid_argument);
  const ChunkGrid empty{{0, 3, 3, 6}, {0, 0, 12, 12}, 12, 12};
  EXPECT_THROW(edgeseg::engine::ChunkEdgeComponents(p.samples.data(), 12, empty, kThreshold), std::invalid_argument);
}

}  // namespace
