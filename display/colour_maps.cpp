#include "display/colour_maps.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>

#include "base/simd.h"
#include "base/two_sum.h"
#include "display/kernels.h"
#include "gradient/roberts.h"
#include "gradient/roberts_simd.h"

namespace edgeseg::display {

namespace {

// One channel of the ramp: 255 within 32 steps of its centre, then 4 less per
// step, 0 from 96 steps away. The centres 191, 127 and 63 make red, green and
// blue; rising ramps that start inside the table therefore begin at 3.
constexpr uint8_t Jet(int centre, int i) {
  const int distance = i < centre ? centre - i : i - centre;
  const int value = 383 - 4 * distance;
  return static_cast<uint8_t>(value > 255 ? 255 : (value < 0 ? 0 : value));
}

}  // namespace

#define EDGESEG_JET4(c, i) Jet(c, i), Jet(c, i + 1), Jet(c, i + 2), Jet(c, i + 3)
#define EDGESEG_JET16(c, i) EDGESEG_JET4(c, i), EDGESEG_JET4(c, i + 4), EDGESEG_JET4(c, i + 8), EDGESEG_JET4(c, i + 12)
#define EDGESEG_JET64(c, i) \
  EDGESEG_JET16(c, i), EDGESEG_JET16(c, i + 16), EDGESEG_JET16(c, i + 32), EDGESEG_JET16(c, i + 48)
#define EDGESEG_JET256(c) EDGESEG_JET64(c, 0), EDGESEG_JET64(c, 64), EDGESEG_JET64(c, 128), EDGESEG_JET64(c, 192)

const uint8_t JetTable[3][256] = {{EDGESEG_JET256(191)}, {EDGESEG_JET256(127)}, {EDGESEG_JET256(63)}};

#undef EDGESEG_JET256
#undef EDGESEG_JET64
#undef EDGESEG_JET16
#undef EDGESEG_JET4

// Pixel byte order: blue, green, red, 0.
// clang-format off
constexpr uint8_t RegionPalette[16][4] = {
    {0xC4, 0xFF, 0x00, 0}, {0x00, 0x00, 0xFF, 0}, {0x00, 0xFF, 0x00, 0}, {0xFF, 0x00, 0x00, 0},
    {0xFF, 0xFF, 0x00, 0}, {0xFF, 0x00, 0xFF, 0}, {0x00, 0xFF, 0xFF, 0}, {0x00, 0x80, 0xFF, 0},
    {0x80, 0x00, 0xFF, 0}, {0x00, 0xFF, 0x80, 0}, {0x80, 0xFF, 0x00, 0}, {0xFF, 0x00, 0x80, 0},
    {0xFF, 0x80, 0x00, 0}, {0x00, 0xC4, 0xFF, 0}, {0x00, 0xFF, 0xC4, 0}, {0xFF, 0x00, 0xC4, 0},
};
// clang-format on

namespace {

// range 0 becomes 1; scale and offset are worked out in extended precision
// and each stored as single, exactly as the per-sample step expects them.
// lo comes in exact (a 32-bit integer or a single), so lo * scale is exact.
JetMap MakeJetMap(float range, const Extended& lo) {
  if (range == 0.0f) range = 1.0f;
  const float scale = ToFloat(Divide(ToExtended(255.0), ToExtended(static_cast<double>(range))));
  const float offset = ToFloat(Multiply(lo, ToExtended(static_cast<double>(scale))));
  return {scale, offset};
}

// s * scale - offset in extended precision (the product is exact, the
// difference rounded to 64 bits), stored as single before clamping: a sample
// at the top of the range can so land just below 255. The clamp order makes
// NaN 0. x is then in [0, 255], where truncation is the floor.
inline uint32_t JetIndex(float s, JetMap map) {
  const Extended product = Multiply(ToExtended(static_cast<double>(s)), ToExtended(static_cast<double>(map.scale)));
  float x = ToFloat(Subtract(product, ToExtended(static_cast<double>(map.offset))));
  if (x > 255.0f) x = 255.0f;
  if (!(x >= 0.0f)) x = 0.0f;
  return static_cast<uint32_t>(x);
}

// Colour table entries as little-endian pixel words: blue in
// the low byte, then green, red, and 0 where the fourth byte goes.
constexpr uint32_t PixelWord(uint32_t blue, uint32_t green, uint32_t red) { return blue | green << 8 | red << 16; }

constexpr std::array<uint32_t, 256> kJetWords = [] {
  std::array<uint32_t, 256> words{};
  for (int i = 0; i < 256; ++i) words[static_cast<size_t>(i)] = PixelWord(Jet(63, i), Jet(127, i), Jet(191, i));
  return words;
}();

// The palette as pixel words, and a label's word: 0 (black) for label 0,
// else its low four bits' entry. Masked rather than branched: labels and
// background alternate freely.
constexpr std::array<uint32_t, 16> kRegionWords = [] {
  std::array<uint32_t, 16> words{};
  for (size_t i = 0; i < 16; ++i) words[i] = PixelWord(RegionPalette[i][0], RegionPalette[i][1], RegionPalette[i][2]);
  return words;
}();

inline uint32_t RegionWord(uint32_t label) {
  return kRegionWords[label & 15] & (0u - static_cast<uint32_t>(label != 0));
}

static_assert(std::endian::native == std::endian::little, "pixel words assume little-endian bytes");

// Writes blue, green and red of one pixel; the fourth byte keeps its value.
inline void PutPixel(uint8_t* pixel, uint32_t colour) {
  uint32_t word;
  std::memcpy(&word, pixel, sizeof word);
  word = (word & 0xFF000000u) | colour;
  std::memcpy(pixel, &word, sizeof word);
}

#if EDGESEG_SSE2
// PutPixel for four neighbouring pixels at once: one 16-byte read and write
// instead of four of 4 bytes.
inline void PutFourPixels(uint8_t* pixels, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) {
  const __m128i colours = _mm_setr_epi32(static_cast<int32_t>(c0), static_cast<int32_t>(c1), static_cast<int32_t>(c2),
                                         static_cast<int32_t>(c3));
  auto* p = reinterpret_cast<__m128i*>(pixels);
  const __m128i fourth = _mm_and_si128(_mm_loadu_si128(p), _mm_set1_epi32(static_cast<int32_t>(0xFF000000u)));
  _mm_storeu_si128(p, _mm_or_si128(fourth, colours));
}
#endif

// Below this many samples JetIndicesGrey maps each sample directly; from
// here on the 65536 evaluations of a full index table cost less than one per
// sample. Both paths give the same bytes.
constexpr int64_t kGreyTableMinSamples = 65536;

// JetIndex(s) for a float sample from double arithmetic. With the product
// s * scale exact in double, the difference p = s * scale - offset is rounded
// once to double here and once to 64 bits in JetIndex before both round to
// single. Either first rounding can change the single result only by landing
// exactly halfway between two singles (it cannot cross such a point), and the
// 64-bit one lands there only if the double one does. So the double result
// decides unless it is such a halfway point: its low 29 significand bits are
// 1 followed by zeros. Below the smallest normal single the halfway points
// differ, but every such x gives index 0 either way.
inline bool HalfwayBetweenSingles(double p) {
  uint64_t bits;
  std::memcpy(&bits, &p, sizeof bits);
  return (bits & 0x1FFFFFFFu) == 0x10000000u;
}

inline uint32_t ClampedIndex(float x) {
  if (x > 255.0f) x = 255.0f;
  if (!(x >= 0.0f)) x = 0.0f;
  return static_cast<uint32_t>(x);
}

// A halfway p decides too when the double subtraction was exact: the 64-bit
// one then gives the same value. That is the common case (an integer sample
// times the scale often looks halfway, and offset is 0 whenever the low end
// is), so only an inexact halfway p takes the extended-precision form.
inline bool ExactDifference(double product, double offset, double p) { return TwoSumError(product, -offset, p) == 0.0; }

inline uint32_t FloatIndex(float s, double scale, double offset, JetMap map) {
  const double product = static_cast<double>(s) * scale;
  const double p = product - offset;
  if (HalfwayBetweenSingles(p) && !ExactDifference(product, offset, p)) return JetIndex(s, map);
  return ClampedIndex(static_cast<float>(p));
}

#if EDGESEG_SSE2
// The first samples of FloatIndicesRowOf, four at a time with the same
// operations: exact products, one double subtraction, the halfway test on the
// low 32 bits of each double (then the exactness test where one looks
// halfway), single rounding, the two clamps (minps/maxps keep NaN to 0 as the
// scalar tests do) and truncation. Returns how many it did.
// The four indices of differences p01 (lanes 0, 1) and p23 (lanes 2, 3):
// each rounded to single, clamped to [0, top] (minps and maxps turn NaN into
// 0 as the scalar tests do) and truncated.
inline __m128i ClampedIndices(__m128d p01, __m128d p23, __m128 top) {
  const __m128 x = _mm_movelh_ps(_mm_cvtpd_ps(p01), _mm_cvtpd_ps(p23));
  return _mm_cvttps_epi32(_mm_max_ps(_mm_min_ps(top, x), _mm_setzero_ps()));
}

// The indices of four samples under a map whose offset is 0
// (FloatIndicesVector<true>'s result): the product of two singles is exact
// in double, so its rounding to single is the single product itself, and
// mulps gives in one step what the double product and its conversion give
// in six. Clamped as ClampedIndices clamps.
inline __m128i ZeroOffsetIndices(__m128 v, __m128 scale, __m128 top) {
  return _mm_cvttps_epi32(_mm_max_ps(_mm_min_ps(top, _mm_mul_ps(v, scale)), _mm_setzero_ps()));
}

template <bool ZeroOffset>
size_t FloatIndicesVector(uint8_t* out, const float* in, size_t width, JetMap map) {
  const double scale = map.scale;
  const double offset = map.offset;
  const __m128d scale2 = _mm_set1_pd(scale);
  const __m128d offset2 = _mm_set1_pd(offset);
  const __m128d negativeOffset2 = _mm_set1_pd(-offset);
  const __m128i lowMask = _mm_set1_epi32(0x1FFFFFFF);
  const __m128i halfway = _mm_set1_epi32(0x10000000);
  const __m128 top = _mm_set1_ps(255.0f);
  // Lanes (bit k for lane k) where p = product - offset was rounded.
  auto inexactLanes = [&](__m128d product, __m128d p) {
    return _mm_movemask_pd(_mm_cmpneq_pd(TwoSumErrorLanes(product, negativeOffset2, p), _mm_setzero_pd()));
  };
  size_t c = 0;
  for (; c + 4 <= width; c += 4) {
    const __m128 v = _mm_loadu_ps(in + c);
    const __m128d product01 = _mm_mul_pd(_mm_cvtps_pd(v), scale2);
    const __m128d product23 = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), scale2);
    const __m128d p01 = ZeroOffset ? product01 : _mm_sub_pd(product01, offset2);
    const __m128d p23 = ZeroOffset ? product23 : _mm_sub_pd(product23, offset2);
    if (!ZeroOffset) {
      const __m128i low =
          _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(p01), _mm_castpd_ps(p23), _MM_SHUFFLE(2, 0, 2, 0)));
      const int halfwayLanes = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(low, lowMask), halfway)));
      if (halfwayLanes != 0 &&
          (halfwayLanes & (inexactLanes(product01, p01) | (inexactLanes(product23, p23) << 2))) != 0) {
        for (size_t k = c; k < c + 4; ++k) out[k] = static_cast<uint8_t>(FloatIndex(in[k], scale, offset, map));
        continue;
      }
    }
    const __m128i index = ClampedIndices(p01, p23, top);
    // Four 32-bit indices of 0..255 packed into four bytes.
    const __m128i words = _mm_packs_epi32(index, index);
    const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(out + c, &bytes, 4);
  }
  return c;
}
#else
template <bool ZeroOffset>
size_t FloatIndicesVector(uint8_t*, const float*, size_t, JetMap) {
  return 0;
}
#endif

