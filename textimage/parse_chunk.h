// The block loop of the text reader's parse and what it records of a
// chunk, a template over the form of its block kernels so that each form's
// loop is compiled for its own instructions: the baseline's in reader.cpp,
// AVX-512's in parse_avx512.cpp. The kernels of each form are tabled in
// ParseKernels, the one place where a form is chosen. Internal to the
// textimage module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/kernel_form.h"
#include "textimage/reader.h"
#include "textimage/text_blocks.h"

namespace edgeseg::textimage::detail {

// Losses of one kind among the runs, in text order, and how many of them lie
// on the line not yet ended: when no line feed ends it, that line is not
// read, and neither are its losses.
struct Tally {
  int64_t count = 0;
  int64_t first = -1;         // run index
  int64_t openLineStart = 0;  // first run index of the line inOpenLine counts
  int64_t inOpenLine = 0;

  // index: the loss's run; lineStart: the first run of the line open when
  // it is noted (every line feed before index's block is counted by then).
  void Add(int64_t index, int64_t lineStart) {
    if (count++ == 0) first = index;
    if (lineStart != openLineStart) {
      openLineStart = lineStart;
      inOpenLine = 0;
    }
    inOpenLine += index >= lineStart;
  }

  // Those on the line starting at run lineStart, if it is the one counted.
  int64_t OnLine(int64_t lineStart) const { return lineStart == openLineStart ? inOpenLine : 0; }
};

// Whether the digit run d[0, length) is above 65535 (leading zeros allowed).
inline bool AboveSixteenBits(const unsigned char* d, std::size_t length) {
  std::size_t zeros = 0;
  while (zeros < length && d[zeros] == '0') ++zeros;
  const std::size_t significant = length - zeros;
  return significant > 5 || (significant == 5 && std::memcmp(d + zeros, "65535", 5) > 0);
}

inline uint64_t BitsBelow(unsigned bit) { return (uint64_t{1} << bit) - 1; }

// Splits the special bytes of the block at d into NULs and marks.
inline void SplitSpecials(const unsigned char* d, uint64_t specials, uint64_t& nuls, uint64_t& marks) {
  for (; specials != 0; specials &= specials - 1) {
    const auto bit = static_cast<unsigned>(__builtin_ctzll(specials));
    (d[bit] == 0 ? nuls : marks) |= uint64_t{1} << bit;
  }
}

// The lines of one chunk of the text, counted without the lines before it:
// the runs before its first line feed end a line begun in an earlier chunk
// (the head, not a line of the chunk's own), the runs after its last one
// begin a line that a later chunk ends, and the whole lines between are
// counted as LineCount counts them (JoinLines compares the first of them
// with the line before it when the chunks are joined). endedRuns counts the
// head too: run indices count from the chunk's first run.
struct ChunkLines : LineCount {
  int64_t head = -1;  // runs before the first line feed; -1 while there is none

