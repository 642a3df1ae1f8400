// What the one-pass text reader reports besides the samples: why it refused
// a text, and what the text rules left out of an accepted image (the last
// line without its line feed, text after a NUL, values above 65535, values
// right after a minus sign or a decimal point). Checked through chunks of
// every small size, so that chunk ends fall inside runs, on marks and NULs,
// and against a byte-at-a-time reading of random texts, in each parse form
// the CPU has.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "TestSupport.h"
#include "reference/textimage.h"
#include "textimage/reader.h"
#include "textimage/report.h"

namespace {

using testsupport::TempDir;
using namespace edgeseg;
using namespace edgeseg::textimage;
using namespace std::string_literals;

// The report, read one byte at a time for clarity: a run is a maximal digit
// run, a line feed ends a line, a NUL ends the text; runs on the image's
// lines are its samples.
struct Expected {
  bool ok = true;
  int32_t width = 0;
  int32_t height = 0;
  int64_t raggedLine = -1;
  int64_t raggedValues = 0;
  int64_t expectedValues = 0;
  int64_t lastLineValues = 0;
  int64_t nulOffset = -1;
  int64_t valuesAfterNul = 0;
  Occurrences clamped;
  Occurrences marked;
  bool oversized = false;  // an image run above 2147483647: Read raises
};

Expected ReadByteByByte(const std::string& text) {
  struct Run {
    int64_t line;
    bool marked;
    int kind;  // 0 at most 65535, 1 above (clamped), 2 above 2147483647
  };
  std::vector<Run> runs;
  std::vector<int64_t> perLine(1, 0);
  Expected e;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') perLine.push_back(0);
    if (c < '0' || c > '9' || (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9')) continue;
    std::size_t end = i;
    uint64_t value = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[end] - '0'), uint64_t{1} << 40);
      ++end;
    }
    const bool marked = i > 0 && (text[i - 1] == '-' || text[i - 1] == '.');
    runs.push_back({static_cast<int64_t>(perLine.size()) - 1, marked, value > 2147483647u ? 2 : value > 65535 ? 1 : 0});
    ++perLine.back();
  }
  const auto lines = static_cast<int64_t>(perLine.size()) - 1;  // ended by a line feed
  for (int64_t l = 1; l < lines; ++l) {
    if (perLine[static_cast<std::size_t>(l)] != perLine[0]) {
      e.ok = false;
      e.raggedLine = l;
      e.raggedValues = perLine[static_cast<std::size_t>(l)];
      e.expectedValues = perLine[0];
      return e;
    }
  }
  e.height = static_cast<int32_t>(lines);
  e.width = lines > 0 ? static_cast<int32_t>(perLine[0]) : 0;
  e.lastLineValues = perLine.back();
  if (i < text.size()) {
    e.nulOffset = static_cast<int64_t>(i);
    for (std::size_t k = i + 1; k < text.size(); ++k)
      e.valuesAfterNul += text[k] >= '0' && text[k] <= '9' && !(text[k - 1] >= '0' && text[k - 1] <= '9');
  }
  for (std::size_t r = 0; r < runs.size() && runs[r].line < lines; ++r) {
    const auto index = static_cast<int64_t>(r);
    if (runs[r].kind == 2) e.oversized = true;
    if (runs[r].kind == 1 && e.clamped.count++ == 0) e.clamped.first = index;
    if (runs[r].marked && e.marked.count++ == 0) e.marked.first = index;
  }
  return e;
}

// The report of one reading of text by reader against want.
void ExpectReportOf(TextImageReader& reader, const std::string& text, const Expected& want, const std::string& name) {
  std::vector<uint16_t> samples(std::max<std::size_t>(reader.Capacity(), 1));
  int32_t w = -1;
  int32_t h = -1;
  TextReport report;
  if (want.oversized) {
    EXPECT_THROW(reader.Read(samples.data(), w, h, report), std::range_error) << name;
    return;
  }
  EXPECT_EQ(reader.Read(samples.data(), w, h, report), want.ok) << name;
  EXPECT_EQ(w, want.ok ? want.width : 0) << name;
  EXPECT_EQ(h, want.ok ? want.height : 0) << name;
  EXPECT_EQ(report.fileBytes, static_cast<int64_t>(text.size())) << name;
  EXPECT_EQ(report.raggedLine, want.raggedLine) << name;
  EXPECT_EQ(report.raggedValues, want.raggedValues) << name;
  EXPECT_EQ(report.expectedValues, want.expectedValues) << name;
  if (!want.ok) return;
  EXPECT_EQ(report.lines, want.height) << name;
  EXPECT_EQ(report.lastLineValues, want.lastLineValues) << name;
  EXPECT_EQ(report.nulOffset, want.nulOffset) << name;
  EXPECT_EQ(report.valuesAfterNul, want.valuesAfterNul) << name;
  EXPECT_EQ(report.clamped.count, want.clamped.count) << name;
  EXPECT_EQ(report.clamped.first, want.clamped.first) << name;
  EXPECT_EQ(report.marked.count, want.marked.count) << name;
  EXPECT_EQ(report.marked.first, want.marked.first) << name;
}

