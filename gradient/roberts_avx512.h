// The Roberts-cross sum of squares at AVX-512 width (F, BW), sixteen samples
// at a time, for the files that hold AVX-512 forms of kernels (compiled for
// those instructions alone, called only where CanRun(KernelForm::kAvx512)).
// Include only where EDGESEG_SSE2 holds. Samples k..k+15 of a gradient row
// come from image rows top and bottom: sample k reads top[k], top[k + 1],
// bottom[k] and bottom[k + 1], so sixteen read top[0, 16] and bottom[0, 16].
#pragma once

#include <immintrin.h>

#include <cstdint>

// Compiles a function for AVX-512 F and BW; the rest of the build stays SSE2.
#define EDGESEG_AVX512_BW __attribute__((target("avx512f,avx512bw")))

// Bracket the AVX-512 functions of a file. GCC 12's unmasked AVX-512
// intrinsics start from an "undefined" register that its flow analysis then
// reports as maybe uninitialised once inlined; the warning is silenced
// between the two and nowhere else.
#if defined(__GNUC__) && !defined(__clang__)
#define EDGESEG_AVX512_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define EDGESEG_AVX512_END _Pragma("GCC diagnostic pop")
#else
#define EDGESEG_AVX512_BEGIN
#define EDGESEG_AVX512_END
#endif

namespace edgeseg::gradient {

EDGESEG_AVX512_BEGIN

// The exact sums (p(x, y) - p(x+1, y+1))^2 + (p(x+1, y) - p(x, y+1))^2 of
// sixteen samples, sample k in lane k, when every pixel read is below 2^15:
// the differences then fit int16 and pmaddwd forms the sums, below 2^31.
// False where a pixel is not.
EDGESEG_AVX512_BW inline bool SixteenSumsOfSquares(const uint16_t* top, const uint16_t* bottom, __m512i& sums) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 1));
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom));
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 1));
  const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
  if (!_mm256_testz_si256(any, _mm256_set1_epi16(static_cast<int16_t>(0x8000)))) return false;
  const __m256i d1 = _mm256_sub_epi16(a, d);
  const __m256i d2 = _mm256_sub_epi16(b, c);
  // Lane k holds the pair (d1[k], d2[k]): the samples stay in order.
  const __m512i pairs = _mm512_or_si512(_mm512_cvtepu16_epi32(d1), _mm512_slli_epi32(_mm512_cvtepu16_epi32(d2), 16));
  sums = _mm512_madd_epi16(pairs, pairs);
  return true;
}

EDGESEG_AVX512_END

}  // namespace edgeseg::gradient
