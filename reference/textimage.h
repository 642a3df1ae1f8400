// Plain reading of the text image format, one byte at a time, written for
// clarity, not speed: the definitions that the text image reader
// (textimage/reader.h) and the whole program are tested against. A run is a
// maximal run of digits; line feeds end lines; a NUL ends the size scan; the
// parse takes runs in order and fails on a run above 2147483647 or when the
// data ends before a run could start. Text is data[0, size); sample vectors
// are row-major, width x height.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace edgeseg::reference {

inline bool IsDigit(unsigned char b) { return b >= '0' && b <= '9'; }

struct TextImageSize {
  bool ok = false;  // false (and 0 x 0) when the lines disagree
  int64_t width = 0;
  int64_t height = 0;
};

// Height is the number of line feeds before the first NUL, width the number
// of runs of each line they end; bytes after the last line feed count for
// nothing.
inline TextImageSize ScanTextImageSize(const unsigned char* data, size_t size) {
  int64_t runs = 0;
  bool inRun = false;
  bool firstLine = true;
  int64_t lines = 0;
  int64_t width = 0;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char b = data[i];
    if (IsDigit(b) && !inRun) {
      ++runs;
      inRun = true;
    }
    if (!IsDigit(b)) inRun = false;
    if (b == '\n') {
      if (!firstLine && runs != width) return {};
      firstLine = false;
      width = runs;
      runs = 0;
      ++lines;
    }
    if (b == 0) break;
  }
  return {true, width, lines};
}

enum class ParseOutcome {
  kComplete,    // every run asked for was stored
  kDataEnded,   // the data ended right after a run's last digit
  kTooLarge,    // a run above 2147483647
  kMissingRun,  // the data ended before a run could start
};

struct ParsedRuns {
  ParseOutcome outcome = ParseOutcome::kComplete;
  std::vector<uint16_t> samples;  // the samples stored before the parse ended
};

// Reads up to count runs: skip separators, collect the digits, convert,
// clamp at 65535, and stop when the data is used up. A NUL is a separator
// here like any other byte that is not a digit.
inline ParsedRuns ParseTextImage(const unsigned char* data, size_t size, int64_t count) {
  ParsedRuns result;
  size_t p = 0;
  while (static_cast<int64_t>(result.samples.size()) < count) {
    while (p < size && !IsDigit(data[p])) ++p;
    if (p == size) {
      result.outcome = ParseOutcome::kMissingRun;
      return result;
    }
    uint64_t value = 0;
    bool tooLarge = false;
    while (p < size && IsDigit(data[p])) {
      value = value * 10 + static_cast<uint64_t>(data[p] - '0');
      if (value > 2147483647u) {
        tooLarge = true;
        value = 2147483648u;  // saturated: later digits cannot bring it back
      }
      ++p;
    }
    if (tooLarge) {
      result.outcome = ParseOutcome::kTooLarge;
      return result;
    }
    result.samples.push_back(static_cast<uint16_t>(value > 65535 ? 65535 : value));
    if (p == size) break;
  }
  result.outcome =
      static_cast<int64_t>(result.samples.size()) >= count ? ParseOutcome::kComplete : ParseOutcome::kDataEnded;
  return result;
}

struct TextImage {
  TextImageSize size;
  std::vector<uint16_t> samples;  // width x height when size.ok and the parse completed
  bool tooLarge = false;          // a run of the image is above 2147483647
};

// The whole reading of a text: the size scan, then, when it accepts the text,
// the parse of its width x height runs. Those runs all lie in the lines the
// scan counted, so the parse either stores them all or meets a run that is
// too large.
inline TextImage ReadTextImage(const unsigned char* data, size_t size) {
  TextImage image;
  image.size = ScanTextImageSize(data, size);
  const int64_t count = image.size.width * image.size.height;
  if (!image.size.ok || count == 0) return image;
  ParsedRuns parsed = ParseTextImage(data, size, count);
  image.tooLarge = parsed.outcome == ParseOutcome::kTooLarge;
  if (parsed.outcome == ParseOutcome::kComplete) image.samples = std::move(parsed.samples);
  return image;
}

}  // namespace edgeseg::reference
