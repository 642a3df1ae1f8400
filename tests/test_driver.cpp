#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "driver/options.h"
#include "driver/run.h"
#include "engine/threshold.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunEdgeseg;
using testsupport::TempDir;
using testsupport::WriteFile;

// One histogram and the bin expected as its threshold; the comparison is exact, which is sound
// because whole bin numbers this small have exact float values.
struct ThresholdCase {
  const char* name;
  std::vector<int64_t> counts;  // bins 0, 1, ...; every later bin 0
  float expected;
};

// Builds the record the threshold reads: the histogram and its peak (the
// lowest bin with the largest count).
edgeseg::gradient::GradientStats StatsOf(const std::vector<int64_t>& counts) {
  // Relies on a new GradientStats holding zeros: PeakCount is read before it is first set, and
  // bins beyond the given counts are not written. The counts must fit in Histogram, since the loop
  // checks no bound; the longest list used here has 4096.
  edgeseg::gradient::GradientStats stats;
  for (std::size_t b = 0; b < counts.size(); ++b) {
    stats.Histogram[b] = counts[b];
    // The strict comparison keeps the earlier of two equal bins: for {5, 9, 9} the peak stays at
    // bin 1.
    if (counts[b] > stats.PeakCount) {
      stats.PeakCount = counts[b];
      stats.PeakPosition = static_cast<float>(b);
    }
  }
  return stats;
}