// Jet indices of one row of float samples. With a zero offset (the low end
// of the range is 0, as for nearly every gradient) p is the exact product and
// no sample needs the extended-precision form.
template <bool ZeroOffset>
void FloatIndicesRowOf(uint8_t* out, const float* in, size_t width, JetMap map) {
  const double scale = map.scale;
  const double offset = map.offset;
  for (size_t c = FloatIndicesVector<ZeroOffset>(out, in, width, map); c < width; ++c) {
    out[c] = static_cast<uint8_t>(FloatIndex(in[c], scale, offset, map));
  }
}

void FloatIndicesRow(uint8_t* out, const float* in, size_t width, JetMap map) {
  if (map.offset == 0.0f) {
    FloatIndicesRowOf<true>(out, in, width, map);
  } else {
    FloatIndicesRowOf<false>(out, in, width, map);
  }
}

// Gradient samples painted at a time through the general form's buffers.
constexpr int32_t kGradientSpan = 256;

// count <= kGradientSpan gradient samples from image rows top and bottom,
// painted through the three general steps: the samples, their indices, their
// colours.
void PaintGradientSpan(uint8_t* pixels, const uint16_t* top, const uint16_t* bottom, int32_t count, JetMap map) {
  float gradient[kGradientSpan];
  uint8_t indices[kGradientSpan];
  gradient::RobertsGradientRow(gradient, top, bottom, static_cast<size_t>(count));
  JetIndicesFloat(indices, gradient, count, 1, map);
  PaintJetRow(pixels, indices, count);
}

