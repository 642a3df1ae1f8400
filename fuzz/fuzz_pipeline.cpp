// The whole program on any bytes as its input file, for images up to 64 x 64:
// the status and message must be the ones the text calls for, and a
// successful run must leave a well-formed label file (same size, regions
// numbered 1..N without gaps in raster order of their first pixels, each one
// 8-connected region of more than 10 pixels) and three BMP files of exactly
// the size their pictures need.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "driver/run.h"
#include "engine/threshold.h"
#include "imagefile/detect.h"
#include "reference/textimage.h"

namespace {

namespace reference = edgeseg::reference;

constexpr int64_t kMaxSide = 64;
constexpr size_t kMaxBytes = 64 * 1024;

// One working directory for the whole process, in memory when possible. The
// path lives in a plain array so that the clean-up at exit can still read it.
char gWorkDir[64];

void RemoveWorkDir() {
  std::error_code ec;
  std::filesystem::remove_all(gWorkDir, ec);
}

std::filesystem::path WorkDir() {
  if (gWorkDir[0] == 0) {
    std::snprintf(gWorkDir, sizeof gWorkDir, "%s/edgeseg-fuzz-XXXXXX",
                  access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    if (::mkdtemp(gWorkDir) == nullptr) std::abort();
    std::atexit(RemoveWorkDir);
  }
  return gWorkDir;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  FUZZ_CHECK(out.good(), "input file written");
}

// Runs the program with standard output sent to a file; returns the status
// and leaves what it printed in `printed`.
int RunCaptured(const std::string& input, const std::string& output, std::string& printed) {
  const std::filesystem::path capture = WorkDir() / "stdout";
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(saved >= 0 && fd >= 0, "standard output redirected");
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  const char* const argv[] = {"edgeseg", input.c_str(), output.c_str(), nullptr};
  const int status = edgeseg::driver::Run(3, argv);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  printed = ReadAll(capture);
  return status;
}

uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

void CheckBmp(const std::filesystem::path& path, int64_t width, int64_t height) {
  const std::string bmp = ReadAll(path);
  FUZZ_CHECK(static_cast<int64_t>(bmp.size()) == 54 + 4 * width * height, "BMP size 54 + 4 w h");
  FUZZ_CHECK(bmp[0] == 'B' && bmp[1] == 'M', "BMP signature");
  FUZZ_CHECK(Le32(bmp, 2) == bmp.size(), "BMP file size field");
  FUZZ_CHECK(Le32(bmp, 18) == width && Le32(bmp, 22) == height, "BMP width and height fields");
}

// Reads the label file back and checks the numbering and the regions.
void CheckLabels(const std::filesystem::path& path, int64_t width, int64_t height) {
  const std::string text = ReadAll(path);
  const auto* d = reinterpret_cast<const unsigned char*>(text.data());
  const reference::TextImageSize size = reference::ScanTextImageSize(d, text.size());
  FUZZ_CHECK(size.ok && size.width == width && size.height == height, "label file has the input's size");
  const reference::ParsedRuns parse = reference::ParseTextImage(d, text.size(), width * height);
  FUZZ_CHECK(parse.outcome == reference::ParseOutcome::kComplete, "label file holds every label");
  const std::vector<uint16_t>& labels = parse.samples;

  // The writer's form exactly: decimal, one space between values, a line feed
  // after every row, nothing else.
  std::string expected;
  for (int64_t r = 0; r < height; ++r)
    for (int64_t c = 0; c < width; ++c) {
      expected += std::to_string(labels[static_cast<size_t>(r * width + c)]);
      expected += c + 1 < width ? ' ' : '\n';
    }
  FUZZ_CHECK(text == expected, "label file in the writer's form");

  // Numbered 1..N in raster order of first pixels: each new label is one more
  // than the largest seen so far.
  uint32_t largest = 0;
  for (uint16_t label : labels) {
    FUZZ_CHECK(label <= largest + 1, "labels without gaps in raster order of first pixels");
    if (label > largest) largest = label;
  }

  // Each label is one 8-connected region of more than 10 pixels, and no two
  // different labels touch (the eroded mask is all one value, so touching
  // pixels belong to one region).
  std::vector<bool> seen(labels.size(), false);
  std::vector<bool> labelDone(largest + 1, false);
  std::vector<int64_t> stack;
  for (int64_t start = 0; start < width * height; ++start) {
    const uint16_t label = labels[static_cast<size_t>(start)];
    if (label == 0 || seen[static_cast<size_t>(start)]) continue;
    FUZZ_CHECK(!labelDone[label], "a label is one connected region");
    labelDone[label] = true;
    int64_t pixels = 0;
    stack.assign(1, start);
    seen[static_cast<size_t>(start)] = true;
    while (!stack.empty()) {
      const int64_t k = stack.back();
      stack.pop_back();
      ++pixels;
      const int64_t r = k / width;
      const int64_t c = k % width;
      FUZZ_CHECK(r > 0 && r < height - 1 && c > 0 && c < width - 1, "the frame is background");
      for (int64_t dr = -1; dr <= 1; ++dr)
        for (int64_t dc = -1; dc <= 1; ++dc) {
          const int64_t j = (r + dr) * width + (c + dc);
          const uint16_t other = labels[static_cast<size_t>(j)];
          if (other == 0) continue;
          FUZZ_CHECK(other == label, "different regions do not touch");
          if (!seen[static_cast<size_t>(j)]) {
            seen[static_cast<size_t>(j)] = true;
            stack.push_back(j);
          }
        }
    }
    FUZZ_CHECK(pixels > 10, "every region holds more than 10 pixels");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxBytes) return 0;
  const reference::TextImageSize want = reference::ScanTextImageSize(data, size);
  if (want.width > kMaxSide || want.height > kMaxSide) return 0;
  // The image formats the program reads have their own target; the ones it
  // refuses by their signature must be refused here too.
  const edgeseg::imagefile::Format format = edgeseg::imagefile::DetectFormat(data, size);
  if (format != edgeseg::imagefile::Format::kText && edgeseg::imagefile::IsReadable(format)) return 0;
  const bool refusedFormat = format != edgeseg::imagefile::Format::kText;

  const std::filesystem::path dir = WorkDir();
  const std::string input = (dir / "in.txt").string();
  const std::string output = (dir / "out").string();
  const std::string previews[] = {output + "_In.bmp", output + "_Reg.bmp", output + "_Grad.bmp"};
  std::filesystem::remove(output);
  for (const auto& p : previews) std::filesystem::remove(p);
  WriteAll(input, data, size);

  std::string printed;
  const int status = RunCaptured(input, output, printed);

  // What the run must report, from the reference reading of the input.
  int expectedStatus = edgeseg::driver::kSuccess;
  const char* expectedMessage = "";
  if (refusedFormat || !want.ok || want.width * want.height == 0) {
    expectedStatus = edgeseg::driver::kRejected;
    expectedMessage = "Wrong input file format";
  } else if (reference::ParseTextImage(data, size, want.width * want.height).outcome !=
                 reference::ParseOutcome::kComplete ||
             want.width < 4 || want.height < 4) {
    expectedStatus = edgeseg::driver::kFailed;
    expectedMessage = "Execution error";
  }
  FUZZ_CHECK(status == expectedStatus, "exit status");
  FUZZ_CHECK(printed == expectedMessage, "message on standard output");

  if (status != edgeseg::driver::kSuccess) {
    // Every refusal and failure here comes before the first output file.
    FUZZ_CHECK(!std::filesystem::exists(output), "no label file after a refusal");
    for (const auto& p : previews) FUZZ_CHECK(!std::filesystem::exists(p), "no preview after a refusal");
    return 0;
  }
  CheckLabels(output, want.width, want.height);
  CheckBmp(previews[0], want.width, want.height);
  CheckBmp(previews[1], want.width, want.height);
  CheckBmp(previews[2], want.width - 1, want.height - 1);
  return 0;
}
