#include "driver/run.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/large_block.h"
#include "base/parallel.h"
#include "display/bmp.h"
#include "display/colour_maps.h"
#include "driver/segment.h"
#include "driver/workspace.h"
#include "gradient/roberts.h"
#include "textimage/reader.h"
#include "textimage/writer.h"

namespace edgeseg::driver {
namespace {

// Display range of the input preview: the 12-bit sample range.
constexpr int32_t kInputLow = 0;
constexpr int32_t kInputHigh = 4095;

int Report(const char* message, int status) {
  std::fputs(message, stdout);
  std::fflush(stdout);
  return status;
}

// The four outputs, written concurrently by up to `threads` threads, each
// file in order by one of them and started in this order: the region labels,
// then the input, region and gradient previews. The previews are painted row
// by row straight into their files' buffers, the input's and the gradient's
// from the image (the gradient's rows recomputed, two image rows each).
void WriteOutputs(const std::string& outputName, const uint16_t* image, const uint32_t* labels, int32_t width,
                  int32_t height, const gradient::GradientStats& stats, int32_t threads) {
  const int32_t gw = width - 1;
  const int32_t gh = height - 1;
  const auto w = static_cast<std::size_t>(width);
  const std::function<void()> tasks[] = {
      [&] { textimage::WriteRoiText(outputName, labels, width, height, threads); },
      [&] {
        // Every sample's JetTable index, from the same mapping the whole
        // image would get.
        std::vector<uint16_t> samples(65536);
        for (std::size_t s = 0; s < samples.size(); ++s) samples[s] = static_cast<uint16_t>(s);
        std::vector<uint8_t> table(samples.size());
        display::JetIndicesGrey(table.data(), samples.data(), 65536, 1, kInputLow, kInputHigh);
        std::vector<uint8_t> indices(w);
        display::SaveRowsToFile(outputName + "_In.bmp", width, height, [&](int32_t row, uint8_t* pixelRow) {
          const uint16_t* in = image + static_cast<std::size_t>(row) * w;
          for (std::size_t c = 0; c < w; ++c) indices[c] = table[in[c]];
          display::PaintJetRow(pixelRow, indices.data(), width);
        });
      },
      [&] {
        display::SaveRowsToFile(outputName + "_Reg.bmp", width, height, [&](int32_t row, uint8_t* pixelRow) {
          display::PaintRegionsRow(pixelRow, labels + static_cast<std::size_t>(row) * w, width);
        });
      },
      [&] {
        std::vector<float> gradient(static_cast<std::size_t>(gw));
        std::vector<uint8_t> indices(static_cast<std::size_t>(gw));
        display::SaveRowsToFile(outputName + "_Grad.bmp", gw, gh, [&](int32_t row, uint8_t* pixelRow) {
          gradient::RobertsGradient(gradient.data(), image + static_cast<std::size_t>(row) * w, width, 2);
          display::JetIndicesFloat(indices.data(), gradient.data(), gw, 1, stats.Min, stats.Max);
          display::PaintJetRow(pixelRow, indices.data(), gw);
        });
      },
  };
  RunTasks(threads, tasks, 4);
}

// Reads the text image, segments it, and writes the region labels and the
// input, region and gradient previews. The whole run works in one block
// (workspace.h): the image, then the labels that also serve as the
// analysis's working memory. The size is only known once the text is read,
// so the block is sized for the most pixels the file can hold; only the part
// used takes memory. The file is closed before any output (possibly the same
// path) is created.
int Pipeline(const std::string& inputPath, const std::string& outputName) {
  const int32_t threads = DefaultThreads();
  int32_t width = 0;
  int32_t height = 0;
  LargeArray<uint16_t> block;
  {
    textimage::TextImageReader reader(inputPath);
    block = LargeArray<uint16_t>::Reserved(std::max<std::size_t>(BlockUnits(reader.Capacity()), 2));
    reader.Read(block.data(), width, height, threads);
  }
  if (width == 0 || height == 0) return Report("Wrong input file format", kRejected);

  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const uint16_t* image = block.data();
  uint32_t* labels = LabelsInBlock(block.data(), pixels);
  const Analysis analysis = Segment(labels, image, width, height, {}, threads);
  WriteOutputs(outputName, image, labels, width, height, analysis.stats, threads);
  return kSuccess;
}

}  // namespace

int Run(int argc, const char* const* argv) {
  try {
    if (argc < 3) return Report("To few parameters", kRejected);
    const std::string inputPath = argv[1];
    if (!FileExists(inputPath)) return Report("Input file does not exists", kRejected);
    const std::string outputName = argv[2];
    return Pipeline(inputPath, outputName);
  } catch (...) {
    // Whatever went wrong, the user sees one fixed message; files already
    // written stay as they are.
    return Report("Execution error", kFailed);
  }
}

}  // namespace edgeseg::driver
