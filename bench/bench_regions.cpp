// Region stage timings. Every figure is reported as ms_per_MP: milliseconds
// per million samples of the benchmarked grid (lower is better). Inputs are
// deterministic (the corridor, comb and checkerboard are the tests' patterns,
// tests/mask_patterns.h); buffer copies are outside the timed region.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/Lcg.h"
#include "regions/frame.h"
#include "regions/transfer.h"
#include "regions/labelling.h"
#include "regions/fill.h"
#include "regions/erosion.h"
#include "regions/bit_mask.h"
#include "regions/enclosed_bits.h"
#include "tests/mask_patterns.h"

namespace {

using edgeseg::regions::MarkValue;

// Gradient-grid edge mask: thick rings (closed outlines that enclose their
// inside, sometimes broken by a gap) and small solid blobs scattered over an
// empty background.
std::vector<uint16_t> TypicalEdges(int32_t width, int32_t height) {
  std::vector<uint16_t> mask(static_cast<size_t>(int64_t{width} * height), 0);
  Lcg rng{20240601u};
  const int64_t shapes = int64_t{width} * height / 3000;
  for (int64_t s = 0; s < shapes; ++s) {
    const int32_t cx = rng.Range(0, width - 1);
    const int32_t cy = rng.Range(0, height - 1);
    const bool ring = rng.Next() % 3 != 0;
    const int32_t radius = ring ? rng.Range(5, 40) : rng.Range(2, 10);
    const int64_t outer = int64_t{radius} * radius;
    const int64_t inner = ring ? int64_t{radius - 2} * (radius - 2) : -1;
    const bool gap = ring && rng.Next() % 4 == 0;
    for (int32_t y = cy - radius; y <= cy + radius; ++y) {
      if (y < 0 || y >= height) continue;
      for (int32_t x = cx - radius; x <= cx + radius; ++x) {
        if (x < 0 || x >= width) continue;
        const int64_t d = int64_t{x - cx} * (x - cx) + int64_t{y - cy} * (y - cy);
        if (d > outer || d <= inner) continue;
        if (gap && y > cy - 2 && y < cy + 2 && x > cx) continue;
        mask[static_cast<size_t>(int64_t{y} * width + x)] = 1;
      }
    }
  }
  return mask;
}

// Pixel-grid mask of a comb: one-pixel arms on every other column, joined
// only by the bottom row, so every arm starts a separate label.
std::vector<uint16_t> CombMask(int32_t width, int32_t height) {
  std::vector<uint16_t> mask(static_cast<size_t>(int64_t{width} * height), 0);
  for (int32_t y = 1; y < height - 1; ++y) {
    uint16_t* row = mask.data() + int64_t{y} * width;
    for (int32_t x = 1; x < width - 1; ++x) row[x] = (y == height - 2 || x % 2 == 1) ? uint16_t{1} : uint16_t{0};
  }
  return mask;
}

// Pixel-grid mask of 50 % random noise with a zero frame.
std::vector<uint16_t> NoiseMask(int32_t width, int32_t height) {
  std::vector<uint16_t> mask(static_cast<size_t>(int64_t{width} * height), 0);
  Lcg rng{7u};
  for (int32_t y = 1; y < height - 1; ++y)
    for (int32_t x = 1; x < width - 1; ++x) mask[static_cast<size_t>(int64_t{y} * width + x)] = static_cast<uint16_t>(rng.Next() & 1u);
  return mask;
}

void FillOnGradientGrid(uint16_t* mask, int32_t gw, int32_t gh) {
  edgeseg::regions::MarkFrame(mask, gw, gh, MarkValue);
  edgeseg::regions::GrowFromFrame(mask, gw, gh, MarkValue);
  edgeseg::regions::FillEnclosed(mask, gw, gh);
  edgeseg::regions::ClearValue(mask, gw, gh, MarkValue);
}

void ShrinkOnPixelGrid(uint16_t* pixels, const uint16_t* gradientMask, int32_t w, int32_t h) {
  edgeseg::regions::GradientToPixelMask(pixels, gradientMask, w, h);
  edgeseg::regions::MarkFrame(pixels, w, h, MarkValue);
  edgeseg::regions::Erode3x3(pixels, w, h);
  edgeseg::regions::ClearValue(pixels, w, h, MarkValue);
}

// The eroded pixel-grid mask that the typical edges lead to.
std::vector<uint16_t> TypicalPixelMask(int32_t w, int32_t h) {
  std::vector<uint16_t> edges = TypicalEdges(w - 1, h - 1);
  FillOnGradientGrid(edges.data(), w - 1, h - 1);
  std::vector<uint16_t> pixels(static_cast<size_t>(int64_t{w} * h));
  ShrinkOnPixelGrid(pixels.data(), edges.data(), w, h);
  return pixels;
}

// Milliseconds per million samples: an inverted rate over samples / 1e9. The
// console prints it with an "s" suffix (inverted rates are seconds per unit).
void ReportMsPerMegapixel(benchmark::State& state, int64_t samples) {
  state.counters["ms_per_MP"] = benchmark::Counter(static_cast<double>(samples) / 1e9,
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void BM_RegionStage(benchmark::State& state) {
  const int32_t side = static_cast<int32_t>(state.range(0));
  const std::vector<uint16_t> edges = TypicalEdges(side - 1, side - 1);
  std::vector<uint16_t> gradientMask(edges.size());
  std::vector<uint16_t> pixels(static_cast<size_t>(int64_t{side} * side));
  std::vector<uint32_t> labels(pixels.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(gradientMask.data(), edges.data(), edges.size() * sizeof(uint16_t));
    state.ResumeTiming();
    FillOnGradientGrid(gradientMask.data(), side - 1, side - 1);
    ShrinkOnPixelGrid(pixels.data(), gradientMask.data(), side, side);
    edgeseg::regions::LabelRegions(labels.data(), pixels.data(), side, side, 10);
    benchmark::DoNotOptimize(labels.data());
    benchmark::ClobberMemory();
  }
  ReportMsPerMegapixel(state, int64_t{side} * side);
}
BENCHMARK(BM_RegionStage)->Arg(4096)->Arg(2048)->Unit(benchmark::kMillisecond);

// Gradient-grid edge mask of a checkerboard: zeros where the row and column
// are both even or both odd, so the background joins only diagonally and
// every run the growth fills is one sample long.
std::vector<uint16_t> CheckerEdges(int32_t width, int32_t height) { return fixtures::Checkerboard(width, height, true); }

// Gradient-grid edge mask with every sample an edge with probability 0.4:
// the background is a maze of small pieces.
std::vector<uint16_t> NoiseEdges(int32_t width, int32_t height) {
  std::vector<uint16_t> mask(static_cast<size_t>(int64_t{width} * height));
  Lcg rng{5150u};
  for (uint16_t& v : mask) v = rng.Next() % 10 < 4 ? 1 : 0;
  return mask;
}

template <std::vector<uint16_t> (*Make)(int32_t, int32_t)>
void BM_GrowFromFrame(benchmark::State& state) {
  const int32_t side = static_cast<int32_t>(state.range(0));
  std::vector<uint16_t> seeded = Make(side, side);
  edgeseg::regions::MarkFrame(seeded.data(), side, side, MarkValue);
  std::vector<uint16_t> mask(seeded.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(mask.data(), seeded.data(), seeded.size() * sizeof(uint16_t));
    state.ResumeTiming();
    edgeseg::regions::GrowFromFrame(mask.data(), side, side, MarkValue);
    benchmark::DoNotOptimize(mask.data());
    benchmark::ClobberMemory();
  }
  ReportMsPerMegapixel(state, int64_t{side} * side);
}
BENCHMARK(BM_GrowFromFrame<TypicalEdges>)->Name("BM_GrowFromFrame/typical")->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowFromFrame<fixtures::WindingCorridor>)->Name("BM_GrowFromFrame/corridor")->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowFromFrame<CheckerEdges>)->Name("BM_GrowFromFrame/checker")->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowFromFrame<NoiseEdges>)->Name("BM_GrowFromFrame/noise40")->Arg(2048)->Unit(benchmark::kMillisecond);

