// Rendering and BMP writing of a 4096 x 4096 picture; items are pixels.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/images.h"
#include "display/bmp.h"
#include "display/colour_maps.h"
#include "display/preview_painter.h"
#include "reference/picture.h"

namespace {

constexpr int32_t kSide = 4096;
// Widening the first factor forms the product, 16,777,216, in size_t; it sizes the sample and
// label buffers and the item counts below.
constexpr size_t kPixels = size_t(kSide) * kSide;

void BM_DrawGrey(benchmark::State& state) {
  std::vector<uint16_t> samples(kPixels);
  std::mt19937 random(1);
  for (uint16_t& s : samples) s = uint16_t(random() & 4095);
  edgeseg::reference::Picture picture;
  for (auto _ : state) {
    edgeseg::reference::DrawGrey(samples.data(), picture, kSide, kSide, 0, 4095);
    benchmark::DoNotOptimize(picture.ScanLine(0));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPixels));
}

void BM_DrawRegions(benchmark::State& state) {
  std::vector<uint32_t> labels(kPixels);
  std::mt19937 random(2);
  for (uint32_t& l : labels) l = uint32_t(random() % 300);
  edgeseg::reference::Picture picture;
  for (auto _ : state) {
    edgeseg::reference::DrawRegions(labels.data(), picture, kSide, kSide);
    benchmark::DoNotOptimize(picture.ScanLine(0));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPixels));
}

void BM_DrawFloat(benchmark::State& state) {
  std::vector<float> samples(kPixels);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(0.0f, 5000.0f);
  for (float& s : samples) s = value(random);
  edgeseg::reference::Picture picture;
  for (auto _ : state) {
    edgeseg::reference::DrawFloat(samples.data(), picture, kSide, kSide, 0.0f, 5000.0f);
    benchmark::DoNotOptimize(picture.ScanLine(0));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPixels));
}

void BM_SaveToFile(benchmark::State& state) {
  std::vector<uint16_t> samples(kPixels);
  for (size_t i = 0; i < kPixels; ++i) samples[i] = uint16_t(i % 4096);
  edgeseg::reference::Picture picture;
  edgeseg::reference::DrawGrey(samples.data(), picture, kSide, kSide, 0, 4095);
  const std::string path = "/tmp/edgeseg_bench_display_" + std::to_string(::getpid()) + ".bmp";
  for (auto _ : state) picture.SaveToFile(path);
  std::remove(path.c_str());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPixels));
}

// The command's three previews of a realistic image painted row by row into
// one reused row buffer, as its files' writers ask for them (no file): the
// painting's own cost. Range 0 (input), 1 (regions: a label per 50 x 50
// block), 2 (gradient, range from 0).
void BM_PaintPreview(benchmark::State& state) {
  const benchimages::Image image = benchimages::Realistic(kSide, kSide);
  std::vector<uint32_t> labels(kPixels);
  for (size_t i = 0; i < kPixels; ++i) labels[i] = uint32_t((i / kSide / 50) * 100 + (i % kSide) / 50);
  edgeseg::display::PreviewSource source;
  source.image = image.data();
  source.labels = edgeseg::regions::LabelRows(labels.data(), kSide, kSide);
  source.width = kSide;
  source.height = kSide;
  source.gradientHigh = 3000.0f;
  const auto preview = static_cast<edgeseg::display::Preview>(state.range(0));
  edgeseg::display::PreviewPainter painter(preview, source);
  std::vector<uint8_t> row(4 * size_t(kSide));
  for (auto _ : state) {
    for (int32_t r = 0; r < painter.Height(); ++r) painter.Paint(row.data(), r, 0, painter.Width());
    benchmark::DoNotOptimize(row.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPixels));
}

BENCHMARK(BM_PaintPreview)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawGrey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawRegions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond)->UseRealTime();  // the disk works while the CPU waits

}  // namespace
