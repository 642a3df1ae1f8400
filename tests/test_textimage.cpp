#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "TestSupport.h"
#include "base/file_io.h"
#include "base/large_block.h"
#include "reference/analysis.h"
#include "reference/textimage.h"
#include "textimage/parse_chunk.h"
#include "textimage/reader.h"
#include "textimage/writer.h"

namespace {

using testsupport::TempDir;
using namespace edgeseg;
using namespace edgeseg::textimage;

// The one-pass reader's reading of text, which must be the same in every
// parse form the CPU has and through chunks of 64 bytes (block and chunk
// ends inside the text) and of the default size; raises what the reader
// raises.
struct ReadResult {
  bool ok = false;
  int32_t width = -1;
  int32_t height = -1;
  std::vector<uint16_t> samples;  // width x height
  bool operator==(const ReadResult&) const = default;
};

ReadResult ReadEveryWay(const TempDir& dir, const std::string& text) {
  const std::string path = dir / "image.txt";
  testsupport::WriteFile(path, text);
  std::vector<ReadResult> results;
  for (KernelForm form : RunnableKernelForms()) {
    for (std::size_t chunk : {std::size_t{64}, std::size_t{256} << 10}) {
      TextImageReader reader = detail::ReaderInForm(path, chunk, form);
      std::vector<uint16_t> samples(std::max<std::size_t>(reader.Capacity(), 1));
      ReadResult r;
      r.ok = reader.Read(samples.data(), r.width, r.height);
      r.samples.assign(samples.begin(), samples.begin() + int64_t{r.width} * r.height);
      results.push_back(r);
    }
  }
  for (const ReadResult& r : results) EXPECT_EQ(r, results.front()) << "forms or chunk sizes disagree";
  return results.front();
}

struct ScanCase {
  const char* name;
  std::string text;
  bool ok;
  int32_t width;
  int32_t height;
};

TEST(TextImageSize, FollowsTheLineAndRunRules) {
  // clang-format off
  const ScanCase cases[] = {
      {"empty file", "", true, 0, 0},
      {"one line without line feed", "1 2 3", true, 0, 0},
      {"two lines", "1 2 3\n4 5 6\n", true, 3, 2},
      {"carriage return line feed", "1 2 3\r\n4 5 6\r\n", true, 3, 2},
      {"unterminated last line ignored", "1 2 3\n4 5 6\n7 8 9", true, 3, 2},
      {"unterminated ragged last line ignored", "1 2 3\n4 5 6\n7", true, 3, 2},
      {"blank line in the middle", "1 2 3\n\n4 5 6\n", false, 0, 0},
      {"extra line feed at the end", "1 2 3\n4 5 6\n\n", false, 0, 0},
      {"line feeds only", "\n\n\n", true, 0, 3},
      {"three then four runs", "1 2 3\n4 5 6 7\n", false, 0, 0},
      {"digits 0 and 9 only", "0 9 90\n99 909 0\n", true, 3, 2},
      {"any non-digit separates", "-12,3.5;1e3\n1 2 3 4 5\n", true, 5, 2},
      {"high bytes and tabs separate",
       "1\xff"
       "2\t3\x80\n4 5 6\n",
       true, 3, 2},
      {"NUL ends the text", std::string("1 2\n3 4\n\0 5 6 7\n", 16), true, 2, 2},
      {"NUL inside the first line", std::string("1 2\0\n3 4\n", 9), true, 0, 0},
      {"single value", "7\n", true, 1, 1},
      {"separators around the line", "  1  2 \n,3,,4,\n", true, 2, 2},
  };
  // clang-format on
  // Leading separators belong to the first line and change nothing; they move
  // every line feed, NUL and run across the 64-byte blocks of the reader.
  TempDir dir;
  for (const auto& c : cases) {
    for (std::size_t pad = 0; pad <= 130; ++pad) {
      const ReadResult r = ReadEveryWay(dir, std::string(pad, ' ') + c.text);
      EXPECT_EQ(r.ok, c.ok) << c.name << ", pad " << pad;
      EXPECT_EQ(r.width, c.width) << c.name << ", pad " << pad;
      EXPECT_EQ(r.height, c.height) << c.name << ", pad " << pad;
    }
  }
}

// Grids of random shape written with random separators (runs of spaces,
// commas, tabs, high bytes, carriage returns) and random digit counts, some
// with one line given an extra run, some cut short by a NUL.
TEST(TextImageSize, RandomGridsOfEveryLayout) {
  uint64_t state = 12345;
  auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };
  const char separators[] = {' ', ',', '\t', '\xff', '\r', ';'};
  TempDir dir;
  for (int round = 0; round < 3000; ++round) {
    const auto width = static_cast<int32_t>(1 + next(40));
    const auto height = static_cast<int32_t>(1 + next(12));
    const auto widerLine = next(3) == 0 ? static_cast<int32_t>(next(static_cast<uint64_t>(height))) : height;
    const auto nulLine = next(4) == 0 ? static_cast<int32_t>(next(static_cast<uint64_t>(height))) : height;
    std::string text;
    for (int32_t y = 0; y < height; ++y) {
      if (y == nulLine) text += std::string(1 + next(3), '\0');
      const int32_t runs = width + (y == widerLine ? 1 : 0);
      for (int32_t x = 0; x < runs; ++x) {
        if (x > 0 || next(4) == 0) text += std::string(1 + next(4), separators[next(sizeof separators)]);
        text += std::to_string(next(next(2) == 0 ? 10 : 100000));
      }
      if (next(4) == 0) text += ' ';
      text += '\n';
    }
    // The expected answer from the rules: lines before the NUL count, and a
    // line with an extra run among them makes the shape inconsistent.
    const int32_t countedLines = std::min(height, nulLine);
    const bool consistent = widerLine >= countedLines || countedLines == 1;
    const ReadResult r = ReadEveryWay(dir, text);
    ASSERT_EQ(r.ok, consistent) << "round " << round;
    if (!consistent) continue;
    EXPECT_EQ(r.height, countedLines) << "round " << round;
    EXPECT_EQ(r.width, countedLines == 0 ? 0 : width + (widerLine == 0 ? 1 : 0)) << "round " << round;
  }
}