// Text written to path and read through chunks of chunk bytes, in each parse
// form the CPU has.
void ExpectReport(const std::string& text, const Expected& want, const std::string& path, std::size_t chunk,
                  const std::string& name) {
  testsupport::WriteFile(path, text);
  for (KernelForm form : RunnableKernelForms()) {
    TextImageReader reader = detail::ReaderInForm(path, chunk, form);
    ExpectReportOf(reader, text, want, name + ", " + KernelFormName(form));
  }
}

struct ReportCase {
  const char* name;
  std::string text;
  Expected want;
};

Expected Accepted(int32_t width, int32_t height) {
  Expected e;
  e.width = width;
  e.height = height;
  return e;
}

ReportCase Case(const char* name, std::string text, Expected want) { return {name, std::move(text), want}; }

TEST(TextReport, NamedCasesThroughEveryChunkSize) {
  const std::string zeros(40, '0');
  std::vector<ReportCase> cases;
  cases.push_back(Case("nothing lost", "1 2\n3 4\n", Accepted(2, 2)));
  {
    Expected e = Accepted(2, 2);
    e.marked = {2, 0};
    cases.push_back(Case("minus sign and decimal point", "-1 2\n3.4\n", e));
  }
  {
    Expected e = Accepted(3, 2);
    e.marked = {1, 1};
    cases.push_back(Case("double minus before the second value", "1--2 3\n4 5 6\n", e));
  }
  {
    Expected e = Accepted(2, 2);
    e.clamped = {2, 1};
    cases.push_back(Case("above 65535, 65535 itself is no loss", "1 70000\n0065536 65535\n", e));
  }
  {
    Expected e = Accepted(2, 2);
    e.clamped = {1, 0};
    cases.push_back(Case("a long run with leading zeros above 65535", zeros + "70000 1\n2 3\n", e));
  }
  {
    Expected e = Accepted(2, 2);
    e.lastLineValues = 3;
    cases.push_back(Case("losses in the ignored last line are not the image's", "1 2\n3 4\n-70000 .5 99999999999", e));
  }
  {
    Expected e = Accepted(2, 2);
    e.clamped = {1, 3};
    e.marked = {1, 1};
    e.lastLineValues = 2;
    cases.push_back(Case("losses on both sides of the last line feed", "1 -2\n3 70000\n-4 70000", e));
  }
  {
    Expected e = Accepted(2, 2);
    e.lastLineValues = 1;
    e.nulOffset = 9;
    e.valuesAfterNul = 3;
    cases.push_back(Case("a NUL cuts a line and hides three values", "1 2\n3 4\n5\0 6 7\n-8"s, e));
  }
  {
    Expected e = Accepted(2, 2);
    e.nulOffset = 8;
    cases.push_back(Case("a NUL and nothing after it", "1 2\n3 4\n\0"s, e));
  }
  {
    Expected e;
    e.ok = false;
    e.raggedLine = 1;
    e.raggedValues = 1;
    e.expectedValues = 2;
    cases.push_back(Case("ragged second line", "1 2\n3\n", e));
  }
  {
    Expected e;
    e.ok = false;
    e.raggedLine = 3;
    e.raggedValues = 0;
    e.expectedValues = 2;
    cases.push_back(Case("blank line after three lines", "1 2\n3 4\n5 6\n\n", e));
  }
  for (const auto& c : cases) {
    const Expected reference = ReadByteByByte(c.text);
    // The byte-at-a-time reading agrees with the table, so that the random
    // texts below are checked against something known to be right.
    EXPECT_EQ(reference.clamped.count, c.want.clamped.count) << c.name;
    EXPECT_EQ(reference.marked.count, c.want.marked.count) << c.name;
    EXPECT_EQ(reference.lastLineValues, c.want.lastLineValues) << c.name;
    EXPECT_EQ(reference.valuesAfterNul, c.want.valuesAfterNul) << c.name;
    EXPECT_EQ(reference.raggedLine, c.want.raggedLine) << c.name;
    TempDir dir;
    for (std::size_t chunk : {1u, 2u, 3u, 5u, 8u, 13u, 64u, 100u, 262144u}) {
      ExpectReport(c.text, c.want, dir / "in.txt", chunk, std::string(c.name) + ", chunk " + std::to_string(chunk));
    }
  }
}

