#include "regions/labelling.h"

#include <cstddef>
#include <cstring>
#include <vector>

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

}  // namespace

uint32_t LabelRegions(uint32_t* labels, const uint16_t* mask, int32_t width, int32_t height, uint32_t sizeLimit) {
  if (width <= 0 || height <= 0) return 0;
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

  // Resolve every label to its root (the smaller label is always the parent,
  // so one ascending sweep suffices), gather region sizes at the roots, then
  // number the surviving roots in ascending order, which is the raster order
  // of the regions' first samples.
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
      if (size[l] > sizeLimit) number[l] = next++;
    } else {
      number[l] = number[parent[l]];
    }
  }

  const int64_t n = w * h;
  for (int64_t i = 0; i < n; ++i) labels[i] = number[labels[i]];
  return next - 1;
}

}  // namespace edgeseg::regions
