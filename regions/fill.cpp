#include "regions/fill.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "base/simd.h"
#include "regions/frame.h"

namespace edgeseg::regions {

namespace {

// A pending scan of row `row`, columns x0..x1 (already clipped to the
// interior), for zero samples to flood. The scan was queued by a filled run
// of row `row - dy`, and x0..x1 is that run widened by one column each side:
// those columns of row `row - dy` are filled or non-zero already.
struct Span {
  int32_t row;
  int32_t x0;
  int32_t x1;
  int32_t dy;
};

// Queues a scan of columns x0..x1 of row `row`, clipped to the interior.
inline void PushSpan(std::vector<Span>& stack, int32_t row, int32_t x0, int32_t x1, int32_t dy, int32_t width,
                     int32_t height) {
  if (row < 1 || row > height - 2) return;
  if (x0 < 1) x0 = 1;
  if (x1 > width - 2) x1 = width - 2;
  if (x0 > x1) return;
  stack.push_back({row, x0, x1, dy});
}

#if EDGESEG_SSE2
// NextWhere eight samples at a time: the first column in [from, to] where a
// whole step finds a hit, or where the steps end.
template <bool Zero>
inline int32_t NextWhereVector(const uint16_t* row, int32_t from, int32_t to) {
  const __m128i zero = _mm_setzero_si128();
  int32_t x = from;
  for (; x + 7 <= to; x += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    const int zeros = _mm_movemask_epi8(_mm_cmpeq_epi16(v, zero));
    const int hits = Zero ? zeros : ~zeros & 0xFFFF;
    if (hits != 0) return x + __builtin_ctz(static_cast<unsigned>(hits)) / 2;
  }
  return x;
}
#else
template <bool Zero>
inline int32_t NextWhereVector(const uint16_t*, int32_t from, int32_t) {
  return from;
}
#endif

// First column in [from, to] whose sample is 0 (Zero) or not 0 (!Zero), or
// to + 1.
template <bool Zero>
inline int32_t NextWhere(const uint16_t* row, int32_t from, int32_t to) {
  int32_t x = NextWhereVector<Zero>(row, from, to);
  while (x <= to && (row[x] == 0) != Zero) ++x;
  return x;
}

// Scan-line flood fill: every interior zero reachable by 8-neighbour steps
// through interior zeros from the seed becomes mark. Each filled run is
// written once; it queues the next row onwards over its extent plus one
// column each side (the diagonal steps), and the row it came from only where
// it reaches past the run that queued it, since the rest of that row is
// filled already. So every sample is read a bounded number of times, and the
// rows are mostly visited in one direction, while they are still in cache.
void Flood(uint16_t* buffer, int32_t width, int32_t height, uint16_t mark, int32_t seedRow, int32_t seedColumn,
           std::vector<Span>& stack) {
  const int64_t w = width;
  auto fillRun = [&](uint16_t* row, int32_t x) {
    int32_t left = x;
    while (left > 1 && row[left - 1] == 0) --left;
    const int32_t right = NextWhere<false>(row, x, width - 2) - 1;
    std::fill(row + left, row + right + 1, mark);
    return std::pair<int32_t, int32_t>{left, right};
  };
  {
    const auto [left, right] = fillRun(buffer + int64_t{seedRow} * w, seedColumn);
    PushSpan(stack, seedRow - 1, left - 1, right + 1, -1, width, height);
    PushSpan(stack, seedRow + 1, left - 1, right + 1, 1, width, height);
  }
  while (!stack.empty()) {
    const Span s = stack.back();
    stack.pop_back();
    uint16_t* row = buffer + int64_t{s.row} * w;
    for (int32_t x = NextWhere<true>(row, s.x0, s.x1); x <= s.x1; x = NextWhere<true>(row, x, s.x1)) {
      const auto [left, right] = fillRun(row, x);
      PushSpan(stack, s.row + s.dy, left - 1, right + 1, s.dy, width, height);
      if (left - 1 < s.x0) PushSpan(stack, s.row - s.dy, left - 1, s.x0 - 1, -s.dy, width, height);
      if (right + 1 > s.x1) PushSpan(stack, s.row - s.dy, s.x1 + 1, right + 1, -s.dy, width, height);
      // row[right + 1] is non-zero or frame, so the next run starts later.
      x = right + 2;
    }
  }
}

inline bool Seeded(const uint16_t* up, const uint16_t* mid, const uint16_t* down, int32_t c, uint16_t mark) {
  return mid[c] == 0 && (up[c - 1] == mark || up[c] == mark || up[c + 1] == mark || mid[c - 1] == mark ||
                         mid[c + 1] == mark || down[c - 1] == mark || down[c] == mark || down[c + 1] == mark);
}

// Bit 2k set (of a 16-bit mask) when sample x + k of mid is 0 and one of its
// eight neighbours holds mark; reads columns x - 1 to x + 8 of all three rows.
#if EDGESEG_SSE2
inline int SeedMask8(const uint16_t* up, const uint16_t* mid, const uint16_t* down, int32_t x, uint16_t markValue) {
  auto load = [](const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const __m128i mark = _mm_set1_epi16(static_cast<int16_t>(markValue));
  const __m128i zero = _mm_cmpeq_epi16(load(mid + x), _mm_setzero_si128());
  __m128i near = _mm_or_si128(_mm_cmpeq_epi16(load(mid + x - 1), mark), _mm_cmpeq_epi16(load(mid + x + 1), mark));
  for (const uint16_t* row : {up, down}) {
    near = _mm_or_si128(near, _mm_cmpeq_epi16(load(row + x - 1), mark));
    near = _mm_or_si128(near, _mm_cmpeq_epi16(load(row + x), mark));
    near = _mm_or_si128(near, _mm_cmpeq_epi16(load(row + x + 1), mark));
  }
  return _mm_movemask_epi8(_mm_and_si128(zero, near)) & 0x5555;
}
#else
inline int SeedMask8(const uint16_t* up, const uint16_t* mid, const uint16_t* down, int32_t x, uint16_t mark) {
  int seeds = 0;
  for (int32_t k = 0; k < 8; ++k) seeds |= static_cast<int>(Seeded(up, mid, down, x + k, mark)) << (2 * k);
  return seeds;
}
#endif

}  // namespace

void GrowFromFrame(uint16_t* buffer, int32_t width, int32_t height, uint16_t mark) {
  if (mark == 0 || width < 3 || height < 3) return;
  const int64_t w = width;
  std::vector<Span> stack;
  // Every interior zero next to a mark seeds a complete flood. A flood leaves
  // no zero next to anything it marked, so later seeds come only from marks
  // that were there from the start. The seed test reads the buffer as the
  // floods leave it, eight samples at a time where the row allows.
  for (int32_t r = 1; r < height - 1; ++r) {
    const uint16_t* up = buffer + (r - 1) * w;
    const uint16_t* mid = buffer + r * w;
    const uint16_t* down = buffer + (r + 1) * w;
    int32_t c = 1;
    while (c < width - 1) {
      if (c + 8 < width) {
        const int seeds = SeedMask8(up, mid, down, c, mark);
        if (seeds == 0) {
          c += 8;
          continue;
        }
        c += __builtin_ctz(static_cast<unsigned>(seeds)) / 2;
      } else if (!Seeded(up, mid, down, c, mark)) {
        ++c;
        continue;
      }
      Flood(buffer, width, height, mark, r, c, stack);
      ++c;
    }
  }
}

void FillEnclosed(uint16_t* buffer, int32_t width, int32_t height) {
  if (width < 3 || height < 3) return;
  const int64_t w = width;
  const int64_t h = height;
  for (int64_t r = 1; r < h - 1; ++r) {
    uint16_t* row = buffer + r * w;
    for (int64_t c = 1; c < w - 1; ++c) row[c] = row[c] == 0 ? uint16_t{1} : row[c];
  }
}

void FillEnclosedAreas(uint16_t* mask, int32_t width, int32_t height, int32_t threads) {
  // Background is what the frame reaches through zeros; every zero it does
  // not reach is enclosed by set samples.
  MarkFrame(mask, width, height, MarkValue);
  GrowFromFrame(mask, width, height, MarkValue);
  if (width < 3 || height < 3) {
    ClearValue(mask, width, height, MarkValue);
    return;
  }
  // FillEnclosed and ClearValue in one pass: the marked frame holds no zero,
  // so every zero left is an interior one that FillEnclosed sets, and a
  // sample it sets is never the mark.
  const int64_t w = width;
  ParallelFor(height, threads, (int64_t{1} << 16) / w + 1, [&](int64_t begin, int64_t end, int32_t) {
    for (int64_t i = begin * w; i < end * w; ++i) {
      const uint16_t v = mask[i];
      mask[i] = v == 0 ? uint16_t{1} : v == MarkValue ? uint16_t{0} : v;
    }
  });
}

}  // namespace edgeseg::regions
