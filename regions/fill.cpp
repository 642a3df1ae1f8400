#include "regions/fill.h"

#include <algorithm>
#include <climits>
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

// The scans a flood still owes, in memory bounded by the grid's sides, not
// by its pattern. Spans go on a stack of at most `limit` entries; a span that finds the stack full is kept instead as a column
// range of its row, to be searched for zeros next to the mark (one range per
// row, the union of the spans it stands for). That search finds every zero
// the spans would have found, since each column of a span has a marked
// neighbour in the row that queued it; whatever else it finds is next to the
// mark too, so it belongs to the result anyway.
class FloodWork {
 public:
  FloodWork(int32_t width, int32_t height, std::size_t limit) : width_(width), height_(height), limit_(limit) {}

  // Queues a scan of columns x0..x1 of row `row`, clipped to the interior.
  void Push(int32_t row, int32_t x0, int32_t x1, int32_t dy) {
    if (row < 1 || row > height_ - 2) return;
    if (x0 < 1) x0 = 1;
    if (x1 > width_ - 2) x1 = width_ - 2;
    if (x0 > x1) return;
    if (stack_.size() < limit_) {
      stack_.push_back({row, x0, x1, dy});
      return;
    }
    if (ranges_.empty()) ranges_.assign(static_cast<std::size_t>(height_), Range{});
    Range& range = ranges_[static_cast<std::size_t>(row)];
    range.x0 = std::min(range.x0, x0);
    range.x1 = std::max(range.x1, x1);
    firstRow_ = std::min(firstRow_, row);
    lastRow_ = std::max(lastRow_, row);
  }

  // More than an eighth of the bound in use.
  bool Deep() const { return stack_.size() > limit_ / 8; }

  bool Pop(Span& span) {
    if (stack_.empty()) return false;
    span = stack_.back();
    stack_.pop_back();
    return true;
  }

  // Takes the kept range of the first row that has one; false when none is
  // left.
  bool TakeRange(int32_t& row, int32_t& x0, int32_t& x1) {
    for (; firstRow_ <= lastRow_; ++firstRow_) {
      Range& range = ranges_[static_cast<std::size_t>(firstRow_)];
      if (range.x0 <= range.x1) {
        row = firstRow_;
        x0 = range.x0;
        x1 = range.x1;
        range = Range{};
        return true;
      }
    }
    firstRow_ = INT32_MAX;
    lastRow_ = -1;
    return false;
  }

 private:
  struct Range {
    int32_t x0 = INT32_MAX;
    int32_t x1 = -1;
  };
  int32_t width_;
  int32_t height_;
  std::size_t limit_;
  std::vector<Span> stack_;
  std::vector<Range> ranges_;  // one per row, allocated when the stack first fills
  int32_t firstRow_ = INT32_MAX;
  int32_t lastRow_ = -1;
};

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

inline bool Seeded(const uint16_t* up, const uint16_t* mid, const uint16_t* down, int32_t c, uint16_t mark) {
  return mid[c] == 0 && (up[c - 1] == mark || up[c] == mark || up[c + 1] == mark || mid[c - 1] == mark ||
                         mid[c + 1] == mark || down[c - 1] == mark || down[c] == mark || down[c + 1] == mark);
}

