// Throughput of the text image paths on typical text: values 0..4095 separated
// by single spaces, one row per line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/large_block.h"
#include "bench/images.h"
#include "textimage/reader.h"
#include "textimage/writer.h"

namespace {

std::string TypicalText(int32_t width, int32_t height) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> value(0, 4095);
  std::string text;
  text.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 5);
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      text += std::to_string(value(rng));
      text += c + 1 < width ? ' ' : '\n';
    }
  }
  return text;
}

// The one-pass reading of a file as the tool does it: the text from the page
// cache through read(), scanned and parsed together on the second argument's
// number of threads.
void BM_ReadTextImageFile(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  const auto threads = static_cast<int32_t>(state.range(1));
  const std::string text = TypicalText(side, side);
  char path[] = "/tmp/bench_textimageXXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    state.SkipWithError("cannot write the text file");
    return;
  }
  ::close(fd);
  std::vector<uint16_t> samples((text.size() + 1) / 2);
  for (auto _ : state) {
    edgeseg::textimage::TextImageReader reader(path);
    int32_t w = 0;
    int32_t h = 0;
    benchmark::DoNotOptimize(reader.Read(samples.data(), w, h, threads));
  }
  ::unlink(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// The one-pass reading of the realistic text of `perftool gen realistic`
// (values 0..4095, mostly three digits, single spaces) on one thread, in each
// parse form the CPU has (second argument: the form's place in
// kKernelForms). Of the repetitions, the least time ("min") and the most bytes
// per second ("max", every statistic applies to every figure), both of the
// repetition that other work on the machine slowed the least.
void BM_ReadRealisticText(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  const edgeseg::KernelForm form = edgeseg::kKernelForms[state.range(1)];
  if (!edgeseg::CanRun(form)) {
    state.SkipWithError("this CPU cannot run the form");
    return;
  }
  state.SetLabel(edgeseg::KernelFormName(form));
  char path[] = "/tmp/bench_realisticXXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("cannot make the text file");
    return;
  }
  ::close(fd);
  if (benchimages::WriteText(benchimages::Realistic(side, side), side, side, path) != 0) {
    ::unlink(path);
    state.SkipWithError("cannot write the text file");
    return;
  }
  const std::size_t bytes = edgeseg::OpenInputFile(path).size;
  std::vector<uint16_t> samples((bytes + 1) / 2);
  for (auto _ : state) {
    edgeseg::textimage::TextImageReader reader =
        edgeseg::textimage::detail::ReaderInForm(path, std::size_t{256} << 10, form);
    int32_t w = 0;
    int32_t h = 0;
    benchmark::DoNotOptimize(reader.Read(samples.data(), w, h, 1));
  }
  ::unlink(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// A 4 x 4 image followed by an unterminated last line of "-1 " values, Arg
// MB of it, read with its report: every value of that line is a loss the
// report must not count as the image's. Bytes per second should not fall as
// the line grows.
void BM_ReadDroppedLastLine(benchmark::State& state) {
  std::string text;
  for (int r = 0; r < 4; ++r) text += "1 2 3 4\n";
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  while (text.size() + 3 <= bytes) text += "-1 ";
  char path[] = "/tmp/bench_lastlineXXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    state.SkipWithError("cannot write the text file");
    return;
  }
  ::close(fd);
  std::vector<uint16_t> samples((text.size() + 1) / 2);
  for (auto _ : state) {
    edgeseg::textimage::TextImageReader reader(path);
    edgeseg::textimage::TextReport report;
    int32_t w = 0;
    int32_t h = 0;
    benchmark::DoNotOptimize(reader.Read(samples.data(), w, h, report));
  }
  ::unlink(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_ReadTextImageFile)
    ->Args({2048, 1})
    ->Args({4096, 1})
    ->Args({4096, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadRealisticText)
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(10)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->DisplayAggregatesOnly();
BENCHMARK(BM_ReadDroppedLastLine)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