TEST(SelectThreshold, FirstValleyRightOfThePeak) {
  // clang-format off
  const ThresholdCase cases[] = {
      {"worked example", {5, 9, 7, 4, 2, 3, 1}, 5.0f},
      {"constant image", {1000}, 1.0f},
      {"peak at bin 0", {10, 4, 3, 5}, 3.0f},
      {"never rises again", {5, 9, 4, 3, 2, 1}, 2.0f},
      {"equal neighbours are no rise", {5, 9, 4, 4, 6}, 4.0f},
      {"bin 0 empty: valley search starts after the peak", {0, 3, 7, 2, 5}, 4.0f},
      {"bin 0 empty, falling after the peak", {0, 3, 7, 2, 1}, 3.0f},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(edgeseg::engine::SelectThreshold(StatsOf(c.counts)), c.expected) << c.name;
}

TEST(SelectThreshold, NoBinBelowBinZeroStaysInRange) {
  // Every bin from the peak on holds at least bin 0's count.
  std::vector<int64_t> flat(4096, 1);
  // The peak is at bin 5, and the ones after it neither rise nor drop below bin 0's 1, so the
  // answer is the next bin, 6.
  flat[5] = 9;
  EXPECT_EQ(edgeseg::engine::SelectThreshold(StatsOf(flat)), 6.0f);

  // Everything at or above 4095: the peak is the last bin.
  std::vector<int64_t> top(4096, 0);
  top[4095] = 50;
  // The bin after the peak would be 4096, one past the end, so the result must stay at 4095.
  EXPECT_EQ(edgeseg::engine::SelectThreshold(StatsOf(top)), 4095.0f);
}

// The signs of a degenerate threshold, each alone and all together; a
// histogram of a few spaced bins (a synthetic image of steps) is no sign.
// Only spaced bins ask whether the samples were rescaled: a large region
// alone comes from native images too (a page's background).
TEST(DegenerateThreshold, WarnsOnTheSignsOfRescaledSamples) {
  std::vector<int64_t> native(41, 0);
  for (std::size_t b = 0; b < native.size(); ++b) native[b] = 1000 - 20 * static_cast<int64_t>(b);
  std::vector<int64_t> spaced(200, 0);
  spaced[0] = 300;
  for (std::size_t b = 16; b < spaced.size(); b += 6) spaced[b] = 50;
  std::vector<int64_t> steps(4096, 0);
  steps[0] = 192, steps[1900] = 20, steps[2900] = 10, steps[4095] = 4;
  struct Case {
    const char* name;
    const std::vector<int64_t>& counts;
    float threshold;
    uint64_t largestRegion;  // pixels of the largest region, of 1001
    std::string signs;       // empty: no warning
    bool rescaled;           // the question about rescaled samples follows
  };
  // clang-format off
  const Case cases[] = {
      {"native samples", native, 12.0f, 30, "", false},
      {"threshold at the top bin", native, 4095.0f, 30, "it is at the top bin (4095)", false},
      {"spaced bins", spaced, 17.0f, 30, "the gradient histogram's bins are spaced, bins 1 to 15 empty", true},
      {"a few spaced bins of steps", steps, 1900.0f, 30, "", false},
      {"one region over most of the image", native, 12.0f, 801, "one region covers 80% of the image", false},
      {"one region only just over half", native, 12.0f, 501, "one region covers 50% of the image", false},
      {"a region on half is not most", native, 12.0f, 500, "", false},
      {"spaced bins and one large region", spaced, 17.0f, 801,
       "the gradient histogram's bins are spaced, bins 1 to 15 empty; one region covers 80% of the image", true},
      {"all three", spaced, 4095.0f, 801,
       "it is at the top bin (4095); the gradient histogram's bins are spaced, bins 1 to 15 empty; one region covers "
       "80% of the image",
       true},
  };
  // clang-format on
  for (const auto& c : cases) {
    const std::string got =
        edgeseg::engine::DegenerateThresholdWarning(StatsOf(c.counts), c.threshold, c.largestRegion, 1001);
    if (c.signs.empty()) {
      EXPECT_EQ(got, "") << c.name;
      continue;
    }
    const std::string question =
        ": are the samples at their native bit depth? Rescaled data (8-bit samples stretched to 12 or 16 bits, say) "
        "leaves most gradient bins empty and misleads the threshold";
    EXPECT_EQ(got, "the edge threshold " + std::to_string(static_cast<int>(c.threshold)) + " looks degenerate (" +
                       c.signs + ")" + (c.rescaled ? question : ""))
        << c.name;
  }
}

// A 24 x 20 image: a dim background with a bright 10 x 8 rectangle, which the
// pipeline finds as one region.
std::string RectangleImage() {
  // Each value is followed by exactly one separator, and the last row ends with a line feed as
  // well. The text is therefore 400 x 4 + 80 x 5 = 2000 bytes, and WithValue can find the end of
  // any value by looking for a space or line feed.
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

// The names a run leaves when its output argument is "out.txt": that name itself, and three
// previews with a suffix added to the whole name, extension included.
const char* const kOutputs[] = {"out.txt", "out.txt_In.bmp", "out.txt_Reg.bmp", "out.txt_Grad.bmp"};

// Counts names that exist, whatever they are: a directory counts too, and a link is followed. Runs
// with another output argument leave files this does not look for.
int OutputsPresent(const TempDir& dir) {
  int present = 0;
  for (const char* name : kOutputs) present += std::filesystem::exists(dir / name) ? 1 : 0;
  return present;
}

// One failing run. The message is the whole of standard output and has no line feed at its end,
// unlike the line on standard error. In both tables that use this type, status 254 goes with
// "Execution error" and 255 with the other messages.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  // An empty string differs from nullopt: it creates an empty in.txt. The output failure test
  // writes its own in.txt and uses this field as the name of a directory to create.
  std::optional<std::string> input;  // written to in.txt first when set
  int status;
  const char* message;
  const char* reason;  // the line on standard error, without "edgeseg: " and the line feed
};

// Every failure: the fixed message and status, no output file, and one line
// on standard error that says why.
TEST(DriverCli, RejectionsAndFailuresWriteNoOutputAndSayWhy) {
  const std::string tooBig = "1 2 3 4 5\n1 2 2147483648 4 5\n1 2 3 4 5\n1 2 3 4 5\n1 2 3 4 5\n";
  using namespace std::string_literals;
  // clang-format off
  const CliCase cases[] = {
      {"no argument", {}, std::nullopt, 255, "To few parameters",
       "an input image and an output name are needed (edgeseg --help tells more)"},
      {"one argument", {"in.txt"}, "1 2\n", 255, "To few parameters",
       "an input image and an output name are needed (edgeseg --help tells more)"},
      {"missing input", {"nothere.txt", "out.txt"}, std::nullopt, 255, "Input file does not exists",
       "cannot find 'nothere.txt': No such file or directory"},
      {"missing directory on the input path", {"no/in.txt", "out.txt"}, std::nullopt, 255, "Input file does not exists",
       "cannot find 'no/in.txt': No such file or directory"},
      {"directory as input", {".", "out.txt"}, std::nullopt, 255, "Input file does not exists",
       "'.' is a directory, not an image file"},
      {"empty file", {"in.txt", "out.txt"}, "", 255, "Wrong input file format", "'in.txt' is empty"},
      {"no line feed", {"in.txt", "out.txt"}, "1 2 3 4", 255, "Wrong input file format",
       "'in.txt' has no line feed, so its only line (4 values) is not read: every image row must end with a line feed"},
      {"no line feed, no values", {"in.txt", "out.txt"}, "abc", 255, "Wrong input file format",
       "'in.txt' holds no line feed and no values"},
      {"ragged lines", {"in.txt", "out.txt"}, "1 2 3\n4 5\n", 255, "Wrong input file format",
       "'in.txt': line 2 holds 2 values where line 1 holds 3 (every line must hold the same number of values)"},
      {"ragged later", {"in.txt", "out.txt"}, "1 2\n3 4\n5 6\n7\n8 9\n", 255, "Wrong input file format",
       "'in.txt': line 4 holds 1 value where lines 1 to 3 hold 2 each (every line must hold the same number of values)"},
      {"blank line at the end", {"in.txt", "out.txt"}, "1 2\n3 4\n5 6\n\n", 255, "Wrong input file format",
       "'in.txt': line 4 holds 0 values where lines 1 to 3 hold 2 each (every line must hold the same number of values)"},
      {"line feeds only", {"in.txt", "out.txt"}, "\n\n\n", 255, "Wrong input file format",
       "'in.txt': its 3 lines hold no values"},
      {"NUL before the first line feed", {"in.txt", "out.txt"}, "\0 1 2\n3 4\n"s, 255, "Wrong input file format",
       "'in.txt': the NUL byte at offset 0 ends the text before its first line feed"},
      {"run above 2147483647", {"in.txt", "out.txt"}, tooBig, 254, "Execution error",
       "'in.txt': line 2, value 3 (byte offset 14) is above 2147483647"},
      {"too small for a gradient interior", {"in.txt", "out.txt"}, "1 2 3\n4 5 6\n7 8 9\n", 254, "Execution error",
       "'in.txt' is 3 x 3 pixels; the analysis needs at least 4 x 4"},
      {"one row too few", {"in.txt", "out.txt"}, "1 2 3 4 5\n1 2 3 4 5\n1 2 3 4 5\n", 254, "Execution error",
       "'in.txt' is 5 x 3 pixels; the analysis needs at least 4 x 4"},
      {"not a regular file", {"/dev/null", "out.txt"}, std::nullopt, 254, "Execution error",
       "not a regular file: '/dev/null': Invalid argument"},
      {"numpy.savetxt's default format", {"in.txt", "out.txt"},
       "1.000000000000000000e+02 2.000000000000000000e+00\n3.000000000000000000e+00 4.000000000000000000e+00\n", 255,
       "Wrong input file format",
       "'in.txt' holds numbers in exponent form (\"1.000000000000000000e+02\", as numpy.savetxt writes by default), which "
       "read as three values each: the text image holds whole numbers, written for example by "
       "numpy.savetxt(name, image, fmt=\"%d\")"},
      {"exponent form after white space, negative", {"in.txt", "out.txt"}, "  -1.5E-03 2.5E+00\n", 255,
       "Wrong input file format",
       "'in.txt' holds numbers in exponent form (\"-1.5E-03\", as numpy.savetxt writes by default), which read as "
       "three values each: the text image holds whole numbers, written for example by "
       "numpy.savetxt(name, image, fmt=\"%d\")"},
      {"1e3 is no exponent form but the values 1 and 3", {"in.txt", "out.txt"}, "1e3 4\n", 254, "Execution error",
       "'in.txt' is 3 x 1 pixels; the analysis needs at least 4 x 4"},
      {"control bytes in a name are escaped", {"no\nsuch\x1b[2J\\file", "out.txt"}, std::nullopt, 255,
       "Input file does not exists", "cannot find 'no\\nsuch\\x1b[2J\\\\file': No such file or directory"},
  };
  // clang-format on
  for (const auto& c : cases) {
    TempDir dir;
    if (c.input) WriteFile(dir / "in.txt", *c.input);
    const auto run = RunEdgeseg(dir, c.args);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.message) << c.name;
    EXPECT_EQ(run.err, std::string("edgeseg: ") + c.reason + "\n") << c.name;
    // For rows with fewer than two arguments or with a rejected input, this shows that no output
    // is created before the failure is known.
    EXPECT_EQ(OutputsPresent(dir), 0) << c.name;
  }
}

