// Helper of bench/run.sh (not a benchmark):
//   perftool gen KIND WIDTH HEIGHT PATH   writes a deterministic image: as
//                                         text, or as a 16-bit binary PGM
//                                         when PATH ends in ".pgm"
//   perftool floor INPUT BYTES DIR [--threads T] [--keep]
//                                         prints the I/O floor: "SECONDS T"
//   perftool floor-threads                prints the thread counts the
//                                         floor tries, one a line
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
//
// The floor is the parallel floor: INPUT (expected in the page cache) read
// by T threads in 1 MiB preads, then BYTES written into four new files in
// DIR, allocated ahead (fallocate), by T threads taking 1 MiB pwrites in
// turn across the four files. BYTES is the outputs' total, split evenly,
// or the four outputs' sizes "TEXT,IN,REG,GRAD". T is 1, 2, 4, 8 or the
// CPUs the process may use (sched_getaffinity), never more than those.
// With --threads T, one measurement at T (what bench/run.sh times as a
// process, like the command); without, one at each count and the fastest
// printed. The files are removed after the clock stops, unless --keep
// leaves them for the caller to remove (only with --threads).
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/images.h"

namespace {

using namespace benchimages;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Binary 16-bit PGM (maxval 4095, samples big-endian) of the image, from
// which bench/run.sh makes the other formats without parsing the text.
int WritePgm(const Image& img, int32_t w, int32_t h, const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return 1;
  std::fprintf(f, "P5\n%d %d\n4095\n", w, h);
  std::vector<unsigned char> bytes(img.size() * 2);
  for (size_t i = 0; i < img.size(); ++i) {
    bytes[2 * i] = static_cast<unsigned char>(img[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(img[i] & 0xff);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  return std::fclose(f) == 0 ? 0 : 1;
}

// The CPUs this process may run on (taskset, cgroup cpusets), not the
// machine's: under `taskset -c 0,1` a floor with more threads than two
// would only time them queueing for the same two CPUs.
int AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The thread counts the floor tries: 1, 2, 4, 8 and every allowed CPU,
// none above the allowed CPUs.
std::vector<int> FloorThreadCounts() {
  const int cpus = AllowedCpus();
  std::vector<int> counts;
  for (const int t : {1, 2, 4, 8, cpus}) {
    if (t <= cpus && std::find(counts.begin(), counts.end(), t) == counts.end()) counts.push_back(t);
  }
  std::sort(counts.begin(), counts.end());
  return counts;
}

constexpr int64_t kChunk = int64_t{1} << 20;

// Runs work(0) .. work(threads - 1) at once, the calling thread taking
// the last share so that one thread means no thread started at all.
template <typename Work>
void OnThreads(int threads, const Work& work) {
  std::vector<std::thread> pool;
  for (int i = 0; i + 1 < threads; ++i) pool.emplace_back(work, i);
  work(threads - 1);
  for (auto& t : pool) t.join();
}

// The input read by THREADS threads, each taking the next 1 MiB pread, as a
// parallel reader would; the file is expected in the page cache.
bool ReadInput(const char* input, int threads) {
  const int in = ::open(input, O_RDONLY);
  if (in < 0) return false;
  struct stat info {};
  if (::fstat(in, &info) != 0) {
    ::close(in);
    return false;
  }
  const int64_t size = info.st_size;
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  OnThreads(threads, [&](int) {
    std::vector<char> buffer(static_cast<size_t>(kChunk));
    for (int64_t offset; (offset = next.fetch_add(kChunk)) < size;) {
      if (::pread(in, buffer.data(), buffer.size(), offset) <= 0) failed = true;
    }
  });
  ::close(in);
  return !failed;
}

// The four output sizes written by THREADS threads into four new files
// allocated ahead, as the command writes its outputs at once: the 1 MiB
// pieces go round the files in turn (file 0's first, file 1's first, ...,
// file 0's second, ...) and each thread takes the next piece. CREATED
// tells which files this call made, the only ones its caller may remove.
bool WriteOutputs(const std::vector<std::string>& paths, const int64_t (&sizes)[4], int threads, bool (&created)[4]) {
  int fds[4] = {-1, -1, -1, -1};
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) {
    fds[i] = ::open(paths[static_cast<size_t>(i)].c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    created[i] = fds[i] >= 0;
    ok = created[i] && (sizes[i] == 0 || ::fallocate(fds[i], 0, 0, sizes[i]) == 0);
  }
  struct Piece {
    int fd;
    int64_t offset, length;
  };
  std::vector<Piece> pieces;
  for (int64_t offset = 0; ok; offset += kChunk) {
    const size_t before = pieces.size();
    for (int i = 0; i < 4; ++i) {
      if (offset < sizes[i]) pieces.push_back({fds[i], offset, std::min(kChunk, sizes[i] - offset)});
    }
    if (pieces.size() == before) break;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{!ok};
  if (ok) {
    OnThreads(threads, [&](int) {
      const std::vector<char> buffer(static_cast<size_t>(kChunk), 'x');
      for (size_t k; (k = next.fetch_add(1)) < pieces.size();) {
        const Piece& p = pieces[k];
        if (::pwrite(p.fd, buffer.data(), static_cast<size_t>(p.length), p.offset) != p.length) failed = true;
      }
    });
  }
  for (const int fd : fds) {
    if (fd >= 0 && ::close(fd) != 0) failed = true;
  }
  return !failed;
}

// One measurement of the floor with THREADS threads: prints its seconds,
// the reading's and the writing's. The files are left for the caller when
// KEEP, else removed after the clock stops.
int FloorOnce(const char* input, const int64_t (&sizes)[4], const std::string& dir, int threads, bool keep,
              double& seconds) {
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(dir + "/floor_" + std::to_string(i) + "_" + std::to_string(::getpid()));
  const auto start = std::chrono::steady_clock::now();
  if (!ReadInput(input, threads)) return 1;
  const double readSeconds = Seconds(start);
  const auto writeStart = std::chrono::steady_clock::now();
  bool created[4] = {false, false, false, false};
  const bool written = WriteOutputs(paths, sizes, threads, created);
  const double writeSeconds = Seconds(writeStart);
  seconds = readSeconds + writeSeconds;
  for (size_t i = 0; i < 4; ++i) {
    if (created[i] && (!keep || !written)) ::unlink(paths[i].c_str());
  }
  if (!written) return 1;
  std::fprintf(stderr, "threads %d: %.4f s (read %.4f, write %.4f)\n", threads, seconds, readSeconds, writeSeconds);
  return 0;
}

// BYTES is the outputs' total, split in four even parts, or their four
// sizes "TEXT,IN,REG,GRAD", split as the command splits them.
bool ParseSizes(const char* text, int64_t (&sizes)[4]) {
  long long v[4] = {0, 0, 0, 0};
  char end = 0;
  if (std::sscanf(text, "%lld,%lld,%lld,%lld%c", &v[0], &v[1], &v[2], &v[3], &end) == 4) {
    for (int i = 0; i < 4; ++i) sizes[i] = v[i];
  } else if (std::sscanf(text, "%lld%c", &v[0], &end) == 1) {
    sizes[0] = v[0] - 3 * (v[0] / 4);
    sizes[1] = sizes[2] = sizes[3] = v[0] / 4;
  } else {
    return false;
  }
  return std::all_of(std::begin(sizes), std::end(sizes), [](int64_t s) { return s >= 0; });
}

// perftool floor INPUT BYTES DIR [--threads T] [--keep]: with T, one
// measurement at T threads (bench/run.sh times this process as a whole);
// without, one measurement at each of FloorThreadCounts() and the fastest
// printed. Prints "SECONDS T".
int Floor(int argc, char** argv) {
  int64_t sizes[4];
  if (argc < 5 || !ParseSizes(argv[3], sizes)) return 2;
  std::vector<int> counts = FloorThreadCounts();
  bool keep = false;
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) >= 1) {
      counts = {std::atoi(argv[++i])};
    } else {
      return 2;
    }
  }
  if (keep && counts.size() > 1) return 2;  // the files of each count would collide
  double best = 0;
  int bestThreads = 0;
  for (const int threads : counts) {
    double seconds = 0;
    if (FloorOnce(argv[2], sizes, argv[4], threads, keep, seconds) != 0) return 1;
    if (bestThreads == 0 || seconds < best) best = seconds, bestThreads = threads;
  }
  std::printf("%.4f %d\n", best, bestThreads);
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
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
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
    const std::string path = argv[5];
    const bool pgm = path.size() > 4 && path.compare(path.size() - 4, 4, ".pgm") == 0;
    return pgm ? WritePgm(img, w, h, argv[5]) : WriteText(img, w, h, argv[5]);
  }
  if (argc >= 5 && std::strcmp(argv[1], "floor") == 0) return Floor(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "floor-threads") == 0) {
    for (const int t : FloorThreadCounts()) std::printf("%d\n", t);
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "time") == 0) return Time(argv[2], argv + 3);
  std::fprintf(stderr,
               "usage: perftool gen realistic|corridor|comb|checker|noise WIDTH HEIGHT PATH\n"
               "       perftool floor INPUT BYTES|TEXT,IN,REG,GRAD DIR [--threads T] [--keep]\n"
               "       perftool floor-threads\n"
               "       perftool time OUT COMMAND [ARGS...]\n");
  return 2;
}
