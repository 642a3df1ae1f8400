// Region stage timings, on the bit masks the command works on. Every figure
// is reported as ms_per_MP: milliseconds per million samples of the
// benchmarked grid (lower is better). Inputs are deterministic (the
// corridor, comb and checkerboard are the tests' patterns,
// tests/mask_patterns.h), drawn as 16-bit masks and packed once
// (reference/regions.h); buffer copies are outside the timed region.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/Lcg.h"
#include "reference/regions.h"
#include "regions/bit_mask.h"
#include "regions/erosion.h"
#include "regions/fill.h"
#include "regions/labelling.h"
#include "tests/mask_patterns.h"

namespace {

using edgeseg::reference::PackMask;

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
    for (int32_t x = 1; x < width - 1; ++x)
      mask[static_cast<size_t>(int64_t{y} * width + x)] = static_cast<uint16_t>(rng.Next() & 1u);
  return mask;
}

// The shrunk pixel mask's bits that the typical edges lead to, side x side.
std::vector<uint64_t> TypicalPixelBits(int32_t w, int32_t h) {
  std::vector<uint64_t> edges = PackMask(TypicalEdges(w - 1, h - 1), w - 1, h - 1);
  edgeseg::regions::FillEnclosedAreas(edges.data(), w - 1, h - 1);
  std::vector<uint64_t> pixels(static_cast<size_t>(edgeseg::regions::BitStride(w) * h));
  edgeseg::regions::TransferAndErode(pixels.data(), edges.data(), w, h);
  return pixels;
}

template <std::vector<uint16_t> (*Make)(int32_t, int32_t)>
std::vector<uint64_t> Bits(int32_t w, int32_t h) {
  return PackMask(Make(w, h), w, h);
}

// Milliseconds per million samples: an inverted rate over samples / 1e9. The
// console prints it with an "s" suffix (inverted rates are seconds per unit).
void ReportMsPerMegapixel(benchmark::State& state, int64_t samples) {
  state.counters["ms_per_MP"] = benchmark::Counter(
      static_cast<double>(samples) / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The fill, the transfer with erosion and the numbering of the typical
// edges' bits, on one thread.
void BM_RegionStage(benchmark::State& state) {
  const int32_t side = static_cast<int32_t>(state.range(0));
  const std::vector<uint64_t> edges = PackMask(TypicalEdges(side - 1, side - 1), side - 1, side - 1);
  std::vector<uint64_t> gradientMask(edges.size());
  std::vector<uint64_t> pixels(static_cast<size_t>(edgeseg::regions::BitStride(side) * side));
  std::vector<uint32_t> labels(static_cast<size_t>(int64_t{side} * side));
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(gradientMask.data(), edges.data(), edges.size() * sizeof(uint64_t));
    state.ResumeTiming();
    edgeseg::regions::FillEnclosedAreas(gradientMask.data(), side - 1, side - 1);
    edgeseg::regions::TransferAndErode(pixels.data(), gradientMask.data(), side, side);
    const edgeseg::regions::RegionNumbering numbering(pixels.data(), side, side, 10);
    numbering.All(labels.data());
    benchmark::DoNotOptimize(labels.data());
    benchmark::ClobberMemory();
  }
  ReportMsPerMegapixel(state, int64_t{side} * side);
}
BENCHMARK(BM_RegionStage)->Arg(4096)->Arg(2048)->Unit(benchmark::kMillisecond);

// Gradient-grid edge mask of a checkerboard: zeros where the row and column
// are both even or both odd, so the background joins only diagonally and
// every run the growth fills is one sample long.
std::vector<uint16_t> CheckerEdges(int32_t width, int32_t height) {
  return fixtures::Checkerboard(width, height, true);
}

// Gradient-grid edge mask with every sample an edge with probability 0.4:
// the background is a maze of small pieces.
std::vector<uint16_t> NoiseEdges(int32_t width, int32_t height) {
  std::vector<uint16_t> mask(static_cast<size_t>(int64_t{width} * height));
  Lcg rng{5150u};
  for (uint16_t& v : mask) v = rng.Next() % 10 < 4 ? 1 : 0;
  return mask;
}

// The numbering of a pixel mask's bits and its labels made whole.
template <std::vector<uint64_t> (*Make)(int32_t, int32_t)>
void BM_RegionNumbering(benchmark::State& state) {
  const int32_t side = static_cast<int32_t>(state.range(0));
  const std::vector<uint64_t> bits = Make(side, side);
  std::vector<uint32_t> labels(static_cast<size_t>(int64_t{side} * side));
  for (auto _ : state) {
    const edgeseg::regions::RegionNumbering numbering(bits.data(), side, side, 10);
    numbering.All(labels.data());
    benchmark::DoNotOptimize(labels.data());
    benchmark::ClobberMemory();
  }
  ReportMsPerMegapixel(state, int64_t{side} * side);
}
BENCHMARK(BM_RegionNumbering<TypicalPixelBits>)
    ->Name("BM_RegionNumbering/typical")
    ->Arg(4096)
    ->Arg(2048)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegionNumbering<Bits<NoiseMask>>)
    ->Name("BM_RegionNumbering/noise50")
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegionNumbering<Bits<CombMask>>)
    ->Name("BM_RegionNumbering/comb")
    ->Arg(2048)
    ->Unit(benchmark::kMillisecond);

// Filling of enclosed areas on the bits of an edge mask, side x side.
template <std::vector<uint16_t> (*Make)(int32_t, int32_t)>
void BM_FillEnclosedAreas(benchmark::State& state) {
  const int32_t side = static_cast<int32_t>(state.range(0));
  const std::vector<uint64_t> packed = PackMask(Make(side, side), side, side);
  std::vector<uint64_t> mask(packed.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(mask.data(), packed.data(), packed.size() * sizeof(uint64_t));
    state.ResumeTiming();
    edgeseg::regions::FillEnclosedAreas(mask.data(), side, side);
    benchmark::DoNotOptimize(mask.data());
    benchmark::ClobberMemory();
  }
  ReportMsPerMegapixel(state, int64_t{side} * side);
}

#define EDGESEG_FILL_BENCH(name, make) \
  BENCHMARK(BM_FillEnclosedAreas<make>)->Name("BM_FillEnclosedAreas/" name)->Arg(4096)->Unit(benchmark::kMillisecond)
EDGESEG_FILL_BENCH("typical", TypicalEdges);
EDGESEG_FILL_BENCH("noise40", NoiseEdges);
EDGESEG_FILL_BENCH("corridor", fixtures::WindingCorridor);
EDGESEG_FILL_BENCH("comb", fixtures::CombOfTeeth);
EDGESEG_FILL_BENCH("checker", CheckerEdges);
#undef EDGESEG_FILL_BENCH

}  // namespace
