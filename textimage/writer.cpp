#include "textimage/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/file_io.h"
#include "base/parallel.h"

namespace edgeseg::textimage {
namespace {

// "00", "01", ..., "99": two digits per division halves the divisions.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

inline std::size_t DecimalDigits(uint32_t v) {
  if (v < 10) return 1;
  if (v < 100) return 2;
  if (v < 1000) return 3;
  if (v < 10000) return 4;
  std::size_t digits = 5;
  for (v /= 100000; v != 0; v /= 10) ++digits;
  return digits;
}

inline char* PutDecimal(char* out, uint32_t v) {
  if (v < 10) {
    *out = static_cast<char>('0' + v);
    return out + 1;
  }
  char* end = out + DecimalDigits(v);
  char* q = end;
  while (v >= 100) {
    q -= 2;
    std::memcpy(q, &kDigitPairs[2 * (v % 100)], 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(q - 2, &kDigitPairs[2 * v], 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  return end;
}

// Formats count values of a row, each followed by a space; at most
// 11 bytes per value.
char* FormatValues(char* out, const uint32_t* values, std::size_t count) {
  std::size_t c = 0;
  // Background dominates label images: eight zeros are one 16-byte store.
  for (; c + 8 <= count; c += 8) {
    uint32_t any = 0;
    for (std::size_t k = 0; k < 8; ++k) any |= values[c + k];
    if (any == 0) {
      std::memcpy(out, "0 0 0 0 0 0 0 0 ", 16);
      out += 16;
      continue;
    }
    for (std::size_t k = 0; k < 8; ++k) {
      out = PutDecimal(out, values[c + k]);
      *out++ = ' ';
    }
  }
  for (; c < count; ++c) {
    out = PutDecimal(out, values[c]);
    *out++ = ' ';
  }
  return out;
}

constexpr std::size_t kMaxValueBytes = 11;  // 4294967295 and its separator
// Values formatted between two checks of the room left in the write buffer.
constexpr std::size_t kSegmentValues = 4096;
constexpr std::size_t kWriteBufferBytes = std::size_t{256} << 10;  // small: fresh memory is slow to touch

}  // namespace

LargeArray<char> FormatRoiText(const uint32_t* labels, int32_t width, int32_t height) {
  const int64_t count = width > 0 && height > 0 ? static_cast<int64_t>(width) * height : 0;
  // Exact length first, so the text is built in one allocation: every value
  // is followed by exactly one byte, a space or the line feed. Written as
  // comparisons so that the loop vectorises.
  std::size_t length = 0;
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t v = labels[i];
    length += 2u + (v >= 10u) + (v >= 100u) + (v >= 1000u) + (v >= 10000u) + (v >= 100000u) + (v >= 1000000u) +
              (v >= 10000000u) + (v >= 100000000u) + (v >= 1000000000u);
  }

  LargeArray<char> text(length);
  if (width <= 0 || height <= 0) return text;  // no rows: the empty text
  char* out = text.data();
  const auto w = static_cast<std::size_t>(width);
  for (int32_t r = 0; r < height; ++r) {
    out = FormatValues(out, labels + static_cast<std::size_t>(r) * w, w);
    out[-1] = '\n';
  }
  return text;
}

namespace {

// Rows [first, end) as text into out; returns the end of the text.
char* FormatRows(char* out, const uint32_t* labels, std::size_t w, int64_t first, int64_t end) {
  for (int64_t r = first; r < end; ++r) {
    out = FormatValues(out, labels + static_cast<std::size_t>(r) * w, w);
    out[-1] = '\n';
  }
  return out;
}

// WriteRoiText with blocks of rows formatted on several threads and written
// in order by the caller.
void WriteRoiTextInBlocks(OutputFile& file, const uint32_t* labels, int32_t width, int32_t height,
                          int32_t threads, const CancelToken* cancel) {
  const auto w = static_cast<std::size_t>(width);
  const std::size_t rowBound = w * kMaxValueBytes;
  // Blocks are cut for the worst case of 11 bytes per value; label text
  // averages about two, so a larger buffer keeps the writes and the hand-overs
  // between threads few. Only the part a block fills is ever touched.
  const std::size_t bufferBytes = std::max(4 * kWriteBufferBytes, rowBound);
  const auto rowsPerBlock = static_cast<int64_t>(bufferBytes / rowBound);
  const int64_t blocks = (height + rowsPerBlock - 1) / rowsPerBlock;
  ProduceInOrder(
      blocks, threads, bufferBytes,
      [&](int64_t block, char* buffer) {
        const int64_t first = block * rowsPerBlock;
        const int64_t end = std::min<int64_t>(height, first + rowsPerBlock);
        return static_cast<std::size_t>(FormatRows(buffer, labels, w, first, end) - buffer);
      },
      [&](const char* data, std::size_t length) {
        ThrowIfCancelled(cancel);
        WriteAll(file.fd(), data, length, file.path());
      });
}

}  // namespace

void WriteRoiText(OutputFile& file, const uint32_t* labels, int32_t width, int32_t height, int32_t threads,
                  const CancelToken* cancel) {
  // Blocks hold whole rows at their longest: rows so long that one would
  // take more than a few write buffers go out through the one buffer below.
  if (threads > 1 && width > 0 && height > 1 &&
      static_cast<int64_t>(width) * height * 2 > static_cast<int64_t>(kWriteBufferBytes) &&
      static_cast<std::size_t>(width) * kMaxValueBytes <= 4 * kWriteBufferBytes) {
    WriteRoiTextInBlocks(file, labels, width, height, threads, cancel);
    return;
  }
  // The text goes out through one reused buffer, so no fresh memory the size
  // of the text is touched.
  LargeArray<char> buffer(kWriteBufferBytes);
  const int fd = file.fd();
  const std::string& path = file.path();

  char* const begin = buffer.data();
  char* const flushAt = begin + kWriteBufferBytes - kSegmentValues * kMaxValueBytes;
  char* out = begin;
  const auto w = static_cast<std::size_t>(std::max(width, 0));
  for (int32_t r = 0; r < height && w > 0; ++r) {
    if (r % 64 == 0) ThrowIfCancelled(cancel);
    const uint32_t* row = labels + static_cast<std::size_t>(r) * w;
    for (std::size_t c = 0; c < w; c += kSegmentValues) {
      out = FormatValues(out, row + c, std::min(kSegmentValues, w - c));
      if (out > flushAt) {
        // A row's line feed replaces its last space, so the last byte stays
        // in the buffer until the row is done.
        WriteAll(fd, begin, static_cast<std::size_t>(out - begin - 1), path);
        begin[0] = out[-1];
        out = begin + 1;
      }
    }
    out[-1] = '\n';
  }
  WriteAll(fd, begin, static_cast<std::size_t>(out - begin), path);
}

void WriteRoiText(const std::string& path, const uint32_t* labels, int32_t width, int32_t height, int32_t threads,
                  const CancelToken* cancel) {
  // A temporary file put in place only once complete, so a failure leaves an
  // existing file as it was.
  OutputFile file(path);
  WriteRoiText(file, labels, width, height, threads, cancel);
  file.Commit();
}

}  // namespace edgeseg::textimage
