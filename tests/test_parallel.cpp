// Work shared among threads: the thread count setting, the splitting and
// failure rules of base/parallel.h, and every shared-out stage giving the
// same bytes for 1, 2, 3 and 8 threads, alone and as the whole program.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "base/parallel.h"
#include "engine/segment.h"
#include "gradient/kernels.h"
#include "gradient/roberts.h"
#include "gradient/statistics.h"
#include "gradient/statistics_detail.h"
#include "reference/analysis.h"
#include "reference/gradient.h"
#include "reference/regions.h"
#include "regions/bit_mask.h"
#include "regions/erosion.h"
#include "regions/fill.h"
#include "regions/labelling.h"
#include "textimage/writer.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunEdgeseg;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr int32_t kThreadCounts[] = {2, 3, 8};

TEST(Parallel, ThreadSettingTakesOnlyPositiveIntegers) {
  struct Case {
    const char* setting;
    int32_t expected;  // with 6 CPUs available
  };
  // clang-format off
  const Case cases[] = {
      {nullptr, 6}, {"", 6},   {"0", 6},      {"-2", 6},    {"3", 3},   {"12", 12},
      {"007", 7},   {"3x", 6}, {" 4", 6},     {"+4", 6},    {"2.5", 6}, {"1", 1},
      {"0x10", 6},  {"four", 6}, {"64", 64},   {"65", 64},  {"99999999999999999999999", 64},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(edgeseg::ThreadsFromSetting(c.setting, 6), c.expected) << (c.setting ? c.setting : "(unset)");
  }
  EXPECT_EQ(edgeseg::ThreadsFromSetting(nullptr, 0), 1);
  EXPECT_EQ(edgeseg::ThreadsFromSetting(nullptr, 200), 64);
  EXPECT_GE(edgeseg::AvailableCpus(), 1);
}

TEST(Parallel, PartsCoverTheRangeInOrder) {
  struct Case {
    int64_t count;
    int32_t threads;
    int64_t grain;
    int32_t parts;
  };
  // clang-format off
  const Case cases[] = {
      {0, 4, 1, 0}, {1, 4, 1, 1}, {7, 3, 1, 3}, {10, 8, 3, 3}, {5, 8, 3, 1}, {1000, 2, 1, 2}, {9, 1, 1, 1},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(edgeseg::PartCount(c.count, c.threads, c.grain), c.parts) << c.count << " " << c.threads;
    std::vector<int32_t> owner(static_cast<size_t>(c.count), -1);
    std::vector<std::pair<int64_t, int64_t>> ranges(static_cast<size_t>(c.parts));
    edgeseg::ParallelFor(c.count, c.threads, c.grain, [&](int64_t begin, int64_t end, int32_t part) {
      ranges[static_cast<size_t>(part)] = {begin, end};
      for (int64_t i = begin; i < end; ++i) owner[static_cast<size_t>(i)] = part;
    });
    int64_t next = 0;
    for (const auto& [begin, end] : ranges) {
      EXPECT_EQ(begin, next);
      EXPECT_LT(begin, end);
      next = end;
    }
    EXPECT_EQ(next, c.count);
    for (int32_t o : owner) EXPECT_GE(o, 0);
  }
}

// Chunks taken by the workers as they come free: every item in exactly one
// chunk of at least grain items (but for a range below it), at most eight
// chunks a worker, worker indices below the worker count; a worker that
// starts late takes fewer chunks. After a failure no chunk starts.
TEST(Parallel, ChunksCoverTheRangeOnceWhicheverWorkerTakesThem) {
  struct Case {
    int64_t count;
    int32_t threads;
    int64_t grain;
  };
  const Case cases[] = {{0, 4, 1},    {1, 4, 1},    {7, 3, 1},      {10, 8, 3},
                        {1000, 2, 1}, {1000, 3, 7}, {100000, 8, 1}, {9, 1, 1}};
  for (const Case& c : cases) {
    const int32_t workers = edgeseg::PartCount(c.count, c.threads, c.grain);
    std::mutex lock;
    std::vector<int32_t> covered(static_cast<size_t>(c.count), 0);
    std::vector<std::pair<int64_t, int64_t>> chunks;
    edgeseg::ParallelChunks(c.count, c.threads, c.grain, [&](int64_t begin, int64_t end, int32_t worker) {
      EXPECT_GE(worker, 0);
      EXPECT_LT(worker, std::max(workers, 1));
      // Worker 1 starts late: the others must not wait for it.
      if (worker == 1 && begin == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::lock_guard<std::mutex> hold(lock);
      chunks.emplace_back(begin, end);
      for (int64_t i = begin; i < end; ++i) ++covered[static_cast<size_t>(i)];
    });
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), c.count) << c.count << " " << c.threads;
    EXPECT_LE(static_cast<int64_t>(chunks.size()), 8 * int64_t{std::max(workers, 1)});
    for (const auto& [begin, end] : chunks) {
      EXPECT_TRUE(end - begin >= c.grain || chunks.size() == 1) << begin << " " << end;
    }
  }
  std::atomic<int32_t> afterFailure{0};
  std::atomic<bool> failed{false};
  EXPECT_THROW(edgeseg::ParallelChunks(1000, 2, 1,
                                       [&](int64_t begin, int64_t, int32_t) {
                                         if (begin == 0) {
                                           failed.store(true);
                                           throw std::runtime_error("chunk 0");
                                         }
                                         // A chunk that starts once the failure is on its way
                                         // lasts until it has surely been recorded.
                                         if (failed.load()) {
                                           ++afterFailure;
                                           std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                         }
                                       }),
               std::runtime_error);
  // At most the chunk the other worker took before the failure was recorded.
  EXPECT_LE(afterFailure.load(), 1);
}

