#include "textimage/reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "textimage/text_blocks.h"

namespace edgeseg::textimage {

using namespace detail;

namespace {

// Losses of one kind among the runs, in text order, and how many of them lie
// on the line not yet ended: when no line feed ends it, that line is not
// read, and neither are its losses.
struct Tally {
  int64_t count = 0;
  int64_t first = -1;  // run index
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

// What one pass over the text has found so far.
struct ReadState {
  LineCount count;
  int64_t stored = 0;  // runs stored, in text order
  int64_t firstOversized = -1;
  int64_t oversizedOffset = -1;
  int64_t nulOffset = -1;
  Tally clamped;
  Tally marked;
  // The byte before the segment's first byte is a minus sign or a point.
  bool previousMark = false;
  // Where the segment's bytes lie in the file: d[0, carried) is the start of
  // a run carried from carriedFrom (shortened), the rest was read at
  // chunkOffset.
  std::size_t carried = 0;
  int64_t carriedFrom = 0;
  int64_t chunkOffset = 0;

  // File offset of the byte at d[p]; inside a carried run, of its start.
  int64_t OffsetOf(std::size_t p) const {
    return p < carried ? carriedFrom : chunkOffset + static_cast<int64_t>(p - carried);
  }
};

// Whether the digit run d[0, length) is above 65535 (leading zeros allowed).
bool AboveSixteenBits(const unsigned char* d, std::size_t length) {
  std::size_t zeros = 0;
  while (zeros < length && d[zeros] == '0') ++zeros;
  const std::size_t significant = length - zeros;
  return significant > 5 || (significant == 5 && std::memcmp(d + zeros, "65535", 5) > 0);
}

inline uint64_t BitsBelow(unsigned bit) { return (uint64_t{1} << bit) - 1; }

// Splits the special bytes of the block at d into NULs and marks.
void SplitSpecials(const unsigned char* d, uint64_t specials, uint64_t& nuls, uint64_t& marks) {
  for (; specials != 0; specials &= specials - 1) {
    const auto bit = static_cast<unsigned>(__builtin_ctzll(specials));
    (d[bit] == 0 ? nuls : marks) |= uint64_t{1} << bit;
  }
}

// Notes the runs of one block that follow a mark; starts are the block's run
// starts, the first of them run number `stored`.
void NoteMarked(ReadState& state, uint64_t marked, uint64_t starts) {
  for (; marked != 0; marked &= marked - 1) {
    const auto bit = static_cast<unsigned>(__builtin_ctzll(marked));
    state.marked.Add(state.stored + CountBits(starts & BitsBelow(bit)), state.count.endedRuns);
  }
}

// Scans and parses d[0, cut) into state and samples. Every run that starts
// there also ends there: d[cut - 1] is not a digit, or cut is the end of the
// text and d[cut] is a zero byte. 72 bytes from every position below cut are
// readable (the block masks and the eight-byte run reads). What the format
// drops is noted on paths that typical text does not take: a block with a
// NUL or a mark, a run of five digits or more that reads as 65535.
void ReadSegment(uint16_t* samples, const unsigned char* d, std::size_t cut, ReadState& state) {
  // Each segment starts at a run start or after a non-digit.
  state.count.previousDigit = false;
  for (std::size_t pos = 0; pos < cut && !state.count.mismatch && !state.count.ended; pos += 64) {
    const BlockMasks m = ClassifyBlock(d + pos);
    const std::size_t valid = cut - pos;
    const uint64_t inside = valid >= 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1;
    const uint64_t digits = m.digits & inside;
    const uint64_t specials = m.specials & inside;
    uint64_t nuls = 0;
    uint64_t marks = 0;
    if (specials != 0) {
      SplitSpecials(d + pos, specials, nuls, marks);
      if (nuls != 0) state.nulOffset = state.OffsetOf(pos + static_cast<std::size_t>(__builtin_ctzll(nuls)));
    }
    const uint64_t starts = state.count.AddBlock(digits, m.lineFeeds & inside, nuls);
    if ((marks | uint64_t{state.previousMark}) != 0) {
      const uint64_t marked = starts & ((marks << 1) | uint64_t{state.previousMark});
      state.previousMark = (marks >> 63) != 0;
      if (marked != 0) NoteMarked(state, marked, starts);
    }
    // A run of up to four digits that ends inside the block (every 12-bit
    // sample, nearly always) takes its length from the mask; any other is
    // read as ParseTextImage reads it.
    const uint64_t others = ~digits;
    for (uint64_t s = starts; s != 0; s &= s - 1) {
      const auto bit = static_cast<unsigned>(__builtin_ctzll(s));
      const uint64_t after = others >> bit;
      const std::size_t start = pos + bit;
      // The top bit stands in for a run that goes on past the block: length 63.
      const auto length = static_cast<unsigned>(__builtin_ctzll(after | (uint64_t{1} << 63)));
      if (length <= 4) {
        uint32_t word;
        std::memcpy(&word, d + start, sizeof word);
        samples[state.stored] = ShortRunValue(word, length);
      } else {
        const std::size_t end = ParseRun(samples + state.stored, d, start, SIZE_MAX);
        if (end == kOversized) {
          if (state.firstOversized < 0) {
            state.firstOversized = state.stored;
            state.oversizedOffset = state.OffsetOf(start);
          }
        } else if (samples[state.stored] == 65535 && AboveSixteenBits(d + start, end - start)) {
          state.clamped.Add(state.stored, state.count.endedRuns);
        }
      }
      ++state.stored;
    }
  }
}

// The number runs in the file from offset on (the text after a NUL, which
// is not read otherwise), through buffer (chunk bytes and the slack of the
// block masks).
int64_t RunsFrom(const InputFile& file, std::size_t offset, unsigned char* buffer, std::size_t chunk) {
  int64_t runs = 0;
  bool previousDigit = false;
  while (offset < file.size) {
    const std::size_t want = std::min(chunk, file.size - offset);
    ReadExactly(file, buffer, want, offset);
    offset += want;
    for (std::size_t pos = 0; pos < want; pos += 64) {
      const std::size_t valid = want - pos;
      const uint64_t inside = valid >= 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1;
      const uint64_t digits = ClassifyBlock(buffer + pos).digits & inside;
      runs += CountBits(digits & ~((digits << 1) | uint64_t{previousDigit}));
      const std::size_t lastBit = std::min<std::size_t>(valid, 64) - 1;
      previousDigit = ((digits >> lastBit) & 1) != 0;
    }
  }
  return runs;
}

// The losses of a tally that lie among the image's first `samples` runs,
// given how many lie after them.
Occurrences Within(const Tally& tally, int64_t after) {
  Occurrences o;
  o.count = tally.count - after;
  if (o.count > 0) o.first = tally.first;
  return o;
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// A run cut by the end of a chunk is carried to the next one. Leading zeros
// do not change its value and eleven significant digits already exceed
// 2147483647, so a long run is carried as at most eleven digits.
std::size_t ShortenCarriedRun(unsigned char* run, std::size_t length) {
  constexpr std::size_t kSignificant = 11;
  if (length <= kSignificant) return length;
  std::size_t zeros = 0;
  while (zeros < length && run[zeros] == '0') ++zeros;
  const std::size_t significant = length - zeros;
  if (significant == 0) {
    run[0] = '0';
    return 1;
  }
  if (significant >= kSignificant) {
    std::memset(run, '9', kSignificant);
    return kSignificant;
  }
  std::memmove(run, run + zeros, significant);
  return significant;
}

// The length of the number in printf's exponent form (%e) at the start of
// d[0, size): optional sign, digits, a point and digits, e or E, a sign and
// at least two digits, then a byte that is not a letter or a digit, or the
// end; 0 when there is none. Shorter forms such as 1e3 are left to the text
// rules (the values 1 and 3).
std::size_t ExponentNumberLength(const unsigned char* d, std::size_t size) {
  std::size_t p = 0;
  const auto digits = [&] {
    const std::size_t from = p;
    while (p < size && IsDigit(d[p])) ++p;
    return p - from;
  };
  if (p < size && (d[p] == '-' || d[p] == '+')) ++p;
  if (digits() == 0 || p == size || d[p] != '.') return 0;
  ++p;
  if (digits() == 0 || p == size || (d[p] != 'e' && d[p] != 'E')) return 0;
  ++p;
  if (p == size || (d[p] != '-' && d[p] != '+')) return 0;
  ++p;
  if (digits() < 2) return 0;
  if (p < size && std::isalnum(d[p]) != 0) return 0;
  return p;
}

}  // namespace

std::string ExponentFormReason(const InputFile& file) {
  unsigned char head[128];
  const std::size_t size = std::min(file.size, sizeof head);
  ReadExactly(file, head, size, 0);
  std::size_t start = 0;
  while (start < size && (head[start] == ' ' || head[start] == '\t' || head[start] == '\r' || head[start] == '\n')) ++start;
  const std::size_t length = ExponentNumberLength(head + start, size - start);
  if (length == 0) return "";
  const std::string number(reinterpret_cast<const char*>(head + start), length);
  return Quoted(file.path) + " holds numbers in exponent form (\"" + number +
         "\", as numpy.savetxt writes by default), which read as three values each: the text image holds whole "
         "numbers, written for example by numpy.savetxt(name, image, fmt=\"%d\")";
}

TextImageReader::TextImageReader(const std::string& path, std::size_t chunkBytes)
    : TextImageReader(OpenInputFile(path), chunkBytes) {}

TextImageReader::TextImageReader(InputFile file, std::size_t chunkBytes)
    : file_(std::move(file)), chunk_(std::clamp<std::size_t>(chunkBytes, 1, std::size_t{1} << 30)) {}

bool TextImageReader::Read(uint16_t* samples, int32_t& width, int32_t& height) {
  TextReport report;
  return Read(samples, width, height, report);
}

bool TextImageReader::Read(uint16_t* samples, int32_t& width, int32_t& height, TextReport& report) {
  width = 0;
  height = 0;
  report = TextReport{};
  report.fileBytes = static_cast<int64_t>(file_.size);
  // A carried run, then a chunk, then room for the block masks and run
  // reads past the last byte.
  constexpr std::size_t kCarry = 16;
  constexpr std::size_t kSlack = 64 + 8;
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCarry + chunk_ + kSlack]);
  unsigned char* d = buffer.get();

