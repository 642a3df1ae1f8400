#include "display/preview_painter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "display/colour_maps.h"

namespace edgeseg::display {

namespace {

// Pixels painted per step: the scratch of a span stays in the first-level
// cache between its computation and the painting.
constexpr int32_t kPaintSpan = 4096;

// Input previews of at least this many pixels look their indices up in a
// table of every sample value (65536 evaluations of the mapping).
constexpr int64_t kTableMinPixels = 65536;

// Narrowest input preview painted by the AVX-512 form without a table.
constexpr int32_t kDirectMinWidth = 64;

// Gradient previews narrower than this are painted a block of rows at a
// time (about kPaintSpan pixels), as one long row over the image's rows.
constexpr int32_t kBlockMaxWidth = 64;

}  // namespace

PreviewSource ImageSource(const uint16_t* image, int32_t width, int32_t height, float gradientLow, float gradientHigh) {
  PreviewSource source;
  source.image = image;
  source.width = width;
  source.height = height;
  source.gradientLow = gradientLow;
  source.gradientHigh = gradientHigh;
  return source;
}

PreviewSource RegionSource(const regions::LabelRows& labels) {
  PreviewSource source;
  source.labels = labels;
  source.width = labels.Width();
  source.height = labels.Height();
  return source;
}

int32_t PreviewWidth(Preview preview, const PreviewSource& source) {
  return preview == Preview::kGradient ? std::max(source.width - 1, 0) : std::max(source.width, 0);
}

int32_t PreviewHeight(Preview preview, const PreviewSource& source) {
  return preview == Preview::kGradient ? std::max(source.height - 1, 0) : std::max(source.height, 0);
}

void PaintRegionPixels(uint32_t* pixels, const uint32_t* labels, int32_t width, int32_t rows) {
  // A label's word depends on the label alone, and whole rows lie end to
  // end: the rows go as one, in pieces of at most INT32_MAX pixels.
  const int64_t n = int64_t{std::max(width, 0)} * std::max(rows, 0);
  for (int64_t done = 0; done < n;) {
    const auto count = static_cast<int32_t>(std::min<int64_t>(n - done, INT32_MAX));
    detail::ChosenKernels().regionWords(pixels + done, labels + done, count);
    done += count;
  }
}

PreviewPainter::PreviewPainter(Preview preview, const PreviewSource& source)
    : preview_(preview),
      source_(source),
      width_(PreviewWidth(preview, source)),
      height_(PreviewHeight(preview, source)),
      stride_(source.stride != 0 ? source.stride : source.width),
      kernels_(detail::ChosenKernels()),
      inputMap_(display::GreyJetMap(source.inputLow, source.inputHigh)),
      gradientMap_(display::FloatJetMap(source.gradientLow, source.gradientHigh)) {
  if (width_ == 0 || height_ == 0) return;
  // A small input preview maps its samples directly (jetGreyRow), as
  // JetIndicesGrey does below 65536 samples.
  const bool smallInput = static_cast<int64_t>(width_) * height_ < kTableMinPixels;
  // Where the chosen form maps samples without a table (a range from 0), it
  // paints faster than any table, but sixteen samples at a time: the rows of
  // narrow images are mostly left to the general form, slower than the
  // table.
  const bool direct = source_.inputLow == 0 && kernels_.greyRowsFromZero && width_ >= kDirectMinWidth;
  if (preview_ == Preview::kInput && !smallInput && !direct) {
    // The colour of every sample value up to the one from which all take
    // the top colour, from the same mapping a whole image gets: a table
    // lookup per pixel instead of the mapping's arithmetic. For 12-bit
    // samples the table is 4097 words, not 65536: fewer to work out and
    // fewer fresh pages to touch for every painter.
    inputLast_ = display::GreyTableLast(source_.inputLow, source_.inputHigh);
    const size_t entries = size_t{inputLast_} + 1;
    std::vector<uint16_t> values(entries);
    for (size_t s = 0; s < entries; ++s) values[s] = static_cast<uint16_t>(s);
    std::vector<uint8_t> index(entries);
    display::JetIndicesGrey(index.data(), values.data(), static_cast<int32_t>(entries), 1, source_.inputLow,
                            source_.inputHigh);
    inputWords_.resize(entries);
    for (size_t s = 0; s < entries; ++s) inputWords_[s] = display::JetPixelWord(index[s]);
  }
  if (preview_ == Preview::kGradient && width_ < kBlockMaxWidth) {
    blockRows_ = std::max(1, kPaintSpan / source_.width);
    block_.resize(4 * static_cast<size_t>(blockRows_) * static_cast<size_t>(source_.width));
  }
  if (preview_ == Preview::kRegions && source_.labels.MakesRows()) {
    band_.resize(static_cast<size_t>(source_.labels.StripRows()) * static_cast<size_t>(width_));
  }
}

const uint32_t* PreviewPainter::RegionLabels(int32_t row) {
  // Rows are asked for bottom up and span by span: a strip is asked for
  // once (labels held whole are one strip).
  const int32_t rows = source_.labels.StripRows();
  const int32_t first = row / rows * rows;
  if (first != bandFirst_) {
    bandLabels_ = source_.labels.Rows(band_.data(), first, std::min(height_, first + rows));
    bandFirst_ = first;
  }
  return bandLabels_ + static_cast<size_t>(row - first) * static_cast<size_t>(source_.width);
}

const uint8_t* PreviewPainter::GradientBlockRow(int32_t row) {
  // Blocks start at multiples of blockRows_, so that rows asked for bottom
  // up or top down paint each block once. The gradient samples of image rows
  // y and y + 1 read pixels x and x + 1 of both: over packed rows laid end
  // to end, samples 0 to width - 2 of each row are the row's, and the one at
  // width - 1, which reads the next row's first pixels, is left unused. Rows
  // with samples between them are painted one by one: those samples are not
  // the image's.
  const int32_t first = row / blockRows_ * blockRows_;
  if (first != blockFirst_) {
    const int32_t rows = std::min(blockRows_, height_ - first);
    const auto w = static_cast<size_t>(source_.width);
    const uint16_t* top = source_.image + first * stride_;
    if (stride_ == source_.width) {
      kernels_.jetGradientRow(block_.data(), top, top + w, static_cast<int32_t>(static_cast<size_t>(rows) * w - 1),
                              gradientMap_);
    } else {
      for (int32_t r = 0; r < rows; ++r) {
        kernels_.jetGradientRow(block_.data() + 4 * static_cast<size_t>(r) * w, top + r * stride_,
                                top + (r + 1) * stride_, width_, gradientMap_);
      }
    }
    blockFirst_ = first;
  }
  return block_.data() + 4 * static_cast<size_t>(row - first) * static_cast<size_t>(source_.width);
}

void PreviewPainter::Paint(uint8_t* pixels, int32_t row, int32_t column, int32_t count) {
  if (!block_.empty()) {
    // The fourth bytes keep their value, as the row painters leave them.
    const uint8_t* from = GradientBlockRow(row) + 4 * static_cast<size_t>(column);
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) std::memcpy(pixels + 4 * i, from + 4 * i, 3);
    return;
  }
  const int64_t at = row * stride_ + column;
  for (int32_t done = 0; done < count; done += kPaintSpan) {
    const int32_t n = std::min(kPaintSpan, count - done);
    uint8_t* out = pixels + 4 * static_cast<size_t>(done);
    switch (preview_) {
      case Preview::kInput: {
        const uint16_t* in = source_.image + at + done;
        if (inputWords_.empty()) {
          kernels_.jetGreyRow(out, in, n, inputMap_);
        } else {
          display::PaintSampleWordsRow(out, in, inputWords_.data(), n, inputLast_);
        }
        break;
      }
      case Preview::kRegions:
        // Whole words, fourth byte 0: what the buffer holds there already.
        kernels_.regionWords(reinterpret_cast<uint32_t*>(out), RegionLabels(row) + column + done, n);
        break;
      case Preview::kGradient: {
        const uint16_t* top = source_.image + at + done;
        kernels_.jetGradientRow(out, top, top + stride_, n, gradientMap_);
        break;
      }
    }
  }
}

}  // namespace edgeseg::display
