// Helper of bench/python_segment.py (not a benchmark by itself):
//   segment_time INPUT ROUNDS
// reads the text image INPUT once, then times ROUNDS calls of the in-memory
// analysis Segment({image, width, height}) -- the program's compute without any
// file I/O -- and prints one line per call: wall seconds, CPU seconds
// (process time: less disturbed by other load on the machine), threshold,
// region count. Each call gets fresh labels memory, as a run of the program
// does.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/large_block.h"
#include "engine/segment.h"
#include "textimage/reader.h"

namespace {

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: segment_time INPUT ROUNDS\n");
    return 2;
  }
  try {
    int32_t width = 0;
    int32_t height = 0;
    edgeseg::textimage::TextImageReader reader(argv[1]);
    auto image = edgeseg::LargeArray<uint16_t>(std::max<std::size_t>(reader.Capacity(), 1));
    if (!reader.Read(image.data(), width, height) || width == 0 || height == 0) {
      std::fprintf(stderr, "not a text image: %s\n", argv[1]);
      return 1;
    }
    const int rounds = std::atoi(argv[2]);
    for (int r = 0; r < rounds; ++r) {
      const double cpuStart = CpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      const edgeseg::Segmentation result = edgeseg::Segment({image.data(), width, height});
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      const double cpu = CpuSeconds() - cpuStart;
      std::printf("%.6f %.6f %g %u\n", took.count(), cpu, static_cast<double>(result.analysis.threshold),
                  result.analysis.regionCount);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "segment_time: %s\n", e.what());
    return 1;
  }
  return 0;
}
