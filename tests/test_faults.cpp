// Faults around the program: outputs that cannot be created part-way through,
// inputs that are not regular files, exhausted address space, longer files
// already at the output names, missing permissions, a full file system at
// each output, the file-size limit, signals during a write, names too long,
// previews too large for a BMP file and a link at the output name. Every one
// ends as a fixed message and status (or by the signal), leaves the files
// written before it complete, never a partial or temporary file, and never
// hangs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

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

// The four outputs of an undisturbed run of the image, to compare against.
std::vector<std::string> ReferenceOutputs(const std::string& image = RingsImage()) {
  TempDir dir;
  WriteFile(dir / "in.txt", image);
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
  if (EDGESEG_EMULATOR[0] != 0) GTEST_SKIP() << "the emulator reserves more address space than the limit leaves";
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

// Every entry of dir, dot files included, with its size. An entry that goes
// away while it is listed (a running program renamed it) is left out.
std::map<std::string, uintmax_t> Listing(const std::string& dir) {
  std::map<std::string, uintmax_t> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    const bool regular = entry.is_regular_file(ec);
    const uintmax_t size = regular ? std::filesystem::file_size(entry.path(), ec) : 0;
    if (!ec) entries[entry.path().filename().string()] = size;
  }
  return entries;
}

// The outputs before `failing` (in writing order) from `outputs`, the later
// ones from `earlier` (none when it is empty), plus `others`.
std::map<std::string, uintmax_t> Expected(const std::vector<std::string>& outputs, int failing,
                                          const std::vector<std::string>& earlier,
                                          std::map<std::string, uintmax_t> others = {}) {
  for (int i = 0; i < 4; ++i) {
    if (i < failing) others[kOutputs[i]] = outputs[static_cast<size_t>(i)].size();
    else if (!earlier.empty()) others[kOutputs[i]] = earlier[static_cast<size_t>(i)].size();
  }
  return others;
}

// A tmpfs of a given size mounted on a directory for the life of the object.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, uintmax_t bytes) : path_(path) {
    const std::string command = "mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs " +
                                testsupport::Quote(path) + " 2>/dev/null";
    mounted_ = std::system(command.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) std::system(("umount " + testsupport::Quote(path_)).c_str());
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

uintmax_t Pages(uintmax_t bytes) {
  const auto page = static_cast<uintmax_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page;
}

TEST(Faults, FullFileSystemAtEachOutputLeavesNoPartialFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string small = RingsImage();
  const std::string large = LargeImage(200, 150);
  const auto smallOutputs = ReferenceOutputs(small);
  const auto largeOutputs = ReferenceOutputs(large);
  const struct {
    const char* name;
    bool earlierResult;  // a run of the small image wrote out first
    int failing;         // the output that does not fit
  } cases[] = {
      {"full at the label file", false, 0},         {"full at the input preview", false, 1},
      {"full at the region preview", false, 2},     {"full at the gradient preview", false, 3},
      {"earlier result, full at the label file", true, 0},
      {"earlier result, full at the region preview", true, 2},
  };
  for (const auto& c : cases) {
    // Room for what is on disk when the failing file is written, and for all
    // but one page of that file.
    uintmax_t pages = Pages(largeOutputs[static_cast<size_t>(c.failing)].size()) - 1;
    for (int i = 0; i < 4; ++i) {
      if (i < c.failing) pages += Pages(largeOutputs[static_cast<size_t>(i)].size());
      else if (c.earlierResult) pages += Pages(smallOutputs[static_cast<size_t>(i)].size());
    }
    TempDir dir;
    WriteFile(dir / "small.txt", small);
    WriteFile(dir / "large.txt", large);
    std::filesystem::create_directory(dir / "fs");
    SmallFileSystem fs(dir / "fs", pages * static_cast<uintmax_t>(::sysconf(_SC_PAGESIZE)));
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (mount refused)";
    if (c.earlierResult) {
      ASSERT_EQ(RunEdgeseg(dir, {"small.txt", "fs/out"}, kNoHang).status, 0) << c.name;
    }

    // One thread, so that the outputs are written one after the other and the
    // file system fills at the output the case names.
    const auto run = RunEdgeseg(dir, {"large.txt", "fs/out"}, "EDGESEG_THREADS=1 " + kNoHang);
    EXPECT_EQ(run.status, 254) << c.name;
    EXPECT_EQ(run.out, "Execution error") << c.name;
    const std::vector<std::string> none;
    EXPECT_EQ(Listing(dir / "fs"), Expected(largeOutputs, c.failing, c.earlierResult ? smallOutputs : none)) << c.name;
    for (int i = 0; i < 4; ++i) {
      const std::string path = dir / ("fs/" + std::string(kOutputs[i]));
      if (i < c.failing) {
        EXPECT_EQ(ReadFile(path), largeOutputs[static_cast<size_t>(i)]) << c.name << ": " << kOutputs[i];
      } else if (c.earlierResult) {
        EXPECT_EQ(ReadFile(path), smallOutputs[static_cast<size_t>(i)]) << c.name << ": " << kOutputs[i];
      }
    }
  }
}