TEST(Parallel, FailureComesBackAfterEveryPartHasFinished) {
  std::atomic<int32_t> finished{0};
  try {
    edgeseg::ParallelFor(8, 8, 1, [&](int64_t begin, int64_t, int32_t) {
      if (begin == 5) throw std::runtime_error("part 5");
      if (begin == 2) throw std::logic_error("part 2");
      // The slow parts must still be over when the failure arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ++finished;
    });
    FAIL() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "part 2");  // the lowest failing part, whatever the timing
    EXPECT_EQ(finished.load(), 6);
  }
}

TEST(Parallel, FailedTaskStopsTheTasksNotYetStarted) {
  // The failing task comes first. Every other task started holds its worker
  // until the failure has been thrown and well past the moment it is
  // recorded, so the workers' next claims all come after the failure: only
  // the tasks already claimed beside the failing one may run, however the
  // threads are scheduled.
  for (int32_t threads : {1, 2, 4}) {
    std::atomic<int32_t> started{0};
    std::atomic<int32_t> finished{0};
    std::atomic<bool> thrown{false};
    std::vector<std::function<void()>> tasks;
    tasks.emplace_back([&] {
      ++started;
      thrown = true;
      throw std::runtime_error("task 0");
    });
    for (int k = 0; k < 7; ++k) {
      tasks.emplace_back([&] {
        ++started;
        while (!thrown.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++finished;
      });
    }
    try {
      edgeseg::RunTasks(threads, tasks.data(), static_cast<int32_t>(tasks.size()));
      ADD_FAILURE() << "no failure at " << threads << " threads";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 0");
    }
    EXPECT_LE(started.load(), threads) << threads;
    EXPECT_EQ(finished.load(), started.load() - 1) << "a task was still running after the failure came back";
  }
}

TEST(Parallel, ProducedBlocksAreConsumedInOrder) {
  const std::thread::id caller = std::this_thread::get_id();
  // A slow producer now and then makes the consumer wait; a slow consumer
  // makes the producers wait for their slots (each on its own slot's
  // condition: a lost wake-up would hang here).
  for (int32_t threads : {1, 2, 3, 8, 16}) {
    std::string made;
    std::atomic<int32_t> elsewhere{0};  // blocks made off the caller's thread
    edgeseg::ProduceInOrder(
        50, threads, 8,
        [&](int64_t block, char* buffer) {
          if (std::this_thread::get_id() != caller) ++elsewhere;
          if (block % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          const std::string text = std::to_string(block) + ",";
          std::copy(text.begin(), text.end(), buffer);
          return text.size();
        },
        [&](const char* data, size_t length) {
          if (made.size() % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
          made.append(data, length);
        });
    std::string expected;
    for (int b = 0; b < 50; ++b) expected += std::to_string(b) + ",";
    EXPECT_EQ(made, expected) << threads;
    // One thread is the caller's: no thread is started for it.
    if (threads == 1) {
      EXPECT_EQ(elsewhere.load(), 0);
    }
  }
}

// finish comes once for every block, after its consume and before its
// buffer holds another block: each block's text is copied out at the place
// its consume gave it, so a finish too early, too late (after the buffer was
// reused) or missing at the end shows in the result.
TEST(Parallel, EveryConsumedBlockIsFinishedBeforeItsBufferIsReused) {
  for (int32_t threads : {1, 2, 3, 8, 16}) {
    for (int64_t blocks : {1, 2, 7, 60}) {
      std::string made(static_cast<size_t>(blocks) * 4, '.');
      std::vector<int64_t> placedAt(static_cast<size_t>(blocks), -1);
      std::vector<std::atomic<int32_t>> finishes(static_cast<size_t>(blocks));
      int64_t next = 0;
      edgeseg::ProduceInOrder(
          blocks, threads, 4,
          [&](int64_t block, char* buffer) {
            if (block % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            const std::string text = std::to_string(1000 + block % 9000);
            std::copy(text.begin(), text.end(), buffer);
            return size_t{4};
          },
          [&](const char*, size_t) { placedAt[static_cast<size_t>(next)] = next * 4, ++next; },
          [&](int64_t block, char* buffer) {
            ++finishes[static_cast<size_t>(block)];
            const int64_t at = placedAt[static_cast<size_t>(block)];
            ASSERT_GE(at, 0) << "block " << block << " finished before it was consumed";
            std::copy(buffer, buffer + 4, made.begin() + at);
          });
      std::string expected;
      for (int64_t b = 0; b < blocks; ++b) expected += std::to_string(1000 + b % 9000);
      EXPECT_EQ(made, expected) << threads << " threads, " << blocks << " blocks";
      for (int64_t b = 0; b < blocks; ++b) EXPECT_EQ(finishes[static_cast<size_t>(b)].load(), 1) << b;
    }
  }
}

TEST(Parallel, ProductionStopsAtAFailure) {
  for (int32_t threads : {1, 3}) {
    std::atomic<int32_t> produced{0};
    int32_t consumed = 0;
    EXPECT_THROW(edgeseg::ProduceInOrder(
                     1000, threads, 4,
                     [&](int64_t, char*) {
                       ++produced;
                       return size_t{0};
                     },
                     [&](const char*, size_t) {
                       if (++consumed == 3) throw std::runtime_error("short write");
                     }),
                 std::runtime_error);
    EXPECT_EQ(consumed, 3);
    // Production never runs more than the buffers ahead of consumption.
    EXPECT_LE(produced.load(), 3 + threads + 2) << threads;
    EXPECT_THROW(edgeseg::ProduceInOrder(
                     1000, threads, 4,
                     [&](int64_t block, char*) -> size_t {
                       if (block == 5) throw std::logic_error("no memory");
                       return 0;
                     },
                     [&](const char*, size_t) {}),
                 std::logic_error);
  }
}

TEST(Parallel, SideTaskFailureComesBackFromWait) {
  for (bool concurrent : {false, true}) {
    bool ran = false;
    edgeseg::SideTask task(concurrent, [&] {
      ran = true;
      throw std::runtime_error("side");
    });
    if (!concurrent) {
      EXPECT_FALSE(ran);
    }
    EXPECT_THROW(task.Wait(), std::runtime_error);
    EXPECT_TRUE(ran);
  }
}

// Deterministic image of width x height: a ramp, +-3 noise, and filled discs
// and rings of random level that cross the strip boundaries of any split.
std::vector<uint16_t> ShapesImage(int32_t width, int32_t height, uint32_t seed) {
  std::vector<uint16_t> image(static_cast<size_t>(width) * static_cast<size_t>(height));
  uint32_t state = seed;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      image[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
          static_cast<uint16_t>(400 + (x + 2 * y) / 16 + static_cast<int32_t>(next() % 7));
    }
  }
  for (int s = 0; s < width * height / 4000; ++s) {
    const int32_t cx = static_cast<int32_t>(next() % static_cast<uint32_t>(width));
    const int32_t cy = static_cast<int32_t>(next() % static_cast<uint32_t>(height));
    const int32_t r = 3 + static_cast<int32_t>(next() % 60);
    const int32_t inner = next() % 3 == 0 ? r - 3 : -1;
    const auto level = static_cast<uint16_t>(1200 + next() % 2800);
    for (int32_t y = std::max(0, cy - r); y <= std::min(height - 1, cy + r); ++y) {
      for (int32_t x = std::max(0, cx - r); x <= std::min(width - 1, cx + r); ++x) {
        const int32_t d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        if (d <= r * r && (inner < 0 || d > inner * inner)) {
          image[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = level;
        }
      }
    }
  }
  return image;
}

// 480 x 1200 is large enough for every stage to make 8 parts.
constexpr int32_t kW = 480;
constexpr int32_t kH = 1200;

TEST(ParallelStages, GradientStatisticsAndBinarisationMatchOneThread) {
  const std::vector<uint16_t> image = ShapesImage(kW, kH, 7u);
  const size_t g = static_cast<size_t>(kW - 1) * static_cast<size_t>(kH - 1);
  std::vector<float> gradient(g);
  edgeseg::gradient::RobertsGradient(gradient.data(), image.data(), kW, kH, kW);
  const auto stats = edgeseg::gradient::GradientStatistics(gradient.data(), kW - 1, kH - 1);
  const std::vector<uint16_t> binarised = edgeseg::reference::Binarise(gradient, 20.0f);
  ASSERT_GT(std::count(binarised.begin(), binarised.end(), 1), 1000);
  const std::vector<uint64_t> expectedMask = edgeseg::reference::PackMask(binarised, kW - 1, kH - 1);

  for (int32_t threads : kThreadCounts) {
    std::vector<float> shared(g);
    edgeseg::gradient::RobertsGradient(shared.data(), image.data(), kW, kH, kW, threads);
    EXPECT_EQ(shared, gradient) << threads;
    EXPECT_TRUE(edgeseg::gradient::GradientStatistics(gradient.data(), kW - 1, kH - 1, threads) == stats) << threads;
    auto summary = edgeseg::gradient::GradientSummary(gradient.data(), kW - 1, kH - 1, threads);
    EXPECT_EQ(summary.Mean, 0.0f);
    summary.Mean = stats.Mean;
    summary.StdDev = stats.StdDev;
    EXPECT_TRUE(summary == stats) << threads;
    std::vector<uint64_t> bits(expectedMask.size(), ~uint64_t{0});
    edgeseg::gradient::BinariseGradientBits(bits.data(), image.data(), kW, kH, kW, 20.0f, threads);
    EXPECT_EQ(bits, expectedMask) << threads;
  }
}

// The gradient made span by span from the image, never stored: the record
// and the mask of the stored gradient, on a tall image and on one whose rows
// are longer than a span.
// ShapesImage with its samples spread over the whole 16-bit range where
// `wide` says: pixels at and above 2^15 and sums of squares of 2^24 and more,
// which the gradient kernels take through their general form.
std::vector<uint16_t> WideImage(int32_t width, int32_t height, uint32_t seed, int32_t shift) {
  std::vector<uint16_t> image = ShapesImage(width, height, seed);
  for (uint16_t& v : image) v = static_cast<uint16_t>(std::min<int32_t>(65535, int32_t{v} << shift));
  return image;
}

TEST(ParallelStages, GradientMadeInSpansGivesTheStoredGradientsRecordAndMask) {
  const struct {
    const char* name;
    int32_t width, height;
    int32_t shift;  // samples scaled by 2^shift: 0 keeps them below 4096
  } cases[] = {
      {"tall", kW, kH, 0},
      {"rows longer than a span", 20000, 7, 0},
      {"sums of squares of 2^24 and more, rows of 8k + 5 samples", 301, 90, 2},
      {"pixels of 2^15 and more, gradients above the last bin", 299, 91, 4},
  };
  for (const auto& c : cases) {
    const std::vector<uint16_t> image = WideImage(c.width, c.height, 5u, c.shift);
    const int32_t gw = c.width - 1;
    const int32_t gh = c.height - 1;
    std::vector<float> gradient(static_cast<size_t>(gw) * static_cast<size_t>(gh));
    edgeseg::gradient::RobertsGradient(gradient.data(), image.data(), c.width, c.height, c.width);
    const auto stored = edgeseg::gradient::GradientSummary(gradient.data(), gw, gh);
    if (c.shift >= 4) {
      ASSERT_GT(stored.Histogram[4095], 0) << c.name;
    }
    const std::vector<uint16_t> binarised = edgeseg::reference::Binarise(gradient, stored.PeakPosition + 2.0f);
    ASSERT_GT(std::count(binarised.begin(), binarised.end(), 1), 100) << c.name;
    const std::vector<uint64_t> expectedMask = edgeseg::reference::PackMask(binarised, gw, gh);
    const auto w = static_cast<size_t>(c.width);
    const edgeseg::gradient::detail::GridSpans spans = [&](float* scratch, int64_t row, int64_t column, int64_t count) {
      const uint16_t* top = image.data() + static_cast<size_t>(row) * w + static_cast<size_t>(column);
      edgeseg::gradient::RobertsGradientRow(scratch, top, top + w, static_cast<size_t>(count));
      return static_cast<const float*>(scratch);
    };
    for (int32_t threads : kThreadCounts) {
      EXPECT_TRUE(edgeseg::gradient::detail::GradientSummary(spans, gw, gh, threads) == stored) << c.name << threads;
      for (const edgeseg::KernelForm form : edgeseg::RunnableKernelForms()) {
        EXPECT_TRUE(
            edgeseg::gradient::detail::ImageGradientSummary(image.data(), c.width, c.height, c.width, threads, nullptr,
                                                            edgeseg::gradient::detail::KernelsOf(form)) == stored)
            << c.name << threads << edgeseg::KernelFormName(form);
      }
      std::vector<uint64_t> mask(expectedMask.size(), 7);
      edgeseg::gradient::BinariseGradientBits(mask.data(), image.data(), c.width, c.height, c.width,
                                              stored.PeakPosition + 2.0f, threads);
      EXPECT_EQ(mask, expectedMask) << c.name << threads;
    }
  }
  // Sample order across spans: the minimum's sign is the first zero's, in
  // the second span of row 1, not the later zero of row 2.
  std::vector<float> values(20000 * 4, 3.0f);
  values[20000 + 17000] = -0.0f;
  values[2 * 20000 + 5] = 0.0f;
  const edgeseg::gradient::detail::GridSpans inMemory = [&](float*, int64_t row, int64_t column, int64_t) {
    return static_cast<const float*>(values.data() + row * 20000 + column);
  };
  for (int32_t threads : kThreadCounts) {
    const auto s = edgeseg::gradient::detail::GradientSummary(inMemory, 20000, 4, threads);
    EXPECT_TRUE(s.Min == 0.0f && std::signbit(s.Min)) << threads;
    EXPECT_TRUE(s == edgeseg::gradient::GradientSummary(values.data(), 20000, 4, threads)) << threads;
  }
}

TEST(ParallelStages, StatisticsKeepTheSampleOrderRules) {
  // A NaN sample 0 is never replaced; a zero minimum takes the sign of the
  // first zero in sample order, whichever part holds it.
  std::vector<float> values(static_cast<size_t>(kW) * kH, 3.0f);
  values[static_cast<size_t>(kW) * 900 + 10] = -0.0f;
  values[static_cast<size_t>(kW) * 1000 + 10] = 0.0f;
  values[static_cast<size_t>(kW) * 5 + 7] = 5000.0f;
  const auto one = edgeseg::gradient::GradientStatistics(values.data(), kW, kH);
  EXPECT_TRUE(std::signbit(one.Min));
  values[0] = std::numeric_limits<float>::quiet_NaN();
  const auto nan = edgeseg::gradient::GradientStatistics(values.data(), kW, kH);
  for (int32_t threads : kThreadCounts) {
    const auto shared = edgeseg::gradient::GradientSummary(values.data(), kW, kH, threads);
    EXPECT_TRUE(std::isnan(shared.Min) && std::isnan(shared.Max)) << threads;
    EXPECT_EQ(shared.PeakPosition, nan.PeakPosition);
    values[0] = 3.0f;
    const auto signedZero = edgeseg::gradient::GradientStatistics(values.data(), kW, kH, threads);
    EXPECT_TRUE(std::signbit(signedZero.Min)) << threads;
    EXPECT_TRUE(signedZero == one) << threads;
    values[0] = std::numeric_limits<float>::quiet_NaN();
  }
}

// The region stages from a binarised gradient mask: the fill, the transfer
// and erosion and the numbering of the bits, each compared with one
// thread's result.
TEST(ParallelStages, RegionStagesMatchOneThread) {
  const std::vector<uint16_t> image = ShapesImage(kW, kH, 11u);
  const int32_t gw = kW - 1;
  const int32_t gh = kH - 1;
  std::vector<uint64_t> edges(static_cast<size_t>(edgeseg::regions::BitStride(gw) * gh));
  edgeseg::gradient::BinariseGradientBits(edges.data(), image.data(), kW, kH, kW, 20.0f);
  // The fill in strips on several threads gives the one-thread flood's
  // result, which is the four steps' on the mask's samples.
  std::vector<uint16_t> samples;
  for (int32_t y = 0; y < gh; ++y)
    for (int32_t x = 0; x < gw; ++x)
      samples.push_back(edgeseg::regions::BitAt(edges.data() + y * edgeseg::regions::BitStride(gw), x));
  const std::vector<uint64_t> binarised = edges;
  edgeseg::regions::FillEnclosedAreas(edges.data(), gw, gh);
  ASSERT_EQ(edges, edgeseg::reference::PackMask(edgeseg::reference::FillEnclosedAreas(samples, gw, gh), gw, gh));
  ASSERT_NE(edges, binarised);  // the shapes enclose areas
  for (int32_t threads : kThreadCounts) {
    std::vector<uint64_t> filled = binarised;
    edgeseg::regions::FillEnclosedAreas(filled.data(), gw, gh, threads);
    EXPECT_EQ(filled, edges) << threads << " threads";
  }

  auto run = [&](int32_t threads, std::vector<uint64_t>& pixels, std::vector<uint32_t>& labels) {
    pixels.assign(static_cast<size_t>(edgeseg::regions::BitStride(kW) * kH), ~uint64_t{0});
    edgeseg::regions::TransferAndErode(pixels.data(), edges.data(), kW, kH, threads);
    const edgeseg::regions::RegionNumbering numbering(pixels.data(), kW, kH, 10, threads);
    labels.assign(static_cast<size_t>(kW) * kH, 0xDEADBEEFu);
    numbering.All(labels.data(), threads);
    return numbering.Count();
  };
  std::vector<uint64_t> pixels1;
  std::vector<uint32_t> labels1;
  const uint32_t regions1 = run(1, pixels1, labels1);
  ASSERT_GT(regions1, 10u);
  for (int32_t threads : kThreadCounts) {
    std::vector<uint64_t> pixels;
    std::vector<uint32_t> labels;
    EXPECT_EQ(run(threads, pixels, labels), regions1) << threads;
    EXPECT_EQ(pixels, pixels1) << threads;
    EXPECT_EQ(labels, labels1) << threads;
  }
}

// Masks made to meet the strip boundaries of every split of kH rows into 2,
// 3 or 8 strips: the numbering in strips must give the plain labelling.
TEST(ParallelStages, LabelsMergeAcrossStripBoundaries) {
  auto at = [](std::vector<uint16_t>& m, int32_t y, int32_t x) -> uint16_t& {
    return m[static_cast<size_t>(y) * kW + static_cast<size_t>(x)];
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint16_t>&)> draw;
  };
  // clang-format off
  const Case cases[] = {
      {"bar through every strip",
       [&](std::vector<uint16_t>& m) {
         for (int32_t y = 1; y < kH - 1; ++y) at(m, y, 5) = at(m, y, 6) = 1;
       }},
      {"comb whose arms start in the top strips and join at the bottom",
       [&](std::vector<uint16_t>& m) {
         for (int32_t arm = 0; arm < 8; ++arm) {
           for (int32_t y = 1 + arm * 130; y < kH - 3; ++y) at(m, y, 20 + arm * 12) = 1;
         }
         for (int32_t x = 20; x <= 20 + 7 * 12; ++x) at(m, kH - 3, x) = 1;
       }},
      {"staircase touching only at corners",
       [&](std::vector<uint16_t>& m) {
         for (int32_t y = 1; y < kH - 1; ++y) at(m, y, 100 + (y % 300)) = 1;
       }},
      {"small regions split by boundaries, 10 and 11 pixels",
       [&](std::vector<uint16_t>& m) {
         for (int32_t b : {150, 400, 600, 800, 1050}) {
           for (int32_t y = b - 2; y < b + 3; ++y) at(m, y, 200) = at(m, y, 201) = 1;  // 10
           for (int32_t y = b - 5; y < b + 6; ++y) at(m, y, 210) = 1;                  // 11
         }
       }},
      {"dense noise",
       [&](std::vector<uint16_t>& m) {
         uint32_t s = 3u;
         for (int32_t y = 1; y < kH - 1; ++y) {
           for (int32_t x = 1; x < kW - 1; ++x) {
             s = s * 1664525u + 1013904223u;
             at(m, y, x) = static_cast<uint16_t>((s >> 30) != 0);
           }
         }
       }},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::vector<uint16_t> mask(static_cast<size_t>(kW) * kH, 0);
    c.draw(mask);
    const std::vector<uint32_t> expected = edgeseg::reference::LabelRegionsBySearch(mask, kW, kH, 10);
    const uint32_t regions = *std::max_element(expected.begin(), expected.end());
    EXPECT_GT(regions, 0u) << c.name;
    const std::vector<uint64_t> bits = edgeseg::reference::PackMask(mask, kW, kH);
    for (int32_t threads : kThreadCounts) {
      const edgeseg::regions::RegionNumbering numbering(bits.data(), kW, kH, 10, threads);
      EXPECT_EQ(numbering.Count(), regions) << c.name << " " << threads;
      std::vector<uint32_t> labels(mask.size(), 0xDEADBEEFu);
      numbering.All(labels.data(), threads);
      EXPECT_EQ(labels, expected) << c.name << " " << threads;
    }
  }
}

edgeseg::SegmentOptions OnThreads(int32_t threads) {
  edgeseg::SegmentOptions options;
  options.threads = threads;
  return options;
}

TEST(ParallelStages, SegmentMatchesOneThread) {
  const std::vector<uint16_t> image = ShapesImage(kW, kH, 23u);
  const auto one = edgeseg::Segment({image.data(), kW, kH}, OnThreads(1));
  ASSERT_GT(one.analysis.regionCount, 2u);
  const std::vector<uint32_t> labels1(one.labels.data(), one.labels.data() + one.labels.size());
  for (int32_t threads : kThreadCounts) {
    const auto shared = edgeseg::Segment({image.data(), kW, kH}, OnThreads(threads));
    EXPECT_EQ(shared.analysis.threshold, one.analysis.threshold) << threads;
    EXPECT_EQ(shared.analysis.regionCount, one.analysis.regionCount) << threads;
    EXPECT_TRUE(shared.analysis.stats == one.analysis.stats) << threads;
    EXPECT_EQ(std::vector<uint32_t>(shared.labels.data(), shared.labels.data() + shared.labels.size()), labels1)
        << threads;
  }
  // Too small for a gradient interior: the same failure on every count.
  for (int32_t threads : {1, 8})
    EXPECT_THROW(edgeseg::Segment({image.data(), 3, 3}, OnThreads(threads)), std::domain_error);
}

TEST(ParallelStages, RegionTextInBlocksMatchesOneThread) {
  struct Case {
    int32_t width;
    int32_t height;
  };
  // Many short rows (of an even and an odd width: the blocks' label room
  // must stay aligned); rows whose worst case exceeds a 1 MiB block; rows
  // narrower than 16 values, formatted several at a time.
  const Case cases[] = {{700, 900}, {701, 300}, {100000, 5}, {4, 70001}, {15, 20000}};
  for (const Case& c : cases) {
    std::vector<uint32_t> labels(static_cast<size_t>(c.width) * static_cast<size_t>(c.height), 0);
    uint32_t s = 1u;
    for (uint32_t& v : labels) {
      s = s * 1664525u + 1013904223u;
      // Mostly background, with values of every length up to the largest.
      v = (s >> 29) == 0 ? s : (s >> 28) == 3 ? 0xFFFFFFFFu : (s >> 27) == 9 ? (s >> 20) : 0u;
    }
    TempDir dir;
    edgeseg::textimage::WriteRoiText(dir / "one", labels.data(), c.width, c.height);
    const std::string expected = ReadFile(dir / "one");
    const auto whole = edgeseg::reference::FormatRoiText(labels.data(), c.width, c.height);
    EXPECT_TRUE(expected == std::string(whole.data(), whole.size())) << c.width;
    std::array<uint64_t, 11> byDigits{};
    for (const uint32_t v : labels) ++byDigits[std::to_string(v).size()];
    EXPECT_EQ(edgeseg::textimage::RoiTextBytes(byDigits), expected.size());
    for (int32_t threads : kThreadCounts) {
      edgeseg::textimage::WriteRoiText(dir / "shared", labels.data(), c.width, c.height, threads);
      EXPECT_TRUE(ReadFile(dir / "shared") == expected) << c.width << " " << threads;
      // Labels handed over band by band, copied into the writer's scratch
      // (bands of one row, of a few, of more than a block's worth).
      for (const int32_t bandRows : {1, 7, 400}) {
        edgeseg::textimage::LabelBands bands;
        bands.bandRows = bandRows;
        bands.rows = [&](uint32_t* scratch, int32_t first, int32_t end) -> const uint32_t* {
          EXPECT_EQ(first % bandRows, 0);
          EXPECT_TRUE(end - first == bandRows || end == c.height) << first << " " << end;
          const auto w = static_cast<size_t>(c.width);
          std::copy(labels.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(first) * w),
                    labels.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(end) * w), scratch);
          return scratch;
        };
        // Each band comes back once its text is out of the labels: the
        // labels it was given, in the scratch it may overwrite.
        std::mutex lock;
        std::vector<int32_t> formatted;
        bands.formatted = [&](const uint32_t* rows, uint32_t* scratch, int32_t first, int32_t end) {
          const auto w = static_cast<size_t>(c.width);
          EXPECT_EQ(rows, scratch);
          EXPECT_TRUE(std::equal(rows, rows + static_cast<size_t>(end - first) * w,
                                 labels.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(first) * w)));
          std::fill(scratch, scratch + static_cast<size_t>(end - first) * w, 7u);
          const std::lock_guard<std::mutex> hold(lock);
          formatted.push_back(first);
        };
        // The file is allocated ahead for the length the caller gives: the
        // exact one, one too long, one too short; the text is the same.
        bands.textBytes = bandRows == 1   ? expected.size()
                          : bandRows == 7 ? expected.size() + 5000
                                          : expected.size() / 2;
        edgeseg::OutputFile file(dir / "bands");
        edgeseg::textimage::WriteRoiText(file, bands, c.width, c.height, threads);
        file.Commit();
        EXPECT_TRUE(ReadFile(dir / "bands") == expected) << c.width << " " << threads << " bands of " << bandRows;
        std::sort(formatted.begin(), formatted.end());
        std::vector<int32_t> every;
        for (int32_t first = 0; first < c.height; first += bandRows) every.push_back(first);
        EXPECT_EQ(formatted, every) << c.width << " " << threads << " bands of " << bandRows;
      }
    }
  }
}

