// Rendering and BMP writing of a 4096 x 4096 picture; items are pixels.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "display/bmp.h"
#include "display/colour_maps.h"
#include "display/render.h"

namespace {

constexpr int32_t kSide = 4096;
constexpr size_t kPixels = size_t(kSide) * kSide;

void BM_DrawGrey(benchmark::State& state) {
  std::vector<uint16_t> samples(kPixels);
  std::mt19937 random(1);
  for (uint16_t& s : samples) s = uint16_t(random() & 4095);
  edgeseg::display::Picture picture;
  for (auto _ : state) {
    edgeseg::display::DrawGrey(samples.data(), picture, kSide, kSide, 0, 4095);
    benchmark::DoNotOptimize(picture.ScanLine(0));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPixels));
}

void BM_DrawRegions(benchmark::State& state) {
  std::vector<uint32_t> labels(kPixels);
  std::mt19937 random(2);
  for (uint32_t& l : labels) l = uint32_t(random() % 300);
  edgeseg::display::Picture picture;
  for (auto _ : state) {
    edgeseg::display::DrawRegions(labels.data(), picture, kSide, kSide);
    benchmark::DoNotOptimize(picture.ScanLine(0));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPixels));
}

void BM_DrawFloat(benchmark::State& state) {
  std::vector<float> samples(kPixels);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(0.0f, 5000.0f);
  for (float& s : samples) s = value(random);
  edgeseg::display::Picture picture;
  for (auto _ : state) {
    edgeseg::display::DrawFloat(samples.data(), picture, kSide, kSide, 0.0f, 5000.0f);
    benchmark::DoNotOptimize(picture.ScanLine(0));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPixels));
}

void BM_SaveToFile(benchmark::State& state) {
  std::vector<uint16_t> samples(kPixels);
  for (size_t i = 0; i < kPixels; ++i) samples[i] = uint16_t(i % 4096);
  edgeseg::display::Picture picture;
  edgeseg::display::DrawGrey(samples.data(), picture, kSide, kSide, 0, 4095);
  const std::string path = "/tmp/edgeseg_bench_display_" + std::to_string(::getpid()) + ".bmp";
  for (auto _ : state) picture.SaveToFile(path);
  std::remove(path.c_str());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPixels));
}

BENCHMARK(BM_DrawGrey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawRegions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond)->UseRealTime();  // the disk works while the CPU waits

}  // namespace