struct ParseCase {
  const char* name;
  std::string text;
  int32_t width;
  int32_t height;
  std::vector<uint16_t> samples;
};

TEST(TextImageParse, StoresRunsInRasterOrder) {
  // clang-format off
  const ParseCase cases[] = {
      {.name = "two lines", .text = "1 2 3\n4 5 6\n", .width = 3, .height = 2, .samples = {1, 2, 3, 4, 5, 6}},
      {.name = "carriage returns",
       .text = "1 2 3\r\n4 5 6\r\n",
       .width = 3,
       .height = 2,
       .samples = {1, 2, 3, 4, 5, 6}},
      {.name = "unterminated third line not read",
       .text = "1 2 3\n4 5 6\n7 8 9",
       .width = 3,
       .height = 2,
       .samples = {1, 2, 3, 4, 5, 6}},
      {.name = "leading zeros", .text = "0042 007 0\n", .width = 3, .height = 1, .samples = {42, 7, 0}},
      {.name = "signs and points separate",
       .text = "-12 3.5 1e3\n",
       .width = 5,
       .height = 1,
       .samples = {12, 3, 5, 1, 3}},
      {.name = "clamped above 65535",
       .text = "65535 65536 2147483647\n",
       .width = 3,
       .height = 1,
       .samples = {65535, 65535, 65535}},
      {.name = "many leading zeros",
       .text = "0000000000000000000000012 00000000002147483647\n",
       .width = 2,
       .height = 1,
       .samples = {12, 65535}},
      {.name = "a long run at the end of the file",
       .text = "1 2\n3 00000000000000000003\n",
       .width = 2,
       .height = 2,
       .samples = {1, 2, 3, 3}},
  };
  // clang-format on
  // Leading separators move every run across the 64-byte blocks of the reader.
  TempDir dir;
  for (const auto& c : cases) {
    for (std::size_t pad = 0; pad <= 130; ++pad) {
      const ReadResult r = ReadEveryWay(dir, std::string(pad, ';') + c.text);
      EXPECT_TRUE(r.ok) << c.name << ", pad " << pad;
      EXPECT_EQ(r.width, c.width) << c.name << ", pad " << pad;
      EXPECT_EQ(r.height, c.height) << c.name << ", pad " << pad;
      EXPECT_EQ(r.samples, c.samples) << c.name << ", pad " << pad;
    }
  }
}

