// The region operations of the bit masks on masks built from the fuzz bytes,
// each against its plain form over 16-bit masks (reference/regions.h): the
// fill (also with its stack of pending ranges bounded at a few entries, so
// that the row ranges it keeps when the stack is full do the work), the
// transfer with erosion, the numbering whole and in bands of rows, and the
// binarisation of an image made of the same bytes. The plain forms are
// checked against each other too: the growth from the frame, also from
// seeds inside the grid, against the breadth-first fill of
// reference/analysis.h, and the labelling by merging against the labelling
// by search, on masks of several values.
//
// Bytes: width, height (1 to 40 each), size limit, value count; the rest is
// the mask, one byte per sample, repeated as far as needed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "gradient/roberts.h"
#include "reference/analysis.h"
#include "reference/gradient.h"
#include "reference/regions.h"
#include "regions/bit_mask.h"
#include "regions/erosion.h"
#include "regions/fill.h"
#include "regions/labelling.h"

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
    if (b < 128)
      v = 0;
    else if (b >= 250)
      v = mark;
    else
      v = static_cast<uint16_t>(1 + b % values);
  }
  return mask;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace reference = edgeseg::reference;
  if (size < 4) return 0;
  const int32_t w = 1 + data[0] % kMaxSide;
  const int32_t h = 1 + data[1] % kMaxSide;
  const uint32_t sizeLimit = data[2] % 16;
  const int values = 1 + data[3] % 3;
  const uint16_t mark = (data[3] & 0x80) != 0 ? uint16_t{7} : reference::MarkValue;
  Source src{data + 4, size - 4};
  const int64_t n = int64_t{w} * h;
  const std::vector<uint16_t> mask = MakeMask(src, n, values, mark);
  std::vector<uint16_t> binary(mask.size());
  for (size_t k = 0; k < mask.size(); ++k) binary[k] = mask[k] != 0 ? uint16_t{1} : uint16_t{0};

  // The plain growth: from the framed mask, the background the breadth-first
  // search finds; from the raw mask (seeds inside), never less than that.
  {
    const std::vector<uint16_t> unmarked = reference::ClearValue(mask, w, h, mark);
    const std::vector<uint16_t> grown =
        reference::GrowFromFrame(reference::MarkFrame(unmarked, w, h, mark), w, h, mark);
    std::vector<uint16_t> searched = unmarked;
    reference::FillEnclosedAreasBySearch(searched, w, h);
    for (size_t k = 0; k < mask.size(); ++k)
      FUZZ_CHECK((grown[k] == mark) == (unmarked[k] == 0 && searched[k] == 0), "GrowFromFrame");
    const std::vector<uint16_t> seeded = reference::GrowFromFrame(reference::MarkFrame(mask, w, h, mark), w, h, mark);
    for (size_t k = 0; k < mask.size(); ++k) FUZZ_CHECK(grown[k] != mark || seeded[k] == mark, "GrowFromFrame seeded");
  }

  // The fill of the mask's bits, with the default, an ample and a one-range
  // stack, against the four steps on its 0 and 1 samples.
  {
    const std::vector<uint64_t> expected = reference::PackMask(reference::FillEnclosedAreas(binary, w, h), w, h);
    std::vector<uint64_t> bits = reference::PackMask(binary, w, h);
    edgeseg::regions::FillEnclosedAreas(bits.data(), w, h);
    FUZZ_CHECK(bits == expected, "FillEnclosedAreas");
    for (const size_t stackEntries : {size_t{1}, size_t{2}, size_t{5}, size_t{1} << 12}) {
      bits = reference::PackMask(binary, w, h);
      edgeseg::regions::detail::FillEnclosedAreas(bits.data(), w, h, {1, 1, stackEntries});
      FUZZ_CHECK(bits == expected, "FillEnclosedAreas with a bounded stack");
    }
  }

  // The bit masks' pixel mask and numbering: this mask's first (w - 1) x
  // (h - 1) samples as the gradient-grid mask of a w x h image, moved and
  // shrunk, against the plain transfer and erosion; its regions numbered in
  // strips on a few threads, against the plain labelling, whole and in bands
  // of rows.
  if (w >= 2 && h >= 2) {
    const int64_t gn = int64_t{w - 1} * (h - 1);
    const std::vector<uint16_t> gradientMask(binary.begin(), binary.begin() + gn);
    const std::vector<uint16_t> pixel =
        reference::ErodeInterior(reference::GradientToPixelMask(gradientMask, w, h), w, h);
    const std::vector<uint64_t> gradientBits = reference::PackMask(gradientMask, w - 1, h - 1);
    std::vector<uint64_t> bits(static_cast<size_t>(edgeseg::regions::BitStride(w) * h), ~uint64_t{0});
    const int32_t threads = 1 + data[3] % 4;
    edgeseg::regions::TransferAndErode(bits.data(), gradientBits.data(), w, h, threads);
    FUZZ_CHECK(bits == reference::PackMask(pixel, w, h), "TransferAndErode");
    const std::vector<uint32_t> labels = reference::LabelRegions(pixel, w, h, sizeLimit);
    const edgeseg::regions::RegionNumbering numbering(bits.data(), w, h, sizeLimit, threads);
    std::vector<uint32_t> all(labels.size(), 0xDEADBEEF);
    numbering.All(all.data(), threads);
    FUZZ_CHECK(all == labels, "RegionNumbering");
    const int32_t first = data[2] % h;
    std::vector<uint32_t> band(static_cast<size_t>(int64_t{h - first} * w));
    numbering.Rows(band.data(), first, h);
    FUZZ_CHECK(std::equal(band.begin(), band.end(), labels.begin() + int64_t{first} * w), "RegionNumbering rows");
  }

  // The numbering of the raw mask's bits (regions on the frame too), and the
  // two plain labellings on its several values.
  {
    const std::vector<uint32_t> merged = reference::LabelRegions(mask, w, h, sizeLimit);
    FUZZ_CHECK(merged == reference::LabelRegionsBySearch(mask, w, h, sizeLimit), "LabelRegions");
    const std::vector<uint64_t> bits = reference::PackMask(binary, w, h);
    const edgeseg::regions::RegionNumbering numbering(bits.data(), w, h, sizeLimit);
    std::vector<uint32_t> all(static_cast<size_t>(n), 0xDEADBEEF);
    numbering.All(all.data());
    FUZZ_CHECK(all == reference::LabelRegions(binary, w, h, sizeLimit), "RegionNumbering of the raw mask");
  }

  // The binarisation of an image made of the next bytes (whole numbers up
  // to 255, scaled to 16 bits now and then), by rows and by columns, against
  // the plain binarisation of the plain gradient.
  if (w >= 2 && h >= 2) {
    const int shift = data[2] % 3 == 0 ? 8 : 0;
    std::vector<uint16_t> image(static_cast<size_t>(n));
    for (uint16_t& v : image) v = static_cast<uint16_t>(src.Byte() << shift);
    const float threshold = static_cast<float>(data[2] % 128) * (shift != 0 ? 256.0f : 1.0f);
    const std::vector<uint16_t> edges = reference::Binarise(reference::RobertsGradient(image, w, h), threshold);
    std::vector<uint64_t> bits(static_cast<size_t>(edgeseg::regions::BitStride(w - 1) * (h - 1)), ~uint64_t{0});
    edgeseg::gradient::BinariseGradientBits(bits.data(), image.data(), w, h, w, threshold);
    FUZZ_CHECK(bits == reference::PackMask(edges, w - 1, h - 1), "BinariseGradientBits");
    std::vector<uint64_t> columns(static_cast<size_t>(edgeseg::regions::BitStride(h - 1) * (w - 1)), ~uint64_t{0});
    edgeseg::gradient::BinariseGradientColumns(columns.data(), image.data(), w, h, w, threshold);
    FUZZ_CHECK(columns == reference::PackMask(reference::Transposed(edges, w - 1, h - 1), h - 1, w - 1),
               "BinariseGradientColumns");
  }
  return 0;
}