#if EDGESEG_SSE2
// The colours of four indices (each 0..255) onto four pixels.
inline void PutFourJetPixels(uint8_t* pixels, __m128i index) {
  const LanePairs lanes = TakeLanes(index);
  PutFourPixels(pixels, kJetWords[lanes.low & 0xFF], kJetWords[lanes.low >> 32], kJetWords[lanes.high & 0xFF],
                kJetWords[lanes.high >> 32]);
}
#endif

}  // namespace

JetMap FloatJetMap(float lo, float hi) {
  // The difference of the two singles in extended precision, stored as single.
  const float range = ToFloat(Subtract(ToExtended(static_cast<double>(hi)), ToExtended(static_cast<double>(lo))));
  return MakeJetMap(range, ToExtended(static_cast<double>(lo)));
}

JetMap GreyJetMap(int32_t lo, int32_t hi) {
  // The range is the 32-bit difference (wrapping as 32-bit arithmetic does)
  // converted to single.
  const auto range = static_cast<int32_t>(static_cast<int64_t>(hi) - static_cast<int64_t>(lo));
  return MakeJetMap(static_cast<float>(range), ToExtended(int64_t{lo}));
}

void JetIndicesGrey(uint8_t* indices, const uint16_t* samples, int32_t width, int32_t height, int32_t lo, int32_t hi) {
  if (width <= 0 || height <= 0) return;
  const JetMap map = GreyJetMap(lo, hi);
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  // A 16-bit sample is exact as a single, so the float samples' fast form
  // applies (its product with the scale is exact in double too).
  const double scale = map.scale;
  const double offset = map.offset;
  if (static_cast<int64_t>(n) < kGreyTableMinSamples) {
    for (size_t i = 0; i < n; ++i) indices[i] = static_cast<uint8_t>(FloatIndex(samples[i], scale, offset, map));
    return;
  }
  const std::unique_ptr<uint8_t[]> table(new uint8_t[65536]);
  for (uint32_t s = 0; s < 65536; ++s)
    table[s] = static_cast<uint8_t>(FloatIndex(static_cast<float>(s), scale, offset, map));
  for (size_t i = 0; i < n; ++i) indices[i] = table[samples[i]];
}

