// A whole 32-bit picture in memory and its BMP file written in one piece,
// with the buffer-level painters over it: the plain forms that the streamed
// BMP bands (display/bmp.h) and the preview painter (display/preview_painter.h)
// are tested against. A picture is addressed from the top row, four bytes a
// pixel (blue, green, red, then a byte that stays as it was); its file holds
// a 54-byte header and the rows bottom row first. Sample and label buffers
// are row-major of width x height.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "display/bmp.h"
#include "display/colour_maps.h"
#include "display/preview_painter.h"
#include "regions/label_rows.h"

namespace edgeseg::reference {

enum class PixelFormat { pfDevice, pf32bit };

class Picture {
 public:
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  // Setting the current value changes nothing; another value gives a
  // zero-filled store. A negative side raises std::invalid_argument.
  void SetWidth(int32_t width) {
    if (width != width_) Resize(width, height_);
  }
  void SetHeight(int32_t height) {
    if (height != height_) Resize(width_, height);
  }
  PixelFormat Format() const { return format_; }
  void SetFormat(PixelFormat format) { format_ = format; }

  // Row r counted from the top, valid for 4 x Width() bytes.
  uint8_t* ScanLine(int32_t row) {
    if (row < 0 || row >= height_) throw std::out_of_range("Scan line index out of range");
    return Store() + static_cast<size_t>(row) * 4 * static_cast<size_t>(width_);
  }

  // The header, then the rows from the bottom one up, through an OutputFile:
  // the file appears whole or not at all. Sizes the header cannot hold raise
  // std::length_error before the file is touched.
  void SaveToFile(const std::string& path) const {
    display::CheckBmpSize(width_, height_);
    const auto imageBytes = static_cast<uint32_t>(4 * static_cast<size_t>(width_) * static_cast<size_t>(height_));
    uint8_t header[54] = {'B', 'M'};
    const auto put = [&](size_t at, uint32_t value, int bytes) {
      for (int k = 0; k < bytes; ++k) header[at + static_cast<size_t>(k)] = static_cast<uint8_t>(value >> (8 * k));
    };
    put(2, 54 + imageBytes, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, static_cast<uint32_t>(width_), 4);
    put(22, static_cast<uint32_t>(height_), 4);
    put(26, 1, 2);
    put(28, 32, 2);
    put(34, imageBytes, 4);
    OutputFile file(path);
    const size_t rowBytes = 4 * static_cast<size_t>(width_);
    std::vector<iovec> pieces{{header, sizeof header}};
    for (int32_t r = imageBytes > 0 ? height_ - 1 : -1; r >= 0; --r) {
      pieces.push_back({Store() + static_cast<size_t>(r) * rowBytes, rowBytes});
    }
    WriteAll(file.fd(), pieces.data(), pieces.size(), path);
    file.Commit();
  }

