#include "regions/labelling.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/decimal.h"
#include "base/large_block.h"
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

// The final number of every provisional label: each label is resolved to its
// root (the smaller label is always the parent, so one ascending sweep
// suffices), region sizes are gathered at the roots, and the roots of more
// than sizeLimit samples are numbered 1, 2, ... in ascending order, which is
// the raster order of the regions' first samples; the rest get 0. regions
// receives how many were numbered.
std::vector<uint32_t> NumberRegions(std::vector<uint32_t>& parent, std::vector<uint64_t>& size, uint32_t sizeLimit,
                                    uint32_t& regions, uint64_t* largest = nullptr) {
  const size_t count = parent.size();
  for (size_t l = 1; l < count; ++l) {
    const uint32_t p = parent[l];
    if (p != l) {
      parent[l] = parent[p];
      size[parent[l]] += size[l];
    }
  }
  std::vector<uint32_t> number(count, 0);
  uint32_t next = 1;
  for (size_t l = 1; l < count; ++l) {
    if (parent[l] == l) {
      if (size[l] > sizeLimit) {
        number[l] = next++;
        if (largest != nullptr) *largest = std::max(*largest, size[l]);
      }
    } else {
      number[l] = number[parent[l]];
    }
  }
  regions = next - 1;
  return number;
}

// Provisional label of the non-zero sample in column c of a row from its
// earlier neighbours of the same value. up and labelsUp are the row above
// (read only when hasUp), row and labelsRow the current row. When the upper
// neighbour matches, every other matching earlier neighbour is already joined
// to it (they are its 8-neighbours in the rows already handled), so only two
// merges can ever be new: left or up-left with up-right.
template <bool HasLeft, bool HasRight>
inline uint32_t ProvisionalLabel(const uint32_t* labelsUp, const uint32_t* labelsRow, const uint16_t* up,
                                 const uint16_t* row, int64_t c, bool hasUp, std::vector<uint32_t>& parent,
                                 std::vector<uint64_t>& size) {
  const uint16_t v = row[c];
  uint32_t label;
  if (hasUp && up[c] == v) {
    label = labelsUp[c];
  } else if (HasLeft && row[c - 1] == v) {
    label = labelsRow[c - 1];
    if (HasRight && hasUp && up[c + 1] == v) Unite(parent, label, labelsUp[c + 1]);
  } else if (HasLeft && hasUp && up[c - 1] == v) {
    label = labelsUp[c - 1];
    if (HasRight && up[c + 1] == v) Unite(parent, label, labelsUp[c + 1]);
  } else if (HasRight && hasUp && up[c + 1] == v) {
    label = labelsUp[c + 1];
  } else {
    label = static_cast<uint32_t>(parent.size());
    parent.push_back(label);
    size.push_back(0);
  }
  ++size[label];
  return label;
}

template <bool HasLeft, bool HasRight>
inline void LabelSample(uint32_t* labelsRow, const uint32_t* labelsUp, const uint16_t* up, const uint16_t* row,
                        int64_t c, bool hasUp, std::vector<uint32_t>& parent, std::vector<uint64_t>& size) {
  labelsRow[c] =
      row[c] == 0 ? 0u : ProvisionalLabel<HasLeft, HasRight>(labelsUp, labelsRow, up, row, c, hasUp, parent, size);
}