void JetIndicesFloat(uint8_t* indices, const float* samples, int32_t width, int32_t height, JetMap map) {
  if (width <= 0 || height <= 0) return;
  const size_t w = static_cast<size_t>(width);
  for (size_t r = 0; r < static_cast<size_t>(height); ++r) FloatIndicesRow(indices + r * w, samples + r * w, w, map);
}

void PaintJetRow(uint8_t* pixels, const uint8_t* indices, int32_t width) {
  for (int32_t c = 0; c < width; ++c) PutPixel(pixels + 4 * static_cast<size_t>(c), kJetWords[indices[c]]);
}

uint32_t JetPixelWord(uint8_t index) { return kJetWords[index]; }

uint16_t GreyTableLast(int32_t lo, int32_t hi) {
  return static_cast<uint16_t>(lo <= hi ? std::clamp(int64_t{hi} + 1, int64_t{0}, int64_t{65535}) : 65535);
}

void PaintSampleWordsRow(uint8_t* pixels, const uint16_t* samples, const uint32_t* words, int32_t width,
                         uint16_t last) {
  const auto word = [&](int32_t c) { return words[std::min(samples[c], last)]; };
  int32_t c = 0;
#if EDGESEG_SSE2
  // Four pixels a step: one 16-byte read and write instead of four of 4
  // bytes (docs/performance.md).
  for (; c + 4 <= width; c += 4) {
    PutFourPixels(pixels + 4 * static_cast<size_t>(c), word(c), word(c + 1), word(c + 2), word(c + 3));
  }
#endif
  for (; c < width; ++c) PutPixel(pixels + 4 * static_cast<size_t>(c), word(c));
}

