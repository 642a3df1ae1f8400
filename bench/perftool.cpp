// Helper of bench/run.sh (not a benchmark):
//   perftool gen KIND WIDTH HEIGHT PATH   writes a deterministic text image
//   perftool floor INPUT BYTES DIR        prints the I/O floor in seconds
//   perftool time OUT COMMAND [ARGS...]   runs COMMAND and writes its user
//                                         and system CPU seconds and peak
//                                         resident kilobytes to OUT
// KIND is "realistic" (smooth background, noise, filled blobs and rings),
// "corridor" (one zero corridor snaking up the image between strong walls,
// which the background growth must follow), "comb" (many vertical arms
// joined only along the bottom, which the labelling must merge), "checker"
// (a checkerboard of 2 x 2 pixel squares: its gradient mask is a checkerboard
// of edges whose zeros join only diagonally, the background growth's most
// fragmented case) or "noise" (every sample independent and uniform).
// The floor is one read of INPUT from the page cache plus writing BYTES, split
// like the four outputs, into four new files in DIR (left there).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/images.h"

namespace {

using namespace benchimages;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One read of the input through a reused buffer, then BYTES written from a
// reused buffer into four new files sized like the outputs (one text file
// and three previews; the split does not change the byte count).
int Floor(const char* input, int64_t bytes, const std::string& dir) {
  std::vector<char> buffer(size_t{1} << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  const int in = ::open(input, O_RDONLY);
  if (in < 0) return 1;
  while (::read(in, buffer.data(), buffer.size()) > 0) {
  }
  ::close(in);
  const double readSeconds = Seconds(start);

  const auto writeStart = std::chrono::steady_clock::now();
  const int64_t parts[4] = {bytes - 3 * (bytes / 4), bytes / 4, bytes / 4, bytes / 4};
  for (int i = 0; i < 4; ++i) {
    const std::string path = dir + "/floor_" + std::to_string(i) + "_" + std::to_string(::getpid());
    if (::access(path.c_str(), F_OK) == 0) return 1;  // must be a new file
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return 1;
    for (int64_t left = parts[i]; left > 0;) {
      const ssize_t r = ::write(out, buffer.data(), static_cast<size_t>(std::min<int64_t>(left, int64_t(buffer.size()))));
      if (r <= 0) return 1;
      left -= r;
    }
    ::close(out);
  }
  const double writeSeconds = Seconds(writeStart);
  std::printf("%.4f %.4f %.4f\n", readSeconds + writeSeconds, readSeconds, writeSeconds);
  return 0;
}

// GNU time prints CPU seconds cut to two decimals, 10 ms at a time, which
// is 0.6 ms per megapixel at 4096 x 4096: the child's own resource use to
// the microsecond instead. Returns the child's exit status.
int Time(const char* out, char** command) {
  const pid_t child = ::fork();
  if (child < 0) return 125;
  if (child == 0) {
    ::execvp(command[0], command);
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 125;
  }
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  FILE* file = std::fopen(out, "w");
  if (file == nullptr) return 125;
  std::fprintf(file, "%.6f %.6f %ld\n", seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss);
  if (std::fclose(file) != 0) return 125;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "gen") == 0) {
    const std::string kind = argv[2];
    const auto w = static_cast<int32_t>(std::atoi(argv[3]));
    const auto h = static_cast<int32_t>(std::atoi(argv[4]));
    if (w < 4 || h < 4) return 2;
    Image img;
    if (kind == "realistic") {
      img = Realistic(w, h);
    } else if (kind == "corridor") {
      img = Corridor(w, h);
    } else if (kind == "comb") {
      img = Comb(w, h);
    } else if (kind == "checker") {
      img = Checker(w, h);
    } else if (kind == "noise") {
      img = UniformNoise(w, h);
    } else {
      return 2;
    }
    return WriteText(img, w, h, argv[5]);
  }
  if (argc == 5 && std::strcmp(argv[1], "floor") == 0) return Floor(argv[2], std::atoll(argv[3]), argv[4]);
  if (argc >= 4 && std::strcmp(argv[1], "time") == 0) return Time(argv[2], argv + 3);
  std::fprintf(stderr, "usage: perftool gen realistic|corridor|comb|checker|noise WIDTH HEIGHT PATH\n"
                       "       perftool floor INPUT BYTES DIR\n"
                       "       perftool time OUT COMMAND [ARGS...]\n");
  return 2;
}