// Random runs (one to twelve digits, leading zeros included) between random
// separators on one line; the expected samples are the values written,
// clamped.
TEST(TextImageParse, RandomRunsOfEveryLength) {
  uint64_t state = 777;
  auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };
  const char separators[] = {' ', '\r', '\t', '\xff', '-', '.'};
  TempDir dir;
  for (int round = 0; round < 400; ++round) {
    const auto count = static_cast<int32_t>(1 + next(300));
    std::string text;
    std::vector<uint16_t> expected;
    for (int32_t i = 0; i < count; ++i) {
      text += std::string(1 + next(3), separators[next(sizeof separators)]);
      const auto digits = static_cast<int>(next(8) == 0 ? 1 + next(12) : 1 + next(5));
      uint64_t value = 0;
      for (int k = 0; k < digits; ++k) {
        // Leading zeros beyond nine digits keep every value below 2^31.
        const auto digit = static_cast<uint32_t>(digits - k > 9 ? 0 : next(10));
        value = value * 10 + digit;
        text += static_cast<char>('0' + digit);
      }
      expected.push_back(static_cast<uint16_t>(std::min<uint64_t>(value, 65535)));
    }
    text += " \n";
    const ReadResult r = ReadEveryWay(dir, text);
    ASSERT_TRUE(r.ok) << "round " << round;
    EXPECT_EQ(r.width, count) << "round " << round;
    EXPECT_EQ(r.samples, expected) << "round " << round;
  }
}

TEST(TextImageParse, RaisesOnOversizedRun) {
  TempDir dir;
  const std::string cases[] = {"2147483648 1 1\n", "1 99999999999999999999 1\n"};
  for (const auto& text : cases) EXPECT_THROW(ReadEveryWay(dir, text), std::range_error) << text;
}

TEST(TextImageFiles, MissingFileAndDirectory) {
  TempDir dir;
  EXPECT_FALSE(FileExists(dir / "missing.txt"));
  EXPECT_FALSE(FileExists(dir.path().string()));
  EXPECT_FALSE(FileExists(dir / "no/such/file"));
}

TEST(TextImageFiles, FileReportingSizeZeroIsReadToItsEnd) {
  // Pseudo files report size 0 however much they hold.
  const std::string status = "/proc/self/status";
  const std::string pidMax = "/proc/sys/kernel/pid_max";
  if (!FileExists(status) || !FileExists(pidMax)) GTEST_SKIP() << "no /proc here";
  const InputFile file = OpenInputFile(status);
  EXPECT_GT(file.size, 0u);
  std::string head(std::min<size_t>(file.size, 5), '\0');
  ReadExactly(file, head.data(), head.size(), 0);
  EXPECT_EQ(head, "Name:");

  // A one-number file: a 1 x 1 image of that number, capped at 65535.
  const std::string text = testsupport::ReadFile(pidMax);
  ASSERT_FALSE(text.empty());
  const auto expected = static_cast<uint16_t>(std::min<long long>(std::stoll(text), 65535));
  TextImageReader reader(pidMax);
  std::vector<uint16_t> samples(reader.Capacity());
  int32_t w = 0;
  int32_t h = 0;
  ASSERT_TRUE(reader.Read(samples.data(), w, h));
  EXPECT_EQ(w, 1);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(samples[0], expected);
}

TEST(TextImageSize, LineFeedsAloneGiveNoPixelsAtAnyCount) {
  // 2^31 - 1 and 2^31 empty lines are both an image without pixels; with
  // runs on its lines, 2^31 lines are too many.
  for (const int64_t lines : {int64_t{2147483647}, int64_t{2147483648}, int64_t{1} << 40}) {
    detail::LineCount count;
    count.lines = lines;
    int32_t w = -1;
    int32_t h = -1;
    EXPECT_TRUE(count.Size(w, h)) << lines;
    EXPECT_EQ(w, 0) << lines;
    EXPECT_EQ(h, 2147483647) << lines;
  }
  detail::LineCount wide;
  wide.lines = 2147483648;
  wide.lineWidth = 1;
  int32_t w = 0;
  int32_t h = 0;
  EXPECT_THROW(wide.Size(w, h), std::length_error);
}

TEST(TextImageFiles, NonRegularEntryIsRefused) {
  TempDir dir;
  const std::string path = dir / "sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(FileExists(path));
  EXPECT_THROW(TextImageReader{path}, std::system_error);
  ::close(fd);
}

