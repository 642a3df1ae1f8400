// The previews' rows with AVX-512 (F, BW), sixteen pixels at a time: the
// input and gradient previews' from samples (or Roberts samples from two
// image rows), the jet colours computed in the registers and written with a
// masked store that leaves every fourth byte as it was; the region
// preview's words from labels, the palette in one register. The registers'
// loops are compiled for those instructions alone (the rest of the build
// stays SSE2) and run only where CanRun(KernelForm::kAvx512).
#include <algorithm>
#include <array>

#include "base/simd.h"
#include "display/kernels.h"

#if EDGESEG_SSE2
#include "gradient/roberts_avx512.h"

namespace edgeseg::display::detail {

EDGESEG_AVX512_BEGIN

namespace {

// The jet colour of each 32-bit lane's index (0..255) in its first three
// bytes. Each channel is 255 within 32 steps of its centre, then 4 less per
// step down to 0 (the ramp of the colour table); in unsigned bytes with
// saturation: e = |i - centre| - 32 (0 below), 255 - 4e, where 4e saturates
// to 255 from e = 64 on and so gives 0 exactly where 383 - 4 |i - centre| is
// negative.
EDGESEG_AVX512_BW inline __m512i JetColours(__m512i index) {
  // Byte 0 of each lane into bytes 0, 1 and 2 (blue, green and red).
  const __m512i spread = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1));
  const __m512i i = _mm512_shuffle_epi8(index, spread);
  const __m512i centres = _mm512_set1_epi32(63 | 127 << 8 | 191 << 16);
  const __m512i distance = _mm512_or_si512(_mm512_subs_epu8(i, centres), _mm512_subs_epu8(centres, i));
  __m512i e = _mm512_subs_epu8(distance, _mm512_set1_epi8(32));
  e = _mm512_adds_epu8(e, e);
  e = _mm512_adds_epu8(e, e);
  return _mm512_subs_epu8(_mm512_set1_epi8(-1), e);
}

// The indices of sixteen samples under a map whose offset is 0: the single
// product with the scale, clamped to [0, 255] (in the order the general form
// clamps) and truncated.
EDGESEG_AVX512_BW inline __m512i ZeroOffsetIndices(__m512 v, __m512 scales) {
  return _mm512_cvttps_epi32(
      _mm512_max_ps(_mm512_min_ps(_mm512_set1_ps(255.0f), _mm512_mul_ps(v, scales)), _mm512_setzero_ps()));
}

// The colours of sixteen indices onto sixteen pixels: blue, green and red of
// each, the fourth bytes not written.
EDGESEG_AVX512_BW inline void PutSixteenPixels(uint8_t* pixels, __m512i index) {
  _mm512_mask_storeu_epi8(pixels, 0x7777777777777777, JetColours(index));
}

// The pixels of a range [0, hi] (a map whose offset is 0 and whose single
// scale is `scale`: the index of a sample is its single product with the
// scale, clamped and truncated), sixteen samples at a time; returns how many
// it painted, count rounded down to a multiple of sixteen.
EDGESEG_AVX512_BW int32_t PaintZeroOffsetGreyAvx512(uint8_t* pixels, const uint16_t* samples, int32_t count,
                                                    float scale) {
  const __m512 scales = _mm512_set1_ps(scale);
  int32_t c = 0;
  for (; c + 16 <= count; c += 16) {
    // A 16-bit sample is an exact single.
    const __m512i s = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + c)));
    PutSixteenPixels(pixels + 4 * static_cast<int64_t>(c), ZeroOffsetIndices(_mm512_cvtepi32_ps(s), scales));
  }
  return c;
}

