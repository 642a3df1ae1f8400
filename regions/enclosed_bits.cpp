#include "regions/enclosed_bits.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

#include "base/large_block.h"
#include "base/parallel.h"
#include "regions/bit_mask.h"

namespace edgeseg::regions {

namespace {

constexpr uint64_t kAll = ~uint64_t{0};

// Columns x0..x1 of one row, all 0 samples, with a set sample or the row's
// end on either side.
struct Run {
  int32_t x0;
  int32_t x1;
};

// Runs of consecutive rows that touch through a side or a corner.
inline bool Touch(const Run& a, const Run& b) { return a.x0 <= b.x1 + 1 && b.x0 <= a.x1 + 1; }

// The bits of word `word` that lie at columns below width (the padding bits
// of a row's last word excluded).
inline uint64_t ValidBits(int64_t word, int64_t stride, int32_t width) {
  const int32_t tail = width & 63;
  return word == stride - 1 && tail != 0 ? (uint64_t{1} << tail) - 1 : kAll;
}

// First column in [from, to] whose bit is set in word(i), or to + 1.
template <typename Word>
inline int64_t FindForward(int64_t from, int64_t to, const Word& word) {
  if (from > to) return to + 1;
  int64_t i = from >> 6;
  const int64_t last = to >> 6;
  uint64_t v = word(i) & (kAll << (from & 63));
  for (;;) {
    if (v != 0) {
      const int64_t p = i * 64 + __builtin_ctzll(v);
      return p <= to ? p : to + 1;
    }
    if (++i > last) return to + 1;
    v = word(i);
  }
}

// Last column in [lo, from] whose bit is set in word(i), or lo - 1.
template <typename Word>
inline int64_t FindBackward(int64_t from, int64_t lo, const Word& word) {
  if (from < lo) return lo - 1;
  int64_t i = from >> 6;
  const int64_t first = lo >> 6;
  uint64_t v = word(i) & (kAll >> (63 - (from & 63)));
  for (;;) {
    if (v != 0) {
      const int64_t p = i * 64 + 63 - __builtin_clzll(v);
      return p >= lo ? p : lo - 1;
    }
    if (--i < first) return lo - 1;
    v = word(i);
  }
}

// The run of zeros of `row` holding column p (a 0 sample).
inline Run RunAt(const uint64_t* row, int32_t width, int64_t p) {
  auto ones = [row](int64_t i) { return row[i]; };
  const int64_t left = FindBackward(p, 0, ones) + 1;
  const int64_t right = FindForward(p, int64_t{width} - 1, ones) - 1;
  return {static_cast<int32_t>(left), static_cast<int32_t>(right)};
}

// The runs of zeros of `row`, left to right, into runs (replacing its
// contents).
void ZeroRuns(std::vector<Run>& runs, const uint64_t* row, int32_t width) {
  runs.clear();
  const int64_t last = int64_t{width} - 1;
  auto zeros = [row](int64_t i) { return ~row[i]; };
  auto ones = [row](int64_t i) { return row[i]; };
  for (int64_t x = FindForward(0, last, zeros); x <= last; x = FindForward(x, last, zeros)) {
    const int64_t end = FindForward(x, last, ones) - 1;
    runs.push_back({static_cast<int32_t>(x), static_cast<int32_t>(end)});
    x = end + 2;  // column end + 1 is set
  }
}

// The bits of the runs of ones of `runs` (within the word) that hold a bit
// of seeds (a subset of runs): seeds spread up and down through runs by
// doubling shifts.
inline uint64_t FillRuns(uint64_t seeds, uint64_t runs) {
  uint64_t up = seeds;
  uint64_t down = seeds;
  uint64_t upPass = runs;
  uint64_t downPass = runs;
  for (int shift = 1; shift < 64; shift *= 2) {
    up |= upPass & (up << shift);
    down |= downPass & (down >> shift);
    upPass &= upPass << shift;
    downPass &= downPass >> shift;
  }
  return up | down;
}

// Sets columns x0..x1 of row.
inline void SetBits(uint64_t* row, int64_t x0, int64_t x1) {
  const int64_t i0 = x0 >> 6;
  const int64_t i1 = x1 >> 6;
  const uint64_t low = kAll << (x0 & 63);
  const uint64_t high = kAll >> (63 - (x1 & 63));
  if (i0 == i1) {
    row[i0] |= low & high;
    return;
  }
  row[i0] |= low;
  for (int64_t i = i0 + 1; i < i1; ++i) row[i] = kAll;
  row[i1] |= high;
}

// Clears columns x0..x1 of row.
inline void ClearBits(uint64_t* row, int64_t x0, int64_t x1) {
  const int64_t i0 = x0 >> 6;
  const int64_t i1 = x1 >> 6;
  const uint64_t low = kAll << (x0 & 63);
  const uint64_t high = kAll >> (63 - (x1 & 63));
  if (i0 == i1) {
    row[i0] &= ~(low & high);
    return;
  }
  row[i0] &= ~low;
  for (int64_t i = i0 + 1; i < i1; ++i) row[i] = 0;
  row[i1] &= ~high;
}

// Union-find over small integer nodes. The root of a set is its smallest
// node, so node 0 (the frame, wherever it is used) is the root of its set.
struct Joins {
  std::vector<int32_t> parent;

