// Every stage the analysis shares among threads, at 4096 x 4096, with 1, 2
// and all available threads (the argument): wall-clock time per run, so the
// ratio of two rows is the stage's speed-up. Stages run as the pipeline runs
// them, on its buffers: in place where it works in place. Inputs are made
// once: a smooth background with +-3 noise and about 1400 filled discs and
// rings, as bench/perftool.cpp's realistic image.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "bench/Lcg.h"
#include "engine/segment.h"
#include "engine/threshold.h"
#include "gradient/roberts.h"
#include "gradient/statistics.h"
#include "regions/erosion.h"
#include "regions/fill.h"
#include "regions/labelling.h"
#include "regions/transfer.h"
#include "textimage/reader.h"
#include "textimage/writer.h"

namespace {

constexpr int32_t kW = 4096;
constexpr int32_t kH = 4096;
constexpr int32_t kGw = kW - 1;
constexpr int32_t kGh = kH - 1;
constexpr size_t kPixels = size_t{kW} * kH;
constexpr size_t kSamples = size_t{kGw} * kGh;

std::vector<uint16_t> MakeImage() {
  std::vector<uint16_t> img(kPixels);
  Lcg rng{20240611u};
  for (int32_t y = 0; y < kH; ++y) {
    for (int32_t x = 0; x < kW; ++x) img[size_t(y) * kW + size_t(x)] = uint16_t(450 + (x + y) / 40);
  }
  for (int32_t s = 0; s < kW * kH / 12000; ++s) {
    const int32_t cx = rng.Range(0, kW - 1);
    const int32_t cy = rng.Range(0, kH - 1);
    const int32_t r = rng.Range(4, 60);
    const int32_t inner = rng.Next() % 3 == 0 ? r - rng.Range(2, 5) : -1;
    const auto level = static_cast<uint16_t>(rng.Range(1200, 3900));
    for (int32_t y = std::max(0, cy - r); y <= std::min(kH - 1, cy + r); ++y) {
      for (int32_t x = std::max(0, cx - r); x <= std::min(kW - 1, cx + r); ++x) {
        const int32_t d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        if (d <= r * r && (inner < 0 || d > inner * inner)) img[size_t(y) * kW + size_t(x)] = level;
      }
    }
  }
  for (uint16_t& v : img) v = static_cast<uint16_t>(std::clamp(int32_t{v} + int32_t(rng.Next() % 7) - 3, 0, 4095));
  return img;
}

// The image as a text file in /tmp, written once; removed at exit.
struct TextFile {
  std::string path = "/tmp/edgeseg_bench_parallel_" + std::to_string(::getpid()) + ".txt";
  explicit TextFile(const std::vector<uint16_t>& image) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    for (int32_t y = 0; y < kH; ++y) {
      for (int32_t x = 0; x < kW; ++x) std::fprintf(f, x + 1 < kW ? "%u " : "%u\n", image[size_t(y) * kW + size_t(x)]);
    }
    std::fclose(f);
  }
  ~TextFile() { std::remove(path.c_str()); }
};

// The pipeline's buffers up to each stage, made once with one thread.
struct Stages {
  std::vector<uint16_t> image = MakeImage();
  std::vector<float> gradient;
  float threshold = 0.0f;
  std::vector<uint16_t> edges;   // binarised
  std::vector<uint16_t> filled;  // edges and enclosed areas
  std::vector<uint16_t> pixels;  // on the pixel grid, before the erosion
  std::vector<uint16_t> eroded;
  std::vector<uint32_t> labels;
  TextFile text{image};

  Stages() {
    gradient.resize(kSamples);
    edgeseg::gradient::RobertsGradient(gradient.data(), image.data(), kW, kH);
    threshold = edgeseg::engine::SelectThreshold(edgeseg::gradient::GradientStatistics(gradient.data(), kGw, kGh));
    edges.resize(kSamples);
    edgeseg::gradient::Binarise(edges.data(), gradient.data(), kGw, kGh, threshold);
    filled = edges;
    edgeseg::regions::FillEnclosedAreas(filled.data(), kGw, kGh);
    pixels.resize(kPixels);
    edgeseg::regions::GradientToPixelMask(pixels.data(), filled.data(), kW, kH);
    eroded = pixels;
    edgeseg::regions::ErodeInterior(eroded.data(), kW, kH);
    labels.resize(kPixels);
    edgeseg::regions::LabelRegions(labels.data(), eroded.data(), kW, kH, 10);
  }
};

