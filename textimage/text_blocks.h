// Building blocks shared by the text image readers: classifying 64-byte
// blocks into digit, line feed and NUL bit masks, counting lines and runs
// from those masks, and reading the value of one digit run. Internal to the
// textimage module; every function is inline so that the parse's block loops
// (parse_chunk.h) are compiled around them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/simd.h"

namespace edgeseg::textimage::detail {

inline unsigned IsDigit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10u; }

// Bit i of each mask describes byte i of a 64-byte block. specials holds the
// NULs and the marks, the minus signs and decimal points that the format
// reads as separators but a writer may have meant as part of a number: one
// mask that typical text leaves empty.
struct BlockMasks {
  uint64_t digits;
  uint64_t lineFeeds;
  uint64_t nuls;
  uint64_t specials;
};

inline unsigned IsMark(unsigned char c) { return static_cast<unsigned>(c == '-' || c == '.'); }

#if EDGESEG_SSE2
inline BlockMasks ClassifyBlock(const unsigned char* p) {
  BlockMasks m{0, 0, 0, 0};
  const __m128i zero = _mm_setzero_si128();
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i digit0 = _mm_set1_epi8('0');
  const __m128i lineFeed = _mm_set1_epi8('\n');
  const __m128i minus = _mm_set1_epi8('-');
  const __m128i point = _mm_set1_epi8('.');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // c - '0' (wrapping) at most 9 exactly for the ten digits.
    const __m128i offset = _mm_sub_epi8(v, digit0);
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(offset, nine), offset);
    const int shift = 16 * k;
    m.digits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(digit))) << shift;
    m.lineFeeds |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lineFeed))))
                   << shift;
    const __m128i nul = _mm_cmpeq_epi8(v, zero);
    m.nuls |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(nul))) << shift;
    const __m128i special = _mm_or_si128(nul, _mm_or_si128(_mm_cmpeq_epi8(v, minus), _mm_cmpeq_epi8(v, point)));
    m.specials |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(special))) << shift;
  }
  return m;
}
#else
inline BlockMasks ClassifyBlock(const unsigned char* p) {
  BlockMasks m{0, 0, 0, 0};
  for (unsigned k = 0; k < 64; ++k) {
    m.digits |= uint64_t{IsDigit(p[k])} << k;
    m.lineFeeds |= uint64_t{p[k] == '\n'} << k;
    m.nuls |= uint64_t{p[k] == 0} << k;
    m.specials |= uint64_t{p[k] == 0 || IsMark(p[k])} << k;
  }
  return m;
}
#endif

// x86-64 without POPCNT would call a library routine for each count: the
// bit-sliced count in registers is faster there.
inline int64_t CountBits(uint64_t bits) {
#if defined(__x86_64__) && !defined(__POPCNT__)
  bits -= (bits >> 1) & 0x5555555555555555u;
  bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int64_t>((bits * 0x0101010101010101u) >> 56);
#else
  return __builtin_popcountll(bits);
#endif
}

// The lines and runs of the text seen so far. A run starts at every digit
// whose predecessor is not a digit; a line feed ends a line, whose run count
// must match the line's before it. A NUL ends the text, and the line it
// interrupts does not count; so does a last line without its line feed.
// The same accounting serves a stretch of text counted on its own and then
// joined to the lines before it (JoinLines).
struct LineCount {
  int64_t lines = 0;
  int64_t runs = 0;        // in the line not yet ended
  int64_t endedRuns = 0;   // in the lines ended so far: the open line's first run index
  int64_t firstWidth = 0;  // runs of the first line
  int64_t lineWidth = 0;   // runs of the last line
  // The first line whose run count differs from the line before it: its
  // index, its runs and theirs (for the message that refuses the text);
  // mismatchLine is -1 while the lines agree.
  int64_t mismatchLine = -1;
  int64_t mismatchRuns = 0;
  int64_t mismatchWidth = 0;
  bool ended = false;  // a NUL was met
  bool previousDigit = false;

  bool Mismatch() const { return mismatchLine >= 0; }

  // A line of `width` runs ended after those counted, compared with the
  // line before it. Called per line, not per byte: the block loops stay as
  // they are.
  void AddLine(int64_t width) {
    if (lines == 0) {
      firstWidth = width;
    } else if (width != lineWidth && mismatchLine < 0) {
      mismatchLine = lines;
      mismatchRuns = width;
      mismatchWidth = lineWidth;
    }
    lineWidth = width;
    ++lines;
  }

  void EndLine() {
    AddLine(runs);
    endedRuns += runs;
    runs = 0;
  }

  // The lines of a later stretch of text, counted on their own from a line
  // start, as lines after these: its first line is compared with the last of
  // these, and its first disagreement is kept unless one came before. The
  // runs and the open line stay the caller's.
  void JoinLines(const LineCount& later) {
    if (later.lines == 0) return;
    const int64_t first = lines;
    AddLine(later.firstWidth);
    if (later.Mismatch() && !Mismatch()) {
      mismatchLine = first + later.mismatchLine;
      mismatchRuns = later.mismatchRuns;
      mismatchWidth = later.mismatchWidth;
    }
    lines = first + later.lines;
    lineWidth = later.lineWidth;
  }