// Labels from (label, how many times) runs.
std::vector<uint32_t> Repeated(std::initializer_list<std::pair<uint32_t, int>> runs) {
  std::vector<uint32_t> labels;
  for (const auto& [label, times] : runs) labels.insert(labels.end(), static_cast<size_t>(times), label);
  return labels;
}

TEST(RoiText, FormatsRowsWithSingleSpacesAndLineFeeds) {
  const struct {
    const char* name;
    std::vector<uint32_t> labels;
    int32_t width;
    int32_t height;
    std::string text;
  } cases[] = {
      {"3 x 2 example", {0, 1, 2, 10, 0, 65535}, 3, 2, "0 1 2\n10 0 65535\n"},
      {"width 1", {4, 0, 12}, 1, 3, "4\n0\n12\n"},
      {"32-bit labels", {65536, 4294967295u}, 2, 1, "65536 4294967295\n"},
      {"powers of ten", {9, 10, 99, 100, 999999, 1000000}, 6, 1, "9 10 99 100 999999 1000000\n"},
      // Eight zeros in a row are written as one block; a label anywhere in
      // the eight, or a row tail shorter than eight, takes the general path.
      {"blocks of eight", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 8, 2, "0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 3\n"},
      {"block then tail",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       10,
       2,
       "0 0 0 0 0 0 0 0 0 12\n4 0 0 0 0 0 0 0 0 0\n"},
      // Eight single digits are written at once; a label of 10 or more
      // among them, even one whose top bit is set, takes the general path.
      {"eight single digits",
       {0, 1, 2, 3, 4, 5, 6, 9, 9, 0, 7, 0, 0, 8, 0, 10},
       16,
       1,
       "0 1 2 3 4 5 6 9 9 0 7 0 0 8 0 10\n"},
      {"top bits among digits",
       {1, 2, 3, 2147483648u, 5, 6, 7, 8, 4294967295u, 1, 1, 1, 1, 1, 1, 1},
       8,
       2,
       "1 2 3 2147483648 5 6 7 8\n4294967295 1 1 1 1 1 1 1\n"},
      // Eight equal labels are copied from the text of the eight before
      // while the label repeats, made again when it changes.
      {"runs of eight equal labels", Repeated({{5, 8}, {5, 8}, {61, 8}, {5, 8}, {5, 7}, {6, 1}}), 20, 2,
       "5 5 5 5 5 5 5 5 5 5 5 5 5 5 5 5 61 61 61 61\n61 61 61 61 5 5 5 5 5 5 5 5 5 5 5 5 5 5 5 6\n"},
      // Labels of several regions among eight, each below 1000 (a copy of
      // four bytes) or not; one ends the text, which has exactly its own
      // length.
      {"mixed labels below 1000",
       {0, 12, 0, 345, 7, 0, 99, 1000, 3, 999, 0, 10, 100, 5, 0, 1},
       8,
       2,
       "0 12 0 345 7 0 99 1000\n3 999 0 10 100 5 0 1\n"},
      {"mixed labels end the text", {0, 0, 0, 0, 0, 12, 0, 7, 0, 5}, 10, 1, "0 0 0 0 0 12 0 7 0 5\n"},
      // The longest labels end the text: nothing past it may be written (the
      // text has exactly its own length).
      {"eight equal 10-digit labels", Repeated({{4294967295u, 8}}), 8, 1,
       "4294967295 4294967295 4294967295 4294967295 4294967295 4294967295 4294967295 4294967295\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto text = edgeseg::reference::FormatRoiText(c.labels.data(), c.width, c.height);
    EXPECT_EQ(std::string(text.data(), text.size()), c.text) << c.name;
    // The file gives the same text (rows narrower than 16 values formatted
    // several at a time, eight values across row ends).
    ASSERT_NO_THROW(WriteRoiText(dir / "roi.txt", c.labels.data(), c.width, c.height)) << c.name;
    EXPECT_EQ(testsupport::ReadFile(dir / "roi.txt"), c.text) << c.name << " (file)";
  }
}

TEST(RoiText, RoundTripThroughTheReaderAndReplacesLongerFile) {
  TempDir dir;
  const std::string path = dir / "labels.txt";
  testsupport::WriteFile(path, std::string(1000, 'x'));
  const int32_t width = 7;
  const int32_t height = 5;
  std::vector<uint32_t> labels(width * height);
  for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<uint32_t>((i * 7919) % 65536);
  ASSERT_NO_THROW(WriteRoiText(path, labels.data(), width, height));

  const std::string text = testsupport::ReadFile(path);
  const auto expected = edgeseg::reference::FormatRoiText(labels.data(), width, height);
  EXPECT_EQ(text, std::string(expected.data(), expected.size()));
  TextImageReader reader(path);
  std::vector<uint16_t> back(reader.Capacity());
  int32_t w = 0;
  int32_t h = 0;
  ASSERT_TRUE(reader.Read(back.data(), w, h));
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
  for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(back[i], labels[i]) << i;
}

TEST(RoiText, FailuresOfTheFile) {
  TempDir dir;
  const uint32_t label = 3;
  // Each failure names the file and the system's reason.
  const struct {
    const char* name;
    std::string path;
    const char* reason;
  } cases[] = {
      {"missing directory", dir / "missing/out.txt", "No such file or directory"},
      {"a directory", dir.path().string(), "Is a directory"},
      {"full disk", "/dev/full", "No space left on device"},
  };
  for (const auto& c : cases) {
    try {
      WriteRoiText(c.path, &label, 1, 1);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::system_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("'" + c.path + "'"), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << c.name << ": " << what;
    }
  }
}

}  // namespace

