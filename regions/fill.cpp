#include "regions/fill.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "base/large_block.h"
#include "base/parallel.h"
#include "regions/bit_mask.h"

namespace edgeseg::regions {

namespace {

constexpr uint64_t kAll = ~uint64_t{0};

// Fewest rows of a strip: the runs of its two faces, each a node of the
// joins, stay few against its samples (at most one in 128 of them).
constexpr int32_t kMinStripRows = 128;

// Strips a thread: a thread that starts late or is put off its CPU holds up
// the fill by one small strip, not by a whole share.
constexpr int32_t kStripsPerThread = 4;

// Columns x0..x1 of one row, all 0 samples, with a set sample or the row's
// end on either side.
struct Run {
  int32_t x0;
  int32_t x1;
};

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

// Marks, in a bit plane as large as the mask, every zero of the mask that a
// seed reaches through zeros. Runs are marked whole. The work queued is a
// column range of a row whose marks are to be spread to the rows above and
// below. The new runs one scan finds go into one range while less than a
// word lies between them (a comb's teeth or a checkerboard's squares make one
// range a row, not one a run), so the ranges add up to O(1) words a run
// beyond the runs' own words, and the work is linear in the mask's runs and
// words. The queue is a stack of at most `limit` ranges; a range that finds
// it full is merged into the one range a row kept aside, spread once the
// stack is empty, so the memory stays bounded by the grid's sides whatever
// the pattern.
class Flood {
 public:
  Flood(uint64_t* marks, const uint64_t* mask, int32_t width, int32_t height, std::size_t limit,
        const CancelToken* cancel)
      : marks_(marks),
        mask_(mask),
        width_(width),
        stride_(BitStride(width)),
        height_(height),
        limit_(std::max<std::size_t>(limit, 1)),
        cancel_(cancel) {}

  // Floods from column p of row r when that sample is a zero not yet
  // reached.
  void Seed(int32_t r, int64_t p) {
    const uint64_t* row = MaskRow(r);
    uint64_t* marked = MarkRow(r);
    if (!BitAt(row, p) && !BitAt(marked, p)) {
      const Run run = RunAt(row, width_, p);
      SetBits(marked, run.x0, run.x1);
      Queue(r, run.x0, run.x1, 1);
      Drain();
    }
  }

  // Floods from the given runs of zeros of row r (left to right), the ones
  // not yet reached marked and spread as one range, so that the scans of
  // the rows beside it take them a word at a time, as SeedRow does.
  void SeedRuns(int32_t r, const std::vector<Run>& runs) {
    uint64_t* marked = MarkRow(r);
    NewRuns found{r, 1};
    for (const Run& run : runs) {
      if (BitAt(marked, run.x0)) continue;
      SetBits(marked, run.x0, run.x1);
      found.Add(*this, run);
    }
    found.Flush(*this);
    Drain();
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
    void Add(Flood& flood, const Run& run) {
      if (x1 >= 0 && run.x0 - x1 <= 64) {
        x0 = std::min(x0, run.x0);
        x1 = std::max(x1, run.x1);
        return;
      }
      Flush(flood);
      x0 = run.x0;
      x1 = run.x1;
    }
    void Flush(Flood& flood) {
      if (x1 >= 0) flood.Queue(row, x0, x1, dy);
      x1 = -1;
    }
  };

  const uint64_t* MaskRow(int32_t r) const { return mask_ + int64_t{r} * stride_; }
  uint64_t* MarkRow(int32_t r) const { return marks_ + int64_t{r} * stride_; }

  // The zeros of word i not yet reached.
  uint64_t Open(const uint64_t* row, const uint64_t* marked, int64_t i) const {
    return ~row[i] & ~marked[i] & ValidBits(i, stride_, width_);
  }

  void Queue(int32_t r, int32_t x0, int32_t x1, int32_t dy) {
    if (stack_.size() < limit_) {
      stack_.push_back({r, x0, x1, dy});
      return;
    }
    if (ranges_.empty()) ranges_.assign(static_cast<std::size_t>(height_), Range{});
    Range& range = ranges_[static_cast<std::size_t>(r)];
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
    marked[i] |= fill;
    Run span{static_cast<int32_t>(i * 64 + __builtin_ctzll(fill)),
             static_cast<int32_t>(i * 64 + 63 - __builtin_clzll(fill))};
    if ((fill & 1) != 0 && i > 0 && (Open(row, marked, i - 1) >> 63) != 0) {
      const Run run = RunAt(row, width_, i * 64);
      SetBits(marked, run.x0, i * 64 - 1);
      span.x0 = run.x0;
    }
    if ((fill >> 63) != 0 && i + 1 < stride_ && (Open(row, marked, i + 1) & 1) != 0) {
      const Run run = RunAt(row, width_, i * 64 + 63);
      SetBits(marked, i * 64 + 64, run.x1);
      span.x1 = run.x1;
    }
    found.Add(*this, span);
  }