// Outputs that cannot be written: the reason names the file and the system's
// error.
TEST(DriverCli, OutputFailuresNameTheFile) {
  // clang-format off
  const CliCase cases[] = {
      {"output directory missing", {"in.txt", "no/such/dir/out.txt"}, std::nullopt, 254, "Execution error",
       "cannot create 'no/such/dir/out.txt': No such file or directory"},
      {"region file is a directory", {"in.txt", "sub"}, std::nullopt, 254, "Execution error",
       "cannot create 'sub': Is a directory"},
      {"input preview is a directory", {"in.txt", "out.txt"}, "out.txt_In.bmp", 254, "Execution error",
       "cannot create 'out.txt_In.bmp': Is a directory"},
      {"link to a device at a preview", {"in.txt", "out.txt"}, std::nullopt, 254, "Execution error",
       "symbolic link to a device or FIFO, not followed: 'out.txt_Reg.bmp': Invalid argument"},
      // Only root can write the previews beside it, in /dev; anyone else is
      // refused before the device is written.
      {"full disk", {"in.txt", "/dev/full"}, std::nullopt, 254, "Execution error",
       ::geteuid() == 0 ? "cannot write '/dev/full': No space left on device"
                        : "cannot create '/dev/full_In.bmp': Permission denied"},
  };
  // clang-format on
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "in.txt", RectangleImage());
    std::filesystem::create_directory(dir / "sub");
    if (c.input) std::filesystem::create_directory(dir / *c.input);  // an output name made a directory
    std::filesystem::create_symlink("/dev/null", dir / "out.txt_Reg.bmp");
    const auto run = RunEdgeseg(dir, c.args);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.message) << c.name;
    EXPECT_EQ(run.err, std::string("edgeseg: ") + c.reason + "\n") << c.name;
    // The program must not create missing parent directories for its output.
    EXPECT_FALSE(std::filesystem::exists(dir / "no")) << c.name;
  }
}

