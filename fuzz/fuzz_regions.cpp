// The region operations on masks built from the fuzz bytes, each against its
// plain form (reference/regions.h): frame marking, growth from the frame
// (also with its span stack bounded at a few entries, so that the row ranges
// it keeps when the stack is full do the work), filling, clearing, the two
// compositions, the fill of bit masks in strips, the transfer onto the pixel
// grid, the erosion and the labelling, and the bit masks' shrunk pixel mask
// and numbering. The buffer sharing the program uses is run too: the labelling
// over a mask in the labels' upper half, and binarisation written over the
// gradient it reads.
//
// Bytes: width, height (1 to 40 each), size limit, value count; the rest is
// the mask, one byte per sample, repeated as far as needed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "FuzzCheck.h"
#include "reference/regions.h"
#include "regions/frame.h"
#include "regions/transfer.h"
#include "regions/labelling.h"
#include "regions/fill.h"
#include "regions/erosion.h"
#include "regions/bit_mask.h"
#include "regions/enclosed_bits.h"
#include "regions/shrunk_bits.h"
#include "gradient/roberts.h"

namespace {

constexpr int32_t kMaxSide = 40;

struct Source {
  const uint8_t* body;
  size_t size;
  size_t next = 0;
  uint8_t Byte() { return size == 0 ? 0 : body[next++ % size]; }
};

// Samples: 0 for about half the bytes, otherwise 1 .. values, with the mark
// itself now and then so that growth has seeds inside the grid too.
std::vector<uint16_t> MakeMask(Source& src, int64_t count, int values, uint16_t mark) {
  std::vector<uint16_t> mask(static_cast<size_t>(count));
  for (uint16_t& v : mask) {
    const uint8_t b = src.Byte();
    if (b < 128) v = 0;
    else if (b >= 250) v = mark;
    else v = static_cast<uint16_t>(1 + b % values);
  }
  return mask;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int32_t w = 1 + data[0] % kMaxSide;
  const int32_t h = 1 + data[1] % kMaxSide;
  const uint32_t sizeLimit = data[2] % 16;
  const int values = 1 + data[3] % 3;
  const uint16_t mark = (data[3] & 0x80) != 0 ? uint16_t{7} : edgeseg::regions::MarkValue;
  Source src{data + 4, size - 4};
  const int64_t n = int64_t{w} * h;
  const std::vector<uint16_t> mask = MakeMask(src, n, values, mark);

  // MarkFrame: zero frame samples become the mark, nothing else changes.
  std::vector<uint16_t> framed = mask;
  edgeseg::regions::MarkFrame(framed.data(), w, h, mark);
  FUZZ_CHECK(framed == edgeseg::reference::MarkFrame(mask, w, h, mark), "MarkFrame");

  // GrowFromFrame from the framed mask, and from the raw mask (seeds inside),
  // then FillEnclosed and ClearValue of the mark.
  for (const std::vector<uint16_t>* start : std::initializer_list<const std::vector<uint16_t>*>{&framed, &mask}) {
    std::vector<uint16_t> fast = *start;
    edgeseg::regions::GrowFromFrame(fast.data(), w, h, mark);
    std::vector<uint16_t> plain = edgeseg::reference::GrowFromFrame(*start, w, h, mark);
    FUZZ_CHECK(fast == plain, "GrowFromFrame");
    for (const size_t stackEntries : {size_t{1}, size_t{2}, size_t{5}}) {
      std::vector<uint16_t> bounded = *start;
      edgeseg::regions::GrowFromFrameBounded(bounded.data(), w, h, mark, stackEntries);
      FUZZ_CHECK(bounded == plain, "GrowFromFrame with a bounded stack");
    }

    edgeseg::regions::FillEnclosed(fast.data(), w, h);
    plain = edgeseg::reference::FillEnclosed(plain, w, h);
    FUZZ_CHECK(fast == plain, "FillEnclosed");
    edgeseg::regions::ClearValue(fast.data(), w, h, mark);
    FUZZ_CHECK(fast == edgeseg::reference::ClearValue(plain, w, h, mark), "ClearValue");
  }

  // The compositions on the mask without the mark's samples, as the
  // pipeline's masks are.
  {
    const std::vector<uint16_t> unmarked = edgeseg::reference::ClearValue(mask, w, h, edgeseg::regions::MarkValue);
    std::vector<uint16_t> fast = unmarked;
    edgeseg::regions::FillEnclosedAreas(fast.data(), w, h);
    FUZZ_CHECK(fast == edgeseg::reference::FillEnclosedAreas(unmarked, w, h), "FillEnclosedAreas");
    fast = unmarked;
    edgeseg::regions::ErodeInterior(fast.data(), w, h);
    FUZZ_CHECK(fast == edgeseg::reference::ErodeInterior(unmarked, w, h), "ErodeInterior");
  }

  // The fill on the mask packed to bits, in strips of every height with an
  // ample stack and a stack of one range, against the 16-bit fill of its 0
  // and 1 samples.
  {
    std::vector<uint16_t> binary(mask.size());
    for (size_t k = 0; k < mask.size(); ++k) binary[k] = mask[k] != 0 ? uint16_t{1} : uint16_t{0};
    const std::vector<uint16_t> filled = edgeseg::reference::FillEnclosedAreas(binary, w, h);
    const size_t words = static_cast<size_t>(edgeseg::regions::BitStride(w) * h);
    std::vector<uint64_t> expected(words);
    edgeseg::regions::PackMask(expected.data(), filled.data(), w, h);
    std::vector<uint64_t> bits(words);
    for (int32_t strips = 1; strips <= h; strips = strips < 4 ? strips + 1 : strips * 3) {
      for (const size_t stackEntries : {size_t{1}, size_t{1} << 12}) {
        edgeseg::regions::PackMask(bits.data(), binary.data(), w, h);
        edgeseg::regions::FillEnclosedBitsInStrips(bits.data(), w, h, strips, 1, stackEntries);
        FUZZ_CHECK(bits == expected, "FillEnclosedBits");
      }
    }
  }

  // GradientToPixelMask: this mask's first (w - 1) x (h - 1) samples as the
  // gradient-grid mask of a w x h image.
  {
    const int64_t gn = int64_t{w - 1} * (h - 1);
    const std::vector<uint16_t> gradientMask(mask.begin(), mask.begin() + gn);
    std::vector<uint16_t> fast(static_cast<size_t>(n), 0x5A5A);
    edgeseg::regions::GradientToPixelMask(fast.data(), gradientMask.data(), w, h);
    FUZZ_CHECK(fast == edgeseg::reference::GradientToPixelMask(gradientMask, w, h), "GradientToPixelMask");
  }

  // The bit masks' pixel mask and numbering: the gradient-grid mask as bits
  // moved and shrunk, against the 16-bit transfer and erosion; its regions
  // numbered in strips on a few threads, against LabelRegions, whole and in
  // bands of rows.
  if (w >= 2 && h >= 2) {
    const int64_t gn = int64_t{w - 1} * (h - 1);
    std::vector<uint16_t> gradientMask(mask.begin(), mask.begin() + gn);
    for (uint16_t& v : gradientMask) v = v != 0 ? uint16_t{1} : uint16_t{0};
    std::vector<uint16_t> pixel = edgeseg::reference::GradientToPixelMask(gradientMask, w, h);
    pixel = edgeseg::reference::ErodeInterior(pixel, w, h);
    std::vector<uint64_t> gradientBits(static_cast<size_t>(edgeseg::regions::BitStride(w - 1) * (h - 1)));
    edgeseg::regions::PackMask(gradientBits.data(), gradientMask.data(), w - 1, h - 1);
    const size_t words = static_cast<size_t>(edgeseg::regions::BitStride(w) * h);
    std::vector<uint64_t> bits(words, ~uint64_t{0});
    std::vector<uint64_t> expected(words);
    edgeseg::regions::PackMask(expected.data(), pixel.data(), w, h);
    const int32_t threads = 1 + data[3] % 4;
    edgeseg::regions::ShrunkPixelBits(bits.data(), gradientBits.data(), w, h, threads);
    FUZZ_CHECK(bits == expected, "ShrunkPixelBits");
    const std::vector<uint32_t> labels = edgeseg::reference::LabelRegions(pixel, w, h, sizeLimit);
    const edgeseg::regions::RegionNumbering numbering(bits.data(), w, h, sizeLimit, threads);
    std::vector<uint32_t> all(labels.size(), 0xDEADBEEF);
    numbering.All(all.data(), threads);
    FUZZ_CHECK(all == labels, "RegionNumbering");
    const int32_t first = data[2] % h;
    std::vector<uint32_t> band(static_cast<size_t>(int64_t{h - first} * w));
    numbering.Rows(band.data(), first, h);
    FUZZ_CHECK(std::equal(band.begin(), band.end(), labels.begin() + int64_t{first} * w), "RegionNumbering rows");
  }

  // Erode3x3 on the raw and the framed mask (the mark counts as set).
  for (const std::vector<uint16_t>* start : std::initializer_list<const std::vector<uint16_t>*>{&mask, &framed}) {
    std::vector<uint16_t> fast = *start;
    edgeseg::regions::Erode3x3(fast.data(), w, h);
    FUZZ_CHECK(fast == edgeseg::reference::Erode3x3(*start, w, h), "Erode3x3");
  }

  // LabelRegions on the mask as it is: several values, regions on the frame.
  {
    std::vector<uint32_t> fast(static_cast<size_t>(n), 0xDEADBEEF);
    edgeseg::regions::LabelRegions(fast.data(), mask.data(), w, h, sizeLimit);
    FUZZ_CHECK(fast == edgeseg::reference::LabelRegions(mask, w, h, sizeLimit), "LabelRegions");

    // The mask in the upper half of the labels' own memory.
    std::vector<uint32_t> shared(static_cast<size_t>(n), 0xDEADBEEF);
    uint16_t* upperHalf = reinterpret_cast<uint16_t*>(shared.data()) + n;
    std::memcpy(upperHalf, mask.data(), mask.size() * sizeof(uint16_t));
    edgeseg::regions::LabelRegions(shared.data(), upperHalf, w, h, sizeLimit);
    FUZZ_CHECK(shared == fast, "LabelRegions over its mask");
  }

  // Binarise written over the gradient it reads: floats from the mask bytes
  // (whole numbers and halves around the threshold), against a separate mask.
  {
    std::vector<float> gradient(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) gradient[static_cast<size_t>(k)] = static_cast<float>(src.Byte()) * 0.5f;
    const float threshold = static_cast<float>(data[2] % 128);
    std::vector<uint16_t> separate(static_cast<size_t>(n), 0x5A5A);
    edgeseg::gradient::Binarise(separate.data(), gradient.data(), w, h, threshold);
    for (int64_t k = 0; k < n; ++k)
      FUZZ_CHECK(separate[static_cast<size_t>(k)] == (gradient[static_cast<size_t>(k)] > threshold ? 1 : 0), "Binarise");
    uint16_t* over = reinterpret_cast<uint16_t*>(gradient.data());
    edgeseg::gradient::Binarise(over, gradient.data(), w, h, threshold);
    FUZZ_CHECK(std::memcmp(over, separate.data(), separate.size() * sizeof(uint16_t)) == 0, "Binarise over the gradient");
  }
  return 0;
}