TEST(Faults, FileSizeLimitIsAnExecutionError) {
  // ulimit -f counts 512-byte blocks in sh. Past the limit a write fails
  // (SIGXFSZ is ignored) instead of killing the run.
  const std::string image = LargeImage(200, 150);
  const auto outputs = ReferenceOutputs(image);
  ASSERT_LT(outputs[0].size() + 2048, outputs[1].size());
  const struct {
    const char* name;
    uintmax_t blocks;
    int failing;
  } cases[] = {
      {"limit below the label file", outputs[0].size() / 512 - 1, 0},
      {"limit between the label file and the previews", outputs[0].size() / 512 + 2, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "in.txt", image);
    const auto run = RunEdgeseg(dir, {"in.txt", "out"}, "ulimit -f " + std::to_string(c.blocks) + " && " + kNoHang);
    EXPECT_EQ(run.status, 254) << c.name;
    EXPECT_EQ(run.out, "Execution error") << c.name;
    EXPECT_EQ(Listing(dir.path()), Expected(outputs, c.failing, {}, {{"in.txt", image.size()}})) << c.name;
    if (c.failing > 0) {
      EXPECT_EQ(ReadFile(dir / "out"), outputs[0]) << c.name;
    }
  }
}

// Starts the program on input and output (absolute paths) with standard
// output discarded and the default action for the cleanup signals (a shell
// may have left SIGINT ignored for background jobs).
pid_t SpawnEdgeseg(const std::string& input, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<const char*> argv;
  if (EDGESEG_EMULATOR[0] != 0) argv.push_back(EDGESEG_EMULATOR);
  for (const char* a : {EDGESEG_BINARY, input.c_str(), output.c_str()}) argv.push_back(a);
  argv.push_back(nullptr);
  // One thread writes the outputs one after the other, in the order the
  // cases name.
  std::vector<const char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "EDGESEG_THREADS=", 16) != 0) env.push_back(*e);
  }
  env.push_back("EDGESEG_THREADS=1");
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, &attributes, const_cast<char* const*>(argv.data()),
                  const_cast<char* const*>(env.data())) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

