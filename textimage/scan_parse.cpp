#include "textimage/scan_parse.h"

#include "base/file_io.h"
#include "textimage/text_blocks.h"

namespace edgeseg::textimage {

using namespace detail;

bool ScanTextImageSize(const char* data, std::size_t size, int32_t& width, int32_t& height) {
  width = 0;
  height = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  LineCount count;
  std::size_t pos = 0;
  for (; pos + 64 <= size && !count.Mismatch() && !count.ended; pos += 64) {
    const BlockMasks m = ClassifyBlock(p + pos);
    count.AddBlock(m.digits, m.lineFeeds, m.nuls);
  }
  for (; pos < size && !count.ended && !count.Mismatch(); ++pos) {
    const unsigned char c = p[pos];
    if (c == 0) break;
    const bool digit = IsDigit(c) != 0;
    count.runs += digit && !count.previousDigit;
    count.previousDigit = digit;
    if (c == '\n') count.EndLine();
  }
  return count.Size(width, height);
}

int ParseTextImage(uint16_t* buffer, int32_t width, int32_t height, const char* data, std::size_t size) {
  const int64_t count = static_cast<int64_t>(width) * height;
  if (count <= 0) return 1;
  const auto* d = reinterpret_cast<const unsigned char*>(data);
  int64_t stored = 0;
  // Position after the last run read; everything before it is consumed.
  std::size_t p = 0;
  // The run starts of each 64-byte block come from its digit mask, so each
  // run's position is known without walking the bytes before it: the runs of
  // a block are read independently of each other. Blocks are taken while a
  // run starting in them can still be read eight bytes at a time.
  bool previousDigit = false;
  for (std::size_t pos = 0; pos + 64 + 8 <= size; pos += 64) {
    const uint64_t digits = ClassifyBlock(d + pos).digits;
    uint64_t starts = digits & ~((digits << 1) | uint64_t{previousDigit});
    previousDigit = (digits >> 63) != 0;
    while (starts != 0) {
      const std::size_t start = pos + static_cast<std::size_t>(__builtin_ctzll(starts));
      starts &= starts - 1;
      p = ParseRunOrThrow(buffer + stored, d, start, size);
      if (++stored == count) return 1;
      if (p == size) return 0;  // a long run reached the end of the data
    }
  }
  while (stored < count) {
    while (p < size && !IsDigit(d[p])) ++p;
    if (p == size) throw std::range_error("missing number");
    p = ParseRunOrThrow(buffer + stored, d, p, size);
    ++stored;
    if (p == size) break;
  }
  return stored >= count ? 1 : 0;
}

LargeArray<char> ReadWholeFile(const std::string& path) {
  const InputFile file = OpenInputFile(path);
  LargeArray<char> block(file.size);
  ReadExactly(file, block.data(), block.size(), 0);
  return block;
}

bool ReadTextImageSize(const std::string& path, int32_t& width, int32_t& height) {
  width = 0;
  height = 0;
  if (!FileExists(path)) return false;
  const LargeArray<char> block = ReadWholeFile(path);
  return ScanTextImageSize(block.data(), block.size(), width, height);
}

int ReadTextImage(const std::string& path, uint16_t* buffer, int32_t width, int32_t height) {
  if (!FileExists(path)) return 0;
  const LargeArray<char> block = ReadWholeFile(path);
  return ParseTextImage(buffer, width, height, block.data(), block.size());
}

}  // namespace edgeseg::textimage
