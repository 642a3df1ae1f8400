#include "imagefile/pgm.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "base/parallel.h"

namespace edgeseg::imagefile {
namespace {

// Takes an int so that the cursor's -1 at the end of the file can be passed: it is neither space
// nor digit, which ends the loops built on these tests.
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// The bytes of a file front to back through a small buffer; -1 past the end.
class ByteCursor {
 public:
  explicit ByteCursor(const InputFile& file) : file_(file), buffer_(new unsigned char[kChunk]) {}

  int Peek() {
    if (next_ == end_ && !Refill()) return -1;
    return buffer_[next_];
  }
  int Next() {
    const int c = Peek();
    if (c >= 0) ++next_;
    return c;
  }
  // File offset of the byte Next would give.
  std::size_t Offset() const { return start_ + next_; }

 private:
  static constexpr std::size_t kChunk = std::size_t{64} << 10;

  bool Refill() {
    // At the end of the file end_ becomes 0 and start_ stays at the file size, so a repeated
    // Refill is harmless and Offset still holds.
    start_ += end_;
    next_ = 0;
    end_ = std::min(kChunk, file_.size - start_);
    if (end_ == 0) return false;
    ReadExactly(file_, buffer_.get(), end_, start_);
    return true;
  }

  const InputFile& file_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t start_ = 0;  // file offset of buffer_[0]
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

// Consumes a comment from its '#' through the line end that closes it;
// gives that line end, or -1 when the file ends first.
int SkipComment(ByteCursor& in) {
  int c = in.Next();
  while (c >= 0 && c != '\n' && c != '\r') c = in.Next();
  return c;
}

// Skips white space and comments, which may stand wherever white space may.
void SkipSpaceAndComments(ByteCursor& in) {
  for (;;) {
    const int c = in.Peek();
    if (IsSpace(c)) {
      in.Next();
    } else if (c == '#') {
      SkipComment(in);
    } else {
      return;
    }
  }
}

// Consumes the one white space byte that ends the header after the maxval.
// A comment right after the maxval ends with its line end, and that line end
// is the byte: the raster starts right after it, as the Netpbm library reads
// such a file. Past that byte every byte is raster, '#' included.
bool EndsHeader(ByteCursor& in) {
  const int c = in.Peek() == '#' ? SkipComment(in) : in.Next();
  return IsSpace(c);
}

// The next header number (at most 2^40: larger ones are refused anyway).
int64_t HeaderNumber(ByteCursor& in, const char* what, const std::string& path) {
  SkipSpaceAndComments(in);
  if (!IsDigit(in.Peek())) throw FormatError(FileLabel(path) + "the PGM header has no " + what);
  int64_t value = 0;
  while (IsDigit(in.Peek())) {
    // The cap keeps value * 10 far below the int64_t limit however many digits follow, while all
    // of them are still consumed.
    value = std::min<int64_t>(value * 10 + (in.Next() - '0'), int64_t{1} << 40);
  }
  // Only peeked at, so that ReadPgm can still consume the white space byte that ends the header.
  // The end of the file passes here and fails the caller's next check.
  const int after = in.Peek();
  if (after >= 0 && !IsSpace(after) && after != '#') {
    throw FormatError(FileLabel(path) + "the PGM header's " + what + " is followed by an unexpected byte");
  }
  return value;
}

// Counts from 1: index 7 at width 5 gives row 2, column 3.
std::string Position(int64_t index, int64_t width) {
  return "row " + std::to_string(index / width + 1) + ", column " + std::to_string(index % width + 1);
}

[[noreturn]] void ThrowAboveMaxval(int64_t index, int64_t width, int64_t value, int64_t maxval,
                                   const std::string& path) {
  throw FormatError(FileLabel(path) + "the PGM sample at " + Position(index, width) + " is " + std::to_string(value) +
                    ", above the maxval " + std::to_string(maxval));
}

// Samples a reading thread takes at a time: large enough that a pread and
// its conversion cost more than taking the chunk, small enough that every
// thread gets several.
constexpr int64_t kRasterChunkSamples = int64_t{1} << 18;

// Samples [begin, end) of a binary raster read into place from the file at
// offset (the raster's first byte) and converted there; gives the index of
// the first sample above maxval, or end.
int64_t ReadRasterChunk(uint16_t* samples, int64_t begin, int64_t end, bool wide, int64_t maxval, std::size_t offset,
                        const InputFile& file) {
  uint16_t* chunk = samples + begin;
  const auto n = static_cast<std::size_t>(end - begin);
  const std::size_t bytesPerSample = wide ? 2 : 1;
  ReadExactly(file, chunk, n * bytesPerSample, offset + static_cast<std::size_t>(begin) * bytesPerSample);
  if (wide) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(chunk);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  } else {
    WidenBytes(chunk, n);
  }
  if (maxval == 255 || maxval == 65535 || *std::max_element(chunk, chunk + n) <= maxval) return end;
  return std::find_if(chunk, chunk + n, [&](uint16_t v) { return v > maxval; }) - samples;
}

// Reads the raster in chunks on up to `threads` threads; the sample refused
// is the first above maxval in raster order, whichever thread found it.
void ReadBinaryRaster(uint16_t* samples, int64_t count, int64_t width, int64_t maxval, std::size_t offset,
                      const InputFile& file, int32_t threads) {
  const bool wide = maxval > 255;
  std::atomic<int64_t> firstAbove{count};
  ParallelChunks(count, threads, kRasterChunkSamples, [&](int64_t begin, int64_t end, int32_t) {
    const int64_t at = ReadRasterChunk(samples, begin, end, wide, maxval, offset, file);
    if (at == end) return;
    int64_t seen = firstAbove.load(std::memory_order_relaxed);
    while (at < seen && !firstAbove.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
    }
  });
  const int64_t at = firstAbove.load(std::memory_order_relaxed);
  if (at < count) ThrowAboveMaxval(at, width, samples[at], maxval, file.path);
}

void ReadPlainRaster(uint16_t* samples, int64_t count, int64_t width, int64_t maxval, ByteCursor& in,
                     const std::string& path) {
  for (int64_t i = 0; i < count; ++i) {
    SkipSpaceAndComments(in);
    const int c = in.Peek();
    if (c < 0) {
      throw FormatError(FileLabel(path) + "the PGM raster ends after " + std::to_string(i) + " of " +
                        std::to_string(count) + " samples (truncated?)");
    }
    if (!IsDigit(c)) {
      throw FormatError(FileLabel(path) + "the PGM raster holds a byte that is not a digit at offset " +
                        std::to_string(in.Offset()));
    }
    int64_t value = 0;
    while (IsDigit(in.Peek())) {
      value = value * 10 + (in.Next() - '0');
      if (value > maxval) ThrowAboveMaxval(i, width, value, maxval, path);
    }
    samples[i] = static_cast<uint16_t>(value);
  }
}

}  // namespace

ImageSize ReadPgm(const SampleBuffer& into, const InputFile& file, int32_t threads) {
  const std::string& path = file.path;
  ByteCursor in(file);
  const int p = in.Next();
  const int kind = in.Next();
  if (p != 'P' || (kind != '5' && kind != '2')) throw FormatError(FileLabel(path) + "not a PGM file");
  const bool plain = kind == '2';
  const int64_t width = HeaderNumber(in, "width", path);
  const int64_t height = HeaderNumber(in, "height", path);
  const int64_t maxval = HeaderNumber(in, "maxval", path);
  if (maxval < 1 || maxval > 65535) {
    throw FormatError(FileLabel(path) + "the PGM maxval is " + std::to_string(maxval) + " (1 to 65535 are read)");
  }
  if (!EndsHeader(in)) throw FormatError(FileLabel(path) + "the PGM header does not end after its maxval");

  // The least bytes the raster takes: binary, one or two per sample; plain,
  // a digit per sample and white space between them. Checked before any
  // sample buffer exists.
  CheckSides(width, height, "the PGM", path);
  const uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  const uint64_t least = plain ? 2 * count - 1 : count * (maxval > 255 ? 2 : 1);
  const uint64_t after = file.size - in.Offset();
  if (least > after) {
    throw FormatError(FileLabel(path) + "the PGM raster of " + std::to_string(width) + " x " + std::to_string(height) +
                      " samples needs at least " + std::to_string(least) + " bytes, the file holds " +
                      std::to_string(after) + " after its header (truncated?)");
  }
  const auto w = static_cast<int32_t>(width);
  const auto h = static_cast<int32_t>(height);
  uint16_t* samples = into(w, h);
  if (plain) {
    ReadPlainRaster(samples, width * height, width, maxval, in, path);
  } else {
    ReadBinaryRaster(samples, width * height, width, maxval, in.Offset(), file, threads);
  }
  return {w, h, {}, maxval > 255 ? 16 : 8};
}

}  // namespace edgeseg::imagefile
