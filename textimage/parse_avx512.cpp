// The AVX-512 form (BW, VBMI and VBMI2) of the text reader's parse
// (parse_chunk.h): the block loop with its two block kernels, the
// classification of a block with one 64-byte load and a mask compare for
// each class, and the values of a block's short runs formed in two registers
// of 32 words and packed by one compress per register instead of being
// picked out one by one. Compiled for those instructions alone (the rest of
// the build stays SSE2) and run only where CanRun(KernelForm::kAvx512).
#include "base/simd.h"
#include "textimage/parse_chunk.h"

#if EDGESEG_SSE2
#include <immintrin.h>

// Compiles a function for the instructions this file's kernels use.
#define EDGESEG_AVX512_TEXT __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

namespace edgeseg::textimage::detail {

namespace {

// Byte indices into the pair (low, high) of byte vectors that put low[i] and
// high[i] into word i - from, for the 32 positions i from `from` on.
struct Interleave {
  alignas(64) unsigned char index[64];
};

constexpr Interleave MakeInterleave(int from) {
  Interleave t{};
  for (int i = 0; i < 32; ++i) {
    t.index[2 * i] = static_cast<unsigned char>(from + i);
    t.index[2 * i + 1] = static_cast<unsigned char>(64 + from + i);
  }
  return t;
}

constexpr Interleave kFirstHalf = MakeInterleave(0);
constexpr Interleave kSecondHalf = MakeInterleave(32);

// Ten times each byte of x (each at most 9): 8x + 2x, and 8x stays inside its
// byte although the shift works on words.
EDGESEG_AVX512_TEXT inline __m512i TimesTen(__m512i x) {
  return _mm512_add_epi8(_mm512_slli_epi16(x, 3), _mm512_add_epi8(x, x));
}

// low[i] + 100 high[i] (each at most 99) for the positions of half.
EDGESEG_AVX512_TEXT inline __m512i Combine(__m512i low, __m512i high, const Interleave& half) {
  const __m512i pairs = _mm512_permutex2var_epi8(low, _mm512_load_si512(half.index), high);
  return _mm512_maddubs_epi16(pairs, _mm512_set1_epi16(100 << 8 | 1));
}

// Stores the words of values that ends selects, packed, at out; returns how
// many. The store is masked to them: out may have room for no more.
EDGESEG_AVX512_TEXT inline int64_t StorePacked(uint16_t* out, __m512i values, __mmask32 ends) {
  const auto count = static_cast<unsigned>(__builtin_popcount(ends));
  const auto used = static_cast<__mmask32>((uint64_t{1} << count) - 1);
  _mm512_mask_storeu_epi16(out, used, _mm512_maskz_compress_epi16(ends, values));
  return count;
}

EDGESEG_AVX512_TEXT inline BlockMasks ClassifyBlock512(const unsigned char* p) {
  const __m512i v = _mm512_loadu_si512(p);
  // c - '0' (wrapping) at most 9 exactly for the ten digits.
  const __m512i offset = _mm512_sub_epi8(v, _mm512_set1_epi8('0'));
  BlockMasks m;
  m.digits = _mm512_cmple_epu8_mask(offset, _mm512_set1_epi8(9));
  m.lineFeeds = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n'));
  m.nuls = _mm512_testn_epi8_mask(v, v);
  m.specials =
      m.nuls | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('-')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('.'));
  return m;
}

EDGESEG_AVX512_TEXT inline int64_t StoreShortRuns512(uint16_t* out, const unsigned char* p, uint64_t ends) {
  // x_k: the byte k places before each position less '0' (wrapping), at most
  // 9 exactly for digits; d_k: where it is a digit.
  const __m512i digit0 = _mm512_set1_epi8('0');
  const __m512i nine = _mm512_set1_epi8(9);
  const __m512i x0 = _mm512_sub_epi8(_mm512_loadu_si512(p), digit0);
  const __m512i x1 = _mm512_sub_epi8(_mm512_loadu_si512(p - 1), digit0);
  const __m512i x2 = _mm512_sub_epi8(_mm512_loadu_si512(p - 2), digit0);
  const __m512i x3 = _mm512_sub_epi8(_mm512_loadu_si512(p - 3), digit0);
  const __mmask64 d1 = _mm512_cmple_epu8_mask(x1, nine);
  const __mmask64 d2 = _mm512_cmple_epu8_mask(x2, nine);
  const __mmask64 d3 = _mm512_cmple_epu8_mask(x3, nine);
  // The last two digits of the run ending at each position, and the two
  // before them where the run has them (a run ending in ends has at most
  // four digits): the value is low + 100 high.
  const __m512i low = _mm512_add_epi8(x0, TimesTen(_mm512_maskz_mov_epi8(d1, x1)));
  const __m512i high = _mm512_maskz_add_epi8(d1 & d2, x2, TimesTen(_mm512_maskz_mov_epi8(d3, x3)));
  const int64_t count = StorePacked(out, Combine(low, high, kFirstHalf), static_cast<__mmask32>(ends));
  return count + StorePacked(out + count, Combine(low, high, kSecondHalf), static_cast<__mmask32>(ends >> 32));
}

}  // namespace

// The loop inlines the kernels' inline forms; the tests call them through the
// two below.
EDGESEG_AVX512_TEXT BlockMasks ClassifyBlockAvx512(const unsigned char* p) { return ClassifyBlock512(p); }

EDGESEG_AVX512_TEXT int64_t StoreShortRunsAvx512(uint16_t* out, const unsigned char* p, uint64_t ends) {
  return StoreShortRuns512(out, p, ends);
}

EDGESEG_AVX512_TEXT void ParseChunkAvx512(uint16_t* samples, const unsigned char* d, std::size_t cut, int64_t offset,
                                          ChunkSummary& c) {
  ParseChunk<ClassifyBlock512, StoreShortRuns512>(samples, d, cut, offset, c);
}

}  // namespace edgeseg::textimage::detail
#endif