  // CountBlock, a template, calls this one rather than LineCount's: the
  // chunk's first line feed ends the head, every later one a whole line.
  void EndLine() {
    if (head >= 0) {
      LineCount::EndLine();
      return;
    }
    head = runs;
    endedRuns += runs;
    runs = 0;
  }
};

// What the reading of one chunk found: run indices count from the chunk's
// first run, byte offsets from the file's start. Plain bytes, so that it
// travels in the chunk's buffer.
struct ChunkSummary {
  ChunkLines lines;
  int64_t stored = 0;  // runs before any NUL: the samples made
  int64_t nulOffset = -1;
  int64_t runsAfterNul = 0;  // in the chunk, after its NUL
  int64_t firstOversized = -1;
  int64_t oversizedOffset = -1;
  Tally clamped;
  Tally marked;
  bool failed = false;  // a read failed; the failure is kept beside the buffer
};

// Notes the runs of one block that follow a mark; starts are the block's run
// starts, the first of them run number `stored`.
inline void NoteMarked(ChunkSummary& c, uint64_t marked, uint64_t starts) {
  for (; marked != 0; marked &= marked - 1) {
    const auto bit = static_cast<unsigned>(__builtin_ctzll(marked));
    c.marked.Add(c.stored + CountBits(starts & BitsBelow(bit)), c.lines.endedRuns);
  }
}

// Stores the run that starts at bit `bit` of the block at d[pos] as run
// number `stored`; others: the block's non-digit bits. A run of up to four
// digits that ends inside the block (every 12-bit sample, nearly always)
// takes its length from the mask; any other is read as ParseTextImage reads
// it, and noted when it is lost.
inline void StoreRun(uint16_t* out, const unsigned char* d, std::size_t pos, unsigned bit, uint64_t others,
                     int64_t offset, int64_t stored, ChunkSummary& c) {
  const uint64_t after = others >> bit;
  const std::size_t start = pos + bit;
  // The top bit stands in for a run that goes on past the block: length 63.
  const auto length = static_cast<unsigned>(__builtin_ctzll(after | (uint64_t{1} << 63)));
  if (length <= 4) {
    uint32_t word;
    std::memcpy(&word, d + start, sizeof word);
    *out = ShortRunValue(word, length);
    return;
  }
  const std::size_t end = ParseRun(out, d, start, SIZE_MAX);
  if (end == kOversized) {
    if (c.firstOversized < 0) {
      c.firstOversized = stored;
      c.oversizedOffset = offset + static_cast<int64_t>(start);
    }
  } else if (*out == 65535 && AboveSixteenBits(d + start, end - start)) {
    c.clamped.Add(stored, c.lines.endedRuns);
  }
}

// Scans and parses d[0, cut) of the chunk that starts at file offset
// `offset` into c and samples. d[-1] is the byte before the chunk (a space
// before the file's first byte): a run going on from the chunk before is not
// taken for a new one, and a mark right before the first run is seen. Every
// run that starts below cut ends below cut, or at cut with d[cut] a zero
// byte; 72 bytes from every position below cut are readable (the block masks
// and the eight-byte run reads). What the format drops is noted on paths
// that typical text does not take: a block with a NUL or a mark, a run of
// five digits or more that reads as 65535. Stops at a NUL, but goes on past
// lines that disagree: every run of the chunk before its NUL is counted.
// kClassify and kShortRuns: the block kernels of one form (ClassifyBlock and
// StoreShortRuns for the baseline). Each form has a loop of its own,
// compiled for its instructions (ParseChunkBaseline in reader.cpp,
// ParseChunkAvx512 in parse_avx512.cpp), so that the kernels are inlined into
// it: a call in the loop, even one not taken, makes the compiler reload the
// vector constants on every block.
template <BlockMasks (*kClassify)(const unsigned char*),
          int64_t (*kShortRuns)(uint16_t*, const unsigned char*, uint64_t)>
__attribute__((always_inline)) inline void ParseChunk(uint16_t* samples, const unsigned char* d, std::size_t cut,
                                                      int64_t offset, ChunkSummary& c) {
  c.lines.previousDigit = IsDigit(d[-1]) != 0;
  bool previousMark = IsMark(d[-1]) != 0;
  for (std::size_t pos = 0; pos < cut && !c.lines.ended; pos += 64) {
    const BlockMasks m = kClassify(d + pos);
    const std::size_t valid = cut - pos;
    const uint64_t inside = valid >= 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1;
    const uint64_t digits = m.digits & inside;
    const uint64_t specials = m.specials & inside;
    uint64_t nuls = 0;
    uint64_t marks = 0;
    if (specials != 0) {
      SplitSpecials(d + pos, specials, nuls, marks);
      if (nuls != 0) c.nulOffset = offset + static_cast<int64_t>(pos) + __builtin_ctzll(nuls);
    }
    const bool carriedIn = c.lines.previousDigit;
    const uint64_t lineFeeds = m.lineFeeds & inside;
    // Without a line feed or a NUL the block's runs all join the open line:
    // they are counted as they are stored, one per start.
    const bool plain = (lineFeeds | nuls) == 0;
    uint64_t starts;
    if (plain) {
      starts = digits & ~((digits << 1) | uint64_t{carriedIn});
      c.lines.previousDigit = (digits >> 63) != 0;
    } else {
      starts = CountBlock(c.lines, digits, lineFeeds, nuls);
    }
    if ((marks | uint64_t{previousMark}) != 0) {
      const uint64_t marked = starts & ((marks << 1) | uint64_t{previousMark});
      previousMark = (marks >> 63) != 0;
      if (marked != 0) NoteMarked(c, marked, starts);
    }
    int64_t stored = c.stored;
    uint64_t slow = starts;
    if (pos > 0 && valid >= 64 && nuls == 0 && !HasFiveDigitRun(digits)) {
      // Every run that ends in the block is short: their values come from
      // the block at once. A run going on from the block before is that
      // block's; one going on into the next is read from its start below.
      uint64_t ends = digits & ~(digits >> 1) & ~(uint64_t{1} << 63);
      if (carriedIn && (digits & 1) != 0) ends &= ends - 1;
      stored += kShortRuns(samples + stored, d + pos, ends);
      slow = (digits >> 63) != 0 ? starts & ~(~uint64_t{0} >> 1 >> __builtin_clzll(starts)) : 0;
    }
    for (; slow != 0; slow &= slow - 1) {
      StoreRun(samples + stored, d, pos, static_cast<unsigned>(__builtin_ctzll(slow)), ~digits, offset, stored, c);
      ++stored;
    }
    if (plain) c.lines.runs += stored - c.stored;
    c.stored = stored;
  }
}

// The parse's kernels of one form: the block loop, which the reader runs,
// and the block kernels inlined into it, which the tests run on their own.
struct ParseKernels {
  void (*parseChunk)(uint16_t* samples, const unsigned char* d, std::size_t cut, int64_t offset, ChunkSummary& c);
  BlockMasks (*classifyBlock)(const unsigned char* p);
  int64_t (*storeShortRuns)(uint16_t* out, const unsigned char* p, uint64_t ends);
};

// The kernels of form; std::invalid_argument when CanRun(form) is false.
const ParseKernels& ParseKernelsOf(KernelForm form);

// The forms' kernels (parse_avx512.cpp holds the AVX-512 ones, compiled only
// into builds with the SSE2 forms).
void ParseChunkBaseline(uint16_t* samples, const unsigned char* d, std::size_t cut, int64_t offset, ChunkSummary& c);
void ParseChunkAvx512(uint16_t* samples, const unsigned char* d, std::size_t cut, int64_t offset, ChunkSummary& c);
BlockMasks ClassifyBlockAvx512(const unsigned char* p);
int64_t StoreShortRunsAvx512(uint16_t* out, const unsigned char* p, uint64_t ends);

}  // namespace edgeseg::textimage::detail