  ReadState state;
  std::size_t offset = 0;
  while (!state.count.mismatch && !state.count.ended) {
    const std::size_t want = std::min(chunk_, file_.size - offset);
    ReadExactly(file_, d + state.carried, want, offset);
    state.chunkOffset = static_cast<int64_t>(offset);
    offset += want;
    const std::size_t length = state.carried + want;
    const bool last = offset == file_.size;
    std::memset(d + length, 0, kSlack);
    // Up to the last non-digit: a run reaching the chunk's end may go on in
    // the next chunk. At the end of the file every run is complete.
    std::size_t cut = length;
    if (!last) {
      while (cut > 0 && IsDigit(d[cut - 1])) --cut;
    }
    ReadSegment(samples, d, cut, state);
    if (last) break;
    if (cut > 0) state.previousMark = IsMark(d[cut - 1]) != 0;
    const int64_t carriedFrom = state.OffsetOf(cut);
    state.carried = ShortenCarriedRun(d + cut, length - cut);
    state.carriedFrom = carriedFrom;
    std::memmove(d, d + cut, state.carried);
  }

  const LineCount& count = state.count;
  report.lines = count.lines;
  report.nulOffset = state.nulOffset;
  if (count.mismatch) {
    report.raggedLine = count.mismatchLine;
    report.raggedValues = count.mismatchRuns;
    report.expectedValues = count.mismatchWidth;
    return false;
  }
  report.lastLineValues = count.runs;
  if (count.ended) {
    report.valuesAfterNul = RunsFrom(file_, static_cast<std::size_t>(state.nulOffset) + 1, d, chunk_);
  }
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (count.lines > kMax) {
    throw std::length_error(Quoted(file_.path) + ": " + std::to_string(count.lines) + " lines, more than " +
                            std::to_string(kMax));
  }
  if (count.lineWidth > kMax) {
    throw std::length_error(Quoted(file_.path) + ": " + std::to_string(count.lineWidth) +
                            " values on a line, more than " + std::to_string(kMax));
  }
  int32_t w = 0;
  int32_t h = 0;
  count.Size(w, h);
  if (state.firstOversized >= 0 && state.firstOversized < int64_t{w} * h) {
    throw std::range_error(Quoted(file_.path) + ": " + SamplePosition(state.firstOversized, w) + " (byte offset " +
                           std::to_string(state.oversizedOffset) + ") is above 2147483647");
  }
  // Losses among the runs of a last line without its line feed (or cut by a
  // NUL) are not the image's: that line is ignored as a whole. They were
  // counted as the reading went, so that line is never read back.
  const int64_t pixels = int64_t{w} * h;
  int64_t ignoredClamped = state.clamped.count;  // no image: nothing is the image's
  int64_t ignoredMarked = state.marked.count;
  if (pixels > 0) {
    ignoredClamped = state.clamped.OnLine(count.endedRuns);
    ignoredMarked = state.marked.OnLine(count.endedRuns);
  }
  report.clamped = Within(state.clamped, ignoredClamped);
  report.marked = Within(state.marked, ignoredMarked);
  width = w;
  height = h;
  return true;
}

}  // namespace edgeseg::textimage
