#include "gradient/roberts.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <vector>

#include "base/parallel.h"
#include "base/simd.h"
#include "gradient/kernels.h"
#include "gradient/roberts_simd.h"
#include "regions/bit_mask.h"

namespace edgeseg::gradient {

namespace {

// The exact sum of squares of the sample from top[0, 1] and bottom[0, 1],
// for any pixels: each square is below 2^32 and the sum below 2^34.
inline int64_t SumOfSquares(const uint16_t* top, const uint16_t* bottom) {
  const int64_t d1 = int64_t{top[0]} - bottom[1];
  const int64_t d2 = int64_t{top[1]} - bottom[0];
  return d1 * d1 + d2 * d2;
}

// The gradient sample of an exact sum of squares: the sum is an exact
// double, and its root is rounded once, to single precision.
inline float Magnitude(int64_t sum) { return static_cast<float>(std::sqrt(static_cast<double>(sum))); }

#if EDGESEG_SSE2
// Four samples of any pixels, where EightMagnitudes cannot take them, with
// the values of Magnitude(SumOfSquares): exact int32 differences, exact
// double squares and sum, sqrtpd, and one rounding to float, so the result
// is identical bit for bit. Images stretched to 16 bits take this form for
// most of their bright samples, hence a vector form of its own rather than
// the scalar one (docs/performance.md).
inline void GradientQuad(float* out, const uint16_t* top, const uint16_t* bottom, __m128i zero) {
  const __m128i a = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top)), zero);
  const __m128i b = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top + 1)), zero);
  const __m128i c = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom)), zero);
  const __m128i d = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom + 1)), zero);
  const __m128i d1 = _mm_sub_epi32(a, d);
  const __m128i d2 = _mm_sub_epi32(b, c);
  const __m128d d1Low = _mm_cvtepi32_pd(d1);
  const __m128d d2Low = _mm_cvtepi32_pd(d2);
  const __m128d d1High = _mm_cvtepi32_pd(_mm_unpackhi_epi64(d1, d1));
  const __m128d d2High = _mm_cvtepi32_pd(_mm_unpackhi_epi64(d2, d2));
  const __m128d sumLow = _mm_add_pd(_mm_mul_pd(d1Low, d1Low), _mm_mul_pd(d2Low, d2Low));
  const __m128d sumHigh = _mm_add_pd(_mm_mul_pd(d1High, d1High), _mm_mul_pd(d2High, d2High));
  const __m128 low = _mm_cvtpd_ps(_mm_sqrt_pd(sumLow));
  const __m128 high = _mm_cvtpd_ps(_mm_sqrt_pd(sumHigh));
  _mm_storeu_ps(out, _mm_movelh_ps(low, high));
}

// The first samples of a row of count, as GradientRow gives them; returns
// how many it did (a multiple of four).
size_t GradientRowVector(float* out, const uint16_t* top, const uint16_t* bottom, size_t count) {
  size_t x = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; x + 8 <= count; x += 8) {
    __m128 low;
    __m128 high;
    if (EightMagnitudes(top + x, bottom + x, low, high)) {
      _mm_storeu_ps(out + x, low);
      _mm_storeu_ps(out + x + 4, high);
      continue;
    }
    for (size_t k = x; k < x + 8; k += 4) GradientQuad(out + k, top + k, bottom + k, zero);
  }
  for (; x + 4 <= count; x += 4) GradientQuad(out + x, top + x, bottom + x, zero);
  return x;
}

#else
size_t GradientRowVector(float*, const uint16_t*, const uint16_t*, size_t) { return 0; }
#endif

// count gradient samples from two neighbouring image rows; reads top[0..count]
// and bottom[0..count].
void GradientRow(float* out, const uint16_t* top, const uint16_t* bottom, size_t count) {
  for (size_t x = GradientRowVector(out, top, bottom, count); x < count; ++x) {
    out[x] = Magnitude(SumOfSquares(top + x, bottom + x));
  }
}

// Bit k set when gradient sample k of a row (from image rows top and
// bottom) is above the threshold, for count samples (at most 64): compared
// as exact sums of squares against `most`, the largest sum whose magnitude
// is at or below the threshold.
inline uint64_t SumBits(const uint16_t* top, const uint16_t* bottom, size_t count, int64_t most) {
  uint64_t bits = 0;
  for (size_t k = 0; k < count; ++k) bits |= static_cast<uint64_t>(SumOfSquares(top + k, bottom + k) > most) << k;
  return bits;
}

