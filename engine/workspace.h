// The command's single block: the image, and room for the labels after it,
// used only when a caller asks for the labels whole (the command itself
// makes them band by band and never touches that room).
#pragma once

#include <cstddef>
#include <cstdint>

namespace edgeseg::engine {

// Each slice is `pixels` 16-bit units rounded up to even, so that the labels
// are 4-byte aligned. BlockUnits is the block's size in 16-bit units.
inline std::size_t SliceUnits(std::size_t pixels) { return (pixels + 1) & ~std::size_t{1}; }
inline std::size_t BlockUnits(std::size_t pixels) { return 3 * SliceUnits(pixels); }
inline uint32_t* LabelsInBlock(uint16_t* block, std::size_t pixels) {
  return reinterpret_cast<uint32_t*>(block + SliceUnits(pixels));
}

}  // namespace edgeseg::engine