// The region words of labels[0, n), n count rounded down to a multiple of
// sixteen; returns n. palette: the sixteen palette words, label k taking
// palette[k & 15] and label 0 taking 0.
EDGESEG_AVX512_BW int32_t PaintRegionWordsAvx512(uint32_t* words, const uint32_t* labels, int32_t count,
                                                 const uint32_t* palette) {
  const __m512i colours = _mm512_loadu_si512(palette);
  int32_t c = 0;
  for (; c + 16 <= count; c += 16) {
    // vpermd takes the low four bits of each label as the palette index.
    const __m512i label = _mm512_loadu_si512(labels + c);
    const __mmask16 labelled = _mm512_test_epi32_mask(label, label);
    _mm512_storeu_si512(words + c, _mm512_maskz_permutexvar_epi32(labelled, label, colours));
  }
  return c;
}

// The gradient pixels of a range [0, hi] from the start of the row sixteen
// samples at a time. Stops before the first sixteen it cannot give exactly
// (a pixel read of 2^15 or more, a sum of squares of 2^24 or more) and where
// fewer than sixteen remain; returns how many it painted. Reads top[0, n]
// and bottom[0, n] for the n it paints.
EDGESEG_AVX512_BW int32_t PaintZeroOffsetJetAvx512(uint8_t* pixels, const uint16_t* top, const uint16_t* bottom,
                                                   int32_t count, float scale) {
  const __m512 scales = _mm512_set1_ps(scale);
  const __m512i largestExact = _mm512_set1_epi32((1 << 24) - 1);
  int32_t c = 0;
  for (; c + 16 <= count; c += 16) {
    __m512i sums;
    if (!gradient::SixteenSumsOfSquares(top + c, bottom + c, sums)) break;
    // Below 2^24 a sum is an exact single, and its single root is the
    // general form's sample (EightMagnitudes); with offset 0 the single
    // product is the index's (ZeroOffsetIndices).
    if (_mm512_cmpgt_epi32_mask(sums, largestExact) != 0) break;
    const __m512 v = _mm512_sqrt_ps(_mm512_cvtepi32_ps(sums));
    PutSixteenPixels(pixels + 4 * static_cast<int64_t>(c), ZeroOffsetIndices(v, scales));
  }
  return c;
}

}  // namespace

EDGESEG_AVX512_END

void JetGreyRowAvx512(uint8_t* pixels, const uint16_t* samples, int32_t width, JetMap map) {
  const int32_t c = map.offset == 0.0f ? PaintZeroOffsetGreyAvx512(pixels, samples, std::max(width, 0), map.scale) : 0;
  JetGreyRowFrom(pixels, samples, width, map, c);
}

void JetGradientRowAvx512(uint8_t* pixels, const uint16_t* top, const uint16_t* bottom, int32_t count, JetMap map) {
  int32_t c = 0;
  if (map.offset == 0.0f) {
    // Sixteen at a time until a sixteen the registers cannot give exactly,
    // which the baseline form takes; the tail is left to it too.
    while (count - c >= 16) {
      c += PaintZeroOffsetJetAvx512(pixels + 4 * static_cast<size_t>(c), top + c, bottom + c, count - c, map.scale);
      if (count - c < 16) break;
      JetGradientRowFrom(pixels + 4 * static_cast<size_t>(c), top + c, bottom + c, 16, map, 0);
      c += 16;
    }
  }
  JetGradientRowFrom(pixels, top, bottom, count, map, c);
}

void RegionWordsAvx512(uint32_t* words, const uint32_t* labels, int32_t width) {
  // RegionPalette as pixel words (blue in the low byte), in one register.
  static const std::array<uint32_t, 16> palette = [] {
    std::array<uint32_t, 16> p{};
    for (size_t i = 0; i < 16; ++i) {
      p[i] = uint32_t{RegionPalette[i][0]} | uint32_t{RegionPalette[i][1]} << 8 | uint32_t{RegionPalette[i][2]} << 16;
    }
    return p;
  }();
  RegionWordsFrom(words, labels, width, PaintRegionWordsAvx512(words, labels, width, palette.data()));
}

}  // namespace edgeseg::display::detail
#endif