#if EDGESEG_SSE2
// SumBits of 64 samples, eight at a time where every pixel is below 2^15:
// there the differences fit int16 and pmaddwd forms the exact sums (below
// 2^31), compared as int32 with `most` clamped to int32 (no such sum exceeds
// a larger one).
inline uint64_t SumBits64(const uint16_t* top, const uint16_t* bottom, int64_t most) {
  const __m128i limit = _mm_set1_epi32(static_cast<int32_t>(std::min<int64_t>(most, INT32_MAX)));
  uint64_t bits = 0;
  for (size_t k = 0; k < 64; k += 8) {
    __m128i low;
    __m128i high;
    if (!EightSumsOfSquares(top + k, bottom + k, low, high)) {
      bits |= SumBits(top + k, bottom + k, 8, most) << k;
      continue;
    }
    const int above = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(low, limit))) |
                      _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(high, limit))) << 4;
    bits |= static_cast<uint64_t>(above) << k;
  }
  return bits;
}
#else
inline uint64_t SumBits64(const uint16_t* top, const uint16_t* bottom, int64_t most) {
  return SumBits(top, bottom, 64, most);
}
#endif

// The largest sum of squares whose Magnitude is at or below threshold; -1
// when no sum's is. The magnitude never falls as the sum rises, so a sample
// is above the threshold exactly when its sum exceeds this.
int64_t LargestSumAtMost(float threshold) {
  constexpr int64_t kMostSum = int64_t{2} * 65535 * 65535;
  if (std::isnan(threshold) || Magnitude(kMostSum) <= threshold) return kMostSum;
  if (Magnitude(0) > threshold) return -1;
  int64_t low = 0;  // Magnitude(low) <= threshold < Magnitude(high)
  int64_t high = kMostSum;
  while (high - low > 1) {
    const int64_t middle = low + (high - low) / 2;
    (Magnitude(middle) <= threshold ? low : high) = middle;
  }
  return low;
}

// Rows per part: enough work per thread to pay for starting it.
constexpr int64_t kMinPartSamples = int64_t{1} << 16;

}  // namespace

void RobertsGradientRow(float* gradient, const uint16_t* top, const uint16_t* bottom, size_t count) {
  GradientRow(gradient, top, bottom, count);
}

void RobertsGradient(float* gradient, const uint16_t* image, int32_t width, int32_t height, int64_t stride,
                     int32_t threads) {
  if (width < 2 || height < 2) return;
  const size_t gw = static_cast<size_t>(width) - 1;
  const auto s = static_cast<size_t>(stride);
  ParallelChunks(height - 1, threads, kMinPartSamples / width + 1, [&](int64_t begin, int64_t end, int32_t) {
    for (auto y = static_cast<size_t>(begin); y < static_cast<size_t>(end); ++y) {
      GradientRow(gradient + y * gw, image + y * s, image + (y + 1) * s, gw);
    }
  });
}

void BinariseGradientBits(uint64_t* mask, const uint16_t* image, int32_t width, int32_t height, int64_t stride,
                          float threshold, int32_t threads) {
  detail::BinariseGradientBits(mask, image, width, height, stride, threshold, threads, detail::ChosenKernels());
}

void BinariseGradientColumns(uint64_t* columns, const uint16_t* image, int32_t width, int32_t height, int64_t stride,
                             float threshold, int32_t threads) {
  detail::BinariseGradientColumns(columns, image, width, height, stride, threshold, threads, detail::ChosenKernels());
}

