#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "driver/run.h"
#include "driver/threshold.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunEdgeseg;
using testsupport::TempDir;
using testsupport::WriteFile;

struct ThresholdCase {
  const char* name;
  std::vector<int64_t> counts;  // bins 0, 1, ...; every later bin 0
  float expected;
};

// Builds the record the threshold reads: the histogram and its peak (the
// lowest bin with the largest count).
edgeseg::gradient::GradientStats StatsOf(const std::vector<int64_t>& counts) {
  edgeseg::gradient::GradientStats stats;
  for (std::size_t b = 0; b < counts.size(); ++b) {
    stats.Histogram[b] = counts[b];
    if (counts[b] > stats.PeakCount) {
      stats.PeakCount = counts[b];
      stats.PeakPosition = static_cast<float>(b);
    }
  }
  return stats;
}

TEST(SelectThreshold, FirstValleyRightOfThePeak) {
  const ThresholdCase cases[] = {
      {"worked example", {5, 9, 7, 4, 2, 3, 1}, 5.0f},
      {"constant image", {1000}, 1.0f},
      {"peak at bin 0", {10, 4, 3, 5}, 3.0f},
      {"never rises again", {5, 9, 4, 3, 2, 1}, 2.0f},
      {"equal neighbours are no rise", {5, 9, 4, 4, 6}, 4.0f},
      {"bin 0 empty: valley search starts after the peak", {0, 3, 7, 2, 5}, 4.0f},
      {"bin 0 empty, falling after the peak", {0, 3, 7, 2, 1}, 3.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(edgeseg::driver::SelectThreshold(StatsOf(c.counts)), c.expected) << c.name;
}

TEST(SelectThreshold, NoBinBelowBinZeroStaysInRange) {
  // Every bin from the peak on holds at least bin 0's count.
  std::vector<int64_t> flat(4096, 1);
  flat[5] = 9;
  EXPECT_EQ(edgeseg::driver::SelectThreshold(StatsOf(flat)), 6.0f);

  // Everything at or above 4095: the peak is the last bin.
  std::vector<int64_t> top(4096, 0);
  top[4095] = 50;
  EXPECT_EQ(edgeseg::driver::SelectThreshold(StatsOf(top)), 4095.0f);
}

// A 24 x 20 image: a dim background with a bright 10 x 8 rectangle, which the
// pipeline finds as one region.
std::string RectangleImage() {
  std::string text;
  for (int r = 0; r < 20; ++r) {
    for (int c = 0; c < 24; ++c) {
      const bool inside = r >= 5 && r < 13 && c >= 6 && c < 16;
      text += std::to_string(inside ? 3000 : 100);
      text += c + 1 < 24 ? ' ' : '\n';
    }
  }
  return text;
}

const char* const kOutputs[] = {"out.txt", "out.txt_In.bmp", "out.txt_Reg.bmp", "out.txt_Grad.bmp"};

int OutputsPresent(const TempDir& dir) {
  int present = 0;
  for (const char* name : kOutputs) present += std::filesystem::exists(dir / name) ? 1 : 0;
  return present;
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  const char* inputText;  // written to in.txt first when not null
  int status;
  const char* message;
};

TEST(DriverCli, RejectionsAndFailuresWriteNoOutput) {
  const std::string tooBig = "1 2 3 4 5\n1 2 2147483648 4 5\n1 2 3 4 5\n1 2 3 4 5\n1 2 3 4 5\n";
  const CliCase cases[] = {
      {"no argument", {}, nullptr, 255, "To few parameters"},
      {"one argument", {"in.txt"}, "1 2\n", 255, "To few parameters"},
      {"missing input", {"nothere.txt", "out.txt"}, nullptr, 255, "Input file does not exists"},
      {"directory as input", {".", "out.txt"}, nullptr, 255, "Input file does not exists"},
      {"empty file", {"in.txt", "out.txt"}, "", 255, "Wrong input file format"},
      {"no line feed", {"in.txt", "out.txt"}, "1 2 3 4", 255, "Wrong input file format"},
      {"ragged lines", {"in.txt", "out.txt"}, "1 2 3\n4 5\n", 255, "Wrong input file format"},
      {"line feeds only", {"in.txt", "out.txt"}, "\n\n\n", 255, "Wrong input file format"},
      {"run above 2147483647", {"in.txt", "out.txt"}, tooBig.c_str(), 254, "Execution error"},
      {"too small for a gradient interior", {"in.txt", "out.txt"}, "1 2 3\n4 5 6\n7 8 9\n", 254, "Execution error"},
      {"output directory missing", {"in.txt", "no/such/dir/out.txt"}, "", 0, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.inputText != nullptr) WriteFile(dir / "in.txt", c.inputText);
    if (c.message == nullptr) {  // a valid image that cannot be written out
      WriteFile(dir / "in.txt", RectangleImage());
      const auto run = RunEdgeseg(dir, c.args);
      EXPECT_EQ(run.status, 254) << c.name;
      EXPECT_EQ(run.out, "Execution error") << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir / "no")) << c.name;
      continue;
    }
    const auto run = RunEdgeseg(dir, c.args);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.message) << c.name;
    EXPECT_EQ(OutputsPresent(dir), 0) << c.name;
  }
}

TEST(DriverCli, SuccessWritesFourFilesAndPrintsNothing) {
  TempDir dir;
  WriteFile(dir / "in.txt", RectangleImage());
  const auto run = RunEdgeseg(dir, {"in.txt", "out.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(OutputsPresent(dir), 4);
  EXPECT_EQ(std::filesystem::file_size(dir / "out.txt_In.bmp"), 54u + 4u * 24u * 20u);
  EXPECT_EQ(std::filesystem::file_size(dir / "out.txt_Grad.bmp"), 54u + 4u * 23u * 19u);

  // Further arguments are ignored: the same files again.
  TempDir again;
  WriteFile(again / "in.txt", RectangleImage());
  const auto extra = RunEdgeseg(again, {"in.txt", "out.txt", "ignored", "--also-ignored"});
  EXPECT_EQ(extra.status, 0);
  EXPECT_EQ(extra.out, "");
  for (const char* name : kOutputs) EXPECT_EQ(ReadFile(again / name), ReadFile(dir / name)) << name;
}

TEST(DriverCli, OutputOverInputAndShortWrite) {
  TempDir dir;
  WriteFile(dir / "in.txt", RectangleImage());
  const auto same = RunEdgeseg(dir, {"in.txt", "in.txt"});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "");
  // The input was read whole before the labels replaced it.
  const std::string labels = ReadFile(dir / "in.txt");
  EXPECT_EQ(labels.size(), 20u * 24u * 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / "in.txt_Grad.bmp"));

  WriteFile(dir / "in.txt", RectangleImage());
  const auto full = RunEdgeseg(dir, {"in.txt", "/dev/full"});
  EXPECT_EQ(full.status, 254);
  EXPECT_EQ(full.out, "Execution error");
}

}  // namespace
