// The region table, the command's options and the outputs they add: the
// label TIFF, the region CSV and the previews as PNG or none.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "driver/options.h"
#include "regions/region_table.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunEdgeseg;
using testsupport::TempDir;
using testsupport::WriteFile;

struct TableCase {
  const char* name;
  int32_t width, height;
  std::vector<uint32_t> labels;
  std::vector<uint16_t> image;  // empty: no image
  uint32_t count;
  // Per label: area, bbox (minRow, minColumn, endRow, endColumn), centroid
  // (row, column), mean, min, max, boundary pixels.
  std::vector<std::vector<double>> rows;
};

std::vector<uint16_t> Ramp(int n) {
  std::vector<uint16_t> image(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) image[static_cast<std::size_t>(i)] = static_cast<uint16_t>(i);
  return image;
}

TEST(RegionTable, ColumnsOfSmallFixtures) {
  const double nan = std::nan("");
  // clang-format off
  const TableCase cases[] = {
      {"three regions on a ramp (sample = 5 row + column)", 5, 4,
       {1, 1, 0, 2, 2,
        1, 1, 0, 2, 0,
        0, 0, 0, 0, 0,
        3, 0, 0, 0, 0}, Ramp(20), 3,
       {{4, 0, 0, 2, 2, 0.5, 0.5, 3, 0, 6, 4},
        {3, 0, 3, 2, 5, 1.0 / 3, 10.0 / 3, 5, 3, 8, 3},
        {1, 3, 0, 4, 1, 3, 0, 15, 15, 15, 1}}},
      {"a 3 x 3 block: its centre touches only the block", 5, 5,
       {0, 0, 0, 0, 0,
        0, 1, 1, 1, 0,
        0, 1, 1, 1, 0,
        0, 1, 1, 1, 0,
        0, 0, 0, 0, 0}, std::vector<uint16_t>(25, 7), 1,
       {{9, 1, 1, 4, 4, 2, 2, 7, 7, 7, 8}}},
      {"a whole image: the frame is outside", 4, 4, std::vector<uint32_t>(16, 1), Ramp(16), 1,
       {{16, 0, 0, 4, 4, 1.5, 1.5, 7.5, 0, 15, 12}}},
      {"diagonal neighbours count: a pixel touching another label only at a corner", 3, 3,
       {1, 1, 1,
        1, 1, 1,
        1, 1, 2}, std::vector<uint16_t>(9, 65535), 2,
       {{8, 0, 0, 3, 3, 7.0 / 8, 7.0 / 8, 65535, 65535, 65535, 8},
        {1, 2, 2, 3, 3, 2, 2, 65535, 65535, 65535, 1}}},
      {"a label without pixels", 4, 4, std::vector<uint32_t>(16, 1), Ramp(16), 2,
       {{16, 0, 0, 4, 4, 1.5, 1.5, 7.5, 0, 15, 12}, {0, 0, 0, 0, 0, nan, nan, nan, 0, 0, 0}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto t = edgeseg::regions::MakeRegionTable(c.labels.data(), c.image.data(), c.width, c.height, c.count);
    ASSERT_EQ(t.size(), c.rows.size()) << c.name;
    EXPECT_TRUE(t.hasIntensity) << c.name;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto& e = c.rows[i];
      const double got[] = {static_cast<double>(t.area[i]),
                            static_cast<double>(t.minRow[i]),
                            static_cast<double>(t.minColumn[i]),
                            static_cast<double>(t.endRow[i]),
                            static_cast<double>(t.endColumn[i]),
                            t.centroidRow[i],
                            t.centroidColumn[i],
                            t.intensityMean[i],
                            static_cast<double>(t.intensityMin[i]),
                            static_cast<double>(t.intensityMax[i]),
                            static_cast<double>(t.boundaryPixels[i])};
      EXPECT_EQ(t.label[i], i + 1) << c.name;
      for (std::size_t k = 0; k < e.size(); ++k) {
        if (std::isnan(e[k])) {
          EXPECT_TRUE(std::isnan(got[k])) << c.name << ", label " << i + 1 << ", column " << k;
        } else {
          EXPECT_EQ(got[k], e[k]) << c.name << ", label " << i + 1 << ", column " << k;
        }
      }
    }
  }
}

TEST(RegionTable, WithoutImageAndRefusals) {
  const std::vector<uint32_t> labels = {0, 1, 1, 0, 0, 1, 0, 0, 0};
  const auto t = edgeseg::regions::MakeRegionTable(labels.data(), nullptr, 3, 3, 1);
  EXPECT_FALSE(t.hasIntensity);
  EXPECT_TRUE(t.intensityMean.empty() && t.intensityMin.empty() && t.intensityMax.empty());
  EXPECT_EQ(t.area, std::vector<int64_t>{3});
  EXPECT_THROW(edgeseg::regions::MakeRegionTable(labels.data(), nullptr, 3, 3, 0), std::invalid_argument);
  EXPECT_THROW(edgeseg::regions::MakeRegionTable(labels.data(), nullptr, 0, 3, 1), std::invalid_argument);
}

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  // The options found: input, output, labels, table.
  std::vector<std::string> names;
  edgeseg::driver::PreviewFormat previews;
  int ignored;
};

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  std::string reason;
};

