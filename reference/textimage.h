// A byte-at-a-time reading of the text image format, written for clarity, not
// speed: the fuzz targets hold the fast reader and the whole program against
// it. A run is a maximal digit run; line feeds end lines; a NUL ends the size
// scan; the parse takes runs in order and fails on a run above 2147483647 or
// when the data ends before a run could start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reference {

struct Size {
  bool ok = false;
  int64_t width = 0;
  int64_t height = 0;
};

inline bool IsDigit(unsigned char b) { return b >= '0' && b <= '9'; }

inline Size ScanSize(const unsigned char* data, size_t size) {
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

enum class ParseOutcome { kComplete, kDataEnded, kTooLarge, kMissingRun };

struct Parse {
  ParseOutcome outcome = ParseOutcome::kComplete;
  std::vector<uint16_t> samples;  // the samples stored before the parse ended
};

// Reads up to count runs the way the parse must: skip separators, collect the
// digits, convert, clamp at 65535, and stop when the data is used up.
inline Parse ParseRuns(const unsigned char* data, size_t size, int64_t count) {
  Parse result;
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

}  // namespace reference