namespace detail {

void JetGreyRowFrom(uint8_t* pixels, const uint16_t* samples, int32_t width, JetMap map, int32_t c) {
  const double scale = map.scale;
  const double offset = map.offset;
  uint8_t indices[kGradientSpan];
  for (; c < width; c += kGradientSpan) {
    const int32_t n = std::min(kGradientSpan, width - c);
    for (int32_t i = 0; i < n; ++i) indices[i] = static_cast<uint8_t>(FloatIndex(samples[c + i], scale, offset, map));
    PaintJetRow(pixels + 4 * static_cast<size_t>(c), indices, n);
  }
}

void JetGradientRowFrom(uint8_t* pixels, const uint16_t* top, const uint16_t* bottom, int32_t count, JetMap map,
                        int32_t c) {
#if EDGESEG_SSE2
  if (map.offset == 0.0f) {
    // Eight samples from registers to pixels; the few the registers cannot
    // give exactly take the general form, as does the row's tail.
    const __m128 scale = _mm_set1_ps(map.scale);
    const __m128 topIndex = _mm_set1_ps(255.0f);
    for (; c + 8 <= count; c += 8) {
      uint8_t* out = pixels + 4 * static_cast<size_t>(c);
      __m128 low;
      __m128 high;
      if (gradient::EightMagnitudes(top + c, bottom + c, low, high)) {
        PutFourJetPixels(out, ZeroOffsetIndices(low, scale, topIndex));
        PutFourJetPixels(out + 16, ZeroOffsetIndices(high, scale, topIndex));
      } else {
        PaintGradientSpan(out, top + c, bottom + c, 8, map);
      }
    }
  }
#endif
  for (; c < count; c += kGradientSpan) {
    PaintGradientSpan(pixels + 4 * static_cast<size_t>(c), top + c, bottom + c, std::min(kGradientSpan, count - c),
                      map);
  }
}

void RegionWordsFrom(uint32_t* words, const uint32_t* labels, int32_t width, int32_t c) {
#if EDGESEG_SSE2
  // Labels come in runs: four equal ones take one colour for all four.
  for (; c + 4 <= width; c += 4) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(labels + c));
    const uint32_t label = labels[c];
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(four, _mm_set1_epi32(static_cast<int32_t>(label)))) == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(words + c), _mm_set1_epi32(static_cast<int32_t>(RegionWord(label))));
      continue;
    }
    for (int32_t k = c; k < c + 4; ++k) words[k] = RegionWord(labels[k]);
  }
#endif
  for (; c < width; ++c) words[c] = RegionWord(labels[c]);
}

void JetGreyRowBaseline(uint8_t* pixels, const uint16_t* samples, int32_t width, JetMap map) {
  JetGreyRowFrom(pixels, samples, width, map, 0);
}

void JetGradientRowBaseline(uint8_t* pixels, const uint16_t* top, const uint16_t* bottom, int32_t count, JetMap map) {
  JetGradientRowFrom(pixels, top, bottom, count, map, 0);
}

void RegionWordsBaseline(uint32_t* words, const uint32_t* labels, int32_t width) {
  RegionWordsFrom(words, labels, width, 0);
}

}  // namespace detail

}  // namespace edgeseg::display