TEST(TextReport, RandomTextsAgreeWithTheByteReading) {
  TempDir dir;
  uint64_t state = 777;
  auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };
  const char separators[] = {' ', ' ', ' ', ',', '\t', '\r', '-', '.', '-'};
  int marked = 0, clamped = 0, nuls = 0, ragged = 0, lastLines = 0;
  for (int round = 0; round < 300; ++round) {
    const auto width = 1 + next(40);
    const auto height = 1 + next(20);
    std::string text;
    for (uint64_t y = 0; y < height; ++y) {
      const uint64_t runs = width + (next(40) == 0 ? 1 : 0);
      for (uint64_t x = 0; x < runs; ++x) {
        const std::size_t gap = x == 0 && next(2) == 0 ? 0 : 1 + next(2);
        for (std::size_t g = 0; g < gap; ++g) text += separators[next(next(8) == 0 ? 9 : 6)];
        text += std::string(next(8) == 0 ? next(70) : 0, '0');
        const uint64_t kind = next(20);
        text += std::to_string(kind == 0 ? 65536 + next(100000) : kind == 1 ? 65535 : next(4096));
      }
      text += '\n';
    }
    if (next(3) == 0) text += "-70000 .3 " + std::to_string(next(1000));  // an unterminated last line
    if (next(6) == 0) text.insert(next(text.size() + 1), 1, '\0');
    if (next(10) == 0) text += "\0 12 -70000\n"s;
    const Expected want = ReadByteByByte(text);
    ExpectReport(text, want, dir / "in.txt", 1 + next(200), "round " + std::to_string(round));
    marked += want.marked.count > 0;
    clamped += want.clamped.count > 0;
    nuls += want.nulOffset >= 0;
    ragged += !want.ok;
    lastLines += want.lastLineValues > 0;
  }
  // Every kind of report came up often enough to matter.
  for (int seen : {marked, clamped, nuls, ragged, lastLines}) EXPECT_GE(seen, 20);
}

// Everything a reading gives: the result or the failure's type and message,
// the size, the image's samples and the whole report.
struct Outcome {
  std::string failure;
  bool ok = false;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint16_t> image;
  std::string report;
};

std::string ReportFields(const TextReport& r) {
  return "bytes " + std::to_string(r.fileBytes) + ", lines " + std::to_string(r.lines) + ", ragged " +
         std::to_string(r.raggedLine) + "/" + std::to_string(r.raggedValues) + "/" + std::to_string(r.expectedValues) +
         ", last line " + std::to_string(r.lastLineValues) + ", NUL " + std::to_string(r.nulOffset) + " then " +
         std::to_string(r.valuesAfterNul) + ", clamped " + std::to_string(r.clamped.count) + " from " +
         std::to_string(r.clamped.first) + ", marked " + std::to_string(r.marked.count) + " from " +
         std::to_string(r.marked.first);
}

Outcome ReadWith(TextImageReader& reader, int32_t threads) {
  Outcome o;
  std::vector<uint16_t> samples(std::max<std::size_t>(reader.Capacity(), 1), 0xABCD);
  TextReport report;
  try {
    o.ok = reader.Read(samples.data(), o.width, o.height, report, threads);
  } catch (const std::exception& e) {
    o.failure = std::string(typeid(e).name()) + ": " + e.what();
    return o;
  }
  o.image.assign(samples.begin(), samples.begin() + int64_t{o.width} * o.height);
  o.report = ReportFields(report);
  return o;
}

void ExpectSameOutcome(const Outcome& got, const Outcome& want, const std::string& name) {
  EXPECT_EQ(got.failure, want.failure) << name;
  EXPECT_EQ(got.ok, want.ok) << name;
  EXPECT_EQ(got.width, want.width) << name;
  EXPECT_EQ(got.height, want.height) << name;
  EXPECT_TRUE(got.image == want.image) << name;
  EXPECT_EQ(got.report, want.report) << name;
}