namespace detail {

size_t BitWordsBaseline(uint64_t* out, const uint16_t* top, const uint16_t* bottom, size_t words, int64_t most) {
  for (size_t i = 0; i < words; ++i) out[i] = SumBits64(top + 64 * i, bottom + 64 * i, most);
  return words;
}

namespace {

// The bits of count gradient samples from image rows top and bottom (reads
// top[0, count] and bottom[0, count]) into BitStride(count) words of out,
// the last word's bits beyond count 0. most: the largest exact sum of
// squares at or below the threshold. The whole words go to the kernel, a
// word it cannot take to the baseline form and the rest to the kernel
// again; then the last word's samples, if the row ends inside one.
void RowBits(uint64_t* out, const uint16_t* top, const uint16_t* bottom, size_t count, int64_t most,
             const GradientKernels& kernels) {
  const size_t words = (count + 63) / 64;
  const size_t whole = count / 64;
  size_t i = 0;
  while ((i += kernels.bitWords(out + i, top + 64 * i, bottom + 64 * i, whole - i, most)) < whole) {
    out[i] = SumBits64(top + 64 * i, bottom + 64 * i, most);
    ++i;
  }
  if (i < words) out[i] = SumBits(top + 64 * i, bottom + 64 * i, count - 64 * i, most);
}

}  // namespace

void BinariseGradientBits(uint64_t* mask, const uint16_t* image, int32_t width, int32_t height, int64_t stride,
                          float threshold, int32_t threads, const GradientKernels& kernels) {
  if (width < 2 || height < 2) return;
  const auto s = static_cast<size_t>(stride);
  const size_t gw = static_cast<size_t>(width) - 1;
  const auto words = static_cast<size_t>(regions::BitStride(width - 1));
  const int64_t most = LargestSumAtMost(threshold);
  ParallelChunks(height - 1, threads, kMinPartSamples / width + 1, [&](int64_t begin, int64_t end, int32_t) {
    for (auto y = static_cast<size_t>(begin); y < static_cast<size_t>(end); ++y) {
      RowBits(mask + y * words, image + y * s, image + (y + 1) * s, gw, most, kernels);
    }
  });
}

void BinariseGradientColumns(uint64_t* columns, const uint16_t* image, int32_t width, int32_t height, int64_t stride,
                             float threshold, int32_t threads, const GradientKernels& kernels) {
  if (width < 2 || height < 2) return;
  const int64_t w = width;
  const int64_t gw = w - 1;
  const int64_t gh = int64_t{height} - 1;
  const int64_t rowWords = regions::BitStride(width - 1);
  const int64_t columnWords = regions::BitStride(height - 1);
  const int64_t most = LargestSumAtMost(threshold);
  // Blocks of 64 gradient rows, a few to a call, so that the rows' bits are
  // still in the cache when they are transposed.
  constexpr int64_t kBlocksACall = 16;
  ParallelChunks(columnWords, threads, kMinPartSamples / (64 * w) + 1, [&](int64_t begin, int64_t end, int32_t) {
    std::vector<uint64_t> rows(static_cast<size_t>(64 * kBlocksACall * rowWords));
    // Rows of one word, packed: the samples of the rows laid end to end are
    // made at once, as one long row (the sample that reads across a row end
    // is left out), and each row's bits taken from there. Rows with samples
    // between them go one by one: those samples are not the image's.
    const bool alongRows = rowWords == 1 && stride == w;
    std::vector<uint64_t> along(alongRows ? static_cast<size_t>(kBlocksACall * w + 1) : 0);
    uint64_t square[64];
    for (int64_t block = begin; block < end; block += kBlocksACall) {
      const int64_t blocks = std::min(kBlocksACall, end - block);
      const int64_t first = 64 * block;
      const int64_t count = std::min(64 * blocks, gh - first);
      const uint16_t* top = image + first * stride;
      if (alongRows) {
        RowBits(along.data(), top, top + w, static_cast<size_t>(count * w - 1), most, kernels);
        const uint64_t field = (uint64_t{2} << (gw - 1)) - 1;
        for (int64_t y = 0; y < count; ++y) {
          const auto at = static_cast<size_t>(y * w);
          const size_t shift = at & 63;
          uint64_t bits = along[at >> 6] >> shift;
          if (shift != 0 && shift + static_cast<size_t>(gw) > 64) bits |= along[(at >> 6) + 1] << (64 - shift);
          rows[static_cast<size_t>(y)] = bits & field;
        }
      } else {
        BinariseGradientBits(rows.data(), top, width, static_cast<int32_t>(count + 1), stride, threshold, 1, kernels);
      }
      // Rows beyond the grid's last are 0, as the padding of the columns.
      std::fill(rows.begin() + count * rowWords, rows.begin() + 64 * blocks * rowWords, uint64_t{0});
      for (int64_t b = 0; b < blocks; ++b) {
        for (int64_t word = 0; word < rowWords; ++word) {
          for (int64_t k = 0; k < 64; ++k) square[k] = rows[static_cast<size_t>((64 * b + k) * rowWords + word)];
          regions::TransposeBits64(square);
          const int64_t last = std::min<int64_t>(64, gw - 64 * word);
          for (int64_t j = 0; j < last; ++j) columns[(64 * word + j) * columnWords + block + b] = square[j];
        }
      }
    }
  });
}

}  // namespace detail

}  // namespace edgeseg::gradient
