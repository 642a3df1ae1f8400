#include "driver/segment.h"

#include <stdexcept>

#include "driver/threshold.h"
#include "driver/workspace.h"
#include "gradient/roberts.h"
#include "regions/erosion.h"
#include "regions/fill.h"
#include "regions/labelling.h"
#include "regions/transfer.h"

namespace edgeseg {

Analysis Segment(uint32_t* labels, const uint16_t* image, int32_t width, int32_t height,
                 const GradientVisitor& onGradient) {
  if (width < 1 || height < 1) throw std::invalid_argument("image has no pixels");
  const int32_t gw = width - 1;
  const int32_t gh = height - 1;
  const driver::AnalysisBuffers buffers(labels, width, height);
  Analysis analysis;

  gradient::RobertsGradient(buffers.gradient, image, width, height);
  analysis.stats = gradient::GradientStatistics(buffers.gradient, gw, gh);
  analysis.threshold = driver::SelectThreshold(analysis.stats);
  if (onGradient) onGradient(buffers.gradient, analysis.stats);

  // Edges, then edges plus every area they enclose, on the gradient grid.
  gradient::Binarise(buffers.gradientMask, buffers.gradient, gw, gh, analysis.threshold);
  regions::FillEnclosedAreas(buffers.gradientMask, gw, gh);

  // Back onto the pixel grid, shrunk by one pixel, then numbered.
  regions::GradientToPixelMask(buffers.pixelMask, buffers.gradientMask, width, height);
  regions::ErodeInterior(buffers.pixelMask, width, height);
  analysis.regionCount = regions::LabelRegions(buffers.labels, buffers.pixelMask, width, height, kRegionSizeLimit);
  return analysis;
}

Segmentation Segment(const uint16_t* image, int32_t width, int32_t height) {
  if (width < 1 || height < 1) throw std::invalid_argument("image has no pixels");
  Segmentation result;
  result.width = width;
  result.height = height;
  result.labels = LargeArray<uint32_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  result.analysis = Segment(result.labels.data(), image, width, height);
  return result;
}

}  // namespace edgeseg
