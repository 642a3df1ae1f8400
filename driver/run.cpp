#include "driver/Driver.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "display/Bitmap.h"
#include "display/Unitdisplib.h"
#include "regions/Unitfunctions.h"
#include "regions/Unitmorfologylib.h"
#include "textimage/Unittextimagelib.h"
#include "textimage/Unittextroilib.h"

namespace Driver {
namespace {

// Regions of this many pixels or fewer are dropped.
constexpr uint32_t kRegionSizeLimit = 10;
// Display range of the input preview: the 12-bit sample range.
constexpr int32_t kInputLow = 0;
constexpr int32_t kInputHigh = 4095;

int Report(const char* message, int status) {
  std::fputs(message, stdout);
  std::fflush(stdout);
  return status;
}

int Pipeline(const std::string& inputPath, const std::string& outputName) {
  namespace tf = Unitfunctionsfloat;
  namespace fn = Unitfunctions;
  namespace mo = Unitmorfologylib;
  namespace dl = Unitdisplib;

  // The whole run works in one block of three slices of n 16-bit units
  // (n = pixel count, rounded up to even so that every slice is 4-byte
  // aligned): fresh memory is slow to touch the first time, so its slices
  // serve every buffer in turn. Each buffer is written whole before it is
  // read, and where one is computed over another (in place) each sample is
  // read before its bytes are overwritten:
  //   first slice:                 input image, then in place the input preview
  //                                (first n bytes) and the gradient preview (next n bytes)
  //   second and third slices:     gradient (4 bytes per sample)
  //   second slice:                gradient-grid mask, in place over the gradient
  //   upper half of the gradient:  pixel-grid mask
  //   second and third slices:     region labels, over the pixel-grid mask in their upper half
  // The size is only known once the text is read, so the block is sized for
  // the most pixels the file can hold; only the part used takes memory. The
  // file is closed before any output (possibly the same path) is created.
  int32_t width = 0;
  int32_t height = 0;
  Unittextimagelib::LargeArray<uint16_t> block;
  {
    Unittextimagelib::TextImageReader reader(inputPath);
    const auto most = static_cast<std::size_t>(reader.Capacity() + 1) & ~std::size_t{1};
    block = Unittextimagelib::LargeArray<uint16_t>::Reserved(std::max<std::size_t>(3 * most, 2));
    reader.Read(block.data(), width, height);
  }
  if (width == 0 || height == 0) return Report("Wrong input file format", kRejected);

  const int32_t gw = width - 1;
  const int32_t gh = height - 1;
  const int64_t pixels = static_cast<int64_t>(width) * height;
  const auto slice = static_cast<std::size_t>((pixels + 1) & ~int64_t{1});
  uint16_t* image = block.data();
  auto* gradient = reinterpret_cast<float*>(block.data() + slice);

  tf::RobertsGradient(gradient, image, width, height);
  const tf::GradientStats stats = tf::GradientStatistics(gradient, gw, gh);
  const float threshold = SelectThreshold(stats);

  // The previews need only their JetTable entries, one byte per sample.
  auto* inputPreview = reinterpret_cast<uint8_t*>(image);
  uint8_t* gradientPreview = inputPreview + pixels;
  dl::JetIndicesGrey(inputPreview, image, width, height, kInputLow, kInputHigh);
  dl::JetIndicesFloat(gradientPreview, gradient, gw, gh, stats.Min, stats.Max);

  // Edges, then edges plus every area they enclose, on the gradient grid.
  auto* gradientMask = reinterpret_cast<uint16_t*>(gradient);
  tf::Binarise(gradientMask, gradient, gw, gh, threshold);
  fn::MarkFrame(gradientMask, gw, gh, fn::MarkValue);
  mo::GrowFromFrame(gradientMask, gw, gh, fn::MarkValue);
  mo::FillEnclosed(gradientMask, gw, gh);
  fn::ClearValue(gradientMask, gw, gh, fn::MarkValue);

  // Back onto the pixel grid, shrunk by one pixel. The marked frame counts as
  // set during the erosion, so the image border itself erodes nothing.
  uint16_t* pixelMask = block.data() + slice + pixels;
  fn::GradientToPixelMask(pixelMask, gradientMask, width, height);
  fn::MarkFrame(pixelMask, width, height, fn::MarkValue);
  mo::Erode3x3(pixelMask, width, height);
  fn::ClearValue(pixelMask, width, height, fn::MarkValue);

  auto* labels = reinterpret_cast<uint32_t*>(gradient);
  fn::LabelRegions(labels, pixelMask, width, height, kRegionSizeLimit);

  // A short write (a full disk) must not pass for a complete result.
  if (Unittextroilib::WriteRoiText(outputName, labels, width, height) != 0)
    throw std::runtime_error("short write of the region text");

  // The three previews, each painted row by row straight into its file's
  // buffer, in the order input, regions, gradient.
  const auto w = static_cast<size_t>(width);
  const auto gwide = static_cast<size_t>(gw);
  Bitmap::SaveRowsToFile(outputName + "_In.bmp", width, height, [&](int32_t row, uint8_t* pixelRow) {
    dl::PaintJetRow(pixelRow, inputPreview + static_cast<size_t>(row) * w, width);
  });
  Bitmap::SaveRowsToFile(outputName + "_Reg.bmp", width, height, [&](int32_t row, uint8_t* pixelRow) {
    dl::PaintRegionsRow(pixelRow, labels + static_cast<size_t>(row) * w, width);
  });
  Bitmap::SaveRowsToFile(outputName + "_Grad.bmp", gw, gh, [&](int32_t row, uint8_t* pixelRow) {
    dl::PaintJetRow(pixelRow, gradientPreview + static_cast<size_t>(row) * gwide, gw);
  });
  return kSuccess;
}

}  // namespace

float SelectThreshold(const Unitfunctionsfloat::GradientStats& stats) {
  constexpr int kLast = Unitfunctionsfloat::kHistogramBins - 1;
  const int64_t* histogram = stats.Histogram;
  const int64_t zeroCount = histogram[0];
  const int peak = std::clamp(static_cast<int>(stats.PeakPosition), 0, kLast);

  // First bin from the peak on whose count drops below bin 0's.
  int threshold = -1;
  for (int b = peak; b <= kLast; ++b) {
    if (histogram[b] < zeroCount) {
      threshold = b;
      break;
    }
  }
  // None (bin 0 empty, as on a noisy image, or never undercut): start the
  // valley search right after the peak so such an image is still segmented.
  if (threshold < 0) threshold = std::min(peak + 1, kLast);

  // Then the first bin whose count rises again. threshold >= 1 here, so
  // b - 1 never leaves the histogram.
  for (int b = threshold; b <= kLast; ++b) {
    if (histogram[b] > histogram[b - 1]) return static_cast<float>(b);
  }
  return static_cast<float>(threshold);
}

int Run(int argc, const char* const* argv) {
  try {
    if (argc < 3) return Report("To few parameters", kRejected);
    const std::string inputPath = argv[1];
    if (!Unittextimagelib::FileExists(inputPath)) return Report("Input file does not exists", kRejected);
    const std::string outputName = argv[2];
    return Pipeline(inputPath, outputName);
  } catch (...) {
    // Whatever went wrong, the user sees one fixed message; files already
    // written stay as they are.
    return Report("Execution error", kFailed);
  }
}

}  // namespace Driver