template <std::vector<uint16_t> (*Make)(int32_t, int32_t)>
void BM_LabelRegions(benchmark::State& state) {
  const int32_t side = static_cast<int32_t>(state.range(0));
  const std::vector<uint16_t> mask = Make(side, side);
  std::vector<uint32_t> labels(mask.size());
  for (auto _ : state) {
    edgeseg::regions::LabelRegions(labels.data(), mask.data(), side, side, 10);
    benchmark::DoNotOptimize(labels.data());
    benchmark::ClobberMemory();
  }
  ReportMsPerMegapixel(state, int64_t{side} * side);
}
BENCHMARK(BM_LabelRegions<TypicalPixelMask>)->Name("BM_LabelRegions/typical")->Arg(4096)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelRegions<NoiseMask>)->Name("BM_LabelRegions/noise50")->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelRegions<CombMask>)->Name("BM_LabelRegions/comb")->Arg(2048)->Unit(benchmark::kMillisecond);

// Filling of enclosed areas on a 16-bit mask (FillEnclosedAreas) and on the
// same mask packed to bits (FillEnclosedBits), side x side, on range(1)
// threads.
template <std::vector<uint16_t> (*Make)(int32_t, int32_t)>
void BM_FillEnclosedAreas(benchmark::State& state) {
  const int32_t side = static_cast<int32_t>(state.range(0));
  const int32_t threads = static_cast<int32_t>(state.range(1));
  const std::vector<uint16_t> input = Make(side, side);
  std::vector<uint16_t> mask(input.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(mask.data(), input.data(), input.size() * sizeof(uint16_t));
    state.ResumeTiming();
    edgeseg::regions::FillEnclosedAreas(mask.data(), side, side, threads);
    benchmark::DoNotOptimize(mask.data());
    benchmark::ClobberMemory();
  }
  ReportMsPerMegapixel(state, int64_t{side} * side);
}

