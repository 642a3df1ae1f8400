// The three previews of an analysis painted a span of a row at a time, from
// what the analysis keeps: the image (the input preview, and the gradient
// preview from gradient rows computed again, two image rows each) and the
// labels (the region preview). No preview is ever held whole: the command
// paints its files' buffers with it, the library its pictures, the Python
// module its arrays.
//
// Pixels are BGR0 (4 bytes, as a 32-bit BMP stores them): blue, green, red,
// and a fourth byte that is never written. Input and region previews are
// width x height; the gradient preview is (width - 1) x (height - 1), pixel
// (x, y) from the 2 x 2 image block whose top-left pixel is (x, y).
#pragma once

#include <cstdint>
#include <vector>

#include "display/colour_maps.h"
#include "display/kernels.h"
#include "regions/label_rows.h"

namespace edgeseg::display {

enum class Preview {
  kInput,     // the samples through the blue-to-red ramp over [inputLow, inputHigh]
  kRegions,   // label 0 black, any other its palette colour (display/colour_maps.h)
  kGradient,  // the Roberts gradient through the ramp over [gradientLow, gradientHigh]
};

// What the previews are painted from. image is width x height, row-major,
// row y starting at image + y * stride (0 stands for width: packed rows; the
// samples between a row's end and the next row are never read), and labels
// are of the same size; only what a preview reads needs to be set (labels
// for kRegions, image for the others). The input's range is the 12-bit
// sample range unless a caller shows another; the gradient's is its
// record's Min and Max. ImageSource and RegionSource make the command's.
struct PreviewSource {
  const uint16_t* image = nullptr;
  int64_t stride = 0;
  regions::LabelRows labels;
  int32_t width = 0;
  int32_t height = 0;
  int32_t inputLow = 0;
  int32_t inputHigh = 4095;
  float gradientLow = 0.0f;
  float gradientHigh = 0.0f;
};

// The source of the input and gradient previews of a width x height image
// in packed rows: the input over the 12-bit range, the gradient over
// [gradientLow, gradientHigh].
PreviewSource ImageSource(const uint16_t* image, int32_t width, int32_t height, float gradientLow, float gradientHigh);

// The source of the region preview of labels, of their size.
PreviewSource RegionSource(const regions::LabelRows& labels);

// The size of a preview of source: the gradient preview is one pixel
// smaller each way (0 x 0 below 2 x 2).
int32_t PreviewWidth(Preview preview, const PreviewSource& source);
int32_t PreviewHeight(Preview preview, const PreviewSource& source);

// The region preview's pixels of `rows` whole rows of labels, as pixel
// words (fourth byte 0) into pixels, which may be the labels themselves:
// rows of labels made for another output turn into their preview in place.
void PaintRegionPixels(uint32_t* pixels, const uint32_t* labels, int32_t width, int32_t rows);

// Paints one preview of a source. Holds a span's scratch (and, for the input
// preview, the colour of every 16-bit sample value): one painter per
// thread.
class PreviewPainter {
 public:
  PreviewPainter(Preview preview, const PreviewSource& source);

  // The preview's size (0 x 0 for a gradient of an image below 2 x 2).
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }

  // Pixels [column, column + count) of preview row `row` into 4 x count
  // bytes of pixels, 4-byte aligned, whose fourth bytes are 0 and stay 0;
  // the span lies inside the preview.
  void Paint(uint8_t* pixels, int32_t row, int32_t column, int32_t count);

 private:
  // Row `row` of the labels, from the strip of label rows that holds it.
  const uint32_t* RegionLabels(int32_t row);
  // Row `row` of a narrow gradient preview, from the block of rows that
  // holds it (source width pixels a row, the last unused).
  const uint8_t* GradientBlockRow(int32_t row);

  Preview preview_;
  PreviewSource source_;
  int32_t width_;
  int32_t height_;
  int64_t stride_;                         // of the image's rows
  const detail::DisplayKernels& kernels_;  // the chosen form's
  display::JetMap inputMap_;               // kInput: [inputLow, inputHigh] onto the ramp, made once for every row
  display::JetMap gradientMap_;            // kGradient: [gradientLow, gradientHigh] likewise
  std::vector<uint32_t> inputWords_;       // kInput: the pixel word of each sample value up to inputLast_
  uint16_t inputLast_ = 0;                 // kInput: samples above it take its word
  std::vector<uint32_t> band_;             // kRegions: scratch for a strip of label rows, when they are made
  const uint32_t* bandLabels_ = nullptr;   // kRegions: the labels of the strip last asked for
  int32_t bandFirst_ = -1;                 // its first row
  std::vector<uint8_t> block_;             // kGradient, narrow: the pixels of blockRows_ rows, painted together
  int32_t blockRows_ = 0;                  // rows a block, about 4096 pixels
  int32_t blockFirst_ = -1;                // the first row in block_
};

}  // namespace edgeseg::display