const Stages& Inputs() {
  static const Stages stages;
  return stages;
}

int32_t Threads(const benchmark::State& state) { return static_cast<int32_t>(state.range(0)); }

void ThreadCounts(benchmark::internal::Benchmark* b) {
  Inputs();  // made before any timing starts
  b->Arg(1)->Arg(2);
  if (edgeseg::AvailableCpus() > 2) b->Arg(edgeseg::AvailableCpus());
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_Gradient(benchmark::State& state) {
  std::vector<float> out(kSamples);
  for (auto _ : state) {
    edgeseg::gradient::RobertsGradient(out.data(), Inputs().image.data(), kW, kH, Threads(state));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Gradient)->Apply(ThreadCounts);

// The full record: the summary shared out, the sums' chains beside it.
void BM_Statistics(benchmark::State& state) {
  for (auto _ : state) {
    auto stats = edgeseg::gradient::GradientStatistics(Inputs().gradient.data(), kGw, kGh, Threads(state));
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_Statistics)->Apply(ThreadCounts);

// What the threshold waits for: the record without Mean and StdDev.
void BM_StatisticsSummary(benchmark::State& state) {
  for (auto _ : state) {
    auto stats = edgeseg::gradient::GradientSummary(Inputs().gradient.data(), kGw, kGh, Threads(state));
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_StatisticsSummary)->Apply(ThreadCounts);

// In place over a copy of the gradient, as the pipeline binarises.
void BM_Binarise(benchmark::State& state) {
  std::vector<float> work(kSamples);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.data(), Inputs().gradient.data(), kSamples * sizeof(float));
    state.ResumeTiming();
    edgeseg::gradient::Binarise(reinterpret_cast<uint16_t*>(work.data()), work.data(), kGw, kGh, Inputs().threshold,
                                Threads(state));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Binarise)->Apply(ThreadCounts);

// The growth from the frame (one thread) and the shared-out fill and clear.
void BM_FillEnclosedAreas(benchmark::State& state) {
  std::vector<uint16_t> work(kSamples);
  for (auto _ : state) {
    state.PauseTiming();
    work = Inputs().edges;
    state.ResumeTiming();
    edgeseg::regions::FillEnclosedAreas(work.data(), kGw, kGh, Threads(state));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FillEnclosedAreas)->Apply(ThreadCounts);

void BM_Transfer(benchmark::State& state) {
  std::vector<uint16_t> out(kPixels);
  for (auto _ : state) {
    edgeseg::regions::GradientToPixelMask(out.data(), Inputs().filled.data(), kW, kH, Threads(state));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Transfer)->Apply(ThreadCounts);

void BM_ErodeInterior(benchmark::State& state) {
  std::vector<uint16_t> work(kPixels);
  for (auto _ : state) {
    state.PauseTiming();
    work = Inputs().pixels;
    state.ResumeTiming();
    edgeseg::regions::ErodeInterior(work.data(), kW, kH, Threads(state));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ErodeInterior)->Apply(ThreadCounts);

// Over the mask in the labels' upper half, as the pipeline labels.
void BM_LabelRegions(benchmark::State& state) {
  std::vector<uint32_t> labels(kPixels);
  uint16_t* mask = reinterpret_cast<uint16_t*>(labels.data()) + kPixels;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(mask, Inputs().eroded.data(), kPixels * sizeof(uint16_t));
    state.ResumeTiming();
    edgeseg::regions::LabelRegions(labels.data(), mask, kW, kH, 10, Threads(state));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LabelRegions)->Apply(ThreadCounts);

// The whole analysis, image to labels (fresh memory each time) and record.
void BM_Segment(benchmark::State& state) {
  edgeseg::SegmentOptions options;
  options.threads = Threads(state);
  for (auto _ : state) {
    auto segmentation = edgeseg::Segment({Inputs().image.data(), kW, kH}, options);
    benchmark::DoNotOptimize(segmentation);
  }
}
BENCHMARK(BM_Segment)->Apply(ThreadCounts);

// The region text into a new file in /tmp (formatting and the page-cache
// copy), removed after each run.
void BM_WriteRegionText(benchmark::State& state) {
  const std::string path = Inputs().text.path + ".out";
  for (auto _ : state) {
    edgeseg::textimage::WriteRoiText(path, Inputs().labels.data(), kW, kH, Threads(state));
    state.PauseTiming();
    std::remove(path.c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WriteRegionText)->Apply(ThreadCounts);

}  // namespace