  // Reaches every open run of rows r - 1 and r + 1 next to a marked sample
  // of row r in columns x0..x1, a word at a time, and queues them.
  void Expand(int32_t r, int32_t x0, int32_t x1, int32_t dy) {
    const uint64_t* from = MarkRow(r);
    const int64_t first = x0 >> 6;
    const int64_t last = int64_t{x1} >> 6;
    auto source = [&](int64_t i) -> uint64_t {
      if (i < first || i > last) return 0;
      uint64_t v = from[i];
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
      if (nr < 0 || nr >= height_) continue;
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
      Range& range = ranges_[static_cast<std::size_t>(firstRange_)];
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
  int32_t height_;
  std::size_t limit_;
  const CancelToken* cancel_;
  std::vector<Span> stack_;
  std::vector<Range> ranges_;  // one per row, allocated when the stack first fills
  int32_t firstRange_ = INT32_MAX;
  int32_t lastRange_ = -1;
  uint32_t spans_ = 0;
};

// The stack bound of the flood: 12 bytes an entry. The row ranges kept when
// it is full are a safeguard rather than the usual path
// (docs/performance.md).
std::size_t FloodStack(int32_t width, int32_t height) {
  return 16 * (static_cast<std::size_t>(std::max(width, 0)) + static_cast<std::size_t>(std::max(height, 0))) + 4096;
}

// Appends the runs of the zeros of word(i) (columns below width), left to
// right.
template <typename Word>
void AddRuns(std::vector<Run>& runs, int32_t width, const Word& word) {
  const auto zeros = [&word](int64_t i) { return ~word(i); };
  const int64_t last = int64_t{width} - 1;
  for (int64_t x = FindForward(0, last, zeros); x <= last;) {
    const int64_t end = FindForward(x, last, word);
    runs.push_back({static_cast<int32_t>(x), static_cast<int32_t>(end - 1)});
    x = FindForward(end, last, zeros);
  }
}

// Whether runs a and b of neighbouring rows touch (8-connected).
inline bool Touch(const Run& a, const Run& b) { return b.x0 <= a.x1 + 1 && a.x0 <= b.x1 + 1; }

// Calls join(i, j) for every pair of touching runs upper[i], lower[j] of
// neighbouring rows (each list left to right), in linear time.
template <typename Join>
void JoinTouching(const Run* upper, std::size_t upperCount, const Run* lower, std::size_t lowerCount,
                  const Join& join) {
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < upperCount && b < lowerCount) {
    if (Touch(upper[a], lower[b])) join(a, b);
    // The run that ends first touches nothing further along the other row.
    if (upper[a].x1 < lower[b].x1) {
      ++a;
    } else {
      ++b;
    }
  }
}

// Union-find over nodes 0, 1, ... in which the lower root always stays the
// root: nodes below a bound then never hang below nodes above it (the
// frame, node 0 of the joins across strips, is its set's root).
template <typename Node>
class LowRootSets {
 public:
  void Resize(std::size_t count) {
    const std::size_t from = parent_.size();
    parent_.resize(count);
    for (std::size_t k = from; k < count; ++k) parent_[k] = static_cast<Node>(k);
  }
  void Truncate(std::size_t count) { parent_.resize(count); }
  std::size_t Size() const { return parent_.size(); }
  Node Find(Node k) {
    while (parent_[static_cast<std::size_t>(k)] != k) {
      Node& up = parent_[static_cast<std::size_t>(k)];
      up = parent_[static_cast<std::size_t>(up)];
      k = up;
    }
    return k;
  }
  void Join(Node a, Node b) {
    a = Find(a);
    b = Find(b);
    if (a == b) return;
    if (a < b) std::swap(a, b);
    parent_[static_cast<std::size_t>(a)] = b;
  }