namespace {

// What the one-pass reader must give: the plain reading of the whole text.
edgeseg::reference::TextImage ReadPlainly(const std::string& text) {
  return edgeseg::reference::ReadTextImage(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Reads path with the one-pass reader in each parse form the CPU has,
// through chunks of chunkBytes, and compares with want: the same refusal,
// size and samples, or the range error for a run above 2147483647 in the
// image.
void ExpectReadAsPlainly(const std::string& path, std::size_t chunkBytes, const edgeseg::reference::TextImage& want,
                         const std::string& name) {
  for (KernelForm form : RunnableKernelForms()) {
    const std::string at = name + ", " + KernelFormName(form);
    TextImageReader reader = detail::ReaderInForm(path, chunkBytes, form);
    std::vector<uint16_t> samples(std::max<std::size_t>(reader.Capacity(), 1), 0xBEEF);
    int32_t w = -1;
    int32_t h = -1;
    if (want.tooLarge) {
      EXPECT_THROW(reader.Read(samples.data(), w, h), std::range_error) << at;
      continue;
    }
    EXPECT_EQ(reader.Read(samples.data(), w, h), want.size.ok) << at;
    EXPECT_EQ(w, want.size.width) << at;
    EXPECT_EQ(h, want.size.height) << at;
    ASSERT_EQ(static_cast<int64_t>(want.samples.size()), want.size.width * want.size.height) << at;
    EXPECT_TRUE(std::equal(want.samples.begin(), want.samples.end(), samples.begin())) << at;
  }
}

// Texts read through chunks of every small size, so that chunk ends fall on
// every byte: inside runs (short ones, long zero runs, oversized ones), on
// line feeds and NULs, before unterminated last lines.
TEST(TextImageReader, GivesThePlainReadingForEveryChunkSize) {
  TempDir dir;
  const std::string path = dir / "image.txt";
  std::string zeros(300, '0');
  // clang-format off
  const std::string texts[] = {
      "",
      "1 2 3\n4 5 6\n",
      "1 2 3\n4 5 6\n7 8",
      "1 2 3\n4 5\n",
      "0042 007 0\r\n65535 65536 2147483647\r\n",
      zeros + "12 " + zeros + " 3\n4 " + zeros + "5 6\n",
      "1 2\n3 2147483648\n",
      "1 2\n3 4\n5 99999999999999999999999",
      "1 2\n3 4\n" + zeros + "1" + zeros + " 1\n",
      std::string("1 2\n3 4\n\0 5 6 7\n", 16),
      std::string("1 2\n3\0 99999999999\n", 20),
      "\n\n\n",
      "-12,3.5;1e3\n1\xff" "2\t3\x80 4 5\n",
  };
  // clang-format on
  for (const std::string& text : texts) {
    testsupport::WriteFile(path, text);
    const edgeseg::reference::TextImage want = ReadPlainly(text);
    for (std::size_t chunk : {1u, 2u, 3u, 5u, 8u, 13u, 64u, 100u, 262144u}) {
      ASSERT_EQ(TextImageReader(path, chunk).Capacity(), (text.size() + 1) / 2);
      ExpectReadAsPlainly(path, chunk, want, "chunk " + std::to_string(chunk) + ", text " + text.substr(0, 40));
    }
  }
}

TEST(TextImageReader, RandomGridsAgreeWithThePlainReading) {
  TempDir dir;
  const std::string path = dir / "image.txt";
  uint64_t state = 4242;
  auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };
  for (int round = 0; round < 200; ++round) {
    const auto width = 1 + next(60);
    const auto height = 1 + next(30);
    std::string text;
    for (uint64_t y = 0; y < height; ++y) {
      const uint64_t runs = width + (next(20) == 0 ? 1 : 0);
      for (uint64_t x = 0; x < runs; ++x) {
        text += std::string(1 + next(3), " ,\t\r"[next(4)]);
        text += std::string(next(6) == 0 ? next(30) : 0, '0') + std::to_string(next(next(2) == 0 ? 4096 : 100000));
      }
      text += '\n';
    }
    if (next(3) == 0) text += std::to_string(next(1000));  // an unterminated last line
    testsupport::WriteFile(path, text);
    ExpectReadAsPlainly(path, 1 + next(300), ReadPlainly(text), "round " + std::to_string(round));
  }
}

// The short-run kernel in each form the CPU has, against the runs read one
// byte at a time: runs of one to four digits (leading zeros too) between
// separators that include the bytes just below and above the digits ('/'
// and ':'), seen from every offset of the 64-byte block, so that runs cross
// its start and its end at every place; every run end of the block is
// selected, or a random part of them. Nothing may be stored past the values
// of the selected runs.
TEST(TextBlocks, ShortRunsOfEveryFormAgreeWithTheByteReadingAtEveryBlockOffset) {
  using detail::IsDigit;
  std::mt19937_64 rng(2024);
  const char separators[] = {' ', ' ', '\n', '/', ':', '\0', '-', '.', '\xff', '\r'};
  constexpr uint16_t kUntouched = 0xBEEF;
  for (int round = 0; round < 40; ++round) {
    // Blocks from text[17] to text[17 + 63], each reading 17 bytes before
    // itself and the byte after.
    std::string text;
    while (text.size() < 17 + 64 + 64 + 1) {
      text += std::string(1 + rng() % 2, separators[rng() % sizeof separators]);
      for (auto digits = 1 + rng() % 4; digits > 0; --digits) text += static_cast<char>('0' + rng() % 10);
    }
    for (std::size_t offset = 17; offset < 17 + 64; ++offset) {
      const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + offset;
      uint64_t ends = 0;
      for (unsigned i = 0; i < 64; ++i) ends |= uint64_t{IsDigit(p[i]) != 0 && IsDigit(p[i + 1]) == 0} << i;
      if (rng() % 2 == 0) ends &= rng();
      std::vector<uint16_t> want;
      for (uint64_t e = ends; e != 0; e &= e - 1) {
        unsigned value = 0;
        unsigned scale = 1;
        for (const unsigned char* q = p + __builtin_ctzll(e); IsDigit(*q) != 0; --q, scale *= 10)
          value += scale * static_cast<unsigned>(*q - '0');
        want.push_back(static_cast<uint16_t>(value));
      }
      for (KernelForm form : RunnableKernelForms()) {
        const std::string name = std::string(KernelFormName(form)) + ", round " + std::to_string(round) + ", offset " +
                                 std::to_string(offset);
        std::vector<uint16_t> got(64 + 32, kUntouched);
        const int64_t count = detail::ParseKernelsOf(form).storeShortRuns(got.data(), p, ends);
        ASSERT_EQ(count, static_cast<int64_t>(want.size())) << name;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << name;
        EXPECT_TRUE(std::all_of(got.begin() + count, got.end(), [](uint16_t v) { return v == kUntouched; })) << name;
      }
    }
  }
}

// The block classification of every form against the bytes one at a time:
// every byte value at every position of the block, among neighbours drawn
// from the classes' edges ('/' and ':' around the digits, NUL, line feed,
// the marks, bytes with the top bit set).
TEST(TextBlocks, BlockClassesOfEveryFormAgreeWithTheBytes) {
  std::mt19937_64 rng(7);
  const unsigned char around[] = {'0', '9', '5', '/', ':', '\n', '\0', '-', '.', ' ', 0x80, 0xb0, 0xff};
  for (unsigned value = 0; value < 256; ++value) {
    for (unsigned at = 0; at < 64; ++at) {
      unsigned char block[64];
      for (unsigned char& b : block) b = around[rng() % sizeof around];
      block[at] = static_cast<unsigned char>(value);
      detail::BlockMasks want{0, 0, 0, 0};
      for (unsigned i = 0; i < 64; ++i) {
        const uint64_t bit = uint64_t{1} << i;
        if (block[i] >= '0' && block[i] <= '9') want.digits |= bit;
        if (block[i] == '\n') want.lineFeeds |= bit;
        if (block[i] == 0) want.nuls |= bit;
        if (block[i] == 0 || block[i] == '-' || block[i] == '.') want.specials |= bit;
      }
      for (KernelForm form : RunnableKernelForms()) {
        const detail::BlockMasks got = detail::ParseKernelsOf(form).classifyBlock(block);
        const std::string name =
            std::string(KernelFormName(form)) + ", byte " + std::to_string(value) + " at " + std::to_string(at);
        EXPECT_EQ(got.digits, want.digits) << name;
        EXPECT_EQ(got.lineFeeds, want.lineFeeds) << name;
        EXPECT_EQ(got.nuls, want.nuls) << name;
        EXPECT_EQ(got.specials, want.specials) << name;
      }
    }
  }
}

// A form that the build or the CPU lacks is refused before anything is read.
TEST(TextImageReader, RefusesAFormItCannotRun) {
  TempDir dir;
  const std::string path = dir / "image.txt";
  testsupport::WriteFile(path, "1 2\n");
  EXPECT_TRUE(CanRun(KernelForm::kBaseline));
  EXPECT_TRUE(CanRun(FastestKernelForm()));
  for (KernelForm form : kKernelForms) {
    if (CanRun(form)) {
      EXPECT_NO_THROW(detail::ReaderInForm(path, 64, form)) << KernelFormName(form);
    } else {
      EXPECT_THROW(detail::ReaderInForm(path, 64, form), std::invalid_argument) << KernelFormName(form);
    }
  }
}

TEST(TextImageReader, FailuresOfTheFile) {
  TempDir dir;
  EXPECT_THROW(TextImageReader(dir / "missing.txt"), std::system_error);
  EXPECT_THROW(TextImageReader(dir.path().string()), std::system_error);

  // Another process shortens the file after it was opened: the read comes
  // up short of the size and must not pass for a complete text, nor for a
  // failing device (EIO's own text).
  const std::string path = dir / "image.txt";
  testsupport::WriteFile(path, "1 2\n3 4\n");
  TextImageReader reader(path);
  ASSERT_EQ(::truncate(path.c_str(), 3), 0);
  std::vector<uint16_t> samples(reader.Capacity());
  int32_t w = 0;
  int32_t h = 0;
  try {
    reader.Read(samples.data(), w, h);
    ADD_FAILURE() << "a shortened file was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO);
    EXPECT_STREQ(e.what(), ("'" + path +
                            "' ended at byte 3 while it was read; it had 8 bytes when opened (was it "
                            "changed during the run?)")
                               .c_str());
  }
}

TEST(RoiText, StreamedFileEqualsTheFormattedTextAcrossBufferFlushes) {
  // About 7 MB of text, with rows longer than the write segments and values
  // of every length, so the writer's buffer flushes many times mid-row.
  TempDir dir;
  const int32_t width = 9001;
  const int32_t height = 160;
  std::vector<uint32_t> labels(static_cast<std::size_t>(width) * height);
  uint32_t x = 12345;
  for (auto& l : labels) {
    x = x * 1103515245u + 12345u;
    l = (x >> 8) % 3 == 0 ? 0u : x >> (x % 29);
  }
  ASSERT_NO_THROW(WriteRoiText(dir / "big.txt", labels.data(), width, height));
  const auto expected = edgeseg::reference::FormatRoiText(labels.data(), width, height);
  ASSERT_GT(expected.size(), std::size_t{6} << 20);
  EXPECT_TRUE(testsupport::ReadFile(dir / "big.txt") == std::string(expected.data(), expected.size()));
}

}  // namespace
