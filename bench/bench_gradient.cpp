#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "gradient/roberts.h"
#include "gradient/statistics.h"

namespace {

constexpr int32_t kSide = 4096;

// Deterministic test picture: a smooth ramp background, +-8 noise and a few
// bright discs, clamped to 0..4095.
std::vector<uint16_t> MakeImage(int32_t width, int32_t height) {
  std::vector<uint16_t> image(static_cast<size_t>(width) * static_cast<size_t>(height));
  uint32_t state = 12345u;
  struct Disc {
    int32_t cx, cy, r, level;
  };
  const Disc discs[] = {
      {800, 900, 300, 3000}, {2500, 1200, 500, 2200}, {1500, 3000, 700, 3600}, {3400, 3300, 250, 500}};
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      int32_t v = 600 + (x + y) / 8 + static_cast<int32_t>(state >> 28) - 8;
      for (const Disc& d : discs) {
        const int64_t dx = x - d.cx, dy = y - d.cy;
        if (dx * dx + dy * dy <= int64_t{d.r} * d.r) v = d.level + static_cast<int32_t>(state >> 29);
      }
      image[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
          static_cast<uint16_t>(v < 0 ? 0 : (v > 4095 ? 4095 : v));
    }
  }
  return image;
}

const std::vector<uint16_t>& Image() {
  static const std::vector<uint16_t> image = MakeImage(kSide, kSide);
  return image;
}

// The same picture stretched to 16 bits (samples times 16): its discs have
// pixels of 2^15 and more, which the fast forms leave to the general ones.
const std::vector<uint16_t>& WideImage() {
  static const std::vector<uint16_t> image = [] {
    std::vector<uint16_t> wide = Image();
    for (uint16_t& v : wide) v = static_cast<uint16_t>(v * 16);
    return wide;
  }();
  return image;
}

const std::vector<float>& Gradient() {
  static const std::vector<float> gradient = [] {
    std::vector<float> g(static_cast<size_t>(kSide - 1) * (kSide - 1));
    edgeseg::gradient::RobertsGradient(g.data(), Image().data(), kSide, kSide, kSide);
    return g;
  }();
  return gradient;
}

constexpr int64_t kGradientSamples = int64_t{kSide - 1} * (kSide - 1);

// RobertsGradient of image, a kSide x kSide picture.
void GradientOf(benchmark::State& state, const std::vector<uint16_t>& image) {
  std::vector<float> gradient(static_cast<size_t>(kGradientSamples));
  for (auto _ : state) {
    edgeseg::gradient::RobertsGradient(gradient.data(), image.data(), kSide, kSide, kSide);
    benchmark::DoNotOptimize(gradient.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kGradientSamples);
}

void BM_RobertsGradient(benchmark::State& state) { GradientOf(state, Image()); }
BENCHMARK(BM_RobertsGradient)->Unit(benchmark::kMillisecond);

void BM_RobertsGradientWide(benchmark::State& state) { GradientOf(state, WideImage()); }
BENCHMARK(BM_RobertsGradientWide)->Unit(benchmark::kMillisecond);

// The bit mask the command binarises into, straight from the image.
void BM_BinariseGradientBits(benchmark::State& state) {
  const std::vector<uint16_t>& image = Image();
  std::vector<uint64_t> bits(static_cast<size_t>((kSide - 1 + 63) / 64) * (kSide - 1));
  for (auto _ : state) {
    edgeseg::gradient::BinariseGradientBits(bits.data(), image.data(), kSide, kSide, kSide, 37.0f);
    benchmark::DoNotOptimize(bits.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kGradientSamples);
}
BENCHMARK(BM_BinariseGradientBits)->Unit(benchmark::kMillisecond);

void BM_GradientStatistics(benchmark::State& state) {
  const std::vector<float>& gradient = Gradient();
  for (auto _ : state) {
    edgeseg::gradient::GradientStats stats =
        edgeseg::gradient::GradientStatistics(gradient.data(), kSide - 1, kSide - 1);
    benchmark::DoNotOptimize(stats);
  }
  state.SetItemsProcessed(state.iterations() * kGradientSamples);
}
BENCHMARK(BM_GradientStatistics)->Unit(benchmark::kMillisecond);

// The gradient and its statistics as the pipeline runs them back to back:
// the stage figure in samples per second.
void BM_GradientAndStatistics(benchmark::State& state) {
  const std::vector<uint16_t>& image = Image();
  std::vector<float> gradient(static_cast<size_t>(kGradientSamples));
  for (auto _ : state) {
    edgeseg::gradient::RobertsGradient(gradient.data(), image.data(), kSide, kSide, kSide);
    edgeseg::gradient::GradientStats stats =
        edgeseg::gradient::GradientStatistics(gradient.data(), kSide - 1, kSide - 1);
    benchmark::DoNotOptimize(stats);
  }
  state.SetItemsProcessed(state.iterations() * kGradientSamples);
}
BENCHMARK(BM_GradientAndStatistics)->Unit(benchmark::kMillisecond);

// The summary the command reads (minimum, maximum, histogram) made straight
// from the image on one thread, without storing the gradient.
void SummaryOf(benchmark::State& state, const std::vector<uint16_t>& image) {
  for (auto _ : state) {
    edgeseg::gradient::GradientStats stats =
        edgeseg::gradient::ImageGradientSummary(image.data(), kSide, kSide, kSide, 1);
    benchmark::DoNotOptimize(stats);
  }
  state.SetItemsProcessed(state.iterations() * kGradientSamples);
}

void BM_ImageGradientSummary(benchmark::State& state) { SummaryOf(state, Image()); }
BENCHMARK(BM_ImageGradientSummary)->Unit(benchmark::kMillisecond);

void BM_ImageGradientSummaryWide(benchmark::State& state) { SummaryOf(state, WideImage()); }
BENCHMARK(BM_ImageGradientSummaryWide)->Unit(benchmark::kMillisecond);

}  // namespace
