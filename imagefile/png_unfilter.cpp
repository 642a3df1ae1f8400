#include "imagefile/png_unfilter.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace edgeseg::imagefile {
namespace {

// The rule's predictor: the one of a (left), b (above), c (above left)
// nearest to a + b - c, ties going to a, then b. Written with selections
// rather than branches: on natural images the choice changes from byte to
// byte, and a mispredicted branch costs more than the arithmetic.
inline int Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  const int bOrC = pb <= pc ? b : c;
  return pa <= pb && pa <= pc ? a : bOrC;
}

// Paeth with the pixelBytes bytes to the left kept in registers rather than
// read back from the row just written.
template <std::size_t kPixelBytes>
void PaethRow(uint8_t* row, const uint8_t* previous, std::size_t rowBytes) {
  int left[kPixelBytes];
  int aboveLeft[kPixelBytes];
  for (std::size_t k = 0; k < kPixelBytes; ++k) {
    row[k] = static_cast<uint8_t>(row[k] + previous[k]);  // a and c are 0: the predictor is b
    left[k] = row[k];
    aboveLeft[k] = previous[k];
  }
  for (std::size_t i = kPixelBytes; i + kPixelBytes <= rowBytes; i += kPixelBytes) {
    for (std::size_t k = 0; k < kPixelBytes; ++k) {
      const int above = previous[i + k];
      const int value = (row[i + k] + Paeth(left[k], above, aboveLeft[k])) & 0xFF;
      row[i + k] = static_cast<uint8_t>(value);
      left[k] = value;
      aboveLeft[k] = above;
    }
  }
}

// Bytewise sums of two words of eight bytes, each byte modulo 256.
inline uint64_t AddBytes(uint64_t x, uint64_t y) {
  constexpr uint64_t kHigh = 0x8080808080808080u;
  return ((x & ~kHigh) + (y & ~kHigh)) ^ ((x ^ y) & kHigh);
}

// Sub for a pixel of 1, 2 or 4 bytes, eight bytes at a time: within a word
// each byte gets the bytes whole pixels to its left added by three shifted
// sums (a prefix sum, bytewise), then the word's last pixel before it. The
// bytes are added modulo 256 as the rule does, so the result is the same.
// Needs the bytes in memory order from the lowest bits (little-endian).
template <std::size_t kPixelBytes>
void SubRowWords(uint8_t* row, std::size_t rowBytes) {
  constexpr unsigned kShift = 8 * kPixelBytes;
  constexpr uint64_t kPixelMask = (uint64_t{1} << kShift) - 1;
  uint64_t carried = 0;  // the last pixel of the word before, in every pixel's place
  std::size_t i = 0;
  for (; i + 8 <= rowBytes; i += 8) {
    uint64_t w;
    std::memcpy(&w, row + i, 8);
    w = AddBytes(w, w << kShift);
    if constexpr (2 * kShift < 64) w = AddBytes(w, w << 2 * kShift);
    if constexpr (4 * kShift < 64) w = AddBytes(w, w << 4 * kShift);
    w = AddBytes(w, carried);
    std::memcpy(row + i, &w, 8);
    carried = (w >> (64 - kShift)) * (~uint64_t{0} / kPixelMask);
  }
  for (i = i < kPixelBytes ? kPixelBytes : i; i < rowBytes; ++i) {
    row[i] = static_cast<uint8_t>(row[i] + row[i - kPixelBytes]);
  }
}

void SubRow(uint8_t* row, std::size_t rowBytes, std::size_t pixelBytes) {
  if constexpr (std::endian::native == std::endian::little) {
    switch (pixelBytes) {
      case 1: return SubRowWords<1>(row, rowBytes);
      case 2: return SubRowWords<2>(row, rowBytes);
      case 4: return SubRowWords<4>(row, rowBytes);
      default: break;
    }
  }
  for (std::size_t i = pixelBytes; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - pixelBytes]);
}

}  // namespace

bool UnfilterRow(uint8_t* row, const uint8_t* previous, std::size_t rowBytes, std::size_t pixelBytes, uint8_t filter) {
  const std::size_t first = pixelBytes < rowBytes ? pixelBytes : rowBytes;
  switch (filter) {
    case 0: return true;
    case 1: SubRow(row, rowBytes, pixelBytes); return true;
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
      if (previous == nullptr) {
        SubRow(row, rowBytes, pixelBytes);
        return true;
      }
      if (pixelBytes == 1 && rowBytes >= 1) {
        PaethRow<1>(row, previous, rowBytes);
        return true;
      }
      if (pixelBytes == 2 && rowBytes >= 2 && rowBytes % 2 == 0) {
        PaethRow<2>(row, previous, rowBytes);
        return true;
      }
      for (std::size_t i = 0; i < first; ++i) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
      for (std::size_t i = pixelBytes; i < rowBytes; ++i) {
        row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - pixelBytes], previous[i], previous[i - pixelBytes]));
      }
      return true;
    default: return false;
  }
}

}  // namespace edgeseg::imagefile
