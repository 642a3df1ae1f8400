#include "imagefile/detect.h"

#include <algorithm>
#include <cstring>

namespace edgeseg::imagefile {
namespace {

bool StartsWith(const unsigned char* head, std::size_t size, const char* signature, std::size_t length) {
  return size >= length && std::memcmp(head, signature, length) == 0;
}

// White space as the netpbm formats define it.
bool IsNetpbmSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

Format DetectFormat(const unsigned char* head, std::size_t size) {
  if (StartsWith(head, size, "II*\0", 4) || StartsWith(head, size, "MM\0*", 4) || StartsWith(head, size, "II+\0", 4) ||
      StartsWith(head, size, "MM\0+", 4)) {
    return Format::kTiff;
  }
  if (StartsWith(head, size, "\x89PNG\r\n\x1a\n", 8)) return Format::kPng;
  if (size >= 3 && head[0] == 'P' && (head[1] == '5' || head[1] == '2') && (IsNetpbmSpace(head[2]) || head[2] == '#')) {
    return Format::kPgm;
  }
  return Format::kText;
}

Format DetectFormat(const InputFile& file) {
  unsigned char head[kSignatureBytes];
  const std::size_t size = std::min(file.size, kSignatureBytes);
  ReadExactly(file, head, size, 0);
  return DetectFormat(head, size);
}

}  // namespace edgeseg::imagefile
