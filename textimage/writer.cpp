#include "textimage/writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "base/decimal.h"
#include "base/file_io.h"
#include "base/parallel.h"
#include "base/simd.h"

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

constexpr std::size_t kMaxValueBytes = 11;  // 4294967295 and its separator

// The text of each value below 1000 and a space, padded to four bytes, and
// its length: such a value is one 4-byte copy.
constexpr uint32_t kShortValues = 1000;
struct ShortTexts {
  std::array<std::array<char, 4>, kShortValues> text{};
  std::array<uint8_t, kShortValues> length{};
};
constexpr ShortTexts kShortTexts = [] {
  ShortTexts t;
  for (uint32_t v = 0; v < kShortValues; ++v) {
    const char digits[3] = {static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                            static_cast<char>('0' + v % 10)};
    const std::size_t n = v >= 100 ? 3 : v >= 10 ? 2 : 1;
    for (std::size_t i = 0; i < n; ++i) t.text[v][i] = digits[3 - n + i];
    t.text[v][n] = ' ';
    t.length[v] = static_cast<uint8_t>(n + 1);
  }
  return t;
}();

// Writes v and a space at out; returns the end. `more`: another value
// follows in the text, so that up to two bytes past this value's text may be
// written (the next value's text, at least two bytes, writes over them).
inline char* PutValue(char* out, uint32_t v, bool more) {
  if (v < kShortValues && more) {
    std::memcpy(out, kShortTexts.text[v].data(), 4);
    return out + kShortTexts.length[v];
  }
  out = PutDecimal(out, v);
  *out = ' ';
  return out + 1;
}

// The text of eight equal values, each followed by a space, kept while the
// value repeats: labels come in runs, so a group of eight equal labels is
// mostly the run of the group before.
class EightEqual {
 public:
  // Writes the text of eight times v (not 0) at out; returns its end.
  char* Put(char* out, uint32_t v) {
    if (v != value_) Make(v);
    // 16-byte pieces, the last one overlapping the one before: every text
    // is at least 16 bytes (eight values of at least one digit and a space)
    // and nothing past it is written.
    const std::size_t n = bytes_;
    for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(out + i, text_ + i, 16);
    std::memcpy(out + n - 16, text_ + n - 16, 16);
    return out + n;
  }

 private:
  void Make(uint32_t v) {
    char* end = PutDecimal(text_, v);
    *end++ = ' ';
    const auto one = static_cast<std::size_t>(end - text_);
    for (std::size_t k = 1; k < 8; ++k) std::memcpy(text_ + k * one, text_, one);
    value_ = v;
    bytes_ = 8 * one;
  }

  uint32_t value_ = 0;
  std::size_t bytes_ = 0;
  char text_[8 * kMaxValueBytes];
};

#if EDGESEG_SSE2
// The text of eight values when each is a single digit: sixteen bytes,
// digit and space eight times, written at out. Returns false (writing
// nothing) when one is 10 or more.
inline bool PutEightDigits(char* out, const uint32_t* values) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4));
  // Unsigned v > 9 as a signed comparison of both sides with the top bit
  // flipped.
  const __m128i flip = _mm_set1_epi32(INT32_MIN);
  const __m128i nine = _mm_set1_epi32(INT32_MIN + 9);
  const __m128i above =
      _mm_or_si128(_mm_cmpgt_epi32(_mm_xor_si128(low, flip), nine), _mm_cmpgt_epi32(_mm_xor_si128(high, flip), nine));
  if (_mm_movemask_epi8(above) != 0) return false;
  // Each 16-bit lane: the digit in its low byte, the space in its high one.
  const __m128i text = _mm_add_epi16(_mm_packs_epi32(low, high), _mm_set1_epi16(' ' << 8 | '0'));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
  return true;
}
#else
inline bool PutEightDigits(char* out, const uint32_t* values) {
  for (std::size_t k = 0; k < 8; ++k) {
    if (values[k] > 9) return false;
  }
  for (std::size_t k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<char>('0' + values[k]);
    out[2 * k + 1] = ' ';
  }
  return true;
}
#endif

// Formats count values of a row, each followed by a space; at most
// kMaxValueBytes per value.
char* FormatValues(char* out, const uint32_t* values, std::size_t count) {
  EightEqual equal;
  std::size_t c = 0;
  // Background and the first nine labels take a digit each: eight of them
  // are one 16-byte store. Eight equal larger labels are copied from the
  // text of the eight before.
  for (; c + 8 <= count; c += 8) {
    if (PutEightDigits(out, values + c)) {
      out += 16;
      continue;
    }
    const uint32_t first = values[c];
    uint32_t differ = 0;
    for (std::size_t k = 1; k < 8; ++k) differ |= values[c + k] ^ first;
    if (differ == 0) {
      out = equal.Put(out, first);
      continue;
    }
    // Labels of two regions or more: each value on its own.
    for (std::size_t k = 0; k < 8; ++k) out = PutValue(out, values[c + k], c + k + 1 < count);
  }
  for (; c < count; ++c) out = PutValue(out, values[c], c + 1 < count);
  return out;
}