 private:
  // Made zero-filled when first asked for, so that a picture too large for
  // its file is refused without its store being allocated.
  uint8_t* Store() const {
    if (!pixels_) pixels_.reset(new uint8_t[4 * static_cast<size_t>(width_) * static_cast<size_t>(height_)]());
    return pixels_.get();
  }
  void Resize(int32_t width, int32_t height) {
    if (width < 0 || height < 0) throw std::invalid_argument("Invalid picture size");
    pixels_.reset();
    width_ = width;
    height_ = height;
  }
  int32_t width_ = 0;
  int32_t height_ = 0;
  PixelFormat format_ = PixelFormat::pfDevice;
  mutable std::unique_ptr<uint8_t[]> pixels_;
};

// The BMP file of a width x height picture through display::BmpBands, a span
// at a time (paintSpan(row, column, count, pixels) paints columns
// [column, column + count) of row `row` into 4 x count bytes whose fourth
// bytes are 0), into an open file or one committed at path.
inline void SaveSpansToFile(OutputFile& file, int32_t width, int32_t height,
                            const display::BmpBands::PaintSpan& paintSpan) {
  display::BmpBands bands(file, width, height);
  bands.Help(paintSpan);
}
inline void SaveSpansToFile(const std::string& path, int32_t width, int32_t height,
                            const display::BmpBands::PaintSpan& paintSpan) {
  display::CheckBmpSize(width, height);  // before the file is created
  OutputFile file(path);
  SaveSpansToFile(file, width, height, paintSpan);
  file.Commit();
}

// The same a whole row at a time: paintRow(row, pixels) paints 4 x width
// bytes, once per row for rows short enough to come in one span.
inline void SaveRowsToFile(const std::string& path, int32_t width, int32_t height,
                           const std::function<void(int32_t row, uint8_t* pixels)>& paintRow) {
  std::vector<uint8_t> row;
  int32_t painted = -1;
  SaveSpansToFile(path, width, height, [&](int32_t r, int32_t column, int32_t count, uint8_t* pixels) {
    if (count == width) return paintRow(r, pixels);
    if (r != painted) {
      row.assign(4 * static_cast<size_t>(width), 0);
      paintRow(r, row.data());
      painted = r;
    }
    std::memcpy(pixels, row.data() + 4 * static_cast<size_t>(column), 4 * static_cast<size_t>(count));
  });
}

namespace detail {

// Height first, then width, then format, each only when it differs, so a
// picture that already fits keeps its store and its fourth bytes.
inline void PreparePicture(Picture& picture, int32_t width, int32_t height) {
  if (picture.Height() != height) picture.SetHeight(height);
  if (picture.Width() != width) picture.SetWidth(width);
  if (picture.Format() != PixelFormat::pf32bit) picture.SetFormat(PixelFormat::pf32bit);
}

// One preview of source into the picture, row by row through the preview
// painter; only the first three bytes of each pixel are copied in.
inline void PaintPreview(Picture& picture, display::Preview preview, const display::PreviewSource& source) {
  display::PreviewPainter painter(preview, source);
  std::vector<uint8_t> row(4 * static_cast<size_t>(painter.Width()));
  for (int32_t r = 0; r < painter.Height(); ++r) {
    painter.Paint(row.data(), r, 0, painter.Width());
    uint8_t* to = picture.ScanLine(r);
    for (size_t c = 0; c < static_cast<size_t>(painter.Width()); ++c) std::memcpy(to + 4 * c, row.data() + 4 * c, 3);
  }
}

}  // namespace detail

// Samples through JetTable over [lo, hi], as the input preview paints them.
inline void DrawGrey(const uint16_t* samples, Picture& picture, int32_t width, int32_t height, int32_t lo, int32_t hi) {
  detail::PreparePicture(picture, width, height);
  if (width <= 0 || height <= 0) return;
  display::PreviewSource source = display::ImageSource(samples, width, height, 0.0f, 0.0f);
  source.inputLow = lo;
  source.inputHigh = hi;
  detail::PaintPreview(picture, display::Preview::kInput, source);
}

// Label 0 black, any other RegionPalette[label mod 16], as the region
// preview paints them.
inline void DrawRegions(const uint32_t* labels, Picture& picture, int32_t width, int32_t height) {
  detail::PreparePicture(picture, width, height);
  if (width <= 0 || height <= 0) return;
  detail::PaintPreview(picture, display::Preview::kRegions,
                       display::RegionSource(regions::LabelRows(labels, width, height)));
}

// Any float samples through JetTable over [lo, hi] (JetIndicesFloat), the
// fourth bytes left as they were.
inline void DrawFloat(const float* samples, Picture& picture, int32_t width, int32_t height, float lo, float hi) {
  detail::PreparePicture(picture, width, height);
  if (width <= 0 || height <= 0) return;
  const auto w = static_cast<size_t>(width);
  std::vector<uint8_t> indices(w);
  const display::JetMap map = display::FloatJetMap(lo, hi);
  for (int32_t r = 0; r < height; ++r) {
    display::JetIndicesFloat(indices.data(), samples + static_cast<size_t>(r) * w, width, 1, map);
    display::PaintJetRow(picture.ScanLine(r), indices.data(), width);
  }
}

}  // namespace edgeseg::reference
