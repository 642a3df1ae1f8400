// Faults around the program: outputs that cannot be created part-way through,
// inputs that are not regular files, exhausted address space, longer files
// already at the output names and missing permissions. Every one ends as a
// fixed message and status, leaves the files written before it complete and
// never hangs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#define EDGESEG_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EDGESEG_TEST_ASAN 1
#endif
#endif
#ifndef EDGESEG_TEST_ASAN
#define EDGESEG_TEST_ASAN 0
#endif
#if defined(__SANITIZE_THREAD__)
#define EDGESEG_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define EDGESEG_TEST_TSAN 1
#endif
#endif
#ifndef EDGESEG_TEST_TSAN
#define EDGESEG_TEST_TSAN 0
#endif

namespace {

using testsupport::ReadFile;
using testsupport::RunEdgeseg;
using testsupport::TempDir;
using testsupport::WriteFile;

// A hung run is killed and shows up as status 124, not as a stuck suite.
const std::string kNoHang = "timeout 60 ";

const char* const kOutputs[] = {"out", "out_In.bmp", "out_Reg.bmp", "out_Grad.bmp"};

// A 48 x 40 image with two bright rings on a noisy background, so that the
// label file holds regions and not only zeros.
std::string RingsImage() {
  std::string text;
  unsigned noise = 12345;
  for (int r = 0; r < 40; ++r) {
    for (int c = 0; c < 48; ++c) {
      noise = noise * 1103515245u + 12345u;
      const int d1 = (r - 13) * (r - 13) + (c - 13) * (c - 13);
      const int d2 = (r - 24) * (r - 24) + (c - 33) * (c - 33);
      const bool ring = (d1 >= 64 && d1 <= 100) || (d2 >= 81 && d2 <= 121);
      text += std::to_string((ring ? 3000 : 700) + static_cast<int>((noise >> 16) % 13));
      text += c + 1 < 48 ? ' ' : '\n';
    }
  }
  return text;
}

// The four outputs of an undisturbed run of RingsImage, to compare against.
std::vector<std::string> ReferenceOutputs() {
  TempDir dir;
  WriteFile(dir / "in.txt", RingsImage());
  const auto run = RunEdgeseg(dir, {"in.txt", "out"}, kNoHang);
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> files;
  for (const char* name : kOutputs) files.push_back(ReadFile(dir / name));
  return files;
}

TEST(Faults, ReferenceRunFindsRegions) {
  const auto files = ReferenceOutputs();
  EXPECT_NE(files[0].find_first_of("123456789"), std::string::npos);
  EXPECT_EQ(files[1].size(), 54u + 4u * 48u * 40u);
  EXPECT_EQ(files[3].size(), 54u + 4u * 47u * 39u);
}

struct BlockedCase {
  const char* name;
  const char* blocked;  // made a directory before the run
  int written;          // outputs (in writing order) that must be there, complete
};

// With several threads the outputs are written concurrently (each file in
// order by one thread): after a failure the outputs started before it are
// complete, and a later one is either not there or, when its writer had
// already started, complete. No file is left half-written by another
// writer's failure. One thread stops at the failure.

TEST(Faults, OutputThatCannotBeCreatedKeepsTheEarlierFilesComplete) {
  const auto reference = ReferenceOutputs();
  const BlockedCase cases[] = {
      {"region file is a directory", "out", 0},
      {"input preview is a directory", "out_In.bmp", 1},
      {"region preview is a directory", "out_Reg.bmp", 2},
      {"gradient preview is a directory", "out_Grad.bmp", 3},
  };
  for (const bool oneThread : {true, false}) {
    for (const auto& c : cases) {
      TempDir dir;
      WriteFile(dir / "in.txt", RingsImage());
      std::filesystem::create_directory(dir / c.blocked);
      const std::string threads = oneThread ? "EDGESEG_THREADS=1 " : "EDGESEG_THREADS=4 ";
      const auto run = RunEdgeseg(dir, {"in.txt", "out"}, threads + kNoHang);
      EXPECT_EQ(run.status, 254) << c.name;
      EXPECT_EQ(run.out, "Execution error") << c.name;
      for (int i = 0; i < 4; ++i) {
        const std::string path = dir / kOutputs[i];
        if (kOutputs[i] == std::string(c.blocked)) {
          EXPECT_TRUE(std::filesystem::is_directory(path)) << c.name;
        } else if (i < c.written || (!oneThread && std::filesystem::exists(path))) {
          EXPECT_EQ(ReadFile(path), reference[static_cast<size_t>(i)]) << c.name << ": " << kOutputs[i];
        } else {
          // One thread writes the files in turn and stops at the failure.
          EXPECT_FALSE(std::filesystem::exists(path)) << c.name << ": " << kOutputs[i];
        }
      }
    }
  }
}

TEST(Faults, InputThatIsNotARegularFileIsRefusedWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir / "socket";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  // A FIFO without a writer would block a plain open; /dev/zero never ends.
  for (const std::string& input : {dir / "fifo", dir / "socket", std::string("/dev/zero")}) {
    const auto run = RunEdgeseg(dir, {input, "out"}, kNoHang);
    EXPECT_EQ(run.status, 254) << input;
    EXPECT_EQ(run.out, "Execution error") << input;
    for (const char* name : kOutputs) EXPECT_FALSE(std::filesystem::exists(dir / name)) << input << ": " << name;
  }
}

// width x height samples in the text format, about 4.7 bytes per sample.
std::string LargeImage(int width, int height) {
  std::string text;
  text.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 5);
  char digits[8];
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const auto end = std::to_chars(digits, digits + sizeof digits, (r * 7 + c * 13) % 4096).ptr;
      text.append(digits, end);
      text += c + 1 < width ? ' ' : '\n';
    }
  }
  return text;
}

