#include "regions/shrunk_bits.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/parallel.h"
#include "regions/bit_mask.h"

namespace edgeseg::regions {

namespace {

// Row q of the moved pixel mask with the frame counted as set: the frame
// rows all set; an interior row's pixel c (1 .. w - 2) set when gradient
// samples c - 1 and c of gradient rows q - 1 and q are, its columns 0 and
// w - 1 set. Padding bits stay 0.
void FramedPixelRow(uint64_t* out, const uint64_t* gradient, int64_t q, int64_t w, int64_t h, int64_t words) {
  const uint64_t lastBit = uint64_t{1} << ((w - 1) & 63);
  if (q == 0 || q == h - 1) {
    for (int64_t i = 0; i < words; ++i) out[i] = ~uint64_t{0};
    const int64_t tail = w & 63;
    if (tail != 0) out[words - 1] = (uint64_t{1} << tail) - 1;
    return;
  }
  // The gradient mask's rows are BitStride(w - 1) words, which is `words`
  // or one fewer.
  const int64_t gwords = BitStride(static_cast<int32_t>(w - 1));
  const uint64_t* g0 = gradient + (q - 1) * gwords;
  const uint64_t* g1 = gradient + q * gwords;
  uint64_t carry = 0;
  for (int64_t i = 0; i < words; ++i) {
    const uint64_t a = i < gwords ? g0[i] & g1[i] : 0;
    // Bit c: samples c - 1 and c both set.
    out[i] = a & (a << 1 | carry);
    carry = a >> 63;
  }
  out[0] |= 1;
  out[(w - 1) >> 6] |= lastBit;
}

// Bit c of out: bits c - 1, c and c + 1 of in all set.
void HorizontalAll(uint64_t* out, const uint64_t* in, int64_t words) {
  for (int64_t i = 0; i < words; ++i) {
    const uint64_t left = in[i] << 1 | (i > 0 ? in[i - 1] >> 63 : 0);
    const uint64_t right = in[i] >> 1 | (i + 1 < words ? in[i + 1] << 63 : 0);
    out[i] = in[i] & left & right;
  }
}

}  // namespace

void ShrunkPixelBits(uint64_t* pixel, const uint64_t* gradient, int32_t width, int32_t height, int32_t threads) {
  if (width <= 0 || height <= 0) return;
  const int64_t w = width;
  const int64_t h = height;
  const int64_t words = BitStride(width);
  // Without an interior every pixel is a frame pixel.
  if (w < 3 || h < 3) {
    std::memset(pixel, 0, static_cast<size_t>(words * h) * sizeof(uint64_t));
    return;
  }
  // The first and last rows are frame; the rows between are written below.
  std::memset(pixel, 0, static_cast<size_t>(words) * sizeof(uint64_t));
  std::memset(pixel + (h - 1) * words, 0, static_cast<size_t>(words) * sizeof(uint64_t));
  // Interior columns only: the frame's and the padding's bits cleared.
  std::vector<uint64_t> interior(static_cast<size_t>(words), ~uint64_t{0});
  interior[0] &= ~uint64_t{1};
  interior[static_cast<size_t>((w - 1) >> 6)] &= ~(uint64_t{1} << ((w - 1) & 63));
  if ((w & 63) != 0) interior[static_cast<size_t>(words - 1)] &= (uint64_t{1} << (w & 63)) - 1;
  ParallelChunks(h - 2, threads, (int64_t{1} << 18) / w + 1, [&](int64_t begin, int64_t end, int32_t) {
    // Three rows of horizontal results rotate; one framed row is scratch.
    std::vector<uint64_t> scratch(static_cast<size_t>(4 * words));
    uint64_t* framed = scratch.data() + 3 * words;
    auto across = [&](int64_t q) { return scratch.data() + (q % 3) * words; };
    auto make = [&](int64_t q) {
      FramedPixelRow(framed, gradient, q, w, h, words);
      HorizontalAll(across(q), framed, words);
    };
    make(begin);
    make(begin + 1);
    for (int64_t r = begin + 1; r < end + 1; ++r) {
      make(r + 1);
      const uint64_t* a = across(r - 1);
      const uint64_t* b = across(r);
      const uint64_t* c = across(r + 1);
      uint64_t* out = pixel + r * words;
      for (int64_t i = 0; i < words; ++i) out[i] = a[i] & b[i] & c[i] & interior[static_cast<size_t>(i)];
    }
  });
}

}  // namespace edgeseg::regions
