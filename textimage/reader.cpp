#include "textimage/reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/parallel.h"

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

bool TextImageReader::Read(uint16_t* samples, int32_t& width, int32_t& height, int32_t threads) {
  if (threads > 1 && file_.size > chunk_) return ReadInParallel(samples, width, height, threads);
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

namespace {

// Where one chunk's segment starts: the run carried over from the chunk
// before it (at most 16 bytes, possibly shortened), then the chunk's bytes of
// the file; cut and the index of its first run as the one-pass reader has
// them.
struct Segment {
  std::size_t offset = 0;  // of the chunk in the file
  std::size_t bytes = 0;   // read from there
  std::size_t cut = 0;     // segment bytes parsed, carried bytes included
  int64_t stored = 0;      // runs before the segment
  std::size_t carried = 0;
  unsigned char carry[16] = {};
};

// The runs of a segment d[0, cut) stored from samples[stored] on, as
// ReadSegment stores them but without the line count: the first pass has
// checked the lines already. Returns the index of the first run above
// 2147483647, or -1.
int64_t ParseSegment(uint16_t* samples, const unsigned char* d, std::size_t cut, int64_t stored) {
  int64_t firstOversized = -1;
  bool previousDigit = false;
  for (std::size_t pos = 0; pos < cut; pos += 64) {
    const BlockMasks m = ClassifyBlock(d + pos);
    const std::size_t valid = cut - pos;
    const uint64_t inside = valid >= 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1;
    const uint64_t digits = m.digits & inside;
    uint64_t starts = digits & ~((digits << 1) | uint64_t{previousDigit});
    previousDigit = (digits >> 63) != 0;
    const uint64_t nuls = m.nuls & inside;
    if (nuls != 0) starts &= (nuls & (~nuls + 1)) - 1;
    const uint64_t others = ~digits;
    for (uint64_t s = starts; s != 0; s &= s - 1) {
      const auto bit = static_cast<unsigned>(__builtin_ctzll(s));
      const uint64_t after = others >> bit;
      const std::size_t start = pos + bit;
      const auto length = static_cast<unsigned>(__builtin_ctzll(after | (uint64_t{1} << 63)));
      if (length <= 4) {
        uint32_t word;
        std::memcpy(&word, d + start, sizeof word);
        samples[stored] = ShortRunValue(word, length);
      } else if (ParseRun(samples + stored, d, start, SIZE_MAX) == kOversized && firstOversized < 0) {
        firstOversized = stored;
      }
      ++stored;
    }
    if (nuls != 0) break;
  }
  return firstOversized;
}

}  // namespace

bool TextImageReader::ReadInParallel(uint16_t* samples, int32_t& width, int32_t& height, int32_t threads) {
  width = 0;
  height = 0;
  constexpr std::size_t kCarry = 16;
  constexpr std::size_t kSlack = 64 + 8;
  // Every chunk's segment, filled in order by the first pass; `ready` of them
  // are complete. The parse of a segment starts as soon as it is ready, so
  // the first pass runs beside the parse rather than before it.
  std::vector<Segment> segments((file_.size + chunk_ - 1) / chunk_);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t ready = 0;
  std::size_t nextToParse = 0;
  bool scanned = false;
  bool abandoned = false;  // the lines disagree, or the first pass failed
  int32_t w = 0;
  int32_t h = 0;

  // The lines and runs, chunk by chunk as Read goes, without storing a value.
  auto firstPass = [&] {
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCarry + chunk_ + kSlack]);
    unsigned char* d = buffer.get();
    LineCount count;
    int64_t runs = 0;
    std::size_t carried = 0;
    std::size_t offset = 0;
    for (std::size_t k = 0; !count.mismatch && !count.ended; ++k) {
      Segment segment;
      segment.offset = offset;
      segment.stored = runs;
      segment.carried = carried;
      std::memcpy(segment.carry, d, carried);
      const std::size_t want = std::min(chunk_, file_.size - offset);
      segment.bytes = want;
      ReadExactly(file_, d + carried, want, offset);
      offset += want;
      const std::size_t length = carried + want;
      const bool last = offset == file_.size;
      std::memset(d + length, 0, kSlack);
      std::size_t cut = length;
      if (!last) {
        while (cut > 0 && IsDigit(d[cut - 1])) --cut;
      }
      segment.cut = cut;
      count.previousDigit = false;
      for (std::size_t pos = 0; pos < cut && !count.mismatch && !count.ended; pos += 64) {
        const BlockMasks m = ClassifyBlock(d + pos);
        const std::size_t valid = cut - pos;
        const uint64_t inside = valid >= 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1;
        runs += CountBits(count.AddBlock(m.digits & inside, m.lineFeeds & inside, m.nuls & inside));
      }
      {
        const std::lock_guard<std::mutex> lock(mutex);
        segments[k] = segment;
        ready = k + 1;
      }
      changed.notify_all();
      if (last) break;
      carried = ShortenCarriedRun(d + cut, length - cut);
      std::memmove(d, d + cut, carried);
    }
    const bool sized = count.Size(w, h);
    {
      const std::lock_guard<std::mutex> lock(mutex);
      scanned = true;
      abandoned = !sized;
    }
    changed.notify_all();
  };

  // The segments rebuilt and parsed as they become ready, by every thread;
  // each keeps the lowest index of a run above 2147483647 it met.
  std::vector<int64_t> oversized(static_cast<std::size_t>(threads), -1);
  auto parse = [&](int32_t part) {
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCarry + chunk_ + kSlack]);
    unsigned char* d = buffer.get();
    int64_t& lowest = oversized[static_cast<std::size_t>(part)];
    for (;;) {
      std::size_t k = 0;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return abandoned || nextToParse < ready || scanned; });
        if (abandoned || nextToParse >= ready) return;
        k = nextToParse++;
      }
      const Segment& segment = segments[k];
      std::memcpy(d, segment.carry, segment.carried);
      ReadExactly(file_, d + segment.carried, segment.bytes, segment.offset);
      std::memset(d + segment.carried + segment.bytes, 0, kSlack);
      const int64_t found = ParseSegment(samples, d, segment.cut, segment.stored);
      if (found >= 0 && (lowest < 0 || found < lowest)) lowest = found;
    }
  };

  ParallelFor(threads, threads, 1, [&](int64_t, int64_t, int32_t part) {
    if (part == 0) {
      try {
        firstPass();
      } catch (...) {
        {
          const std::lock_guard<std::mutex> lock(mutex);
          abandoned = true;
        }
        changed.notify_all();
        throw;
      }
    }
    parse(part);
  });
  if (abandoned) return false;
  int64_t first = -1;
  for (const int64_t found : oversized) {
    if (found >= 0 && (first < 0 || found < first)) first = found;
  }
  if (first >= 0 && first < int64_t{w} * h) throw std::range_error("number too large");
  width = w;
  height = h;
  return true;
}

}  // namespace edgeseg::textimage