TEST(Faults, ExhaustedAddressSpaceIsAnExecutionError) {
  if (EDGESEG_TEST_ASAN || EDGESEG_TEST_TSAN) {
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
  }
  // A 3000 x 3000 image needs well over 100 MB; 64 MB lets the program start
  // but not finish.
  TempDir dir;
  WriteFile(dir / "big.txt", LargeImage(3000, 3000));
  const auto limited = RunEdgeseg(dir, {"big.txt", "out"}, "ulimit -v 65536 && " + kNoHang);
  EXPECT_EQ(limited.status, 254);
  EXPECT_EQ(limited.out, "Execution error");

  const auto unlimited = RunEdgeseg(dir, {"big.txt", "out"}, kNoHang);
  EXPECT_EQ(unlimited.status, 0);
  EXPECT_EQ(unlimited.out, "");
  EXPECT_EQ(std::filesystem::file_size(dir / "out_In.bmp"), 54u + 4u * 3000u * 3000u);
  EXPECT_EQ(std::filesystem::file_size(dir / "out_Grad.bmp"), 54u + 4u * 2999u * 2999u);
}

TEST(Faults, LongerFilesAtTheOutputNamesAreReplacedWhole) {
  const auto reference = ReferenceOutputs();
  TempDir dir;
  WriteFile(dir / "in.txt", RingsImage());
  for (const char* name : kOutputs) WriteFile(dir / name, std::string(1 << 20, 'x'));
  const auto run = RunEdgeseg(dir, {"in.txt", "out"}, kNoHang);
  EXPECT_EQ(run.status, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ReadFile(dir / kOutputs[i]), reference[static_cast<size_t>(i)]) << kOutputs[i];
}

TEST(Faults, MissingPermissions) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads and writes regardless of permissions";
  TempDir dir;
  WriteFile(dir / "in.txt", RingsImage());

  // The input exists but cannot be opened.
  ::chmod((dir / "in.txt").c_str(), 0);
  const auto unreadable = RunEdgeseg(dir, {"in.txt", "out"}, kNoHang);
  EXPECT_EQ(unreadable.status, 254);
  EXPECT_EQ(unreadable.out, "Execution error");
  ::chmod((dir / "in.txt").c_str(), 0600);

  // The output directory cannot be written: nothing appears in it.
  std::filesystem::create_directory(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0500);
  const auto locked = RunEdgeseg(dir, {"in.txt", "locked/out"}, kNoHang);
  EXPECT_EQ(locked.status, 254);
  EXPECT_EQ(locked.out, "Execution error");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "locked"));
  ::chmod((dir / "locked").c_str(), 0700);
}

}  // namespace