 private:
  std::vector<Node> parent_;
};

// A bit plane of its own, zeroed without touching its pages.
struct FreeBlock {
  void operator()(uint64_t* block) const noexcept { FreeLarge(block); }
};
using Plane = std::unique_ptr<uint64_t[], FreeBlock>;
Plane ZeroedPlane(int64_t words) {
  return Plane(static_cast<uint64_t*>(AllocateLargeZeroed(static_cast<std::size_t>(words) * 8)));
}

// The runs of zeros of a strip's face rows (its first and last, where
// another strip lies beyond them), each one node of the fill's joins, and
// what each run's component in the strip is joined to: kFrame when the
// frame reaches it inside the strip, else a run of the strip's faces that
// stands for the component.
struct StripFaces {
  static constexpr int32_t kFrame = -1;
  int32_t top = -1;     // strip row of the top face, -1 when none
  int32_t bottom = -1;  // strip row of the bottom face, -1 when none
  std::vector<Run> runs;
  // runs [0, bottomBegin) are the top face's, the rest the bottom's; a
  // 1-row strip's one row is its top face only.
  std::size_t bottomBegin = 0;
  std::vector<int32_t> joined;  // per run: kFrame or a run index of this strip

  std::size_t BottomFirst() const { return top == bottom ? 0 : bottomBegin; }
  std::size_t BottomEnd() const { return top == bottom ? bottomBegin : runs.size(); }
};

// Rows [begin, end) of a mask of `height` rows, filled as if alone but for
// its faces: a strip's component of zeros is background when it reaches the
// frame inside the strip or, through the faces, a component that does.
class Strip {
 public:
  Strip(int32_t begin, int32_t end, int32_t height) : begin_(begin), rows_(end - begin), last_(end == height) {
    faces_.top = begin > 0 ? 0 : -1;
    faces_.bottom = end < height ? rows_ - 1 : -1;
  }

  // Marks in marks (the whole mask's plane) what the frame reaches inside
  // the strip, and joins each face run to the component it belongs to.
  // stackEntries: the flood's stack bound, 0 for FloodStack's.
  void FloodAndJoin(uint64_t* marks, const uint64_t* mask, int32_t width, const CancelToken* cancel,
                    std::size_t stackEntries) {
    const int64_t stride = BitStride(width);
    const uint64_t* rows = mask + int64_t{begin_} * stride;
    uint64_t* marked = marks + int64_t{begin_} * stride;
    Flood frame(marked, rows, width, rows_, stackEntries != 0 ? stackEntries : FloodStack(width, rows_), cancel);
    for (int32_t r = 0; r < rows_; ++r) {
      if (r % 64 == 0) ThrowIfCancelled(cancel);
      if ((r == 0 && begin_ == 0) || (r == rows_ - 1 && last_)) {
        frame.SeedRow(r);
      } else {
        frame.Seed(r, 0);
        frame.Seed(r, int64_t{width} - 1);
      }
    }
    const auto rowWords = [rows, stride](int32_t r) {
      return [row = rows + int64_t{r} * stride](int64_t i) { return row[i]; };
    };
    if (faces_.top >= 0) AddRuns(faces_.runs, width, rowWords(faces_.top));
    faces_.bottomBegin = faces_.runs.size();
    if (faces_.bottom >= 0 && faces_.bottom != faces_.top) AddRuns(faces_.runs, width, rowWords(faces_.bottom));
    faces_.joined.assign(faces_.runs.size(), StripFaces::kFrame);
    if (faces_.runs.empty()) return;
    JoinFaces(marked, rows, width, cancel);
  }

  // Marks what the components that reach the frame only through other
  // strips hold, then turns the strip's rows into the filled mask.
  void MarkBackgroundAndFill(uint64_t* marks, uint64_t* mask, int32_t width, const CancelToken* cancel,
                             std::size_t stackEntries, const std::vector<char>& background) {
    const int64_t stride = BitStride(width);
    uint64_t* rows = mask + int64_t{begin_} * stride;
    uint64_t* marked = marks + int64_t{begin_} * stride;
    Flood flood(marked, rows, width, rows_, stackEntries != 0 ? stackEntries : FloodStack(width, rows_), cancel);
    std::vector<Run> seeds;
    for (const auto& [from, end, row] : {std::tuple{std::size_t{0}, faces_.bottomBegin, faces_.top},
                                         std::tuple{faces_.bottomBegin, faces_.runs.size(), faces_.bottom}}) {
      seeds.clear();
      for (std::size_t k = from; k < end; ++k) {
        if (background[static_cast<std::size_t>(first_) + k] != 0) seeds.push_back(faces_.runs[k]);
      }
      if (!seeds.empty()) flood.SeedRuns(row, seeds);
    }
    // Every sample not marked becomes 1: set samples are never marked, and
    // a zero is marked only when the frame reaches it.
    for (int64_t i = 0; i < stride * rows_; ++i) rows[i] = ~marked[i] & ValidBits(i % stride, stride, width);
  }