// Rows narrower than this are formatted several at a time: eight values
// across row ends at once, and the line feeds put in after them.
constexpr std::size_t kNarrowRowValues = 16;

// Rows [0, rows) of w < kNarrowRowValues values each as text into out;
// returns the end of the text. The text FormatValues gives each row, with
// its last space a line feed.
char* FormatNarrowRows(char* out, const uint32_t* values, std::size_t w, std::size_t rows) {
  const std::size_t n = w * rows;
  std::size_t rowEnd = w;  // one past the last value of the row being formatted
  for (std::size_t c = 0; c < n;) {
    if (c + 8 <= n && PutEightDigits(out, values + c)) {
      for (; rowEnd <= c + 8; rowEnd += w) out[2 * (rowEnd - 1 - c) + 1] = '\n';
      out += 16;
      c += 8;
      continue;
    }
    out = PutValue(out, values[c], c + 1 < n);
    if (++c == rowEnd) {
      out[-1] = '\n';
      rowEnd += w;
    }
  }
  return out;
}

// Values formatted between two checks of the room left in the write buffer.
constexpr std::size_t kSegmentValues = 4096;
constexpr std::size_t kWriteBufferBytes = std::size_t{256} << 10;  // small: fresh memory is slow to touch

// Rows [0, rows) of a band as text into out; returns the end of the text:
// the one formatting of whole rows. Narrow rows would leave most of
// FormatValues' eight-value steps to the one-value tail, so they go eight
// values across row ends at once; wider rows go row by row, where the steps
// and the copies of equal labels pay.
char* FormatRows(char* out, const uint32_t* labels, std::size_t w, int64_t rows) {
  if (w < kNarrowRowValues) return FormatNarrowRows(out, labels, w, static_cast<std::size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    out = FormatValues(out, labels + static_cast<std::size_t>(r) * w, w);
    out[-1] = '\n';
  }
  return out;
}

// Text and label bytes of a block of `rows` rows at the worst case: each
// buffer holds the block's text, then room for its labels.
std::size_t BlockBytes(std::size_t w, int64_t rows) {
  return static_cast<std::size_t>(rows) * w * (kMaxValueBytes + sizeof(uint32_t));
}

// WriteRoiText with blocks of whole bands formatted on several threads and
// written in order by the caller.
void WriteRoiTextInBlocks(OutputFile& file, const LabelBands& labels, int32_t width, int32_t height, int32_t threads,
                          const CancelToken* cancel) {
  const auto w = static_cast<std::size_t>(width);
  // Blocks are cut for the worst case of 11 bytes per value; label text
  // averages about two, so blocks of at least 1 MiB at worst keep the writes
  // and the hand-overs between threads few. Only the part a block fills is
  // ever touched.
  const int64_t bands =
      std::max<int64_t>(1, static_cast<int64_t>(4 * kWriteBufferBytes / BlockBytes(w, labels.bandRows)));
  const int64_t rowsPerBlock = bands * labels.bandRows;
  // The buffers lie one after another from a 16-byte boundary: with room
  // for the text and for the labels each a multiple of 16 bytes, every
  // buffer's label room is aligned for uint32.
  const auto roundUp = [](std::size_t bytes) { return (bytes + 15) / 16 * 16; };
  const std::size_t textBytes = roundUp(static_cast<std::size_t>(rowsPerBlock) * w * kMaxValueBytes);
  const std::size_t labelBytes = roundUp(static_cast<std::size_t>(rowsPerBlock) * w * sizeof(uint32_t));
  const int64_t blocks = (height + rowsPerBlock - 1) / rowsPerBlock;
  BlockWriter writer(file.fd(), file.path());
  ProduceInOrder(
      blocks, threads, textBytes + labelBytes,
      [&](int64_t block, char* buffer) {
        const int64_t first = block * rowsPerBlock;
        const int64_t end = std::min<int64_t>(height, first + rowsPerBlock);
        auto* scratch = reinterpret_cast<uint32_t*>(buffer + textBytes);
        char* out = buffer;
        for (int64_t row = first; row < end; row += labels.bandRows) {
          const int64_t bandEnd = std::min<int64_t>(end, row + labels.bandRows);
          const uint32_t* band = labels.rows(scratch, static_cast<int32_t>(row), static_cast<int32_t>(bandEnd));
          out = FormatRows(out, band, w, bandEnd - row);
          if (labels.formatted)
            labels.formatted(band, scratch, static_cast<int32_t>(row), static_cast<int32_t>(bandEnd));
        }
        return static_cast<std::size_t>(out - buffer);
      },
      [&](const char* data, std::size_t length) {
        ThrowIfCancelled(cancel);
        writer.Append(data, length);
      });
  writer.Finish();
}

