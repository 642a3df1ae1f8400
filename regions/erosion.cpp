#include "regions/erosion.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/parallel.h"
#include "regions/bit_mask.h"

namespace edgeseg::regions {

namespace {

// Words [lo, hi) of row q of the moved pixel mask with the frame counted as
// set, into out[0, hi - lo): the frame rows all set; an interior row's pixel
// c (1 .. w - 2) set when gradient samples c - 1 and c of gradient rows
// q - 1 and q are, its columns 0 and w - 1 set. Padding bits stay 0.
void FramedPixelRow(uint64_t* out, const uint64_t* gradient, int64_t q, int64_t w, int64_t h, int64_t words, int64_t lo,
                    int64_t hi) {
  const int64_t tail = w & 63;
  if (q == 0 || q == h - 1) {
    for (int64_t i = lo; i < hi; ++i) out[i - lo] = ~uint64_t{0};
    if (tail != 0 && hi == words) out[hi - 1 - lo] = (uint64_t{1} << tail) - 1;
    return;
  }
  // The gradient mask's rows are BitStride(w - 1) words, which is `words`
  // or one fewer.
  const int64_t gwords = BitStride(static_cast<int32_t>(w - 1));
  const uint64_t* g0 = gradient + (q - 1) * gwords;
  const uint64_t* g1 = gradient + q * gwords;
  const auto both = [&](int64_t i) { return i < gwords ? g0[i] & g1[i] : uint64_t{0}; };
  uint64_t carry = lo > 0 ? both(lo - 1) >> 63 : 0;
  for (int64_t i = lo; i < hi; ++i) {
    const uint64_t a = both(i);
    // Bit c: samples c - 1 and c both set.
    out[i - lo] = a & (a << 1 | carry);
    carry = a >> 63;
  }
  if (lo == 0) out[0] |= 1;
  const int64_t last = (w - 1) >> 6;
  if (last >= lo && last < hi) out[last - lo] |= uint64_t{1} << ((w - 1) & 63);
}

// Bit c of out[i]: bits c - 1, c and c + 1 of in[off + i] all set, for i
// below n; in holds count words, beyond which everything is 0.
void HorizontalAll(uint64_t* out, const uint64_t* in, int64_t off, int64_t n, int64_t count) {
  for (int64_t i = 0; i < n; ++i) {
    const int64_t j = off + i;
    const uint64_t left = in[j] << 1 | (j > 0 ? in[j - 1] >> 63 : 0);
    const uint64_t right = in[j] >> 1 | (j + 1 < count ? in[j + 1] << 63 : 0);
    out[i] = in[j] & left & right;
  }
}

// Words a span of the rows takes at most: rows of more are made a span at a
// time, so that the scratch stays small however long the rows (the
// transposed masks of tall narrow images, or very wide ones).
constexpr int64_t kSpanWords = 4096;

}  // namespace

void TransferAndErode(uint64_t* pixel, const uint64_t* gradient, int32_t width, int32_t height, int32_t threads) {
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
  // The frame columns' bits, cleared in every interior row (the padding's
  // are 0 already).
  const int64_t lastWord = (w - 1) >> 6;
  const uint64_t lastBit = uint64_t{1} << ((w - 1) & 63);
  // The work is cut into spans of words, and each span's rows into chunks.
  const int64_t spans = (words + kSpanWords - 1) / kSpanWords;
  const int64_t rowChunk = std::max<int64_t>(1, (int64_t{1} << 18) / w);
  const int64_t chunks = (h - 2 + rowChunk - 1) / rowChunk;
  ParallelChunks(spans * chunks, threads, 1, [&](int64_t first, int64_t last, int32_t) {
    // Three rows of horizontal results rotate; one framed row, a word wider
    // on either side, is scratch.
    const int64_t most = std::min(words, kSpanWords);
    std::vector<uint64_t> scratch(static_cast<size_t>(3 * most + most + 2));
    uint64_t* framed = scratch.data() + 3 * most;
    for (int64_t item = first; item < last; ++item) {
      const int64_t s0 = item / chunks * kSpanWords;
      const int64_t s1 = std::min(words, s0 + kSpanWords);
      const int64_t n = s1 - s0;
      const int64_t lo = std::max<int64_t>(0, s0 - 1);
      const int64_t hi = std::min(words, s1 + 1);
      const int64_t begin = item % chunks * rowChunk;
      const int64_t end = std::min(h - 2, begin + rowChunk);
      auto across = [&](int64_t q) { return scratch.data() + (q % 3) * most; };
      auto make = [&](int64_t q) {
        FramedPixelRow(framed, gradient, q, w, h, words, lo, hi);
        HorizontalAll(across(q), framed, s0 - lo, n, hi - lo);
      };
      make(begin);
      make(begin + 1);
      for (int64_t r = begin + 1; r < end + 1; ++r) {
        make(r + 1);
        const uint64_t* a = across(r - 1);
        const uint64_t* b = across(r);
        const uint64_t* c = across(r + 1);
        uint64_t* out = pixel + r * words;
        for (int64_t i = 0; i < n; ++i) out[s0 + i] = a[i] & b[i] & c[i];
        if (s0 == 0) out[0] &= ~uint64_t{1};
        if (lastWord >= s0 && lastWord < s1) out[lastWord] &= ~lastBit;
      }
    }
  });
}

}  // namespace edgeseg::regions
