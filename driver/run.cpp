#include "driver/run.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/file_io.h"
#include "base/large_block.h"
#include "display/bmp.h"
#include "display/colour_maps.h"
#include "driver/segment.h"
#include "driver/workspace.h"
#include "textimage/reader.h"
#include "textimage/writer.h"

namespace edgeseg::driver {
namespace {

// Display range of the input preview: the 12-bit sample range.
constexpr int32_t kInputLow = 0;
constexpr int32_t kInputHigh = 4095;

RunResult Rejected(const char* message) { return {kRejected, message, {}}; }

int Report(const RunResult& result) {
  if (result.message[0] != '\0') {
    std::fputs(result.message, stdout);
    std::fflush(stdout);
  }
  return result.status;
}

// What can refuse the outputs is known from the size and the names alone, so
// it is refused before the analysis and before any file is written: previews
// too large for a BMP file, and a name longer than its directory allows.
void CheckOutputsBeforeWork(const std::string& outputName, int32_t width, int32_t height) {
  display::CheckBmpSize(width, height);  // the gradient preview is smaller
  for (const char* suffix : {"", "_In.bmp", "_Reg.bmp", "_Grad.bmp"}) CheckCreatableName(outputName + suffix);
}

// Reads the text image, segments it, and writes the region labels and the
// input, region and gradient previews, in that order. The whole run works in
// one block (workspace.h): the image, then the labels that also serve as the
// analysis's working memory. The size is only known once the text is read,
// so the block is sized for the most pixels the file can hold; only the part
// used takes memory. The file is closed before any output (possibly the same
// path) is created.
RunResult Pipeline(const std::string& inputPath, const std::string& outputName) {
  int32_t width = 0;
  int32_t height = 0;
  LargeArray<uint16_t> block;
  {
    textimage::TextImageReader reader(inputPath);
    block = LargeArray<uint16_t>::Reserved(std::max<std::size_t>(BlockUnits(reader.Capacity()), 2));
    reader.Read(block.data(), width, height);
  }
  if (width == 0 || height == 0) return Rejected("Wrong input file format");
  CheckOutputsBeforeWork(outputName, width, height);

  const int32_t gw = width - 1;
  const int32_t gh = height - 1;
  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  uint16_t* image = block.data();
  uint32_t* labels = LabelsInBlock(block.data(), pixels);
  const PreviewBuffers previews(image, width, height);

  // The previews need only their JetTable entries, one byte per sample, taken
  // while the image and the gradient still exist.
  RunResult result;
  result.analysis = Segment(labels, image, width, height, [&](const float* gradient,
                                                               const gradient::GradientStats& stats) {
    display::JetIndicesGrey(previews.input, image, width, height, kInputLow, kInputHigh);
    display::JetIndicesFloat(previews.gradient, gradient, gw, gh, stats.Min, stats.Max);
  });

  textimage::WriteRoiText(outputName, labels, width, height);

  // The three previews, each painted row by row straight into its file's
  // buffer.
  const auto w = static_cast<std::size_t>(width);
  const auto gwide = static_cast<std::size_t>(gw);
  display::SaveRowsToFile(outputName + "_In.bmp", width, height, [&](int32_t row, uint8_t* pixelRow) {
    display::PaintJetRow(pixelRow, previews.input + static_cast<std::size_t>(row) * w, width);
  });
  display::SaveRowsToFile(outputName + "_Reg.bmp", width, height, [&](int32_t row, uint8_t* pixelRow) {
    display::PaintRegionsRow(pixelRow, labels + static_cast<std::size_t>(row) * w, width);
  });
  display::SaveRowsToFile(outputName + "_Grad.bmp", gw, gh, [&](int32_t row, uint8_t* pixelRow) {
    display::PaintJetRow(pixelRow, previews.gradient + static_cast<std::size_t>(row) * gwide, gw);
  });
  return result;
}

}  // namespace

RunResult RunFiles(const std::string& inputPath, const std::string& outputName) {
  try {
    if (!FileExists(inputPath)) return Rejected("Input file does not exists");
    return Pipeline(inputPath, outputName);
  } catch (...) {
    // Whatever went wrong, the user sees one fixed message; files already
    // written stay as they are.
    return {kFailed, "Execution error", {}};
  }
}

int Run(int argc, const char* const* argv) {
  try {
    if (argc < 3) return Report(Rejected("To few parameters"));
    return Report(RunFiles(argv[1], argv[2]));
  } catch (...) {
    // Only the argument strings' memory can fail here.
    return Report({kFailed, "Execution error", {}});
  }
}

}  // namespace edgeseg::driver