  void Add(std::size_t count) {
    const std::size_t first = parent.size();
    parent.resize(first + count);
    std::iota(parent.begin() + static_cast<std::ptrdiff_t>(first), parent.end(), static_cast<int32_t>(first));
  }
  int32_t Find(int32_t a) {
    while (parent[static_cast<std::size_t>(a)] != a) {
      int32_t& up = parent[static_cast<std::size_t>(a)];
      up = parent[static_cast<std::size_t>(up)];
      a = up;
    }
    return a;
  }
  void Unite(int32_t a, int32_t b) {
    a = Find(a);
    b = Find(b);
    if (a < b) parent[static_cast<std::size_t>(b)] = a;
    else if (b < a) parent[static_cast<std::size_t>(a)] = b;
  }
};

// Marks, in a bit plane of rows r0..r1-1, every zero of the mask that a
// seed reaches through zeros of those rows (or, when clearing, unmarks every
// marked zero a seed reaches through marked zeros). Runs are marked whole,
// so the unmarked zeros are whole runs too. The work queued is a column
// range of a row whose marks are to be spread to the rows above and below.
// The new runs one scan finds go into one range while less than a word lies
// between them (a comb's teeth or a checkerboard's squares make one range a
// row, not one a run), so the ranges add up to O(1) words a run beyond the
// runs' own words, and the work is linear in the strip's runs and words.
// The queue is a stack of at most `limit` ranges; a range that finds it full
// is merged into the one range a row kept aside, spread once the stack is
// empty.
class StripFlood {
 public:
  StripFlood(uint64_t* marks, const uint64_t* mask, int32_t width, int32_t r0, int32_t r1, std::size_t limit,
             const CancelToken* cancel)
      : marks_(marks), mask_(mask), width_(width), stride_(BitStride(width)), r0_(r0), r1_(r1),
        limit_(std::max<std::size_t>(limit, 1)), cancel_(cancel) {}

  // From now on seeds unmark what they reach instead of marking it.
  void Clearing() { clear_ = true; }

  // From now on the column ranges newly marked in the strip's first and
  // last rows are noted in FirstHits() and LastHits().
  void NoteHits() { noteHits_ = true; }
  std::vector<Run>& FirstHits() { return firstHits_; }
  std::vector<Run>& LastHits() { return lastHits_; }

  // Floods from column p of row r when that sample is a zero not yet
  // reached.
  void Seed(int32_t r, int64_t p) {
    const uint64_t* row = MaskRow(r);
    uint64_t* marked = MarkRow(r);
    if (!BitAt(row, p) && BitAt(marked, p) == clear_) {
      const Run run = RunAt(row, width_, p);
      Apply(marked, run);
      Note(r, run);
      Queue(r, run.x0, run.x1, 1);
      Drain();
    }
  }

  // Floods from every zero of row r.
  void SeedRow(int32_t r) {
    NewRuns found{r, 1};
    for (int64_t i = 0; i < stride_; ++i) Visit(found, i, kAll);
    found.Flush(*this);
    Drain();
  }

 private:
  // A range of row `row` to spread from, found by a scan from row
  // row - dy.
  struct Span {
    int32_t row;
    int32_t x0;
    int32_t x1;
    int32_t dy;
  };
  struct Range {
    int32_t x0 = INT32_MAX;
    int32_t x1 = -1;
  };

