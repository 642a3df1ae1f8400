// A program built against the engine and display targets alone (no image
// format library, nothing of the command): segments a drawn image and paints
// its previews. It links only if the two need nothing beyond the libraries
// they name; it exits 0 only if a drawn square is found as a region, the corner
// is background, and every preview row is painted.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "display/preview_painter.h"
#include "engine/segment.h"

int main() {
  constexpr int32_t kSide = 64;
  // Two bright squares on a dark ground, with a little noise.
  std::vector<uint16_t> image(kSide * kSide);
  uint32_t state = 1;
  for (int32_t y = 0; y < kSide; ++y) {
    for (int32_t x = 0; x < kSide; ++x) {
      state = state * 1664525u + 1013904223u;
      const bool square = (y >= 8 && y < 24 && x >= 8 && x < 24) || (y >= 36 && y < 56 && x >= 30 && x < 58);
      image[static_cast<size_t>(y * kSide + x)] = static_cast<uint16_t>((square ? 3000 : 100) + (state >> 24) % 4);
    }
  }
  edgeseg::SegmentOptions options;
  options.threads = 2;
  const edgeseg::Segmentation result = edgeseg::Segment({image.data(), kSide, kSide}, options);
  edgeseg::display::PreviewSource source;
  source.image = image.data();
  source.labels = edgeseg::regions::LabelRows(result.labels.data(), kSide, kSide);
  source.width = kSide;
  source.height = kSide;
  source.gradientLow = result.analysis.stats.Min;
  source.gradientHigh = result.analysis.stats.Max;
  std::vector<uint8_t> row(4 * kSide);
  int painted = 0;
  for (const auto preview :
       {edgeseg::display::Preview::kInput, edgeseg::display::Preview::kRegions, edgeseg::display::Preview::kGradient}) {
    edgeseg::display::PreviewPainter painter(preview, source);
    for (int32_t r = 0; r < painter.Height(); ++r) painter.Paint(row.data(), r, 0, painter.Width());
    painted += painter.Height();
  }
  std::printf("%u regions, %d preview rows\n", result.analysis.regionCount, painted);
  const uint32_t centre = result.labels.data()[16 * kSide + 16];
  const uint32_t corner = result.labels.data()[0];
  return result.analysis.regionCount >= 1 && centre != 0 && corner == 0 && painted == 3 * kSide - 1 ? 0 : 1;
}