TEST(Faults, SignalDuringAWriteLeavesNoPartialOrTemporaryFile) {
  const std::string image = LargeImage(2500, 2000);
  const auto outputs = ReferenceOutputs(image);
  const struct {
    const char* name;
    int signal;
    const char* writing;  // the temporary file whose appearance triggers the signal
    int failing;          // the output being written then, in writing order
  } cases[] = {
      {"SIGTERM while the label file is written", SIGTERM, ".out.", 0},
      {"SIGINT while the input preview is written", SIGINT, ".out_In.bmp.", 1},
      {"SIGHUP while the region preview is written", SIGHUP, ".out_Reg.bmp.", 2},
  };
  for (const auto& c : cases) {
    // A run can finish before the signal lands when the machine is busy:
    // such an attempt proves nothing and is made again.
    for (int attempt = 1;; ++attempt) {
      TempDir dir;
      WriteFile(dir / "in.txt", image);
      const pid_t pid = SpawnEdgeseg(dir / "in.txt", dir / "out");
      ASSERT_GT(pid, 0) << c.name;
      int status = 0;
      bool signalled = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (!signalled) {
          for (const auto& [name, size] : Listing(dir.path())) {
            if (name.rfind(c.writing, 0) == 0 && size > 0) {
              ::kill(pid, c.signal);
              signalled = true;
            }
          }
        }
        if (std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == c.signal;
      if (!killed && attempt < 3 && WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
      ASSERT_TRUE(signalled) << c.name << ": the run ended before the file was seen";
      EXPECT_TRUE(killed) << c.name << ": status " << status;
      // The signal can land after the file seen was renamed into place,
      // while a later one is written: the outputs are then a longer prefix
      // of the writing order, each complete, and still no temporary file.
      int written = c.failing;
      while (written < 4 && std::filesystem::exists(dir / kOutputs[written])) ++written;
      EXPECT_EQ(Listing(dir.path()), Expected(outputs, written, {}, {{"in.txt", image.size()}})) << c.name;
      for (int i = 0; i < written; ++i) EXPECT_EQ(ReadFile(dir / kOutputs[i]), outputs[static_cast<size_t>(i)]) << c.name;
      break;
    }
  }
}

TEST(Faults, OutputNamesCheckedBeforeAnyWork) {
  // The longest name is the gradient preview's, nine bytes more than OUTPUT.
  const long limit = ::pathconf(std::filesystem::temp_directory_path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 9);
  const std::string longest(static_cast<size_t>(limit - 9), 'n');
  const std::string tooLong = longest + "n";
  const auto outputs = ReferenceOutputs();
  const std::string image = RingsImage();
  {
    TempDir dir;
    WriteFile(dir / "in.txt", image);
    const auto run = RunEdgeseg(dir, {"in.txt", tooLong}, kNoHang);
    EXPECT_EQ(run.status, 254);
    EXPECT_EQ(run.out, "Execution error");
    EXPECT_EQ(Listing(dir.path()), (std::map<std::string, uintmax_t>{{"in.txt", image.size()}}));
  }
  {
    TempDir dir;
    WriteFile(dir / "in.txt", image);
    const auto run = RunEdgeseg(dir, {"in.txt", longest}, kNoHang);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    std::map<std::string, uintmax_t> expected{{"in.txt", image.size()}};
    for (int i = 0; i < 4; ++i) expected[longest + (kOutputs[i] + 3)] = outputs[static_cast<size_t>(i)].size();
    EXPECT_EQ(Listing(dir.path()), expected);
  }
}

TEST(Faults, LinkAtTheOutputNameIsReplacedNotFollowed) {
  const auto outputs = ReferenceOutputs();
  const std::string image = RingsImage();
  TempDir dir;
  WriteFile(dir / "in.txt", image);
  WriteFile(dir / "target", "planted");
  std::filesystem::create_symlink(dir / "target", dir / "out");
  std::filesystem::create_symlink(dir / "target", dir / "out_Reg.bmp");
  const auto run = RunEdgeseg(dir, {"in.txt", "out"}, kNoHang);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Listing(dir.path()), Expected(outputs, 4, {}, {{"in.txt", image.size()}, {"target", 7}}));
  EXPECT_EQ(ReadFile(dir / "target"), "planted");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "out"));
  EXPECT_EQ(ReadFile(dir / "out"), outputs[0]);
  EXPECT_EQ(ReadFile(dir / "out_Reg.bmp"), outputs[2]);
}

TEST(Faults, PreviewsTooLargeForABmpFileAreRefusedBeforeAnyWork) {
  if (EDGESEG_TEST_ASAN || EDGESEG_TEST_TSAN) {
    GTEST_SKIP() << "a 2 GiB input is too slow and too large under a sanitizer";
  }
  if (EDGESEG_EMULATOR[0] != 0) GTEST_SKIP() << "a 2 GiB input is too slow under the emulator";
  // 32768 x 32769 pixels: 4 bytes each do not fit the 32-bit BMP size. The
  // text needs 2 bytes per pixel, 2 GiB.
  TempDir dir;
  const std::filesystem::space_info space = std::filesystem::space(dir.path());
  if (space.available < (uintmax_t{5} << 30)) GTEST_SKIP() << "needs 5 GiB free for a 2 GiB input";
  constexpr int kWidth = 32768;
  constexpr int kHeight = 32769;
  std::string line;
  for (int c = 0; c < kWidth; ++c) line += c + 1 < kWidth ? "0 " : "0\n";
  {
    std::ofstream out(dir / "huge.txt", std::ios::binary);
    for (int r = 0; r < kHeight; ++r) out.write(line.data(), static_cast<std::streamsize>(line.size()));
    ASSERT_TRUE(out.good());
  }
  const uintmax_t size = uintmax_t{kHeight} * line.size();
  const auto run = RunEdgeseg(dir, {"huge.txt", "out"}, kNoHang);
  EXPECT_EQ(run.status, 254);
  EXPECT_EQ(run.out, "Execution error");
  EXPECT_EQ(Listing(dir.path()), (std::map<std::string, uintmax_t>{{"huge.txt", size}}));
}

}  // namespace
