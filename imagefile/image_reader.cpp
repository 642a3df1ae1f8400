#include "imagefile/image_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace edgeseg::imagefile {

void CheckSides(int64_t width, int64_t height, const char* format, const std::string& path) {
  constexpr int64_t kMaxSide = std::numeric_limits<int32_t>::max();
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
    throw FormatError(FileLabel(path) + format + " header gives a size of " + std::to_string(width) + " x " +
                      std::to_string(height) + " pixels (each side must be 1 to " + std::to_string(kMaxSide) + ")");
  }
}

void CheckClaimedSize(int64_t width, int64_t height, int bitsPerSample, uint64_t fileBytes, uint64_t maxRatio,
                      const char* format, const std::string& path) {
  CheckSides(width, height, format, path);
  // At most 2^31 x 2^31 x 2 bytes: no overflow in 64 bits.
  const auto rowBytes = (static_cast<uint64_t>(width) * static_cast<uint64_t>(bitsPerSample) + 7) / 8;
  const uint64_t imageBytes = rowBytes * static_cast<uint64_t>(height);
  if (imageBytes / maxRatio > fileBytes) {
    throw FormatError(FileLabel(path) + format + " header claims " + std::to_string(width) + " x " +
                      std::to_string(height) + " pixels, more than a file of " + std::to_string(fileBytes) +
                      " bytes can hold (damaged or truncated?)");
  }
}

void WidenBytes(uint16_t* samples, std::size_t count) {
  // From the end, a block at a time through a copy: block [i, i + k) widens
  // into bytes [2i, 2i + 2k), which overlap only the block itself and bytes
  // already widened.
  constexpr std::size_t kBlock = 64;
  const auto* bytes = reinterpret_cast<const unsigned char*>(samples);
  unsigned char block[kBlock];
  std::size_t end = count;
  while (end > 0) {
    const std::size_t begin = end > kBlock ? end - kBlock : 0;
    const std::size_t n = end - begin;
    std::memcpy(block, bytes + begin, n);
    for (std::size_t k = 0; k < n; ++k) samples[begin + k] = block[k];
    end = begin;
  }
}

std::string FileLabel(const std::string& path) { return "'" + path + "': "; }

}  // namespace edgeseg::imagefile
