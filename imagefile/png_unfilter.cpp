#include "imagefile/png_unfilter.h"

#include <cstdlib>

namespace edgeseg::imagefile {
namespace {

uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  // The order of the comparisons is the rule's: ties go to a, then b.
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

}  // namespace

bool UnfilterRow(uint8_t* row, const uint8_t* previous, std::size_t rowBytes, std::size_t pixelBytes, uint8_t filter) {
  const std::size_t first = pixelBytes < rowBytes ? pixelBytes : rowBytes;
  switch (filter) {
    case 0: return true;
    case 1:
      for (std::size_t i = pixelBytes; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - pixelBytes]);
      return true;
    case 2:
      if (previous != nullptr) {
        for (std::size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
      }
      return true;
    case 3:
      if (previous == nullptr) {
        for (std::size_t i = pixelBytes; i < rowBytes; ++i) {
          row[i] = static_cast<uint8_t>(row[i] + (row[i - pixelBytes] >> 1));
        }
        return true;
      }
      for (std::size_t i = 0; i < first; ++i) row[i] = static_cast<uint8_t>(row[i] + (previous[i] >> 1));
      for (std::size_t i = pixelBytes; i < rowBytes; ++i) {
        row[i] = static_cast<uint8_t>(row[i] + ((row[i - pixelBytes] + previous[i]) >> 1));
      }
      return true;
    case 4:
      // Without a row above, b and c are zeros and Paeth predicts a: Sub.
      if (previous == nullptr) return UnfilterRow(row, nullptr, rowBytes, pixelBytes, 1);
      for (std::size_t i = 0; i < first; ++i) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
      for (std::size_t i = pixelBytes; i < rowBytes; ++i) {
        row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - pixelBytes], previous[i], previous[i - pixelBytes]));
      }
      return true;
    default: return false;
  }
}

}  // namespace edgeseg::imagefile