  const StripFaces& Faces() const { return faces_; }
  // Index of the strip's first face run among every strip's.
  int64_t first_ = 0;

 private:
  // Joins the face runs the frame did not reach by their components in the
  // strip: the zeros not marked, labelled a row at a time by their runs.
  // Nodes below the top face's run count are its runs, for good; the rest
  // stand for the runs of the row before and are numbered again each row,
  // so the bookkeeping is a few rows' runs whatever the strip's height.
  void JoinFaces(const uint64_t* marked, const uint64_t* rows, int32_t width, const CancelToken* cancel) {
    const int64_t stride = BitStride(width);
    const auto topRuns = static_cast<int32_t>(faces_.bottomBegin);
    LowRootSets<int32_t> sets;
    sets.Resize(static_cast<std::size_t>(topRuns));
    std::vector<Run> before;
    std::vector<int32_t> beforeNodes;
    std::vector<Run> runs;
    std::vector<int32_t> nodes;
    std::vector<int32_t> renumbered;
    for (int32_t r = 0; r < rows_; ++r) {
      if (r % 64 == 0) ThrowIfCancelled(cancel);
      runs.clear();
      nodes.clear();
      if (r == faces_.top) {
        for (int32_t k = 0; k < topRuns; ++k) {
          if (BitAt(marked, faces_.runs[static_cast<std::size_t>(k)].x0)) continue;
          runs.push_back(faces_.runs[static_cast<std::size_t>(k)]);
          nodes.push_back(k);
        }
      } else {
        const uint64_t* row = rows + int64_t{r} * stride;
        const uint64_t* rowMarks = marked + int64_t{r} * stride;
        AddRuns(runs, width, [row, rowMarks](int64_t i) { return row[i] | rowMarks[i]; });
        for (std::size_t k = 0; k < runs.size(); ++k) nodes.push_back(static_cast<int32_t>(sets.Size() + k));
        sets.Resize(sets.Size() + runs.size());
      }
      JoinTouching(before.data(), before.size(), runs.data(), runs.size(),
                   [&](std::size_t a, std::size_t b) { sets.Join(beforeNodes[a], nodes[b]); });
      if (r == faces_.bottom) SetBottomJoins(sets, runs, nodes, r);
      // The row's nodes numbered again: a top face run's set keeps its
      // root (always the lowest node), every other set gets one new node.
      renumbered.assign(sets.Size() - static_cast<std::size_t>(topRuns), -1);
      int32_t next = topRuns;
      for (int32_t& node : nodes) {
        const int32_t root = sets.Find(node);
        if (root < topRuns) {
          node = root;
          continue;
        }
        int32_t& to = renumbered[static_cast<std::size_t>(root - topRuns)];
        if (to < 0) to = next++;
        node = to;
      }
      sets.Truncate(static_cast<std::size_t>(topRuns));
      sets.Resize(static_cast<std::size_t>(next));
      std::swap(before, runs);
      std::swap(beforeNodes, nodes);
    }
    for (int32_t k = 0; k < topRuns; ++k) {
      if (!BitAt(marked, faces_.runs[static_cast<std::size_t>(k)].x0)) {
        faces_.joined[static_cast<std::size_t>(k)] = sets.Find(k);
      }
    }
  }

  // The bottom face's runs not marked (runs, with their nodes, of row r)
  // joined to their set: its top face run, or else its first bottom run.
  void SetBottomJoins(LowRootSets<int32_t>& sets, const std::vector<Run>& runs, const std::vector<int32_t>& nodes,
                      int32_t r) {
    const auto topRuns = static_cast<int32_t>(faces_.bottomBegin);
    std::vector<int32_t> standsFor(sets.Size(), -1);
    std::size_t k = faces_.BottomFirst();
    for (std::size_t j = 0; j < runs.size(); ++j) {
      // The face's runs are every run of the row, marked or not, left to
      // right: the one that starts where runs[j] does.
      while (faces_.runs[k].x0 != runs[j].x0) ++k;
      const int32_t root = sets.Find(nodes[j]);
      if (r == faces_.top || root < topRuns) {
        faces_.joined[k] = root;
        continue;
      }
      int32_t& to = standsFor[static_cast<std::size_t>(root)];
      if (to < 0) to = static_cast<int32_t>(k);
      faces_.joined[k] = to;
    }
  }