template <std::vector<uint16_t> (*Make)(int32_t, int32_t)>
void BM_FillEnclosedBits(benchmark::State& state) {
  const int32_t side = static_cast<int32_t>(state.range(0));
  const int32_t threads = static_cast<int32_t>(state.range(1));
  const std::vector<uint16_t> input = Make(side, side);
  std::vector<uint64_t> packed(static_cast<size_t>(edgeseg::regions::BitStride(side) * side));
  edgeseg::regions::PackMask(packed.data(), input.data(), side, side);
  std::vector<uint64_t> mask(packed.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(mask.data(), packed.data(), packed.size() * sizeof(uint64_t));
    state.ResumeTiming();
    edgeseg::regions::FillEnclosedBits(mask.data(), side, side, threads);
    benchmark::DoNotOptimize(mask.data());
    benchmark::ClobberMemory();
  }
  ReportMsPerMegapixel(state, int64_t{side} * side);
}

#define EDGESEG_FILL_BENCH(name, make)                                                                   \
  BENCHMARK(BM_FillEnclosedAreas<make>)->Name("BM_FillEnclosedAreas/" name)->Args({4096, 1})->Args({4096, 2}) \
      ->Unit(benchmark::kMillisecond);                                                                      \
  BENCHMARK(BM_FillEnclosedBits<make>)->Name("BM_FillEnclosedBits/" name)->Args({4096, 1})->Args({4096, 2})   \
      ->Unit(benchmark::kMillisecond)
EDGESEG_FILL_BENCH("typical", TypicalEdges);
EDGESEG_FILL_BENCH("noise40", NoiseEdges);
EDGESEG_FILL_BENCH("corridor", fixtures::WindingCorridor);
EDGESEG_FILL_BENCH("comb", fixtures::CombOfTeeth);
EDGESEG_FILL_BENCH("checker", CheckerEdges);
#undef EDGESEG_FILL_BENCH

}  // namespace
