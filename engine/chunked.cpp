#include "engine/chunked.h"

#include <algorithm>
#include <stdexcept>

#include "gradient/roberts.h"
#include "regions/bit_mask.h"
#include "regions/erosion.h"
#include "regions/labelling.h"

namespace edgeseg::engine {
namespace {

using regions::BitStride;

void CheckGrid(const ChunkGrid& grid) {
  const auto& r = grid.rows;
  const auto& c = grid.columns;
  if (grid.imageHeight < 2 || grid.imageWidth < 2 || r[0] < 0 || c[0] < 0 || r[0] > r[1] || r[1] >= r[2] ||
      r[2] > r[3] || r[3] > grid.imageHeight || c[0] > c[1] || c[1] >= c[2] || c[2] > c[3] || c[3] > grid.imageWidth) {
    throw std::invalid_argument("the chunk does not lie in the image, or has no pixels");
  }
}

// count (at most 64) bits of row from bit `bit` on, in the low bits; the row
// holds `words` words, nothing is read beyond them.
uint64_t BitsAt(const uint64_t* row, int64_t words, int64_t bit, int64_t count) {
  const int64_t word = bit >> 6;
  const int64_t shift = bit & 63;
  uint64_t value = row[word] >> shift;
  if (shift != 0 && word + 1 < words) value |= row[word + 1] << (64 - shift);
  return count == 64 ? value : value & ((uint64_t{1} << count) - 1);
}

// ORs count bits of src from bit srcBit on into dst from bit dstBit on.
void OrBits(uint64_t* dst, int64_t dstBit, const uint64_t* src, int64_t srcWords, int64_t srcBit, int64_t count) {
  for (int64_t done = 0; done < count; done += 64) {
    const int64_t n = std::min<int64_t>(64, count - done);
    const uint64_t value = BitsAt(src, srcWords, srcBit + done, n);
    const int64_t at = dstBit + done;
    const int64_t shift = at & 63;
    dst[at >> 6] |= value << shift;
    if (shift != 0 && n > 64 - shift) dst[(at >> 6) + 1] |= value >> (64 - shift);
  }
}

void ClearBit(uint64_t* row, int64_t x) { row[x >> 6] &= ~(uint64_t{1} << (x & 63)); }

}  // namespace

ChunkComponents ChunkEdgeComponents(const uint16_t* pixels, int64_t stride, const ChunkGrid& grid, float threshold) {
  CheckGrid(grid);
  const int32_t h = grid.Height();
  const int32_t w = grid.Width();
  // Gradient samples whose top-left pixel lies in the chunk: all but the
  // image's last row and column.
  const int32_t gh = std::min(grid.rows[2], grid.imageHeight - 1) - grid.rows[1];
  const int32_t gw = std::min(grid.columns[2], grid.imageWidth - 1) - grid.columns[1];
  const int64_t words = BitStride(w);
  ChunkComponents result;
  result.edges.assign(static_cast<std::size_t>(words * h), 0);
  if (gh > 0 && gw > 0) {
    const int64_t gwords = BitStride(gw);
    std::vector<uint64_t> bits(static_cast<std::size_t>(gwords * gh));
    gradient::BinariseGradientBits(bits.data(), pixels, gw + 1, gh + 1, stride, threshold);
    for (int64_t y = 0; y < gh; ++y) std::copy_n(bits.data() + y * gwords, gwords, result.edges.data() + y * words);
  }
  // Past the gradient grid: edges, which join no component.
  result.open.assign(result.edges.size(), 0);
  for (int64_t y = 0; y < h; ++y) {
    uint64_t* edge = result.edges.data() + y * words;
    uint64_t* row = result.open.data() + y * words;
    for (int64_t x = std::max(gw, 0); x < (y < gh ? w : 0); ++x) edge[x >> 6] |= uint64_t{1} << (x & 63);
    if (y >= gh) {
      for (int64_t i = 0; i < words; ++i) edge[i] = ~uint64_t{0};
    }
    for (int64_t i = 0; i < words; ++i) row[i] = ~edge[i];
    if ((w & 63) != 0) {
      edge[words - 1] &= (uint64_t{1} << (w & 63)) - 1;
      row[words - 1] &= (uint64_t{1} << (w & 63)) - 1;
    }
  }
  result.numbering = regions::RegionNumbering(result.open.data(), w, h, 0);
  result.count = result.numbering.Count();
  return result;
}

void FilledChunk(uint64_t* filled, const ChunkComponents& components, const ChunkGrid& grid,
                 const std::vector<bool>& background) {
  CheckGrid(grid);
  if (background.size() != static_cast<std::size_t>(components.count) + 1) {
    throw std::invalid_argument("the background flags are not one per component and one for the edges");
  }
  const int32_t h = grid.Height();
  const int32_t w = grid.Width();
  const int32_t gh = std::min(grid.rows[2], grid.imageHeight - 1) - grid.rows[1];
  const int32_t gw = std::min(grid.columns[2], grid.imageWidth - 1) - grid.columns[1];
  const int64_t words = BitStride(w);
  // One byte a component: the flags are read once a sample.
  std::vector<uint8_t> fills(background.size());
  for (std::size_t l = 1; l < fills.size(); ++l) fills[l] = background[l] ? 0 : 1;
  std::fill_n(filled, words * h, uint64_t{0});
  // The labels a strip of the numbering at a time.
  const int32_t strip = components.numbering.StripRows();
  std::vector<uint32_t> labels(static_cast<std::size_t>(strip) * static_cast<std::size_t>(w));
  for (int32_t first = 0; first < gh; first += strip) {
    const int32_t end = std::min(first + strip, h);
    components.numbering.Rows(labels.data(), first, end);
    for (int64_t y = first; y < std::min(end, gh); ++y) {
      uint64_t* row = filled + y * words;
      std::copy_n(components.edges.data() + y * words, words, row);
      const uint32_t* line = labels.data() + (y - first) * w;
      for (int64_t x = 0; x < gw; ++x) row[x >> 6] |= static_cast<uint64_t>(fills[line[x]]) << (x & 63);
      for (int64_t x = std::max(gw, 0); x < w; ++x) ClearBit(row, x);
    }
  }
}

ChunkRegions ChunkRegionLabels(const std::array<const uint64_t*, 9>& filled, const ChunkGrid& grid) {
  CheckGrid(grid);
  const auto& rows = grid.rows;
  const auto& columns = grid.columns;
  // The erosion reads 4 x 4 gradient samples around a pixel; one more pixel
  // around the chunk and two beyond, whose shrunk mask the window's own edge
  // spoils, make the window.
  const int32_t top = std::max(rows[1] - 3, 0);
  const int32_t bottom = std::min(rows[2] + 3, grid.imageHeight);
  const int32_t first = std::max(columns[1] - 3, 0);
  const int32_t last = std::min(columns[2] + 3, grid.imageWidth);
  if (top < rows[0] || bottom - 1 > rows[3] || first < columns[0] || last - 1 > columns[3]) {
    throw std::invalid_argument("the chunks beside the chunk are too small for its window");
  }
  ChunkRegions result;
  result.windowWidth = last - first;
  result.windowHeight = bottom - top;
  result.top = rows[1] - top;
  result.left = columns[1] - first;
  const int32_t ww = result.windowWidth;
  const int32_t wh = result.windowHeight;
  const int64_t gwords = BitStride(ww - 1);
  std::vector<uint64_t> gradient(static_cast<std::size_t>(gwords * (wh - 1)), 0);
  for (int32_t y = top; y < bottom - 1; ++y) {
    const std::size_t a = y < rows[1] ? 0 : y < rows[2] ? 1 : 2;
    for (std::size_t b = 0; b < 3; ++b) {
      const int32_t from = std::max(first, columns[b]);
      const int32_t to = std::min(last - 1, columns[b + 1]);
      if (from >= to) continue;
      const uint64_t* mask = filled[3 * a + b];
      if (mask == nullptr) throw std::invalid_argument("a chunk beside the chunk has no filled mask");
      const int64_t words = BitStride(columns[b + 1] - columns[b]);
      OrBits(gradient.data() + (y - top) * gwords, from - first, mask + (y - rows[a]) * words, words, from - columns[b],
             to - from);
    }
  }
  const int64_t words = BitStride(ww);
  std::vector<uint64_t>& pixels = result.pixels;
  pixels.resize(static_cast<std::size_t>(words * wh));
  regions::TransferAndErode(pixels.data(), gradient.data(), ww, wh);
  // The window's edge counts as the frame there: the two rows or columns it
  // spoils, where the image goes on, are cleared.
  for (int32_t y = 0; y < wh; ++y) {
    uint64_t* row = pixels.data() + static_cast<int64_t>(y) * words;
    if ((top > 0 && y < 2) || (bottom < grid.imageHeight && y >= wh - 2)) {
      std::fill_n(row, words, uint64_t{0});
      continue;
    }
    if (first > 0) ClearBit(row, 0), ClearBit(row, 1);
    if (last < grid.imageWidth) ClearBit(row, ww - 2), ClearBit(row, ww - 1);
  }
  result.numbering = regions::RegionNumbering(pixels.data(), ww, wh, 0);
  result.count = result.numbering.Count();
  return result;
}

}  // namespace edgeseg::engine