// RectangleImage with its value at (line, value), both from 1, replaced.
std::string WithValue(int line, int value, const std::string& text) {
  std::string image = RectangleImage();
  std::size_t at = 0;
  for (int l = 1; l < line; ++l) at = image.find('\n', at) + 1;
  for (int v = 1; v < value; ++v) at = image.find(' ', at) + 1;
  const std::size_t end = image.find_first_of(" \n", at);
  return image.replace(at, end - at, text);
}

// An input with its expected warnings, in the order printed and without the "edgeseg: warning: "
// prefix. Since the whole of standard error is compared, an empty list means that nothing may be
// printed.
struct WarningCase {
  const char* name;
  std::string input;
  std::string sameAs;  // an input the text rules read the same way, without losses
  std::vector<std::string> warnings;
};

// Input that the text rules read with losses: one warning line for each kind,
// and the outputs and status of the input without them.
TEST(DriverCli, WarningsSayWhatTheTextRulesDropped) {
  using namespace std::string_literals;
  const std::string base = RectangleImage();
  const std::string nulAt = std::to_string(base.size());
  std::string marked = WithValue(2, 1, "-100");
  marked.replace(marked.find("100 3000"), 8, "100.3000");
  std::string separators = "\t" + base;
  separators.replace(separators.find(' '), 1, ",");
  for (std::size_t at = 0; (at = separators.find('\n', at)) != std::string::npos; at += 2) separators.insert(at, "\r");
  // clang-format off
  const WarningCase cases[] = {
      {"missing final line feed", base + "5 6 7", base, {"the last line has no line feed and was ignored (3 values)"}},
      {"values above 65535", WithValue(5, 3, "99999").replace(0, 3, "0070000"), WithValue(5, 3, "65535").replace(0, 3, "65535"),
       {"2 values above 65535 were stored as 65535, the first at line 1, value 1"}},
      {"65535 itself is no loss", WithValue(3, 2, "0065535"), WithValue(3, 2, "65535"), {}},
      {"text after a NUL", base + "\0"s + "1 2\n3 4\n", base,
       {"the text after the NUL byte at offset " + nulAt + " was ignored (4 values)"}},
      {"a NUL cutting a line short", base + "1 2\0"s + "3\n", base,
       {"the line cut short by the NUL byte at offset " + std::to_string(base.size() + 3) + " was ignored (2 values)",
        "the text after the NUL byte at offset " + std::to_string(base.size() + 3) + " was ignored (1 value)"}},
      {"minus signs and decimal points", marked, base, {"2 values right after a minus sign or a decimal point, read as separators (\"-12\" as 12, \"3.5\" as 3 and 5), "
              "the first at line 2, value 1"}},
      {"losses in the ignored last line are not the image's", base + "-70000 .5 1.5", base,
       {"the last line has no line feed and was ignored (4 values)"}},
      {"tabs, commas and carriage returns lose nothing", separators, base, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "in.txt", c.input);
    WriteFile(dir / "same.txt", c.sameAs);
    const auto run = RunEdgeseg(dir, {"in.txt", "out.txt"});
    const auto same = RunEdgeseg(dir, {"same.txt", "same"});
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    std::string expected;
    for (const auto& w : c.warnings) expected += "edgeseg: warning: " + w + "\n";
    EXPECT_EQ(run.err, expected) << c.name;
    EXPECT_EQ(same.err, "") << c.name;
    EXPECT_EQ(ReadFile(dir / "out.txt"), ReadFile(dir / "same")) << c.name;
    for (const char* suffix : {"_In.bmp", "_Reg.bmp", "_Grad.bmp"})
      EXPECT_EQ(ReadFile(dir / (std::string("out.txt") + suffix)), ReadFile(dir / (std::string("same") + suffix)))
          << c.name << suffix;
  }
}