  int32_t begin_;
  int32_t rows_;
  bool last_;
  StripFaces faces_;
};

// Joins each strip's face runs as its labelling found them, and the runs of
// every strip's bottom face with the 8-adjacent runs of the next strip's top
// face; gives, per face run, whether its component reaches the frame.
std::vector<char> Background(std::vector<Strip>& strips) {
  int64_t runs = 0;
  for (Strip& strip : strips) {
    strip.first_ = runs;
    runs += static_cast<int64_t>(strip.Faces().runs.size());
  }
  // Node k + 1 for face run k, node 0 for the frame.
  LowRootSets<int64_t> joins;
  joins.Resize(static_cast<std::size_t>(runs + 1));
  for (const Strip& strip : strips) {
    const StripFaces& faces = strip.Faces();
    for (std::size_t k = 0; k < faces.runs.size(); ++k) {
      const int64_t to = faces.joined[k];
      joins.Join(strip.first_ + static_cast<int64_t>(k) + 1, to == StripFaces::kFrame ? 0 : strip.first_ + to + 1);
    }
  }
  for (std::size_t s = 0; s + 1 < strips.size(); ++s) {
    const StripFaces& upper = strips[s].Faces();
    const StripFaces& lower = strips[s + 1].Faces();
    const std::size_t a = upper.BottomFirst();
    const int64_t upperFirst = strips[s].first_ + static_cast<int64_t>(a) + 1;
    const int64_t lowerFirst = strips[s + 1].first_ + 1;
    JoinTouching(upper.runs.data() + a, upper.BottomEnd() - a, lower.runs.data(), lower.bottomBegin,
                 [&](std::size_t i, std::size_t j) {
                   joins.Join(upperFirst + static_cast<int64_t>(i), lowerFirst + static_cast<int64_t>(j));
                 });
  }
  std::vector<char> background(static_cast<std::size_t>(runs));
  for (int64_t k = 0; k < runs; ++k) background[static_cast<std::size_t>(k)] = joins.Find(k + 1) == 0 ? 1 : 0;
  return background;
}

}  // namespace

namespace detail {

void FillEnclosedAreas(uint64_t* mask, int32_t width, int32_t height, const FillPlan& plan, const CancelToken* cancel) {
  if (width <= 0 || height <= 0) return;
  const int32_t count = std::clamp(plan.strips, 1, height);
  std::vector<Strip> strips;
  strips.reserve(static_cast<std::size_t>(count));
  for (int32_t s = 0; s < count; ++s) {
    strips.emplace_back(static_cast<int32_t>(PartBegin(height, count, s)),
                        static_cast<int32_t>(PartBegin(height, count, s + 1)), height);
  }
  const Plane marks = ZeroedPlane(BitStride(width) * height);
  ParallelChunks(count, plan.threads, 1, [&](int64_t begin, int64_t end, int32_t) {
    for (int64_t s = begin; s < end; ++s) {
      Strip& strip = strips[static_cast<std::size_t>(s)];
      strip.FloodAndJoin(marks.get(), mask, width, cancel, plan.stackEntries);
    }
  });
  ThrowIfCancelled(cancel);
  const std::vector<char> background = Background(strips);
  ParallelChunks(count, plan.threads, 1, [&](int64_t begin, int64_t end, int32_t) {
    for (int64_t s = begin; s < end; ++s) {
      strips[static_cast<std::size_t>(s)].MarkBackgroundAndFill(marks.get(), mask, width, cancel, plan.stackEntries,
                                                                background);
    }
  });
}

}  // namespace detail

void FillEnclosedAreas(uint64_t* mask, int32_t width, int32_t height, int32_t threads, const CancelToken* cancel) {
  detail::FillPlan plan;
  plan.threads = std::max(threads, 1);
  // One thread floods the whole mask from the frame: strips would only add
  // the labelling of what their floods leave.
  plan.strips = plan.threads == 1 ? 1
                                  : static_cast<int32_t>(std::clamp<int64_t>(height / kMinStripRows, 1,
                                                                             int64_t{kStripsPerThread} * plan.threads));
  detail::FillEnclosedAreas(mask, width, height, plan, cancel);
}

}  // namespace edgeseg::regions
