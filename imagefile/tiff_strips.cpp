#include "imagefile/tiff_strips.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace edgeseg::imagefile::detail {

namespace {

// The first outBytes of the zlib stream in, inflated by zlib; damaged is
// set when the stream breaks or ends before them.
bool InflateFirst(unsigned char* out, std::size_t outBytes, const unsigned char* in, std::size_t inBytes,
                  bool& damaged) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
  z.next_in = const_cast<unsigned char*>(in);
  z.next_out = out;
  int r = Z_OK;
  std::size_t inLeft = inBytes;
  std::size_t outLeft = outBytes;
  // zlib counts in unsigned int: the buffers are given a piece at a time.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (r == Z_OK && outLeft + z.avail_out > 0) {
    if (z.avail_in == 0 && inLeft > 0) {
      z.avail_in = static_cast<uInt>(std::min(inLeft, kPiece));
      inLeft -= z.avail_in;
    }
    if (z.avail_out == 0) {
      z.avail_out = static_cast<uInt>(std::min(outLeft, kPiece));
      outLeft -= z.avail_out;
    }
    r = inflate(&z, Z_NO_FLUSH);
  }
  const bool full = outLeft == 0 && z.avail_out == 0;
  inflateEnd(&z);
  const bool taken = full && (r == Z_OK || r == Z_STREAM_END);
  damaged = !taken;
  return taken;
}

}  // namespace

StripDecoder::StripDecoder(StripCodec codec) : codec_(codec) {
  if (codec_ == StripCodec::kDeflate) {
    deflate_ = libdeflate_alloc_decompressor();
    if (deflate_ == nullptr) throw std::bad_alloc();
  }
}

StripDecoder::~StripDecoder() {
  if (deflate_ != nullptr) libdeflate_free_decompressor(deflate_);
}

bool StripDecoder::Decode(unsigned char* out, std::size_t outBytes, const unsigned char* in, std::size_t inBytes) {
  damaged_ = false;
  heldMore_ = false;
  switch (codec_) {
    case StripCodec::kNone:
      if (inBytes < outBytes) return false;
      std::memcpy(out, in, outBytes);
      return true;
    case StripCodec::kPackBits: return DecodePackBits(out, outBytes, in, inBytes);
    case StripCodec::kLzw: return DecodeLzw(out, outBytes, in, inBytes);
    case StripCodec::kDeflate: {
      const libdeflate_result r = libdeflate_zlib_decompress(deflate_, in, inBytes, out, outBytes, nullptr);
      if (r == LIBDEFLATE_SUCCESS) return true;
      // A stream that ends short of its strip or breaks: libtiff would take
      // it and leave the rest of the strip unwritten.
      damaged_ = r == LIBDEFLATE_SHORT_OUTPUT || r == LIBDEFLATE_BAD_DATA;
      // A stream that holds more than its strip (a short last strip written
      // with a whole strip's rows): its first outBytes, which libdeflate
      // does not give.
      heldMore_ = r == LIBDEFLATE_INSUFFICIENT_SPACE;
      return heldMore_ && InflateFirst(out, outBytes, in, inBytes, damaged_);
    }
  }
  return false;
}

bool DecodePackBits(unsigned char* out, std::size_t outBytes, const unsigned char* in, std::size_t inBytes) {
  std::size_t at = 0;
  std::size_t p = 0;
  // One stream for the whole strip, not one per row, as libtiff reads it: a
  // run may cross rows, and one that passes the end is cut there.
  while (at < outBytes) {
    if (p >= inBytes) return false;
    const int n = static_cast<int8_t>(in[p++]);
    if (n >= 0) {
      const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n) + 1, outBytes - at);
      if (inBytes - p < take) return false;
      std::memcpy(out + at, in + p, take);
      p += take;
      at += take;
    } else if (n != -128) {  // -128 is a no-operation
      if (p >= inBytes) return false;
      const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(1 - n), outBytes - at);
      std::memset(out + at, in[p++], take);
      at += take;
    }
  }
  return true;
}