std::string Parse(const std::vector<std::string>& args, edgeseg::driver::CommandOptions& options) {
  std::vector<const char*> argv = {"edgeseg"};
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    options = edgeseg::driver::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  } catch (const edgeseg::driver::UsageError& e) {
    return e.what();
  }
  return "";
}

TEST(ParseCommandLine, OptionsBeforeInputAndTheirErrors) {
  using edgeseg::driver::PreviewFormat;
  const std::vector<std::string> all = {"--labels", "l.tif", "--table", "t.csv", "--previews", "png", "in", "out"};
  // clang-format off
  const ParseCase cases[] = {
      {"two names", {"in", "out"}, {"in", "out", "", ""}, PreviewFormat::kBmp, 0},
      {"every option", all, {"in", "out", "l.tif", "t.csv"}, PreviewFormat::kPng, 0},
      {"no previews", {"--previews", "none", "in", "out"}, {"in", "out", "", ""}, PreviewFormat::kNone, 0},
      {"-- ends the options", {"--", "--labels", "out"}, {"--labels", "out", "", ""}, PreviewFormat::kBmp, 0},
      {"given twice, the last holds", {"--labels", "a", "--labels", "b", "in", "out"}, {"in", "out", "b", ""},
       PreviewFormat::kBmp, 0},
      {"after INPUT nothing is an option",
       {"in", "--labels", "x", "y"},
       {"in", "--labels", "", ""},
       PreviewFormat::kBmp,
       2},
  };
  // clang-format on
  for (const auto& c : cases) {
    edgeseg::driver::CommandOptions options;
    EXPECT_EQ(Parse(c.args, options), "") << c.name;
    ASSERT_GE(options.operands.size(), 2u) << c.name;
    EXPECT_EQ((std::vector<std::string>{options.operands[0], options.operands[1], options.labels, options.table}),
              c.names)
        << c.name;
    EXPECT_EQ(options.previews, c.previews) << c.name;
    EXPECT_EQ(options.operands.size() - 2, static_cast<std::size_t>(c.ignored)) << c.name;
  }
  // clang-format off
  const RefusedCase refused[] = {
      {"unknown option", {"--label", "l.tif", "in", "out"},
       "unknown option '--label' (edgeseg --help lists the options; -- ends them)"},
      {"missing value", {"--table"}, "--table needs a value"},
      {"empty name", {"--labels", "", "in", "out"}, "--labels needs a file name"},
      {"bad format", {"--previews", "jpg", "in", "out"}, "--previews takes bmp, png or none, not 'jpg'"},
  };
  // clang-format on
  for (const auto& c : refused) {
    edgeseg::driver::CommandOptions options;
    EXPECT_EQ(Parse(c.args, options), c.reason) << c.name;
  }
}

// examples/cells.txt: 22 regions.
std::string CellsText() { return ReadFile(std::string(EDGESEG_SOURCE_DIR) + "/examples/cells.txt"); }

