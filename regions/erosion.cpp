#include "regions/erosion.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "base/parallel.h"
#include "regions/frame.h"

namespace edgeseg::regions {

namespace {

// keep[c] = 0xFFFF when samples c - 1, c and c + 1 of in are all non-zero,
// else 0, for the interior columns: the separable half of the 3 x 3 test.
void HorizontalKeep(uint16_t* keep, const uint16_t* in, int64_t w) {
  for (int64_t c = 1; c < w - 1; ++c) {
    const bool all = (in[c - 1] != 0) & (in[c] != 0) & (in[c + 1] != 0);
    keep[c] = static_cast<uint16_t>(-static_cast<int32_t>(all));
  }
}

// Erodes the interior rows [first, end) in place. above and below are the
// keep rows of rows first - 1 and end, taken before anything was written
// (other strips overwrite those rows). Three keep rows rotate in scratch, so
// row r + 1 is taken from the input before row r is overwritten and row r - 1
// survives its own overwrite. Samples equal to clear (when not 0) become 0.
void ErodeStrip(uint16_t* buffer, int64_t w, int64_t first, int64_t end, const uint16_t* above,
                const uint16_t* below, uint16_t* scratch, uint16_t clear) {
  auto keepRow = [&](int64_t r) { return scratch + (r % 3) * w; };
  std::memcpy(keepRow(first - 1), above, static_cast<size_t>(w) * sizeof(uint16_t));
  HorizontalKeep(keepRow(first), buffer + first * w, w);
  for (int64_t r = first; r < end; ++r) {
    if (r + 1 < end) {
      HorizontalKeep(keepRow(r + 1), buffer + (r + 1) * w, w);
    } else {
      std::memcpy(keepRow(r + 1), below, static_cast<size_t>(w) * sizeof(uint16_t));
    }
    const uint16_t* k0 = keepRow(r - 1);
    const uint16_t* k1 = keepRow(r);
    const uint16_t* k2 = keepRow(r + 1);
    uint16_t* out = buffer + r * w;
    out[0] = 0;
    for (int64_t c = 1; c < w - 1; ++c) out[c] = static_cast<uint16_t>(out[c] & k0[c] & k1[c] & k2[c]);
    out[w - 1] = 0;
    if (clear != 0) {
      for (int64_t c = 1; c < w - 1; ++c) out[c] = out[c] == clear ? uint16_t{0} : out[c];
    }
  }
}

// Erode3x3, then every sample equal to clear (when not 0) becomes 0. The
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
  const int32_t parts = PartCount(rows, threads, (int64_t{1} << 16) / w + 1);
  // Per strip: the keep rows above and below it, then three rotating ones.
  std::vector<uint16_t> scratch(static_cast<size_t>(parts) * 5 * static_cast<size_t>(w), 0);
  auto stripScratch = [&](int32_t k) { return scratch.data() + static_cast<size_t>(k) * 5 * static_cast<size_t>(w); };
  ParallelFor(rows, parts, 1, [&](int64_t begin, int64_t end, int32_t k) {
    HorizontalKeep(stripScratch(k), buffer + begin * w, w);
    HorizontalKeep(stripScratch(k) + w, buffer + (end + 1) * w, w);
  });
  ParallelFor(rows, parts, 1, [&](int64_t begin, int64_t end, int32_t k) {
    uint16_t* own = stripScratch(k);
    ErodeStrip(buffer, w, begin + 1, end + 1, own, own + w, own + 2 * w, clear);
  });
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