// The text split into chunks of every small size and parsed on several
// threads, in each parse form the CPU has, gives what one thread gives
// through the default chunks in the baseline form: chunk ends fall inside
// numbers, lines, runs of blanks, CR LF pairs and the last line.
TEST(TextReport, ThreadsAndChunksGiveTheOneThreadReading) {
  std::string grid;  // enough chunks for every thread at the small sizes
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 17; ++x)
      grid += (x == 0 ? "" : (x + y) % 5 == 0 ? " \t -" : " ") + std::to_string((x * 37 + y * 101) % 4096);
    grid += y % 3 == 0 ? "\r\n" : "  \n";
  }
  const std::string longRun(300, '7');
  const std::string zeros(300, '0');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"only line feeds", "\n\n\n\n"},
      {"one line without its line feed", "1 2 3"},
      {"plain grid", grid},
      {"ragged line", "1 2 3\n4 5 6\n7 8\n9 10 11\n"},
      {"ragged line deep in the grid", grid + "1 2\n" + grid},
      {"a terminated last line that is short", "1 2\n3 4\n5\n"},
      {"dropped last line", grid + "1 2 3 -4 .5 99999"},
      {"dropped last line of one long run", grid + longRun},
      {"CR LF", "10 20\r\n30 40\r\n"},
      {"trailing blanks", "1 2   \t \n3 4 \r \n"},
      {"empty lines", "\n\n1 2\n"},
      {"empty line at the end", "1 2\n3 4\n\n"},
      {"above 65535", "65535 65536\n70000 000000065537\n"},
      {"above 2147483647 in the image", grid + "1 " + longRun + " 3\n"},
      {"2147483647 and 2147483648", "2147483647 2147483648\n"},
      {"above 2147483647 in the dropped line", "1 2\n3 99999999999"},
      {"leading zeros before a small value", "1 " + zeros + "5\n" + zeros + "70000 2\n"},
      {"non-numeric bytes",
       "a1;b2,c3\nx4\xff"
       "5\x80"
       "6\n"},
      {"minus signs and points", "-1 2.5\n3.-4 -.5\n"},
      {"exponent form", "1.000000000000000000e+02 2.5e-01\n3.0e+00 4.0e+01\n"},
      {"tabs", "1\t2\t3\n4\t5\t6\n"},
      {"a NUL in a line", grid + "1 2\0 3 4\n5 6"s},
      {"a NUL in a number",
       "12 34\n56\0"
       "78 90\n"s},
      {"a NUL first", "\0 1 2\n"s},
      {"NULs after a NUL", "1 2\n\0 3\0 4 5\0\n6"s},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / "in.txt";
    testsupport::WriteFile(path, c.text);
    TextImageReader one = detail::ReaderInForm(path, std::size_t{256} << 10, KernelForm::kBaseline);
    const Outcome want = ReadWith(one, 1);
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 262144u}) {
      for (int32_t threads : {1, 2, 3, 8}) {
        for (KernelForm form : RunnableKernelForms()) {
          TextImageReader reader = detail::ReaderInForm(path, chunk, form);
          ExpectSameOutcome(ReadWith(reader, threads), want,
                            std::string(c.name) + ", chunk " + std::to_string(chunk) + ", " + std::to_string(threads) +
                                " threads, " + KernelFormName(form));
        }
      }
    }
  }
}