std::vector<std::string> Listing(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CommandOutputs, EachOptionWritesItsFilesWithTheOthers) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> files;  // besides in.txt
  };
  // clang-format off
  const Case cases[] = {
      {"label TIFF and table",
       {"--labels", "l.tif", "--table", "t.csv", "in.txt", "out"},
       {"l.tif", "out", "out_Grad.bmp", "out_In.bmp", "out_Reg.bmp", "t.csv"}},
      {"PNG previews", {"--previews", "png", "in.txt", "out"}, {"out", "out_Grad.png", "out_In.png", "out_Reg.png"}},
      {"no previews", {"--previews", "none", "--table", "t.csv", "in.txt", "out"}, {"out", "t.csv"}},
  };
  // clang-format on
  TempDir plain;
  WriteFile(plain / "in.txt", CellsText());
  ASSERT_EQ(RunEdgeseg(plain, {"in.txt", "out"}).status, 0);
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "in.txt", CellsText());
    const auto run = RunEdgeseg(dir, c.args);
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    std::vector<std::string> expected = c.files;
    expected.push_back("in.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(dir), expected) << c.name;
    EXPECT_EQ(ReadFile(dir / "out"), ReadFile(plain / "out")) << c.name;
    if (std::filesystem::exists(dir / "out_In.bmp")) {
      EXPECT_EQ(ReadFile(dir / "out_In.bmp"), ReadFile(plain / "out_In.bmp")) << c.name;
    }
  }
  // examples/cells.txt: its first region as the README's table shows it,
  // with the intensity of its samples.
  TempDir dir;
  WriteFile(dir / "cells.txt", CellsText());
  ASSERT_EQ(RunEdgeseg(dir, {"--table", "t.csv", "--previews", "none", "cells.txt", "out"}).status, 0);
  const std::string csv = ReadFile(dir / "t.csv");
  EXPECT_EQ(csv.substr(0, csv.find('\n', csv.find('\n') + 1) + 1),
            "label,area,bbox-0,bbox-1,bbox-2,bbox-3,centroid-0,centroid-1,centroid_x,centroid_y,intensity_mean,"
            "intensity_min,intensity_max,boundary_pixels\n"
            "1,785,5,18,40,44,21.99872611464968,30.687898089171973,30.687898089171973,21.99872611464968,"
            "1888.6904458598726,1262,3078,118\n");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 23);
  // A whole-number centroid is written with its ".0", as Python's csv does.
  EXPECT_NE(csv.find(",24.5,319.07308970099666,"), std::string::npos);
}

TEST(CommandOutputs, FailuresLeaveNoFileOfTheSet) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;
    std::string reasonStart;
  };
  // clang-format off
  const Case cases[] = {
      {"label directory missing", {"--labels", "no/l.tif", "in.txt", "out"}, 254, "Execution error",
       "cannot create 'no/l.tif'"},
      {"table is a directory", {"--table", "sub", "in.txt", "out"}, 254, "Execution error", "cannot create 'sub'"},
      {"table named as OUTPUT", {"--table", "out", "in.txt", "out"}, 254, "Execution error",
       "'out' is named for two of the run's outputs"},
      {"label TIFF over a preview", {"--labels", "out_In.bmp", "in.txt", "out"}, 254, "Execution error",
       "'out_In.bmp' is named for two of the run's outputs"},
      {"unknown option", {"--overlays", "o.png", "in.txt", "out"}, 255, "Wrong parameters",
       "unknown option '--overlays' (edgeseg --help lists the options; -- ends them)"},
      {"bad previews value", {"--previews", "gif", "in.txt", "out"}, 255, "Wrong parameters",
       "--previews takes bmp, png or none, not 'gif'"},
      {"options but one name", {"--labels", "l.tif", "in.txt"}, 255, "To few parameters",
       "an input image and an output name are needed"},
  };
  // clang-format on
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "in.txt", CellsText());
    std::filesystem::create_directory(dir / "sub");
    const auto run = RunEdgeseg(dir, c.args);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.message) << c.name;
    EXPECT_EQ(run.err.rfind("edgeseg: " + c.reasonStart, 0), 0u) << c.name << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name;
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.txt", "sub"})) << c.name;
  }
}

TEST(CommandOutputs, OutputNamedLikeAnImageIsWarnedAbout) {
  for (const char* name : {"labels.tif", "labels.TIFF", "labels.png"}) {
    TempDir dir;
    WriteFile(dir / "in.txt", CellsText());
    const auto run = RunEdgeseg(dir, {"in.txt", name});
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_EQ(run.err, std::string("edgeseg: warning: '") + name +
                           "' receives the region labels as text, not an image; --labels NAME.tif writes them as a "
                           "TIFF\n")
        << name;
    EXPECT_EQ(ReadFile(dir / name).substr(0, 4), "0 0 ") << name;
  }
  TempDir dir;
  WriteFile(dir / "in.txt", CellsText());
  EXPECT_EQ(RunEdgeseg(dir, {"in.txt", "labels.txt"}).err, "");
}

}  // namespace