  // The runs newly reached in one row by one scan, gathered into ranges.
  struct NewRuns {
    int32_t row;
    int32_t dy;
    int32_t x0 = 0;
    int32_t x1 = -1;
    void Add(StripFlood& flood, const Run& run) {
      if (x1 >= 0 && run.x0 - x1 <= 64) {
        x0 = std::min(x0, run.x0);
        x1 = std::max(x1, run.x1);
        return;
      }
      Flush(flood);
      x0 = run.x0;
      x1 = run.x1;
    }
    void Flush(StripFlood& flood) {
      if (x1 >= 0) flood.Queue(row, x0, x1, dy);
      x1 = -1;
    }
  };

  const uint64_t* MaskRow(int32_t r) const { return mask_ + int64_t{r} * stride_; }
  uint64_t* MarkRow(int32_t r) const { return marks_ + int64_t{r - r0_} * stride_; }

  // The zeros of word i not yet reached: unmarked ones, or marked ones when
  // clearing.
  uint64_t Open(const uint64_t* row, const uint64_t* marked, int64_t i) const {
    return (clear_ ? marked[i] : ~row[i] & ~marked[i]) & ValidBits(i, stride_, width_);
  }

  void Apply(uint64_t* marked, const Run& run) const {
    if (clear_) ClearBits(marked, run.x0, run.x1);
    else SetBits(marked, run.x0, run.x1);
  }

  void Note(int32_t r, const Run& run) {
    if (!noteHits_) return;
    if (r == r0_) firstHits_.push_back(run);
    if (r == r1_ - 1) lastHits_.push_back(run);
  }

  void Queue(int32_t r, int32_t x0, int32_t x1, int32_t dy) {
    if (stack_.size() < limit_) {
      stack_.push_back({r, x0, x1, dy});
      return;
    }
    if (ranges_.empty()) ranges_.assign(static_cast<std::size_t>(r1_ - r0_), Range{});
    Range& range = ranges_[static_cast<std::size_t>(r - r0_)];
    range.x0 = std::min(range.x0, x0);
    range.x1 = std::max(range.x1, x1);
    firstRange_ = std::min(firstRange_, r);
    lastRange_ = std::max(lastRange_, r);
  }

  // Reaches the open runs of found.row that hold a column of `near` in word
  // i: filled inside the word with shifts, and followed into the next words
  // only where a run goes on past the word's ends.
  void Visit(NewRuns& found, int64_t i, uint64_t near) {
    const uint64_t* row = MaskRow(found.row);
    uint64_t* marked = MarkRow(found.row);
    const uint64_t open = Open(row, marked, i);
    const uint64_t seeds = near & open;
    if (seeds == 0) return;
    const uint64_t fill = FillRuns(seeds, open);
    if (clear_) marked[i] &= ~fill;
    else marked[i] |= fill;
    Run span{static_cast<int32_t>(i * 64 + __builtin_ctzll(fill)),
             static_cast<int32_t>(i * 64 + 63 - __builtin_clzll(fill))};
    if ((fill & 1) != 0 && i > 0 && (Open(row, marked, i - 1) >> 63) != 0) {
      const Run run = RunAt(row, width_, i * 64);
      Apply(marked, {run.x0, static_cast<int32_t>(i * 64 - 1)});
      span.x0 = run.x0;
    }
    if ((fill >> 63) != 0 && i + 1 < stride_ && (Open(row, marked, i + 1) & 1) != 0) {
      const Run run = RunAt(row, width_, i * 64 + 63);
      Apply(marked, {static_cast<int32_t>(i * 64 + 64), run.x1});
      span.x1 = run.x1;
    }
    Note(found.row, span);
    found.Add(*this, span);
  }

