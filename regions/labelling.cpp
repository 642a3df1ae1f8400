#include "regions/labelling.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/decimal.h"
#include "base/parallel.h"
#include "regions/bit_mask.h"

namespace edgeseg::regions {

namespace {

// Union-find over provisional labels. The root of every set is its smallest
// label; since labels are created in raster order, that is the label created
// at the set's first sample.
inline uint32_t FindRoot(std::vector<uint32_t>& parent, uint32_t label) {
  uint32_t root = label;
  while (parent[root] != root) root = parent[root];
  while (parent[label] != root) {
    const uint32_t next = parent[label];
    parent[label] = root;
    label = next;
  }
  return root;
}

inline void Unite(std::vector<uint32_t>& parent, uint32_t a, uint32_t b) {
  a = FindRoot(parent, a);
  b = FindRoot(parent, b);
  if (a < b) {
    parent[b] = a;
  } else if (b < a) {
    parent[a] = b;
  }
}

// A run of set samples [begin, end) of a row and its provisional label.
struct Run {
  int64_t begin;
  int64_t end;
  uint32_t label;
};

// The set samples of a bit row (bit c of word c / 64) as runs, in order.
// Bit c of a word's `edges` is set where sample c differs from sample c - 1
// (sample -1 counting as clear): the edges are the runs' begins and ends in
// turn, so a row costs a step per word and one per edge, however short its
// runs.
void RowRuns(std::vector<Run>& runs, const uint64_t* bits, int64_t words) {
  runs.clear();
  uint64_t carry = 0;  // the previous word's last sample
  int64_t begin = 0;
  bool open = false;
  for (int64_t word = 0; word < words; ++word) {
    const uint64_t v = bits[word];
    uint64_t edges = v ^ ((v << 1) | carry);
    carry = v >> 63;
    while (edges != 0) {
      const int64_t c = word * 64 + __builtin_ctzll(edges);
      edges &= edges - 1;
      if (open) {
        runs.push_back({begin, c, 0});
      } else {
        begin = c;
      }
      open = !open;
    }
  }
  if (open) runs.push_back({begin, words * 64, 0});
}

// Labels the rows [first, end) of a strip on their own: labels 1, 2, ... in
// raster order of the runs that start them, joined in parent (the smaller
// label is the root) where runs of consecutive rows touch, with each label's
// sample count in size. When out is given, every sample of the rows is
// written there (row first at out): 0 for background, else the run's label,
// or its entry of number when that is given (a final number for every
// label, whether or not it is a root). When firstRuns and
// lastRuns are given they receive the labelled runs of the strip's first and
// last rows. The labels depend only on the bits of the strip's rows, so
// labelling a strip again gives the same labels.
void LabelStrip(uint32_t* out, BitRows& bits, int64_t w, int64_t first, int64_t end, std::vector<uint32_t>& parent,
                std::vector<uint32_t>& size, std::vector<Run>* firstRuns = nullptr,
                std::vector<Run>* lastRuns = nullptr, const uint32_t* number = nullptr) {
  parent.assign(1, 0);
  size.assign(1, 0);
  std::vector<Run> above;
  std::vector<Run> row;
  for (int64_t r = first; r < end; ++r) {
    RowRuns(row, bits.Row(r), bits.Words());
    uint32_t* labels = out != nullptr ? out + (r - first) * w : nullptr;
    // Each sample of the row is written once: the gaps before the runs as
    // they come, then the rest of the row.
    int64_t written = 0;
    size_t j = 0;
    for (Run& run : row) {
      // Runs of the row above that touch this one, diagonals included.
      while (j < above.size() && above[j].end < run.begin) ++j;
      uint32_t label = 0;
      for (size_t k = j; k < above.size() && above[k].begin <= run.end; ++k) {
        if (label == 0) {
          label = above[k].label;
        } else {
          Unite(parent, label, above[k].label);
        }
      }
      if (label == 0) {
        label = static_cast<uint32_t>(parent.size());
        parent.push_back(label);
        size.push_back(0);
      }
      run.label = label;
      size[label] += static_cast<uint32_t>(run.end - run.begin);
      if (labels != nullptr) {
        std::fill(labels + written, labels + run.begin, 0u);
        std::fill(labels + run.begin, labels + run.end, number != nullptr ? number[label] : label);
        written = run.end;
      }
    }
    if (labels != nullptr) std::fill(labels + written, labels + w, 0u);
    if (r == first && firstRuns != nullptr) *firstRuns = row;
    std::swap(above, row);
  }
  if (lastRuns != nullptr) *lastRuns = above;
}

// Rows of a numbering's strips: about 64K labels (256 KiB) a strip, so that a
// strip's labels stay in the cache between being made and being read, and
// at least two strips a thread where the height allows, to share the work.
int32_t NumberingStripRows(int32_t width, int32_t height, int32_t threads) {
  const int64_t byWidth = std::max<int64_t>(1, (int64_t{1} << 16) / width);
  const int64_t byThreads = std::max<int64_t>(1, (height + 2 * int64_t{threads} - 1) / (2 * int64_t{threads}));
  return static_cast<int32_t>(std::min(byWidth, byThreads));
}

}  // namespace

RegionNumbering::RegionNumbering(const uint64_t* bits, int32_t width, int32_t height, uint32_t sizeLimit,
                                 int32_t threads, bool byColumns)
    : bits_(bits), byColumns_(byColumns), width_(width), height_(height) {
  if (width <= 0 || height <= 0) return;
  threads = std::max(threads, 1);
  stripRows_ = NumberingStripRows(width, height, threads);
  const int64_t w = width;
  const int64_t h = height;
  const int64_t strips = (h + stripRows_ - 1) / stripRows_;
  const auto n = static_cast<size_t>(strips);

  // Each strip on its own: every label resolved to its strip's root (the
  // smaller label is always the parent, so one ascending sweep suffices) and
  // the strip's sizes gathered at the roots. A strip holds fewer than 2^31
  // pixels (NumberingStripRows), so 32-bit sizes do.
  std::vector<std::vector<uint32_t>> roots(n);
  std::vector<std::vector<uint32_t>> sizes(n);
  std::vector<std::vector<Run>> firstRuns(n);
  std::vector<std::vector<Run>> lastRuns(n);
  ParallelChunks(strips, threads, 1, [&](int64_t begin, int64_t end, int32_t) {
    BitRows rows(bits, width, height, byColumns);
    for (int64_t k = begin; k < end; ++k) {
      const auto i = static_cast<size_t>(k);
      std::vector<uint32_t>& root = roots[i];
      std::vector<uint32_t>& size = sizes[i];
      LabelStrip(nullptr, rows, w, k * stripRows_, std::min(h, (k + 1) * stripRows_), root, size, &firstRuns[i],
                 &lastRuns[i]);
      for (size_t l = 1; l < root.size(); ++l) {
        root[l] = root[root[l]];
        if (root[l] != l) size[root[l]] += size[l];
      }
    }
  });

  // One label space: strip k's label l is
  // base[k] + l, ascending in the raster order of the runs that start them.
  std::vector<size_t> base(n + 1, 0);
  for (size_t k = 0; k < n; ++k) base[k + 1] = base[k] + roots[k].size();
  if (base.back() > UINT32_MAX) throw std::length_error("too many labels");

  // Only the roots that reach a strip boundary can join across one: a union
  // -find over them alone, indexed in ascending label order, with their
  // joined sizes.
  std::vector<uint32_t> touching;  // labels, ascending
  for (size_t k = 0; k < n; ++k) {
    const size_t before = touching.size();
    for (const std::vector<Run>* runs : {&firstRuns[k], &lastRuns[k]}) {
      for (const Run& run : *runs) touching.push_back(static_cast<uint32_t>(base[k] + roots[k][run.label]));
    }
    std::sort(touching.begin() + static_cast<std::ptrdiff_t>(before), touching.end());
    touching.erase(std::unique(touching.begin() + static_cast<std::ptrdiff_t>(before), touching.end()), touching.end());
  }
  const auto indexOf = [&](size_t k, uint32_t label) {
    const auto at = std::lower_bound(touching.begin(), touching.end(), static_cast<uint32_t>(base[k] + label));
    return static_cast<uint32_t>(at - touching.begin());
  };
  std::vector<uint32_t> joined(touching.size());
  std::vector<uint64_t> total(touching.size());
  for (size_t i = 0; i < touching.size(); ++i) joined[i] = static_cast<uint32_t>(i);
  {
    size_t k = 0;
    for (size_t i = 0; i < touching.size(); ++i) {
      while (touching[i] >= base[k + 1]) ++k;
      total[i] = sizes[k][touching[i] - base[k]];
    }
  }
  // Runs that touch across a boundary, diagonals included: the last row of
  // strip k - 1 and the first of strip k.
  for (size_t k = 1; k < n; ++k) {
    const std::vector<Run>& above = lastRuns[k - 1];
    size_t j = 0;
    for (const Run& run : firstRuns[k]) {
      while (j < above.size() && above[j].end < run.begin) ++j;
      for (size_t a = j; a < above.size() && above[a].begin <= run.end; ++a) {
        Unite(joined, indexOf(k, roots[k][run.label]), indexOf(k - 1, roots[k - 1][above[a].label]));
      }
    }
  }
  std::vector<std::vector<Run>>().swap(firstRuns);
  std::vector<std::vector<Run>>().swap(lastRuns);
  for (size_t i = 1; i < joined.size(); ++i) {
    joined[i] = joined[joined[i]];
    if (joined[i] != i) total[joined[i]] += total[i];
  }

  // Numbers in ascending label order, which is the raster order of the
  // regions' first pixels: each strip's table of roots becomes its table of
  // final numbers in place (a label's root is smaller, so numbered first).
  std::vector<uint32_t> touchingNumber(touching.size(), 0);
  uint32_t next = 1;
  const auto keep = [&](uint64_t pixels) {
    if (pixels <= sizeLimit) return uint32_t{0};
    largest_ = std::max(largest_, pixels);
    pixelsByDigits_[DecimalDigits(next)] += pixels;
    return next++;
  };
  // The labels come in ascending order, as touching holds them: one index
  // moves along with them.
  size_t i = 0;
  for (size_t k = 0; k < n; ++k) {
    std::vector<uint32_t>& table = roots[k];
    for (size_t l = 1; l < table.size(); ++l) {
      const uint32_t root = table[l];
      if (root != l) {
        table[l] = table[root];
        continue;
      }
      const auto label = static_cast<uint32_t>(base[k] + l);
      while (i < touching.size() && touching[i] < label) ++i;
      if (i == touching.size() || touching[i] != label) {
        table[l] = keep(sizes[k][l]);
        continue;
      }
      touchingNumber[i] = joined[i] == i ? keep(total[i]) : touchingNumber[joined[i]];
      table[l] = touchingNumber[i];
    }
    std::vector<uint32_t>().swap(sizes[k]);
  }
  count_ = next - 1;
  // The background's 0 takes one digit too: the pixels of no region.
  uint64_t inRegions = 0;
  for (const uint64_t pixels : pixelsByDigits_) inRegions += pixels;
  pixelsByDigits_[1] += static_cast<uint64_t>(w) * static_cast<uint64_t>(h) - inRegions;
  number_ = std::move(roots);
}

void RegionNumbering::Strip(uint32_t* labels, int64_t k) const {
  const int64_t w = width_;
  const int64_t first = k * stripRows_;
  const int64_t end = std::min<int64_t>(height_, first + stripRows_);
  std::vector<uint32_t> parent;
  std::vector<uint32_t> size;
  BitRows rows(bits_, width_, height_, byColumns_);
  LabelStrip(labels, rows, w, first, end, parent, size, nullptr, nullptr, number_[static_cast<size_t>(k)].data());
}

void RegionNumbering::Rows(uint32_t* labels, int32_t first, int32_t end) const {
  const int64_t w = width_;
  std::vector<uint32_t> scratch;
  for (int64_t row = first; row < end;) {
    const int64_t k = row / stripRows_;
    const int64_t stripFirst = k * stripRows_;
    const int64_t stripEnd = std::min<int64_t>(height_, stripFirst + stripRows_);
    uint32_t* to = labels + (row - first) * w;
    if (row == stripFirst && stripEnd <= end) {
      Strip(to, k);
    } else {
      scratch.resize(static_cast<size_t>((stripEnd - stripFirst) * w));
      Strip(scratch.data(), k);
      const int64_t until = std::min<int64_t>(end, stripEnd);
      std::memcpy(to, scratch.data() + (row - stripFirst) * w,
                  static_cast<size_t>((until - row) * w) * sizeof(uint32_t));
    }
    row = stripEnd;
  }
}

void RegionNumbering::All(uint32_t* labels, int32_t threads) const {
  if (width_ <= 0 || height_ <= 0) return;
  const int64_t strips = (int64_t{height_} + stripRows_ - 1) / stripRows_;
  ParallelChunks(strips, threads, 1, [&](int64_t begin, int64_t end, int32_t) {
    for (int64_t k = begin; k < end; ++k) Strip(labels + k * stripRows_ * int64_t{width_}, k);
  });
}

}  // namespace edgeseg::regions