TEST(DriverCli, HelpAndVersionWinAnywhereAndWriteNoFile) {
  // clang-format off
  const std::vector<std::vector<std::string>> helps = {
      {"--help"}, {"-h"}, {"in.txt", "--help"}, {"in.txt", "out.txt", "-h"}, {"--help", "--version"}};
  for (const auto& args : helps) {
    TempDir dir;
    WriteFile(dir / "in.txt", RectangleImage());
    const auto run = RunEdgeseg(dir, args);
    EXPECT_EQ(run.status, 0) << args.back();
    EXPECT_EQ(run.out.rfind("Usage: edgeseg [--threshold T] [--min-size N] [--labels LABELS.tif] [--table REGIONS.csv]\n", 0), 0u) << run.out;
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    for (const char* topic :
         {"TIFF", "PNG", "PGM", "_In.bmp", "_Reg.bmp", "_Grad.bmp", "man edgeseg", "--threshold T", "--min-size N"})
      EXPECT_NE(run.out.find(topic), std::string::npos) << topic;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(OutputsPresent(dir), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "--help"));
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"in.txt", "out.txt", "--version"}}) {
    TempDir dir;
    WriteFile(dir / "in.txt", RectangleImage());
    const auto run = RunEdgeseg(dir, args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "edgeseg " EDGESEG_VERSION "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(OutputsPresent(dir), 0);
  }
}