// The samples of random texts, read in chunks on one and two threads in each
// parse form the CPU has, are those of the two-pass parse. Numbers of one to seven digits, some with
// leading zeros, sit at every offset of the 16- and 64-byte blocks the text is
// classified in: each block's runs, those going on from the block before and
// those going on into the next, next to marks, CRs and other separators.
TEST(TextReport, SamplesAgreeWithTheTwoPassParseAcrossBlockEdges) {
  TempDir dir;
  uint64_t state = 4242;
  auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };
  const char separators[] = {' ', ' ', ' ', ' ', '\t', ',', '\r', '-', '.'};
  const uint64_t digitBounds[] = {10, 100, 1000, 10000, 10000, 10000, 100000, 1000000, 10000000};
  for (int round = 0; round < 200; ++round) {
    const auto width = 1 + next(30);
    const auto height = 1 + next(12);
    std::string text(next(70), ' ');  // moves every number to another block offset
    for (uint64_t y = 0; y < height; ++y) {
      for (uint64_t x = 0; x < width; ++x) {
        const std::size_t gap = x == 0 && next(2) == 0 ? 0 : 1 + next(next(6) == 0 ? 3 : 1);
        for (std::size_t g = 0; g < gap; ++g) text += separators[next(next(6) == 0 ? 9 : 4)];
        if (next(12) == 0) text += std::string(1 + next(6), '0');
        text += std::to_string(next(digitBounds[next(9)]));
      }
      text += next(8) == 0 ? "\r\n" : "\n";
    }
    if (next(4) == 0) text += "12 3456";  // a last line without its line feed
    const reference::TextImage plain =
        reference::ReadTextImage(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    ASSERT_FALSE(plain.tooLarge) << "round " << round;
    const bool wantOk = plain.size.ok;
    const int64_t wantWidth = plain.size.width;
    const int64_t wantHeight = plain.size.height;
    const std::vector<uint16_t>& want = plain.samples;
    const std::string path = dir / "in.txt";
    testsupport::WriteFile(path, text);
    for (std::size_t chunk : {64u, 100u, 4096u, 262144u}) {
      for (int32_t threads : {1, 2}) {
        for (KernelForm form : RunnableKernelForms()) {
          const std::string name = "round " + std::to_string(round) + ", chunk " + std::to_string(chunk) + ", " +
                                   std::to_string(threads) + " threads, " + KernelFormName(form);
          TextImageReader reader = detail::ReaderInForm(path, chunk, form);
          const Outcome got = ReadWith(reader, threads);
          EXPECT_EQ(got.failure, "") << name;
          EXPECT_EQ(got.ok, wantOk) << name;
          EXPECT_EQ(got.width, wantOk ? wantWidth : 0) << name;
          EXPECT_EQ(got.height, wantOk ? wantHeight : 0) << name;
          EXPECT_TRUE(got.image == (wantOk ? want : std::vector<uint16_t>{})) << name;
        }
      }
    }
  }
}

// A file cut short after it was opened fails alike at every thread count;
// lines that disagree before the cut refuse the text without the failure.
TEST(TextReport, FileCutAfterOpeningFailsAsOnOneThread) {
  TempDir dir;
  const std::string path = dir / "in.txt";
  const struct {
    const char* name;
    std::string text;
    bool refused;
  } cases[] = {
      {"cut in the middle", std::string(40, ' ') + "1 2\n3 4\n5 6\n7 8\n", false},
      {"ragged before the cut", "1 2\n3\n" + std::string(60, ' ') + "4 5\n", true},
  };
  for (const auto& c : cases) {
    std::vector<Outcome> outcomes;
    for (int32_t threads : {1, 2, 3, 8}) {
      testsupport::WriteFile(path, c.text);
      TextImageReader reader(path, 4);
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.text.size() / 2)), 0);
      outcomes.push_back(ReadWith(reader, threads));
      ExpectSameOutcome(outcomes.back(), outcomes.front(),
                        std::string(c.name) + ", " + std::to_string(threads) + " threads");
    }
    EXPECT_EQ(outcomes.front().failure.empty(), c.refused) << c.name << ": " << outcomes.front().failure;
    EXPECT_EQ(outcomes.front().ok, false) << c.name;
  }
}

TEST(TextReport, MessagesOfRefusalsAndWarnings) {
  TextReport ragged;
  ragged.raggedLine = 4;
  ragged.raggedValues = 1;
  ragged.expectedValues = 2;
  EXPECT_EQ(
      RefusalReason(ragged, 0, 0, "a.txt"),
      "'a.txt': line 5 holds 1 value where lines 1 to 4 hold 2 each (every line must hold the same number of values)");

  TextReport lost;
  lost.lastLineValues = 1;
  lost.clamped = {1, 7};
  lost.marked = {3, 10};
  // clang-format off
  const std::vector<std::string> want = {
      "the last line has no line feed and was ignored (1 value)",
      "1 value above 65535 was stored as 65535, the first at line 2, value 4",
      "3 values right after a minus sign or a decimal point, read as separators (\"-12\" as 12, \"3.5\" as 3 and 5), "
      "the first at line 3, value 3",
  };
  // clang-format on
  EXPECT_EQ(Warnings(lost, 4), want);
  EXPECT_TRUE(Warnings(TextReport{}, 4).empty());
}

}  // namespace