  // One 64-byte block from its masks (bits past the text's end clear):
  // returns its run starts before any NUL.
  uint64_t AddBlock(uint64_t digits, uint64_t lineFeeds, uint64_t nuls);

  // The size found: false (width and height untouched) when the lines
  // disagree; raises std::length_error when a count of an image with pixels
  // does not fit int32. Lines without runs give width 0 however many there
  // are (the height is then capped at the int32 maximum): an image without
  // pixels whatever its height.
  bool Size(int32_t& width, int32_t& height) const {
    if (Mismatch()) return false;
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (lineWidth == 0) {
      width = 0;
      height = static_cast<int32_t>(std::min(lines, kMax));
      return true;
    }
    if (lines > kMax || lineWidth > kMax) throw std::length_error("image too large");
    width = static_cast<int32_t>(lineWidth);
    height = static_cast<int32_t>(lines);
    return true;
  }
};

// Counts one 64-byte block from its masks (bits past the text's end clear)
// into lines, which has previousDigit, runs, ended and EndLine() as
// LineCount has them: returns the block's run starts before any NUL. Each
// line feed bit closes the runs below it.
template <typename Lines>
inline uint64_t CountBlock(Lines& lines, uint64_t digits, uint64_t lineFeeds, uint64_t nuls) {
  uint64_t starts = digits & ~((digits << 1) | uint64_t{lines.previousDigit});
  lines.previousDigit = (digits >> 63) != 0;
  if (nuls != 0) {
    const uint64_t before = (nuls & (~nuls + 1)) - 1;
    starts &= before;
    lineFeeds &= before;
    lines.ended = true;
  }
  const uint64_t blockStarts = starts;
  while (lineFeeds != 0) {
    const uint64_t below = (lineFeeds & (~lineFeeds + 1)) - 1;
    lines.runs += CountBits(starts & below);
    starts &= ~below;
    lines.EndLine();
    lineFeeds &= lineFeeds - 1;
  }
  lines.runs += CountBits(starts);
  return blockStarts;
}

inline uint64_t LineCount::AddBlock(uint64_t digits, uint64_t lineFeeds, uint64_t nuls) {
  return CountBlock(*this, digits, lineFeeds, nuls);
}

// Number of digit bytes at the start of the eight bytes of word (first byte
// lowest). Byte b is a digit when b < 0x80 and 0x30 <= b < 0x3A; adding to
// the low seven bits cannot carry into the next byte, so the bytes are
// tested independently.
inline unsigned LeadingDigits(uint64_t word) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  const uint64_t low = word & kLow7;
  const uint64_t atLeast30 = low + 0x5050505050505050u;
  const uint64_t atLeast3A = low + 0x4646464646464646u;
  const uint64_t digits = atLeast30 & ~atLeast3A & ~word & kHigh;
  const uint64_t others = ~digits & kHigh;
  return others == 0 ? 8u : static_cast<unsigned>(__builtin_ctzll(others)) / 8u;
}

// Value of the first `digits` bytes (1 to 7) of word: the digits are moved to
// the top bytes, the zero bytes below act as leading zeros, and the eight
// digits are combined pairwise in three multiply steps.
inline uint32_t DigitsValue(uint64_t word, unsigned digits) {
  uint64_t v = (word - 0x3030303030303030u) << (8 * (8 - digits));
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
      32;
  return static_cast<uint32_t>(v);
}

// Value of a run of length digits (1 to 4) starting at the first of the
// four bytes of word, in 32-bit steps: the digits are moved to the top bytes
// and combined pairwise.
inline uint16_t ShortRunValue(uint32_t word, unsigned length) {
  uint32_t v = (word - 0x30303030u) << (8 * (4 - length));
  v = ((v * 10) + (v >> 8)) & 0x00FF00FFu;
  return static_cast<uint16_t>((v & 0xFFu) * 100 + (v >> 16));
}

// Whether the 64-bit digit mask of a block holds five digits in a row: a run
// too long for StoreShortRuns.
inline bool HasFiveDigitRun(uint64_t digits) {
  return (digits & (digits << 1) & (digits << 2) & (digits << 3) & (digits << 4)) != 0;
}

// Stores the values of the runs that end at the set bits of ends, in bit
// order, into out and returns how many. Bit i stands for p[i], the last digit
// of a run of one to four digits; p[-17, 64) is readable. Typical text takes
// this path: the values of every position of the block are formed at once,
// each from its own byte and the three before it that belong to its run, so
// that a run costs a table read instead of a length search and a conversion.
#if EDGESEG_SSE2
// For 16 positions: whether the byte before each is a digit, and each one's
// pair value, its byte minus '0' (wrapping) plus ten times the digit before
// it when there is one (at most 99 where the position holds a digit).
struct PairValues {
  __m128i before;  // digit mask of the byte before each position
  __m128i pairs;
};

