#include "display/overlay.h"

#include <cstddef>
#include <vector>

#include "display/colour_maps.h"
#include "display/preview_painter.h"

namespace edgeseg::display {

namespace {

// Whether pixel (column, row) lies on its region's border: a region pixel
// with an 8-neighbour of another label, or on the image's edge.
bool OnOutline(const uint32_t* labels, int32_t width, int32_t height, int32_t column, int32_t row) {
  const std::size_t w = static_cast<std::size_t>(width);
  const uint32_t label = labels[static_cast<std::size_t>(row) * w + static_cast<std::size_t>(column)];
  if (label == 0) return false;
  if (row == 0 || column == 0 || row == height - 1 || column == width - 1) return true;
  for (int32_t dr = -1; dr <= 1; ++dr) {
    const uint32_t* line = labels + static_cast<std::size_t>(row + dr) * w;
    for (int32_t dc = -1; dc <= 1; ++dc) {
      if (line[column + dc] != label) return true;
    }
  }
  return false;
}

}  // namespace

void PaintOverlay(uint8_t* rgb, const uint16_t* image, const uint32_t* labels, int32_t width, int32_t height) {
  // The input preview's display range, from its own defaults.
  const PreviewSource preview;
  const std::size_t w = static_cast<std::size_t>(width);
  std::vector<uint8_t> grey(w);
  std::vector<uint32_t> colours(w);
  for (int32_t row = 0; row < height; ++row) {
    const std::size_t start = static_cast<std::size_t>(row) * w;
    JetIndicesGrey(grey.data(), image + start, width, 1, preview.inputLow, preview.inputHigh);
    PaintRegionPixels(colours.data(), labels + start, width, 1);
    uint8_t* out = rgb + 3 * start;
    for (int32_t column = 0; column < width; ++column) {
      const std::size_t c = static_cast<std::size_t>(column);
      if (OnOutline(labels, width, height, column, row)) {
        // Pixel words hold blue in the low byte, then green and red.
        const uint32_t word = colours[c];
        out[3 * c + 0] = static_cast<uint8_t>(word >> 16);
        out[3 * c + 1] = static_cast<uint8_t>(word >> 8);
        out[3 * c + 2] = static_cast<uint8_t>(word);
      } else {
        out[3 * c + 0] = out[3 * c + 1] = out[3 * c + 2] = grey[c];
      }
    }
  }
}

}  // namespace edgeseg::display
