// Every stage the analysis shares among threads, at 4096 x 4096, with 1, 2
// and all available threads (the argument): wall-clock time per run, so the
// ratio of two rows is the stage's speed-up. Stages run as the pipeline runs
// them, on its bit masks. Inputs are made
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
#include "regions/bit_mask.h"
#include "regions/erosion.h"
#include "regions/fill.h"
#include "regions/labelling.h"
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
  std::vector<uint64_t> edges;   // binarised, as bits
  std::vector<uint64_t> filled;  // edges and enclosed areas
  std::vector<uint64_t> pixels;  // on the pixel grid, shrunk by one pixel
  std::vector<uint32_t> labels;
  TextFile text{image};

  Stages() {
    gradient.resize(kSamples);
    edgeseg::gradient::RobertsGradient(gradient.data(), image.data(), kW, kH, kW);
    threshold = edgeseg::engine::SelectThreshold(edgeseg::gradient::GradientStatistics(gradient.data(), kGw, kGh));
    edges.resize(static_cast<size_t>(edgeseg::regions::BitStride(kGw) * kGh));
    edgeseg::gradient::BinariseGradientBits(edges.data(), image.data(), kW, kH, kW, threshold);
    filled = edges;
    edgeseg::regions::FillEnclosedAreas(filled.data(), kGw, kGh);
    pixels.resize(static_cast<size_t>(edgeseg::regions::BitStride(kW) * kH));
    edgeseg::regions::TransferAndErode(pixels.data(), filled.data(), kW, kH);
    labels.resize(kPixels);
    edgeseg::regions::RegionNumbering(pixels.data(), kW, kH, 10).All(labels.data());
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
    edgeseg::gradient::RobertsGradient(out.data(), Inputs().image.data(), kW, kH, kW, Threads(state));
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

// The edge bits straight from the image, as the pipeline binarises.
void BM_Binarise(benchmark::State& state) {
  std::vector<uint64_t> bits(Inputs().edges.size());
  for (auto _ : state) {
    edgeseg::gradient::BinariseGradientBits(bits.data(), Inputs().image.data(), kW, kH, kW, Inputs().threshold,
                                            Threads(state));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Binarise)->Apply(ThreadCounts);

// The fill runs on one thread whatever the argument (regions/fill.h): the
// rows show that it does not slow down beside idle threads.
void BM_FillEnclosedAreas(benchmark::State& state) {
  std::vector<uint64_t> work(Inputs().edges.size());
  for (auto _ : state) {
    state.PauseTiming();
    work = Inputs().edges;
    state.ResumeTiming();
    edgeseg::regions::FillEnclosedAreas(work.data(), kGw, kGh);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FillEnclosedAreas)->Apply(ThreadCounts);

void BM_TransferAndErode(benchmark::State& state) {
  std::vector<uint64_t> out(Inputs().pixels.size());
  for (auto _ : state) {
    edgeseg::regions::TransferAndErode(out.data(), Inputs().filled.data(), kW, kH, Threads(state));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TransferAndErode)->Apply(ThreadCounts);

// The numbering and its labels made whole.
void BM_RegionNumbering(benchmark::State& state) {
  std::vector<uint32_t> labels(kPixels);
  for (auto _ : state) {
    const edgeseg::regions::RegionNumbering numbering(Inputs().pixels.data(), kW, kH, 10, Threads(state));
    numbering.All(labels.data(), Threads(state));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RegionNumbering)->Apply(ThreadCounts);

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
