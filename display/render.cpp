#include "display/render.h"

#include <cstddef>
#include <memory>

#include "display/colour_maps.h"
#include "display/preview_painter.h"

namespace edgeseg::display {
namespace {

// Height first, then width, then format, each only when it differs, so a
// bitmap that already fits keeps its store and its fourth bytes.
void PrepareBitmap(Picture& bitmap, int32_t width, int32_t height) {
  if (bitmap.Height() != height) bitmap.SetHeight(height);
  if (bitmap.Width() != width) bitmap.SetWidth(width);
  if (bitmap.Format() != PixelFormat::pf32bit) bitmap.SetFormat(PixelFormat::pf32bit);
}

// The rows of one preview into the picture, one painter's span at a time.
void PaintPreview(Picture& bitmap, display::Preview preview, const display::PreviewSource& source) {
  display::PreviewPainter painter(preview, source);
  for (int32_t r = 0; r < painter.Height(); ++r) painter.Paint(bitmap.ScanLine(r), r, 0, painter.Width());
}

}  // namespace

void DrawGrey(const uint16_t* samples, Picture& bitmap, int32_t width, int32_t height, int32_t lo, int32_t hi) {
  PrepareBitmap(bitmap, width, height);
  if (width <= 0 || height <= 0) return;
  display::PreviewSource source;
  source.image = samples;
  source.width = width;
  source.height = height;
  source.inputLow = lo;
  source.inputHigh = hi;
  PaintPreview(bitmap, display::Preview::kInput, source);
}

void DrawRegions(const uint32_t* labels, Picture& bitmap, int32_t width, int32_t height) {
  PrepareBitmap(bitmap, width, height);
  if (width <= 0 || height <= 0) return;
  display::PreviewSource source;
  source.labels = regions::LabelRows(labels, width, height);
  source.width = width;
  source.height = height;
  PaintPreview(bitmap, display::Preview::kRegions, source);
}

// Any float samples, not only a gradient of an image: painted from the
// samples themselves with the colour maps the preview painter uses.
void DrawFloat(const float* samples, Picture& bitmap, int32_t width, int32_t height, float lo, float hi) {
  PrepareBitmap(bitmap, width, height);
  if (width <= 0 || height <= 0) return;
  const size_t w = static_cast<size_t>(width);
  const std::unique_ptr<uint8_t[]> indices(new uint8_t[w]);
  for (int32_t r = 0; r < height; ++r) {
    JetIndicesFloat(indices.get(), samples + static_cast<size_t>(r) * w, width, 1, lo, hi);
    PaintJetRow(bitmap.ScanLine(r), indices.get(), width);
  }
}

}  // namespace edgeseg::display
