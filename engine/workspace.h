// How one analysis lays its buffers into memory. Fresh memory is slow to
// touch the first time, so a few blocks serve every buffer in turn; each
// buffer is written whole before it is read, and where one is computed over
// another (in place) each sample is read before its bytes are overwritten.
//
// With n = width x height pixels and g = (width - 1) x (height - 1) gradient
// samples (g < n), a labels buffer of 4n bytes holds, in the order they live:
//   gradient        bytes [0, 4g)   the Roberts gradient (floats)
//   gradientMask    bytes [0, 2g)   the gradient-grid mask, binarised in place over the gradient
//   pixelMask       bytes [2n, 4n)  the pixel-grid mask: its upper half, clear of the gradient mask
//   labels          bytes [0, 4n)   the region labels, labelled over the pixel mask
// The image itself stays as it is until the outputs are written: the input
// and gradient previews are painted from it.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

namespace edgeseg::engine {

// The analysis buffers carved out of a labels buffer of width x height
// uint32 (4-byte aligned).
struct AnalysisBuffers {
  AnalysisBuffers(uint32_t* labelBuffer, int32_t width, int32_t height)
      : pixels(static_cast<int64_t>(width) * height),
        gradient(reinterpret_cast<float*>(labelBuffer)),
        gradientMask(reinterpret_cast<uint16_t*>(labelBuffer)),
        pixelMask(reinterpret_cast<uint16_t*>(labelBuffer) + pixels),
        labels(labelBuffer) {
    assert(width >= 1 && height >= 1);
    // The gradient mask ends before the pixel mask starts, and the pixel mask
    // is exactly the labels' upper half (as LabelRegions requires).
    assert(gradientMask + static_cast<int64_t>(width - 1) * (height - 1) <= pixelMask);
    assert(pixelMask + pixels == reinterpret_cast<uint16_t*>(labels + pixels));
  }

  int64_t pixels;
  float* gradient;
  uint16_t* gradientMask;
  uint16_t* pixelMask;
  uint32_t* labels;
};

// The program's single block: the image, then the labels, each slice of
// pixels 16-bit units rounded up to even so that the labels are 4-byte
// aligned. BlockUnits is the block's size in 16-bit units.
inline std::size_t SliceUnits(std::size_t pixels) { return (pixels + 1) & ~std::size_t{1}; }
inline std::size_t BlockUnits(std::size_t pixels) { return 3 * SliceUnits(pixels); }
inline uint32_t* LabelsInBlock(uint16_t* block, std::size_t pixels) {
  return reinterpret_cast<uint32_t*>(block + SliceUnits(pixels));
}

}  // namespace edgeseg::engine