  // Reaches every open run of rows r - 1 and r + 1 next to a reached sample
  // of row r in columns x0..x1 (marked, or unmarked when clearing), a word
  // at a time, and queues them.
  void Expand(int32_t r, int32_t x0, int32_t x1, int32_t dy) {
    const uint64_t* row = MaskRow(r);
    const uint64_t* from = MarkRow(r);
    const int64_t first = x0 >> 6;
    const int64_t last = int64_t{x1} >> 6;
    auto source = [&](int64_t i) -> uint64_t {
      if (i < first || i > last) return 0;
      uint64_t v = clear_ ? ~row[i] & ~from[i] : from[i];
      if (i == first) v &= kAll << (x0 & 63);
      if (i == last) v &= kAll >> (63 - (x1 & 63));
      return v;
    };
    const int64_t lo = std::max<int64_t>(int64_t{x0} - 1, 0) >> 6;
    const int64_t hi = std::min<int64_t>(int64_t{x1} + 1, int64_t{width_} - 1) >> 6;
    // The row scanned last has its ranges on top of the stack. Usually that
    // is the row the range came from, while it is still in cache; on a
    // fragmented background (the stack already deep), where every step back
    // spawns more of them, it is the onward row, which keeps the stack
    // shallow.
    const bool onwardLast = stack_.size() > limit_ / 8;
    for (const int32_t step : {onwardLast ? -dy : dy, onwardLast ? dy : -dy}) {
      const int32_t nr = r + step;
      if (nr < r0_ || nr >= r1_) continue;
      NewRuns found{nr, step};
      uint64_t before = source(lo - 1);
      uint64_t m = source(lo);
      for (int64_t i = lo; i <= hi; ++i) {
        const uint64_t after = source(i + 1);
        Visit(found, i, m | (m << 1) | (m >> 1) | (before >> 63) | (after << 63));
        before = m;
        m = after;
      }
      found.Flush(*this);
    }
  }

  void Drain() {
    constexpr uint32_t kCancelSpans = 1u << 14;
    for (;;) {
      while (!stack_.empty()) {
        const Span s = stack_.back();
        stack_.pop_back();
        if (++spans_ % kCancelSpans == 0) ThrowIfCancelled(cancel_);
        Expand(s.row, s.x0, s.x1, s.dy);
      }
      if (!TakeRange()) return;
    }
  }

  // Spreads the kept range of the first row that has one; false when none
  // is left.
  bool TakeRange() {
    for (; firstRange_ <= lastRange_; ++firstRange_) {
      Range& range = ranges_[static_cast<std::size_t>(firstRange_ - r0_)];
      if (range.x0 <= range.x1) {
        const Range taken = range;
        range = Range{};
        if (++spans_ % kCancelRanges == 0) ThrowIfCancelled(cancel_);
        Expand(firstRange_, taken.x0, taken.x1, 1);
        return true;
      }
    }
    firstRange_ = INT32_MAX;
    lastRange_ = -1;
    return false;
  }

