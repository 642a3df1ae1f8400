#include "regions/erosion.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "regions/frame.h"

namespace edgeseg::regions {

namespace {

// A band of columns [c0, c1) of a mask w samples wide: the erosion works
// on one band at a time so that its scratch rows stay short however wide the
// mask is. right holds, for every row, the sample of column c1 as it was
// before the band to the right was eroded (unused when c1 = w).
struct Band {
  int64_t w;
  int64_t c0;
  int64_t c1;
  const uint16_t* right;
  // The interior columns of the band: [first, last).
  int64_t First() const { return c0 > 1 ? c0 : 1; }
  int64_t Last() const { return c1 < w - 1 ? c1 : w - 1; }
};

// keep[c - c0] = 0xFFFF when samples c - 1, c and c + 1 of row r of buffer
// are all non-zero, else 0, for the band's interior columns: the separable
// half of the 3 x 3 test.
void HorizontalKeep(uint16_t* keep, const uint16_t* buffer, int64_t r, const Band& band) {
  const uint16_t* in = buffer + r * band.w;
  const int64_t first = band.First();
  const int64_t last = band.Last();
  // Below the band's last column when its right neighbour lies in the band
  // to the right.
  const int64_t plain = band.c1 < band.w ? last - 1 : last;
  uint16_t* out = keep - band.c0;
  for (int64_t c = first; c < plain; ++c) {
    const bool all = (in[c - 1] != 0) & (in[c] != 0) & (in[c + 1] != 0);
    out[c] = static_cast<uint16_t>(-static_cast<int32_t>(all));
  }
  if (plain < last) {
    const bool all = (in[plain - 1] != 0) & (in[plain] != 0) & (band.right[r] != 0);
    out[plain] = static_cast<uint16_t>(-static_cast<int32_t>(all));
  }
}

// Erodes the band of the interior rows [first, end) in place. above and
// below are the keep rows of rows first - 1 and end, taken before anything
// was written (other strips overwrite those rows). Three keep rows rotate in
// scratch, so row r + 1 is taken from the input before row r is overwritten
// and row r - 1 survives its own overwrite. Samples equal to clear (when not
// 0) become 0.
void ErodeStrip(uint16_t* buffer, const Band& band, int64_t first, int64_t end, const uint16_t* above,
                const uint16_t* below, uint16_t* scratch, uint16_t clear) {
  const int64_t w = band.w;
  const int64_t bandWidth = band.c1 - band.c0;
  const int64_t c0 = band.c0;
  const int64_t firstColumn = band.First();
  const int64_t lastColumn = band.Last();
  auto keepRow = [&](int64_t r) { return scratch + (r % 3) * bandWidth; };
  std::memcpy(keepRow(first - 1), above, static_cast<size_t>(bandWidth) * sizeof(uint16_t));
  HorizontalKeep(keepRow(first), buffer, first, band);
  for (int64_t r = first; r < end; ++r) {
    if (r + 1 < end) {
      HorizontalKeep(keepRow(r + 1), buffer, r + 1, band);
    } else {
      std::memcpy(keepRow(r + 1), below, static_cast<size_t>(bandWidth) * sizeof(uint16_t));
    }
    const uint16_t* k0 = keepRow(r - 1) - c0;
    const uint16_t* k1 = keepRow(r) - c0;
    const uint16_t* k2 = keepRow(r + 1) - c0;
    uint16_t* out = buffer + r * w;
    if (c0 == 0) out[0] = 0;
    for (int64_t c = firstColumn; c < lastColumn; ++c) out[c] = static_cast<uint16_t>(out[c] & k0[c] & k1[c] & k2[c]);
    if (band.c1 == w) out[w - 1] = 0;
    if (clear != 0) {
      for (int64_t c = firstColumn; c < lastColumn; ++c) out[c] = out[c] == clear ? uint16_t{0} : out[c];
    }
  }
}

// Widest band: its five scratch rows per strip take 160 KiB.
constexpr int64_t kBandColumns = int64_t{1} << 14;

// Erode3x3, then every sample equal to clear (when not 0) becomes 0. The
// columns are cut into bands, eroded from the rightmost to the leftmost so
// that the band to the left is still as it was, and the first column of
// each band is kept as it was for the band to its left. In a band the
// interior rows are cut into strips, one per thread: first every strip's
// boundary keep rows are taken, then the strips are eroded.
void ErodeAndClear(uint16_t* buffer, int32_t width, int32_t height, int32_t threads, uint16_t clear) {
  if (width <= 0 || height <= 0) return;
  const int64_t w = width;
  const int64_t h = height;
  if (w < 3 || h < 3) {
    std::memset(buffer, 0, static_cast<size_t>(w * h) * sizeof(uint16_t));
    return;
  }
  const int64_t rows = h - 2;
  const int64_t bandWidth = std::min(w, kBandColumns);
  const int32_t parts = PartCount(rows, threads, (int64_t{1} << 16) / bandWidth + 1);
  // Per strip: the keep rows above and below it, then three rotating ones.
  std::vector<uint16_t> scratch(static_cast<size_t>(parts) * 5 * static_cast<size_t>(bandWidth), 0);
  auto stripScratch = [&](int32_t k) {
    return scratch.data() + static_cast<size_t>(k) * 5 * static_cast<size_t>(bandWidth);
  };
  // The first column of the band to the right of the one eroded, as it was,
  // and that of the band eroded, taken before it is.
  const bool banded = w > bandWidth;
  std::vector<uint16_t> right(banded ? static_cast<size_t>(h) : 0);
  std::vector<uint16_t> next(banded ? static_cast<size_t>(h) : 0);
  for (int64_t c0 = (w - 1) / bandWidth * bandWidth; c0 >= 0; c0 -= bandWidth) {
    const Band band{w, c0, std::min(w, c0 + bandWidth), right.data()};
    if (banded) {
      for (int64_t r = 0; r < h; ++r) next[static_cast<size_t>(r)] = buffer[r * w + c0];
    }
    ParallelFor(rows, parts, 1, [&](int64_t begin, int64_t end, int32_t k) {
      HorizontalKeep(stripScratch(k), buffer, begin, band);
      HorizontalKeep(stripScratch(k) + bandWidth, buffer, end + 1, band);
    });
    ParallelFor(rows, parts, 1, [&](int64_t begin, int64_t end, int32_t k) {
      uint16_t* own = stripScratch(k);
      ErodeStrip(buffer, band, begin + 1, end + 1, own, own + bandWidth, own + 2 * bandWidth, clear);
    });
    std::swap(right, next);
  }
  std::memset(buffer, 0, static_cast<size_t>(w) * sizeof(uint16_t));
  std::memset(buffer + (h - 1) * w, 0, static_cast<size_t>(w) * sizeof(uint16_t));
}

}  // namespace

void Erode3x3(uint16_t* buffer, int32_t width, int32_t height, int32_t threads) {
  ErodeAndClear(buffer, width, height, threads, 0);
}

void ErodeInterior(uint16_t* mask, int32_t width, int32_t height, int32_t threads) {
  // The marked frame counts as set during the erosion, so the image border
  // itself erodes nothing; the mark is gone again before this returns (the
  // erosion clears the frame, the strips clear it inside).
  MarkFrame(mask, width, height, MarkValue);
  ErodeAndClear(mask, width, height, threads, MarkValue);
}

}  // namespace edgeseg::regions
