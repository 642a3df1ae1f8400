// Segments a text image through the installed library and prints the number
// of regions and the threshold; also segments a view of it with options.
#include <cstdio>
#include <exception>
#include <vector>

#include <edgeseg/engine/segment.h>
#include <edgeseg/textimage/reader.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    edgeseg::textimage::TextImageReader reader(argv[1]);
    std::vector<uint16_t> image(reader.Capacity());
    int32_t width = 0;
    int32_t height = 0;
    if (!reader.Read(image.data(), width, height)) return 3;
    const edgeseg::Segmentation result = edgeseg::Segment({image.data(), width, height});
    // The same image seen through a view with a row stride (its top rows
    // dropped), with the threshold and size limit given: the public options.
    edgeseg::SegmentOptions options;
    options.threshold = result.analysis.threshold;
    options.minSize = edgeseg::kRegionSizeLimit;
    options.threads = 2;
    const edgeseg::Segmentation view = edgeseg::Segment({image.data() + width, width, height - 1, width}, options);
    if (view.analysis.threshold != result.analysis.threshold || view.analysis.regionCount == 0) return 5;
    std::printf("%u regions, threshold %g\n", result.analysis.regionCount,
                static_cast<double>(result.analysis.threshold));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