  static constexpr uint32_t kCancelRanges = 1u << 10;
  uint64_t* marks_;
  const uint64_t* mask_;
  int32_t width_;
  int64_t stride_;
  int32_t r0_;
  int32_t r1_;
  std::size_t limit_;
  const CancelToken* cancel_;
  bool clear_ = false;
  bool noteHits_ = false;
  std::vector<Span> stack_;
  std::vector<Range> ranges_;  // one per row of the strip, allocated when the stack first fills
  std::vector<Run> firstHits_;
  std::vector<Run> lastHits_;
  int32_t firstRange_ = INT32_MAX;
  int32_t lastRange_ = -1;
  uint32_t spans_ = 0;
};

// Marks what the frame zeros of rows r0..r1-1 reach inside them.
void FloodFromFrame(StripFlood& flood, int32_t width, int32_t height, int32_t r0, int32_t r1,
                    const CancelToken* cancel) {
  for (int32_t r = r0; r < r1; ++r) {
    if ((r - r0) % 64 == 0) ThrowIfCancelled(cancel);
    if (r == 0 || r == height - 1) {
      flood.SeedRow(r);
    } else {
      flood.Seed(r, 0);
      flood.Seed(r, int64_t{width} - 1);
    }
  }
}

// Every sample not marked becomes 1: set samples are never marked, and a
// zero is marked only when it is background.
void WriteUnmarked(uint64_t* mask, const uint64_t* marks, int32_t width, int32_t r0, int32_t r1) {
  const int64_t stride = BitStride(width);
  for (int64_t i = int64_t{r0} * stride; i < int64_t{r1} * stride; ++i) {
    mask[i] = ~marks[i] & ValidBits(i % stride, stride, width);
  }
}

// What a strip tells the others: the zero runs of its first and last rows
// and the class of each, the classes being the strip's 8-connected sets of
// zeros that reach those rows: 0 for the one of the frame (whatever reaches
// the frame inside the strip), 1 to classes - 1 for the others.
struct StripEnds {
  std::vector<Run> firstRuns;
  std::vector<int32_t> firstClass;
  std::vector<Run> lastRuns;
  std::vector<int32_t> lastClass;
  int32_t classes = 1;
  std::vector<uint8_t> background;  // a class, filled in by the merge
};

// Gives the runs of `runs` that hits cover and that are marked but have no
// class yet the class c. The runs marked before are classed already.
void ClassHits(std::vector<int32_t>& classes, std::vector<Run>& hits, const std::vector<Run>& runs,
               const uint64_t* marked, int32_t c) {
  for (const Run& hit : hits) {
    auto k = static_cast<std::size_t>(
        std::lower_bound(runs.begin(), runs.end(), hit.x0, [](const Run& run, int32_t x) { return run.x1 < x; }) -
        runs.begin());
    for (; k < runs.size() && runs[k].x0 <= hit.x1; ++k) {
      if (classes[k] < 0 && BitAt(marked, runs[k].x0)) classes[k] = c;
    }
  }
  hits.clear();
}

// Marks, in rows r0..r1-1 of marks, every zero of the strip whose set
// reaches the frame or the strip's first or last row, and classes the runs
// of those two rows: each class is one flood, from the frame first, then
// from each run of those rows not reached yet.
void ClassStrip(StripEnds& ends, uint64_t* marks, const uint64_t* mask, int32_t width, int32_t height, int32_t r0,
                int32_t r1, std::size_t stackEntries, const CancelToken* cancel) {
  const int64_t stride = BitStride(width);
  uint64_t* stripMarks = marks + int64_t{r0} * stride;
  const uint64_t* firstMarks = stripMarks;
  const uint64_t* lastMarks = stripMarks + int64_t{r1 - 1 - r0} * stride;
  ZeroRuns(ends.firstRuns, mask + int64_t{r0} * stride, width);
  ZeroRuns(ends.lastRuns, mask + int64_t{r1 - 1} * stride, width);
  ends.firstClass.assign(ends.firstRuns.size(), -1);
  ends.lastClass.assign(ends.lastRuns.size(), -1);
  StripFlood flood(stripMarks, mask, width, r0, r1, stackEntries, cancel);
  flood.NoteHits();
  int32_t c = 0;
  auto classHits = [&] {
    ClassHits(ends.firstClass, flood.FirstHits(), ends.firstRuns, firstMarks, c);
    ClassHits(ends.lastClass, flood.LastHits(), ends.lastRuns, lastMarks, c);
  };
  FloodFromFrame(flood, width, height, r0, r1, cancel);
  classHits();
  for (int32_t pass = 0; pass < 2; ++pass) {
    const std::vector<Run>& runs = pass == 0 ? ends.firstRuns : ends.lastRuns;
    const std::vector<int32_t>& classes = pass == 0 ? ends.firstClass : ends.lastClass;
    for (std::size_t k = 0; k < runs.size(); ++k) {
      if (classes[k] >= 0) continue;
      ++c;
      flood.Seed(pass == 0 ? r0 : r1 - 1, runs[k].x0);
      classHits();
    }
  }
  ends.classes = c + 1;
}

// Joins the strips' classes across their borders and notes which belong to
// the frame's set of the whole grid. O(boundary runs) memory.
void MergeStrips(std::vector<StripEnds>& strips) {
  std::vector<int32_t> base(strips.size());
  int32_t total = 1;  // node 0: the frame of the grid
  for (std::size_t s = 0; s < strips.size(); ++s) {
    base[s] = total;
    total += strips[s].classes;
  }
  Joins joins;
  joins.Add(static_cast<std::size_t>(total));
  for (std::size_t s = 0; s < strips.size(); ++s) joins.Unite(0, base[s]);
  for (std::size_t s = 0; s + 1 < strips.size(); ++s) {
    const StripEnds& upper = strips[s];
    const StripEnds& lower = strips[s + 1];
    std::size_t a = 0;
    for (std::size_t j = 0; j < lower.firstRuns.size(); ++j) {
      const Run& run = lower.firstRuns[j];
      while (a < upper.lastRuns.size() && upper.lastRuns[a].x1 + 1 < run.x0) ++a;
      for (std::size_t b = a; b < upper.lastRuns.size() && Touch(upper.lastRuns[b], run); ++b) {
        joins.Unite(base[s] + upper.lastClass[b], base[s + 1] + lower.firstClass[j]);
      }
    }
  }
  for (std::size_t s = 0; s < strips.size(); ++s) {
    StripEnds& e = strips[s];
    e.background.resize(static_cast<std::size_t>(e.classes));
    for (int32_t c = 0; c < e.classes; ++c) e.background[static_cast<std::size_t>(c)] = joins.Find(base[s] + c) == 0;
  }
}

// Unmarks the classes of the strip that are not background, then fills.
void FinishStrip(uint64_t* mask, uint64_t* marks, int32_t width, int32_t r0, int32_t r1, const StripEnds& ends,
                 std::size_t stackEntries, const CancelToken* cancel) {
  const int64_t stride = BitStride(width);
  StripFlood flood(marks + int64_t{r0} * stride, mask, width, r0, r1, stackEntries, cancel);
  flood.Clearing();
  for (std::size_t k = 0; k < ends.firstRuns.size(); ++k) {
    if (!ends.background[static_cast<std::size_t>(ends.firstClass[k])]) flood.Seed(r0, ends.firstRuns[k].x0);
  }
  for (std::size_t k = 0; k < ends.lastRuns.size(); ++k) {
    if (!ends.background[static_cast<std::size_t>(ends.lastClass[k])]) flood.Seed(r1 - 1, ends.lastRuns[k].x0);
  }
  WriteUnmarked(mask, marks, width, r0, r1);
}

// The stack bound of the flood of a strip of `rows` rows: 12 bytes an
// entry. As for the 16-bit growth, the row ranges kept when it is full are a
// safeguard rather than the usual path.
std::size_t StripStack(int32_t width, int32_t rows) {
  return 16 * (static_cast<std::size_t>(std::max(width, 0)) + static_cast<std::size_t>(std::max(rows, 0))) + 4096;
}

}  // namespace

void FillEnclosedBitsInStrips(uint64_t* mask, int32_t width, int32_t height, int32_t strips, int32_t threads,
                              std::size_t stackEntries, const CancelToken* cancel) {
  if (width <= 0 || height <= 0) return;
  strips = std::clamp(strips, 1, height);
  // The marks: one bit plane, zeroed without touching its pages.
  struct FreeBlock {
    void operator()(uint64_t* block) const noexcept { FreeLarge(block); }
  };
  const std::unique_ptr<uint64_t[], FreeBlock> marks(
      static_cast<uint64_t*>(AllocateLargeZeroed(static_cast<std::size_t>(BitStride(width) * height) * 8)));
  if (strips == 1) {
    StripFlood flood(marks.get(), mask, width, 0, height, stackEntries, cancel);
    FloodFromFrame(flood, width, height, 0, height, cancel);
    WriteUnmarked(mask, marks.get(), width, 0, height);
    return;
  }
  std::vector<StripEnds> ends(static_cast<std::size_t>(strips));
  std::vector<std::function<void()>> tasks(static_cast<std::size_t>(strips));
  auto rows = [&](int32_t k) { return static_cast<int32_t>(PartBegin(height, strips, k)); };
  for (int32_t k = 0; k < strips; ++k) {
    tasks[static_cast<std::size_t>(k)] = [&, k] {
      ClassStrip(ends[static_cast<std::size_t>(k)], marks.get(), mask, width, height, rows(k), rows(k + 1),
                 stackEntries, cancel);
    };
  }
  RunTasks(threads, tasks.data(), strips);
  ThrowIfCancelled(cancel);
  MergeStrips(ends);
  for (int32_t k = 0; k < strips; ++k) {
    tasks[static_cast<std::size_t>(k)] = [&, k] {
      FinishStrip(mask, marks.get(), width, rows(k), rows(k + 1), ends[static_cast<std::size_t>(k)], stackEntries,
                  cancel);
    };
  }
  RunTasks(threads, tasks.data(), strips);
}

void FillEnclosedBits(uint64_t* mask, int32_t width, int32_t height, int32_t threads, const CancelToken* cancel) {
  // A strip a thread, down to strips of one row; the stacks together are
  // bounded by O(width x strips + height).
  const int32_t strips = PartCount(height, threads, 1);
  const int32_t stripRows = strips > 0 ? (height + strips - 1) / strips : 0;
  FillEnclosedBitsInStrips(mask, width, height, strips, threads, StripStack(width, stripRows), cancel);
}

}  // namespace edgeseg::regions