// Scan-line flood fill: every interior zero reachable by 8-neighbour steps
// through interior zeros from the seed becomes mark. Each filled run is
// written once; it queues the next row onwards over its extent plus one
// column each side (the diagonal steps; runs found by one scan whose onward
// spans touch are queued as one span, which keeps diagonal patterns from
// queuing a span per sample), and the row it came from only where it reaches
// past the span that queued it, since the rest of that row is filled
// already. So every sample is read a bounded number of times, and the rows
// are mostly visited in one direction, while they are still in cache. The
// row ranges kept for lack of stack room are searched once the stack is
// empty, each seed found there starting the same fill again.
void Flood(uint16_t* buffer, int32_t width, uint16_t mark, int32_t seedRow, int32_t seedColumn,
           FloodWork& work, const CancelToken* cancel) {
  // One flood can cover most of the grid: the token is checked every
  // kCancelSpans spans.
  constexpr uint32_t kCancelSpans = 1u << 14;
  uint32_t spans = 0;
  const int64_t w = width;
  auto fillRun = [&](uint16_t* row, int32_t x) {
    int32_t left = x;
    while (left > 1 && row[left - 1] == 0) --left;
    // Runs of one sample (fragmented backgrounds are made of them) skip the
    // search and the fill loop.
    if (x + 1 > width - 2 || row[x + 1] != 0) {
      row[x] = mark;
      for (int32_t k = left; k < x; ++k) row[k] = mark;
      return std::pair<int32_t, int32_t>{left, x};
    }
    const int32_t right = NextWhere<false>(row, x + 1, width - 2) - 1;
    std::fill(row + left, row + right + 1, mark);
    return std::pair<int32_t, int32_t>{left, right};
  };
  // A filled run whose neighbour rows are both still to be scanned.
  auto queueAround = [&](int32_t r, int32_t left, int32_t right) {
    work.Push(r - 1, left - 1, right + 1, -1);
    work.Push(r + 1, left - 1, right + 1, 1);
  };
  {
    const auto [left, right] = fillRun(buffer + int64_t{seedRow} * w, seedColumn);
    queueAround(seedRow, left, right);
  }
  for (;;) {
    Span s;
    while (work.Pop(s)) {
      if (++spans % kCancelSpans == 0) ThrowIfCancelled(cancel);
      uint16_t* row = buffer + int64_t{s.row} * w;
      // The onward span, queued once the next run can no longer extend it.
      int32_t onward0 = 0;
      int32_t onward1 = -1;
      // Where the first run reaches left of the span and the last one right
      // of it. Queued last, they are scanned first, while the row they
      // return to is still in cache; but on a fragmented background (the
      // stack already deep) every such step spawns more of them, so there
      // the onward span goes first, which keeps the stack near the grid's
      // height.
      int32_t backLeft = s.x0;
      int32_t backRight = s.x1;
      for (int32_t x = NextWhere<true>(row, s.x0, s.x1); x <= s.x1; x = NextWhere<true>(row, x, s.x1)) {
        const auto [left, right] = fillRun(row, x);
        if (onward1 < 0 || left - 1 > onward1 + 1) {
          if (onward1 >= 0) work.Push(s.row + s.dy, onward0, onward1, s.dy);
          onward0 = left - 1;
        }
        onward1 = right + 1;
        backLeft = std::min(backLeft, left - 1);
        backRight = right + 1;
        // row[right + 1] is non-zero or frame, so the next run starts later.
        x = right + 2;
      }
      const bool backFirst = !work.Deep();
      if (onward1 >= 0 && backFirst) work.Push(s.row + s.dy, onward0, onward1, s.dy);
      if (backLeft < s.x0) work.Push(s.row - s.dy, backLeft, s.x0 - 1, -s.dy);
      if (backRight > s.x1) work.Push(s.row - s.dy, s.x1 + 1, backRight, -s.dy);
      if (onward1 >= 0 && !backFirst) work.Push(s.row + s.dy, onward0, onward1, s.dy);
    }
    int32_t r = 0;
    int32_t x0 = 0;
    int32_t x1 = 0;
    if (!work.TakeRange(r, x0, x1)) return;
    const uint16_t* up = buffer + (r - 1) * w;
    uint16_t* mid = buffer + r * w;
    const uint16_t* down = buffer + (r + 1) * w;
    for (int32_t x = x0; x <= x1; ++x) {
      if (!Seeded(up, mid, down, x, mark)) continue;
      const auto [left, right] = fillRun(mid, x);
      queueAround(r, left, right);
      x = right + 1;  // row[right + 1] is non-zero or frame
    }
  }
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

// The stack bound of GrowFromFrame: 16 bytes an entry, 2 MB at 4096 x 4096,
// plus 8 bytes a row for the row ranges if the stack ever fills. The deepest
// stack of the benchmark patterns at 4096 x 4096 (noise) was about 25,000
// entries of the 135,000 allowed, so the row ranges are a safeguard, not the
// usual path.
std::size_t GrowFromFrameStack(int32_t width, int32_t height) {
  return 16 * (static_cast<std::size_t>(std::max(width, 0)) + static_cast<std::size_t>(std::max(height, 0))) + 4096;
}

}  // namespace

void GrowFromFrameBounded(uint16_t* buffer, int32_t width, int32_t height, uint16_t mark, std::size_t stackEntries,
                          const CancelToken* cancel) {
  if (mark == 0 || width < 3 || height < 3) return;
  const int64_t w = width;
  FloodWork work(width, height, std::max<std::size_t>(stackEntries, 1));
  // Every interior zero next to a mark seeds a complete flood. A flood leaves
  // no zero next to anything it marked, so later seeds come only from marks
  // that were there from the start. The seed test reads the buffer as the
  // floods leave it, eight samples at a time where the row allows.
  for (int32_t r = 1; r < height - 1; ++r) {
    if (r % 64 == 0) ThrowIfCancelled(cancel);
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
      Flood(buffer, width, mark, r, c, work, cancel);
      ++c;
    }
  }
}

void GrowFromFrame(uint16_t* buffer, int32_t width, int32_t height, uint16_t mark) {
  GrowFromFrameBounded(buffer, width, height, mark, GrowFromFrameStack(width, height));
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

void FillEnclosedAreas(uint16_t* mask, int32_t width, int32_t height, int32_t threads, const CancelToken* cancel) {
  // Background is what the frame reaches through zeros; every zero it does
  // not reach is enclosed by set samples.
  MarkFrame(mask, width, height, MarkValue);
  GrowFromFrameBounded(mask, width, height, MarkValue, GrowFromFrameStack(width, height), cancel);
  if (width < 3 || height < 3) {
    ClearValue(mask, width, height, MarkValue);
    return;
  }
  // FillEnclosed and ClearValue in one pass: the marked frame holds no zero,
  // so every zero left is an interior one that FillEnclosed sets, and a
  // sample it sets is never the mark.
  const int64_t w = width;
  ParallelChunks(height, threads, (int64_t{1} << 16) / w + 1, [&](int64_t begin, int64_t end, int32_t) {
    for (int64_t i = begin * w; i < end * w; ++i) {
      const uint16_t v = mask[i];
      mask[i] = v == 0 ? uint16_t{1} : v == MarkValue ? uint16_t{0} : v;
    }
  });
}

}  // namespace edgeseg::regions