// One raster pass over the mask, one thread.
uint32_t LabelInOnePass(uint32_t* labels, const uint16_t* mask, int32_t width, int32_t height, uint32_t sizeLimit) {
  const int64_t w = width;
  const int64_t h = height;

  // Label 0 is the background; it is its own root and never counted.
  std::vector<uint32_t> parent(1, 0);
  std::vector<uint64_t> size(1, 0);

  // First pass: provisional labels in the label buffer, equivalences in parent.
  // Neighbours outside the grid count as background. The upper neighbours'
  // mask values come from a copy of each row taken before its labels are
  // written: when the mask lies in the upper half of the label buffer, the
  // labels of the last rows overwrite the rows above them. Samples of the
  // current row at or after the one being labelled are never overwritten yet.
  std::vector<uint16_t> copies(2 * static_cast<size_t>(w));
  for (int64_t r = 0; r < h; ++r) {
    const int64_t k0 = r * w;
    const bool hasUp = r > 0;
    uint16_t* rowCopy = copies.data() + static_cast<size_t>(r & 1) * static_cast<size_t>(w);
    const uint16_t* up = copies.data() + static_cast<size_t>((r + 1) & 1) * static_cast<size_t>(w);
    std::memcpy(rowCopy, mask + k0, static_cast<size_t>(w) * sizeof(uint16_t));
    const uint16_t* row = rowCopy;
    uint32_t* labelsRow = labels + k0;
    const uint32_t* labelsUp = hasUp ? labels + k0 - w : labels;
    if (w == 1) {
      LabelSample<false, false>(labelsRow, labelsUp, up, row, 0, hasUp, parent, size);
      continue;
    }
    LabelSample<false, true>(labelsRow, labelsUp, up, row, 0, hasUp, parent, size);
    for (int64_t c = 1; c < w - 1; ++c) {
      if (row[c] == 0) {
        labelsRow[c] = 0;
        continue;
      }
      labelsRow[c] = ProvisionalLabel<true, true>(labelsUp, labelsRow, up, row, c, hasUp, parent, size);
    }
    LabelSample<true, false>(labelsRow, labelsUp, up, row, w - 1, hasUp, parent, size);
  }

  uint32_t regions = 0;
  const std::vector<uint32_t> number = NumberRegions(parent, size, sizeLimit, regions);
  const int64_t n = w * h;
  for (int64_t i = 0; i < n; ++i) labels[i] = number[labels[i]];
  return regions;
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
template <typename Size>
void LabelStrip(uint32_t* out, BitRows& bits, int64_t w, int64_t first, int64_t end, std::vector<uint32_t>& parent,
                std::vector<Size>& size, std::vector<Run>* firstRuns = nullptr, std::vector<Run>* lastRuns = nullptr,
                const uint32_t* number = nullptr) {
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
      size[label] += static_cast<Size>(run.end - run.begin);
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

// LabelRegions over strips of rows, for masks of 0 and 1 only. Returns false
// (labels untouched) when the mask holds another value.
bool LabelInStrips(uint32_t* labels, const uint16_t* mask, int32_t width, int32_t height, uint32_t sizeLimit,
                   int32_t parts, uint32_t& regions) {
  const int64_t w = width;
  const int64_t h = height;
  const int64_t words = BitStride(width);

  // The mask as bits, read whole before any label is written over it. Each
  // row is checked for values other than 0 and 1 while it is in the cache.
  LargeArray<uint64_t> bits(static_cast<size_t>(words * h));
  std::vector<uint8_t> binary(static_cast<size_t>(parts), 1);
  ParallelFor(h, parts, 1, [&](int64_t begin, int64_t end, int32_t k) {
    uint16_t others = 0;
    for (int64_t r = begin; r < end; ++r) {
      const uint16_t* in = mask + r * w;
      for (int64_t c = 0; c < w; ++c) others |= static_cast<uint16_t>(in[c] & ~uint16_t{1});
      PackMask(bits.data() + r * words, in, width, 1);
    }
    binary[static_cast<size_t>(k)] = others == 0;
  });
  for (uint8_t b : binary) {
    if (b == 0) return false;
  }

  // Each strip on its own, with labels of its own.
  std::vector<std::vector<uint32_t>> parents(static_cast<size_t>(parts));
  std::vector<std::vector<uint64_t>> sizes(static_cast<size_t>(parts));
  ParallelFor(h, parts, 1, [&](int64_t begin, int64_t end, int32_t k) {
    BitRows rows(bits.data(), width, height, false);
    LabelStrip(labels + begin * w, rows, w, begin, end, parents[static_cast<size_t>(k)], sizes[static_cast<size_t>(k)]);
  });
  bits.reset();

  // One label space: strip k's label l is base[k] + l, with base[k] itself
  // (the strip's label 0, background) never counted. Strips follow each
  // other in raster order, so ascending labels still follow the raster order
  // of the samples that started them.
  std::vector<size_t> base(static_cast<size_t>(parts) + 1, 0);
  for (size_t k = 0; k < static_cast<size_t>(parts); ++k) base[k + 1] = base[k] + parents[k].size();
  if (base.back() > UINT32_MAX) throw std::length_error("too many labels");
  std::vector<uint32_t> parent(base.back());
  std::vector<uint64_t> size(base.back(), 0);
  for (size_t k = 0; k < static_cast<size_t>(parts); ++k) {
    for (size_t l = 0; l < parents[k].size(); ++l) {
      parent[base[k] + l] = static_cast<uint32_t>(base[k] + FindRoot(parents[k], static_cast<uint32_t>(l)));
      size[base[k] + l] = sizes[k][l];
    }
  }
  // Labels that touch across a strip boundary: the first row of strip k and
  // the last row of strip k - 1.
  for (int32_t k = 1; k < parts; ++k) {
    const int64_t r = PartBegin(h, parts, k);
    const uint32_t* row = labels + r * w;
    const uint32_t* up = row - w;
    const auto here = static_cast<uint32_t>(base[static_cast<size_t>(k)]);
    const auto there = static_cast<uint32_t>(base[static_cast<size_t>(k) - 1]);
    for (int64_t c = 0; c < w; ++c) {
      if (row[c] == 0) continue;
      for (int64_t d = std::max<int64_t>(c - 1, 0); d <= std::min(c + 1, w - 1); ++d) {
        if (up[d] != 0) Unite(parent, here + row[c], there + up[d]);
      }
    }
  }

  const std::vector<uint32_t> number = NumberRegions(parent, size, sizeLimit, regions);
  ParallelFor(h, parts, 1, [&](int64_t begin, int64_t end, int32_t k) {
    const uint32_t* own = number.data() + base[static_cast<size_t>(k)];
    for (int64_t i = begin * w; i < end * w; ++i) labels[i] = own[labels[i]];
  });
  return true;
}

// Narrowest mask labelled in strips.
constexpr int32_t kMinStripWidth = 64;
// Longest row the one pass labels (its two row copies take 4 MiB).
constexpr int32_t kLongestCopiedRow = int32_t{1} << 20;

}  // namespace

uint32_t LabelRegions(uint32_t* labels, const uint16_t* mask, int32_t width, int32_t height, uint32_t sizeLimit,
                      int32_t threads) {
  if (width <= 0 || height <= 0) return 0;
  const int32_t parts = PartCount(height, threads, (int64_t{1} << 16) / width + 1);
  uint32_t regions = 0;
  // The strips read the mask as bits, a whole 64-bit word per row at least:
  // below 64 columns that is more than a bit per sample (8 bytes for each row
  // of a 4-pixel-wide image, 2 bytes a pixel), so such narrow masks are
  // labelled in one pass. The one pass copies two rows of the mask, so very
  // long rows are labelled in one strip instead.
  const bool strips = parts > 1 || width > kLongestCopiedRow;
  if (strips && width >= kMinStripWidth && LabelInStrips(labels, mask, width, height, sizeLimit, parts, regions))
    return regions;
  return LabelInOnePass(labels, mask, width, height, sizeLimit);
}

namespace {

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

  // One label space, as LabelInStrips makes it: strip k's label l is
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