// Labels already held whole, as bands of rows that take about 1 MiB of
// text at worst.
LabelBands HeldLabels(const uint32_t* labels, int32_t width) {
  LabelBands bands;
  const auto w = static_cast<std::size_t>(std::max(width, 1));
  bands.bandRows = static_cast<int32_t>(std::max<std::size_t>(1, 4 * kWriteBufferBytes / (w * kMaxValueBytes)));
  bands.rows = [labels, w](uint32_t*, int32_t first, int32_t) { return labels + static_cast<std::size_t>(first) * w; };
  return bands;
}

}  // namespace

void WriteRoiText(OutputFile& file, const uint32_t* labels, int32_t width, int32_t height, int32_t threads,
                  const CancelToken* cancel) {
  WriteRoiText(file, HeldLabels(labels, width), width, height, threads, cancel);
}

namespace {

void WriteRoiTextBands(OutputFile& file, const LabelBands& labels, int32_t width, int32_t height, int32_t threads,
                       const CancelToken* cancel) {
  // Blocks hold whole bands at their longest: bands so long that one would
  // take more than a few MiB go out through the one buffer below.
  if (threads > 1 && width > 0 && height > 1 &&
      static_cast<int64_t>(width) * height * 2 > static_cast<int64_t>(kWriteBufferBytes) &&
      BlockBytes(static_cast<std::size_t>(width), labels.bandRows) <= 16 * kWriteBufferBytes) {
    WriteRoiTextInBlocks(file, labels, width, height, threads, cancel);
    return;
  }
  // The text goes out through one reused buffer, so no fresh memory the size
  // of the text is touched.
  LargeArray<char> buffer(kWriteBufferBytes);
  BlockWriter writer(file.fd(), file.path());

  char* const begin = buffer.data();
  char* const flushAt = begin + kWriteBufferBytes - kSegmentValues * kMaxValueBytes;
  char* out = begin;
  const auto w = static_cast<std::size_t>(std::max(width, 0));
  // Left unwritten (and so untouched) when the labels are held elsewhere.
  const std::unique_ptr<uint32_t[]> scratch(
      new uint32_t[static_cast<std::size_t>(std::min(labels.bandRows, std::max(height, 1))) *
                   std::max<std::size_t>(w, 1)]);
  for (int32_t first = 0; first < height && w > 0; first += labels.bandRows) {
    const int32_t end = static_cast<int32_t>(std::min<int64_t>(height, int64_t{first} + labels.bandRows));
    const uint32_t* band = labels.rows(scratch.get(), first, end);
    for (int32_t r = first; r < end;) {
      ThrowIfCancelled(cancel);
      const uint32_t* at = band + static_cast<std::size_t>(r - first) * w;
      if (w <= kSegmentValues) {
        // Whole rows, at most a segment's values, between flushes.
        const int32_t rows = static_cast<int32_t>(std::min<int64_t>(end - r, static_cast<int64_t>(kSegmentValues / w)));
        out = FormatRows(out, at, w, rows);
        r += rows;
        if (out > flushAt) {
          writer.Append(begin, static_cast<std::size_t>(out - begin));
          out = begin;
        }
        continue;
      }
      // A row longer than a segment goes in segments. Its line feed replaces
      // its last space, so the last byte stays in the buffer until the row
      // is done.
      for (std::size_t c = 0; c < w; c += kSegmentValues) {
        out = FormatValues(out, at + c, std::min(kSegmentValues, w - c));
        if (out > flushAt) {
          writer.Append(begin, static_cast<std::size_t>(out - begin - 1));
          begin[0] = out[-1];
          out = begin + 1;
        }
      }
      out[-1] = '\n';
      ++r;
    }
    if (labels.formatted) labels.formatted(band, scratch.get(), first, end);
  }
  writer.Append(begin, static_cast<std::size_t>(out - begin));
  writer.Finish();
}

// A file allocated ahead for a text of a length given by the caller ends
// where the text does, whatever that length was: never with zeros after it.
void EndAtText(const OutputFile& file) {
  const off_t end = ::lseek(file.fd(), 0, SEEK_CUR);
  struct stat st {};
  if (end < 0 || ::fstat(file.fd(), &st) != 0 || (st.st_size != end && ::ftruncate(file.fd(), end) != 0)) {
    throw std::system_error(errno, std::generic_category(), "cannot write '" + file.path() + "'");
  }
}

}  // namespace

uint64_t RoiTextBytes(const std::array<uint64_t, 11>& pixelsByDigits) {
  uint64_t bytes = 0;
  for (uint64_t d = 1; d < pixelsByDigits.size(); ++d) bytes += pixelsByDigits[d] * (d + 1);
  return bytes;
}

void WriteRoiText(OutputFile& file, const LabelBands& labels, int32_t width, int32_t height, int32_t threads,
                  const CancelToken* cancel) {
  const bool reserved = labels.textBytes > 0 && !file.inPlace();
  if (reserved) ReserveFileBytes(file.fd(), labels.textBytes, file.path());
  WriteRoiTextBands(file, labels, width, height, threads, cancel);
  if (reserved) EndAtText(file);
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