// What the command line sets, and where the options end. (The command's
// refusals, end to end, are in python/tests/test_settings.py.)
TEST(DriverCli, OptionsBeforeInputSetThresholdAndSizeLimit) {
  const auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "edgeseg");
    return edgeseg::driver::ParseCommandLine(static_cast<int>(args.size()), args.data());
  };
  // clang-format on
  // clang-format off
  const struct {
    const char* name;
    std::vector<const char*> args;
    std::optional<float> threshold;
    uint32_t minSize;
    std::vector<std::string> operands;
  } cases[] = {
      {"two arguments", {"in", "out"}, std::nullopt, 10, {"in", "out"}},
      {"single-dash input", {"-in", "out"}, std::nullopt, 10, {"-in", "out"}},
      {"both, two spellings", {"--threshold", "12.5", "--min-size=0", "in", "out"}, 12.5f, 0, {"in", "out"}},
      {"last one wins", {"--min-size", "3", "--min-size", "4294967295", "in", "out"}, std::nullopt, 4294967295u,
       {"in", "out"}},
      {"-- ends them", {"--threshold=0", "--", "--min-size", "out"}, 0.0f, 10, {"--min-size", "out"}},
      {"none after INPUT", {"in", "out", "--threshold", "3"}, std::nullopt, 10, {"in", "out", "--threshold", "3"}},
      {"a double rounded to float", {"--threshold", "0.1"}, static_cast<float>(0.1), 10, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    const edgeseg::driver::CommandOptions options = parse(c.args);
    EXPECT_EQ(options.threshold, c.threshold) << c.name;
    EXPECT_EQ(options.minSize, c.minSize) << c.name;
    EXPECT_EQ(options.operands, c.operands) << c.name;
  }
  const struct {
    std::vector<const char*> args;
    std::string reason;
  } refused[] = {
      {{"--min", "3", "in", "out"}, "unknown option '--min' (edgeseg --help lists the options; -- ends them)"},
      {{"--threshold", "1e", "in", "out"}, "--threshold '1e' is not a number (a gradient value such as 30 or 12.5)"},
      {{"--threshold=-0.5", "in", "out"}, "--threshold '-0.5' is negative; a gradient is 0 or above"},
      {{"--threshold", "inf", "in", "out"}, "--threshold 'inf' is not a finite number"},
      {{"--min-size", "-1", "in", "out"}, "--min-size '-1' is not a whole number of pixels from 0 to 4294967295"},
      {{"in", "--threshold"}, ""},  // an operand: not refused
      {{"--threshold"}, "--threshold needs a value"},
  };
  for (const auto& c : refused) {
    std::string reason;
    try {
      parse(c.args);
    } catch (const edgeseg::driver::UsageError& e) {
      reason = e.what();
    }
    EXPECT_EQ(reason, c.reason) << c.args.front();
  }
}