std::string ImageText(const std::vector<uint16_t>& image, int32_t width, int32_t height) {
  std::string text;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      text += std::to_string(image[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]);
      text += x + 1 < width ? ' ' : '\n';
    }
  }
  return text;
}

const char* const kSuffixes[] = {"", "_In.bmp", "_Reg.bmp", "_Grad.bmp"};

// The whole program, EDGESEG_THREADS=1, 2, 3 and 8: every output byte equal,
// on the golden inputs (whose bytes are committed) and on generated images
// large enough for every stage to share its work.
TEST(ParallelProgram, EveryThreadCountWritesTheSameBytes) {
  const std::string golden = std::string(EDGESEG_SOURCE_DIR) + "/tests/golden/";
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const char* name : {"stages", "flat", "ramp", "cells_crop"}) {
    inputs.emplace_back(name, ReadFile(golden + name + "/input.txt"));
  }
  inputs.emplace_back("shapes 480x1200", ImageText(ShapesImage(kW, kH, 5u), kW, kH));
  inputs.emplace_back("shapes 1500x300", ImageText(ShapesImage(1500, 300, 9u), 1500, 300));
  for (const auto& [name, text] : inputs) {
    TempDir dir;
    WriteFile(dir / "in.txt", text);
    std::vector<std::string> expected;
    const auto one = RunEdgeseg(dir, {"in.txt", "one"}, "EDGESEG_THREADS=1 ");
    ASSERT_EQ(one.status, 0) << name;
    for (const char* suffix : kSuffixes) expected.push_back(ReadFile(dir / (std::string("one") + suffix)));
    if (name.find("shapes") == std::string::npos) {
      for (size_t k = 0; k < 4; ++k) EXPECT_EQ(expected[k], ReadFile(golden + name + "/out" + kSuffixes[k])) << name;
    }
    for (int32_t threads : kThreadCounts) {
      const std::string out = "t" + std::to_string(threads);
      const auto run = RunEdgeseg(dir, {"in.txt", out}, "EDGESEG_THREADS=" + std::to_string(threads) + " ");
      EXPECT_EQ(run.status, 0) << name << " " << threads;
      EXPECT_EQ(run.out, "") << name << " " << threads;
      for (size_t k = 0; k < 4; ++k) {
        EXPECT_TRUE(ReadFile(dir / (out + kSuffixes[k])) == expected[k]) << name << " " << threads << kSuffixes[k];
      }
    }
  }
}