inline PairValues Pairs(const unsigned char* q) {
  const __m128i digit0 = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i x0 = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), digit0);
  const __m128i x1 = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 1)), digit0);
  const __m128i before = _mm_cmpeq_epi8(_mm_min_epu8(x1, nine), x1);
  const __m128i tens = _mm_and_si128(x1, before);
  // Digits are at most 9, so x << 3 stays inside its byte: 10x = 8x + 2x.
  const __m128i pairs = _mm_add_epi8(x0, _mm_add_epi8(_mm_slli_epi16(tens, 3), _mm_add_epi8(tens, tens)));
  return {before, pairs};
}

inline int64_t StoreShortRuns(uint16_t* out, const unsigned char* p, uint64_t ends) {
  alignas(16) uint16_t values[64];
  __m128i hundredFiftySix = _mm_set1_epi16(156);
  // One multiply is cheaper than the shifts and adds a compiler would put
  // in its place for a known factor.
  __asm__("" : "+x"(hundredFiftySix));
  PairValues previous = Pairs(p - 16);
  for (int k = 0; k < 4; ++k) {
    const PairValues current = Pairs(p + 16 * k);
    // The pair two positions back counts as hundreds when the two bytes
    // before the position are digits.
    const __m128i twoBack = _mm_or_si128(_mm_slli_si128(current.pairs, 2), _mm_srli_si128(previous.pairs, 14));
    const __m128i beforeBefore = _mm_or_si128(_mm_slli_si128(current.before, 1), _mm_srli_si128(previous.before, 15));
    const __m128i hundreds = _mm_and_si128(twoBack, _mm_and_si128(current.before, beforeBefore));
    // low + 256 high, less 156 high: low + 100 high.
    const __m128i w0 = _mm_unpacklo_epi8(current.pairs, hundreds);
    const __m128i w1 = _mm_unpackhi_epi8(current.pairs, hundreds);
    const __m128i v0 = _mm_sub_epi16(w0, _mm_mullo_epi16(_mm_srli_epi16(w0, 8), hundredFiftySix));
    const __m128i v1 = _mm_sub_epi16(w1, _mm_mullo_epi16(_mm_srli_epi16(w1, 8), hundredFiftySix));
    _mm_store_si128(reinterpret_cast<__m128i*>(values + 16 * k), v0);
    _mm_store_si128(reinterpret_cast<__m128i*>(values + 16 * k + 8), v1);
    previous = current;
  }
  int64_t count = 0;
  for (; ends != 0; ends &= ends - 1) out[count++] = values[__builtin_ctzll(ends)];
  return count;
}
#else
inline int64_t StoreShortRuns(uint16_t* out, const unsigned char* p, uint64_t ends) {
  int64_t count = 0;
  for (; ends != 0; ends &= ends - 1) {
    const unsigned char* last = p + __builtin_ctzll(ends);
    unsigned value = static_cast<unsigned>(last[0] - '0');
    unsigned scale = 10;
    for (int j = 1; j < 4 && IsDigit(last[-j]) != 0; ++j, scale *= 10)
      value += scale * static_cast<unsigned>(last[-j] - '0');
    out[count++] = static_cast<uint16_t>(value);
  }
  return count;
}
#endif

// Stores the value of the run starting at d[p] (a digit), clamped to 65535,
// and returns the position after it, or kOversized when the value is above
// 2147483647 (then 65535 is stored and the run's end is not looked for).
// Runs of up to seven digits, far the most common, take one step when eight
// bytes can be read; their values cannot exceed the 32-bit bound.
constexpr std::size_t kOversized = SIZE_MAX;

inline std::size_t ParseRun(uint16_t* out, const unsigned char* d, std::size_t p, std::size_t size) {
  if (size - p >= 8) {
    uint64_t word;
    std::memcpy(&word, d + p, sizeof word);
    const unsigned digits = LeadingDigits(word);
    if (digits <= 4) {
      *out = ShortRunValue(static_cast<uint32_t>(word), digits);  // every 12-bit sample
      return p + digits;
    }
    if (digits < 8) {
      *out = static_cast<uint16_t>(std::min<uint32_t>(DigitsValue(word, digits), 65535));
      return p + digits;
    }
  }
  // Checked after every digit: further digits only make a non-zero value
  // larger, and the bound keeps v * 10 + 9 far inside 64 bits.
  uint64_t v = 0;
  do {
    v = v * 10 + static_cast<uint64_t>(d[p] - '0');
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      *out = 65535;
      return kOversized;
    }
    ++p;
  } while (p < size && IsDigit(d[p]));
  *out = static_cast<uint16_t>(std::min<uint64_t>(v, 65535));
  return p;
}

inline std::size_t ParseRunOrThrow(uint16_t* out, const unsigned char* d, std::size_t p, std::size_t size) {
  p = ParseRun(out, d, p, size);
  if (p == kOversized) throw std::range_error("number too large");
  return p;
}

}  // namespace edgeseg::textimage::detail