TEST(DriverCli, SuccessWritesFourFilesAndPrintsNothing) {
  TempDir dir;
  WriteFile(dir / "in.txt", RectangleImage());
  const auto run = RunEdgeseg(dir, {"in.txt", "out.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(OutputsPresent(dir), 4);
  // 54 bytes of BMP headers and 4 bytes for each pixel: 54 + 4 x 480 = 1974. The gradient image is
  // one column and one row smaller, 23 x 19, which gives 54 + 4 x 437 = 1802.
  EXPECT_EQ(std::filesystem::file_size(dir / "out.txt_In.bmp"), 54u + 4u * 24u * 20u);
  EXPECT_EQ(std::filesystem::file_size(dir / "out.txt_Grad.bmp"), 54u + 4u * 23u * 19u);

  // Further arguments are ignored: the same files again.
  TempDir again;
  WriteFile(again / "in.txt", RectangleImage());
  // An unknown option in third place or later is counted with the other extra arguments and does
  // not make the run fail.
  const auto extra = RunEdgeseg(again, {"in.txt", "out.txt", "ignored", "--also-ignored"});
  EXPECT_EQ(extra.status, 0);
  EXPECT_EQ(extra.out, "");
  EXPECT_EQ(extra.err, "edgeseg: warning: 2 arguments after INPUT and OUTPUT were ignored\n");
  for (const char* name : kOutputs) EXPECT_EQ(ReadFile(again / name), ReadFile(dir / name)) << name;
}

// A cancel request and the run's claim of its commit exclude each other:
// whichever comes first decides, and the requester learns which it was.
TEST(CancelToken, RequestAndCommitExcludeEachOther) {
  edgeseg::CancelToken early;
  EXPECT_TRUE(early.Request());
  EXPECT_TRUE(early.Request());  // asked again: still granted
  EXPECT_TRUE(early.Requested());
  EXPECT_THROW(early.BeginCommit(), edgeseg::Cancelled);

  edgeseg::CancelToken late;
  EXPECT_NO_THROW(late.BeginCommit());
  EXPECT_FALSE(late.Request());
  EXPECT_FALSE(late.Requested());  // the run goes on to complete its commit
  EXPECT_NO_THROW(edgeseg::ThrowIfCancelled(&late));
}

// RunFiles with a token: a request granted before the commit leaves no file
// and holds nothing named; a run that completes claims its commit (a later
// request is refused) and, replacing a set, holds the replaced files for
// the caller to release; a run whose files are all unnamed says it may be
// left.
TEST(DriverRun, CancelTokenDecidesTheCommit) {
  TempDir dir;
  WriteFile(dir / "in.txt", RectangleImage());
  edgeseg::driver::RunControl control;
  edgeseg::CancelToken stopped;
  ASSERT_TRUE(stopped.Request());
  control.cancel = &stopped;
  std::atomic<bool> leavable{false};
  control.leavable = &leavable;
  const edgeseg::driver::RunResult cancelled = edgeseg::driver::RunFiles(dir / "in.txt", dir / "out.txt", control);
  EXPECT_EQ(cancelled.status, edgeseg::driver::kFailed);
  EXPECT_EQ(cancelled.reason, "cancelled");
  EXPECT_EQ(OutputsPresent(dir), 0);
  // Where the file system makes unnamed files, nothing of the run has a name.
  const int unnamed = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  EXPECT_EQ(leavable.load(), unnamed >= 0);
  if (unnamed >= 0) ::close(unnamed);

  const auto openFiles = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  for (const int replaced : {0, 4}) {
    edgeseg::CancelToken token;
    control.cancel = &token;
    edgeseg::driver::RunResult done = edgeseg::driver::RunFiles(dir / "in.txt", dir / "out.txt", control);
    EXPECT_EQ(done.status, edgeseg::driver::kSuccess) << done.reason;
    EXPECT_EQ(OutputsPresent(dir), 4);
    EXPECT_FALSE(token.Request()) << replaced;
    const auto holding = openFiles();
    done.unreleased.reset();
    EXPECT_EQ(holding - openFiles(), replaced);
  }
}

TEST(DriverCli, OutputOverInputAndShortWrite) {
  TempDir dir;
  WriteFile(dir / "in.txt", RectangleImage());
  const auto same = RunEdgeseg(dir, {"in.txt", "in.txt"});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "");
  // The input was read whole before the labels replaced it.
  const std::string labels = ReadFile(dir / "in.txt");
  // Two bytes for each of the 480 pixels, 960 in all. The input text was 2000 bytes, so the size
  // also shows that the file was replaced.
  EXPECT_EQ(labels.size(), 20u * 24u * 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / "in.txt_Grad.bmp"));

  // The first run left labels in in.txt, so the image has to be written again.
  WriteFile(dir / "in.txt", RectangleImage());
  // The reason on standard error depends on whether the user is root, so only the status and the
  // message are checked here; they are the same for both.
  const auto full = RunEdgeseg(dir, {"in.txt", "/dev/full"});
  EXPECT_EQ(full.status, 254);
  EXPECT_EQ(full.out, "Execution error");
}

}  // namespace