// Failures in any of the threads: the same message and status for every
// thread count.
TEST(ParallelProgram, FailuresInThreadsAreExecutionErrors) {
  TempDir dir;
  WriteFile(dir / "in.txt", ImageText(ShapesImage(kW, kH, 5u), kW, kH));
  WriteFile(dir / "tiny.txt", "1 2 3\n4 5 6\n7 8 9\n");
  for (int32_t threads : {1, 2, 3, 8}) {
    const std::string env = "EDGESEG_THREADS=" + std::to_string(threads) + " ";
    // A short write of the region text (a full device), while the previews
    // are written beside it.
    const auto full = RunEdgeseg(dir, {"in.txt", "/dev/full"}, env);
    EXPECT_EQ(full.status, 254) << threads;
    EXPECT_EQ(full.out, "Execution error") << threads;
    // One preview that cannot be created.
    std::filesystem::create_directories(dir / ("blocked_Reg.bmp"));
    const auto blocked = RunEdgeseg(dir, {"in.txt", "blocked"}, env);
    EXPECT_EQ(blocked.status, 254) << threads;
    EXPECT_EQ(blocked.out, "Execution error") << threads;
    // The statistics' failure on a grid without interior.
    const auto tiny = RunEdgeseg(dir, {"tiny.txt", "tiny"}, env);
    EXPECT_EQ(tiny.status, 254) << threads;
    EXPECT_EQ(tiny.out, "Execution error") << threads;
    EXPECT_FALSE(std::filesystem::exists(dir / "tiny")) << threads;
  }
  // Not a positive integer: ignored, the run goes on with the default.
  for (const char* setting : {"0", "-1", "abc", ""}) {
    const auto run = RunEdgeseg(dir, {"in.txt", "ignored"}, std::string("EDGESEG_THREADS=") + setting + " ");
    EXPECT_EQ(run.status, 0) << setting;
    EXPECT_EQ(run.out, "") << setting;
  }
}

}  // namespace
