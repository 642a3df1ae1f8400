#include "textimage/reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "textimage/text_blocks.h"

namespace edgeseg::textimage {

using namespace detail;

namespace {

// What one pass over the text has found so far.
struct ReadState {
  LineCount count;
  int64_t stored = 0;  // runs stored, in text order
  int64_t firstOversized = -1;
};

// Scans and parses d[0, cut) into state and samples. Every run that starts
// there also ends there: d[cut - 1] is not a digit, or cut is the end of the
// text and d[cut] is a zero byte. 72 bytes from every position below cut are
// readable (the block masks and the eight-byte run reads).
void ReadSegment(uint16_t* samples, const unsigned char* d, std::size_t cut, ReadState& state) {
  // Each segment starts at a run start or after a non-digit.
  state.count.previousDigit = false;
  for (std::size_t pos = 0; pos < cut && !state.count.mismatch && !state.count.ended; pos += 64) {
    const BlockMasks m = ClassifyBlock(d + pos);
    const std::size_t valid = cut - pos;
    const uint64_t inside = valid >= 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1;
    const uint64_t digits = m.digits & inside;
    const uint64_t starts = state.count.AddBlock(digits, m.lineFeeds & inside, m.nuls & inside);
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
      } else if (ParseRun(samples + state.stored, d, start, SIZE_MAX) == kOversized && state.firstOversized < 0) {
        state.firstOversized = state.stored;
      }
      ++state.stored;
    }
  }
}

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

}  // namespace

TextImageReader::TextImageReader(const std::string& path, std::size_t chunkBytes)
    : file_(OpenInputFile(path)), chunk_(std::clamp<std::size_t>(chunkBytes, 1, std::size_t{1} << 30)) {}

bool TextImageReader::Read(uint16_t* samples, int32_t& width, int32_t& height) {
  width = 0;
  height = 0;
  // A carried run, then a chunk, then room for the block masks and run
  // reads past the last byte.
  constexpr std::size_t kCarry = 16;
  constexpr std::size_t kSlack = 64 + 8;
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCarry + chunk_ + kSlack]);
  unsigned char* d = buffer.get();

  ReadState state;
  std::size_t carried = 0;
  std::size_t offset = 0;
  while (!state.count.mismatch && !state.count.ended) {
    const std::size_t want = std::min(chunk_, file_.size - offset);
    ReadExactly(file_, d + carried, want, offset);
    offset += want;
    const std::size_t length = carried + want;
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
    carried = ShortenCarriedRun(d + cut, length - cut);
    std::memmove(d, d + cut, carried);
  }

  int32_t w = 0;
  int32_t h = 0;
  if (!state.count.Size(w, h)) return false;
  if (state.firstOversized >= 0 && state.firstOversized < int64_t{w} * h) throw std::range_error("number too large");
  width = w;
  height = h;
  return true;
}

}  // namespace edgeseg::textimage