namespace {

constexpr uint32_t kClear = 256;
constexpr uint32_t kEnd = 257;
constexpr uint32_t kFirstFree = 258;
constexpr uint32_t kTableSize = 4096;

// The bits of an LZW stream, most significant first.
class CodeReader {
 public:
  CodeReader(const unsigned char* in, std::size_t bytes) : at_(in), end_(in + bytes) {}
  // The next code of `width` bits, false once the stream has fewer.
  bool Next(uint32_t width, uint32_t& code) {
    while (held_ < width) {
      if (at_ == end_) return false;
      bits_ = (bits_ << 8) | *at_++;
      held_ += 8;
    }
    held_ -= width;
    code = static_cast<uint32_t>(bits_ >> held_) & ((1u << width) - 1);
    bits_ &= (uint64_t{1} << held_) - 1;
    return true;
  }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
  uint64_t bits_ = 0;
  uint32_t held_ = 0;
};

struct LzwEntry {
  uint16_t prefix = 0;
  uint16_t length = 1;
  unsigned char last = 0;
  unsigned char first = 0;
};

// Writes the string of `code` at out[at...], cut at outBytes.
void WriteString(unsigned char* out, std::size_t outBytes, std::size_t at,
                 const std::array<LzwEntry, kTableSize>& table, uint32_t code) {
  std::size_t end = at + table[code].length;
  for (uint32_t c = code;; c = table[c].prefix) {
    --end;
    if (end < outBytes) out[end] = table[c].last;
    if (end == at) break;
  }
}

}  // namespace

bool DecodeLzw(unsigned char* out, std::size_t outBytes, const unsigned char* in, std::size_t inBytes) {
  // The old, least-significant-bit-first form starts with these bits; libtiff
  // decodes it.
  if (inBytes >= 2 && in[0] == 0 && (in[1] & 1) != 0) return false;
  std::array<LzwEntry, kTableSize> table{};
  for (uint32_t c = 0; c < 256; ++c) {
    table[c].last = static_cast<unsigned char>(c);
    table[c].first = static_cast<unsigned char>(c);
  }
  CodeReader reader(in, inBytes);
  uint32_t width = 9;
  uint32_t next = kFirstFree;
  uint32_t previous = kTableSize;  // none: the stream must open with a clear code
  std::size_t at = 0;
  while (at < outBytes) {
    uint32_t code = 0;
    if (!reader.Next(width, code)) return false;
    if (code == kClear) {
      width = 9;
      next = kFirstFree;
      if (!reader.Next(width, code) || code >= kClear) return false;
      out[at++] = static_cast<unsigned char>(code);
      previous = code;
      continue;
    }
    // An end before the strip is full, a code not yet defined or a table
    // past its size: damaged data, for libtiff to refuse with its reason.
    if (code == kEnd || previous == kTableSize || code > next || next >= kTableSize) return false;
    LzwEntry& added = table[next];
    added.prefix = static_cast<uint16_t>(previous);
    added.length = static_cast<uint16_t>(table[previous].length + 1);
    added.first = table[previous].first;
    added.last = code == next ? table[previous].first : table[code].first;
    WriteString(out, outBytes, at, table, code);
    at += table[code].length;
    previous = code;
    ++next;
    // The width grows when the next code would need it, one code early.
    if (next > (1u << width) - 2 && width < 12) ++width;
  }
  return true;
}

void SwapBytes16(unsigned char* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) std::swap(samples[2 * i], samples[2 * i + 1]);
}

void UndoDifferencing(unsigned char* samples, std::size_t rows, std::size_t rowSamples, bool wide) {
  for (std::size_t r = 0; r < rows; ++r) {
    if (wide) {
      unsigned char* row = samples + r * rowSamples * 2;
      uint16_t sum = 0;
      for (std::size_t i = 0; i < rowSamples; ++i) {
        uint16_t v = 0;
        std::memcpy(&v, row + 2 * i, 2);
        sum = static_cast<uint16_t>(sum + v);
        std::memcpy(row + 2 * i, &sum, 2);
      }
    } else {
      unsigned char* row = samples + r * rowSamples;
      unsigned char sum = 0;
      for (std::size_t i = 0; i < rowSamples; ++i) {
        sum = static_cast<unsigned char>(sum + row[i]);
        row[i] = sum;
      }
    }
  }
}

}  // namespace edgeseg::imagefile::detail
