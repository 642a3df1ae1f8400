// Faults around the program: names that cannot take their file at any of the
// four outputs, image files and planted names at the output names, inputs
// that are not regular files or cannot be read, exhausted address space,
// longer files already at the output names, a full file system and the
// file-size limit at any point, signals at any moment, concurrent runs into
// one name, names too long, previews too large for a BMP file, a link at
// the output name, and hostile or damaged inputs (PNG checksums and huge
// ancillary chunks, TIFF directory chains, a NUL byte, a file shorter than
// its size). Every one ends as a fixed message and status (or by the
// signal), never hangs, and leaves the four names holding one whole set: the
// earlier one after a failure, the new one after success, never a mix and
// never a temporary file. The output cases run at one and at four threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>
#include <sys/wait.h>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ImageWriters.h"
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
// label file holds regions and not only zeros: its samples, and as text.
std::vector<uint16_t> RingSamples() {
  std::vector<uint16_t> samples;
  unsigned noise = 12345;
  for (int r = 0; r < 40; ++r) {
    for (int c = 0; c < 48; ++c) {
      noise = noise * 1103515245u + 12345u;
      const int d1 = (r - 13) * (r - 13) + (c - 13) * (c - 13);
      const int d2 = (r - 24) * (r - 24) + (c - 33) * (c - 33);
      const bool ring = (d1 >= 64 && d1 <= 100) || (d2 >= 81 && d2 <= 121);
      samples.push_back(static_cast<uint16_t>((ring ? 3000 : 700) + static_cast<int>((noise >> 16) % 13)));
    }
  }
  return samples;
}

std::string RingsImage() {
  std::string text;
  const std::vector<uint16_t> samples = RingSamples();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    text += std::to_string(samples[i]);
    text += (i + 1) % 48 != 0 ? ' ' : '\n';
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
    if (i < failing)
      others[kOutputs[i]] = outputs[static_cast<size_t>(i)].size();
    else if (!earlier.empty())
      others[kOutputs[i]] = earlier[static_cast<size_t>(i)].size();
  }
  return others;
}

// A tmpfs of a given size mounted on a directory for the life of the object.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, uintmax_t bytes) : path_(path) {
    const std::string command =
        "mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs " + testsupport::Quote(path) + " 2>/dev/null";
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

// The thread counts every output case runs at: the four outputs written one
// after the other, or all at once.
const char* const kThreadSettings[] = {"EDGESEG_THREADS=1 ", "EDGESEG_THREADS=4 "};

using Outputs = std::vector<std::string>;

// The earlier result at the output names, and the image (and outputs) of the
// run under test: different images, so that every file tells which run made
// it.
const Outputs& EarlierOutputs() {
  static const Outputs outputs = ReferenceOutputs(RingsImage());
  return outputs;
}
const std::string& NewImage() {
  static const std::string image = LargeImage(200, 150);
  return image;
}
const Outputs& NewOutputs() {
  static const Outputs outputs = ReferenceOutputs(NewImage());
  return outputs;
}

void PutEarlierSet(const std::string& dir) {
  for (int i = 0; i < 4; ++i) WriteFile(dir + "/" + kOutputs[i], EarlierOutputs()[static_cast<size_t>(i)]);
}

struct NamedSet {
  const char* name;
  const Outputs* outputs;
};

// Which set the four names in dir hold ("earlier", "new", ...), or, for a
// mixed or partial set, what each name holds. The name `skip` (a blocked
// one) is left out.
std::string SetState(const std::string& dir, const std::vector<NamedSet>& sets, int skip = -1) {
  std::vector<std::string> held;
  for (int i = 0; i < 4; ++i) {
    if (i == skip) continue;
    const std::string path = dir + "/" + kOutputs[i];
    std::string what = std::filesystem::exists(path) ? "other" : "absent";
    if (what == "other") {
      const std::string bytes = ReadFile(path);
      for (const NamedSet& set : sets) {
        if (bytes == (*set.outputs)[static_cast<size_t>(i)]) what = set.name;
      }
    }
    held.push_back(what);
  }
  if (std::all_of(held.begin(), held.end(), [&](const std::string& w) { return w == held[0]; })) return held[0];
  std::string mixed = "mixed:";
  for (const std::string& w : held) mixed += " " + w;
  return mixed;
}

// Temporary files (".NAME.XXXXXX") left in dir; the runner's own .stdout and
// .stderr do not count.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& [name, size] : Listing(dir)) {
    if (name[0] == '.' && name != ".stdout" && name != ".stderr") names.push_back(name);
  }
  return names;
}

// A name that cannot take its file, at any of the four outputs: the run is
// refused before anything is written, without waiting for a FIFO's reader,
// and the earlier set stays whole.
TEST(Faults, BlockedNameAtAnyOfTheFourKeepsTheEarlierSet) {
  const struct {
    const char* name;
    void (*make)(const std::string& dir, const std::string& path);
  } kinds[] = {
      {"directory", [](const std::string&, const std::string& p) { std::filesystem::create_directory(p); }},
      {"FIFO without a reader", [](const std::string&, const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
      {"link to a device",
       [](const std::string&, const std::string& p) { std::filesystem::create_symlink("/dev/null", p); }},
      {"link to a directory",
       [](const std::string& d, const std::string& p) {
         std::filesystem::create_directory(d + "/sub");
         std::filesystem::create_symlink(d + "/sub", p);
       }},
  };
  const std::vector<NamedSet> sets = {{"earlier", &EarlierOutputs()}, {"new", &NewOutputs()}};
  for (const char* threads : kThreadSettings) {
    for (const auto& kind : kinds) {
      for (int blocked = 0; blocked < 4; ++blocked) {
        const std::string name = std::string(threads) + kind.name + " at " + kOutputs[blocked];
        TempDir dir;
        WriteFile(dir / "in.txt", NewImage());
        PutEarlierSet(dir.path());
        std::filesystem::remove(dir / kOutputs[blocked]);
        kind.make(dir.path(), dir / kOutputs[blocked]);
        const auto before = Listing(dir.path());
        const auto run = RunEdgeseg(dir, {"in.txt", "out"}, threads + kNoHang);
        EXPECT_EQ(run.status, 254) << name;
        EXPECT_EQ(run.out, "Execution error") << name;
        std::string quoted = "'";
        quoted += kOutputs[blocked];
        quoted += '\'';
        EXPECT_NE(run.err.find(quoted), std::string::npos) << name << ": " << run.err;
        EXPECT_EQ(SetState(dir.path(), sets, blocked), "earlier") << name;
        EXPECT_EQ(Listing(dir.path()), before) << name;
      }
    }
  }
}

// OUTPUT naming an image file is a mistake (the region labels are text):
// refused before any work; a text or any other file is replaced.
TEST(Faults, ImageFileAtOutputIsRefusedBeforeAnyWork) {
  using namespace std::string_literals;
  const std::string pixels(64, '\x40');
  const struct {
    const char* name;
    std::string content;
    const char* format;  // how the refusal names it; null: replaced
  } cases[] = {
      {"PNG", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s + pixels, "a PNG image"},
      {"TIFF, little-endian", "II*\0\x08\0\0\0"s + pixels, "a TIFF image"},
      {"TIFF, big-endian", "MM\0*\0\0\0\x08"s + pixels, "a TIFF image"},
      {"BigTIFF", "II+\0\x08\0\0\0"s + pixels, "a TIFF image"},
      {"JPEG", "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s + pixels, "a JPEG image"},
      {"BMP (an earlier preview)", EarlierOutputs()[1], "a BMP image"},
      {"PGM", "P5\n4 4\n255\n"s + pixels, "a PGM image"},
      {"PPM", "P6 4 4 255\n"s + pixels, "a PPM image"},
      {"plain PGM", "P2\n4 4\n255\n0 1 2 3\n", "a PGM image"},
      {"GIF", "GIF89a\x04\0\x04\0"s + pixels, "a GIF image"},
      {"WebP", "RIFF\x40\0\0\0WEBPVP8 "s + pixels, "a WebP image"},
      {"NumPy array", "\x93NUMPY\x01\0v\0{'descr': '<u2'"s, "a NumPy array file (.npy)"},
      {"an earlier label file", EarlierOutputs()[0], nullptr},
      {"text that starts like a PGM", "P5x is a part number\n", nullptr},
      {"text that starts like a BMP", "BMW 320i and BMW 520d\n", nullptr},
      {"empty file", "", nullptr},
  };
  for (const char* threads : kThreadSettings) {
    for (const auto& c : cases) {
      const std::string name = std::string(threads) + c.name;
      TempDir dir;
      WriteFile(dir / "in.txt", NewImage());
      WriteFile(dir / "b.png", c.content);
      const auto run = RunEdgeseg(dir, {"in.txt", "b.png"}, threads + kNoHang);
      if (c.format != nullptr) {
        EXPECT_EQ(run.status, 254) << name;
        EXPECT_EQ(run.out, "Execution error") << name;
        EXPECT_EQ(run.err, "edgeseg: 'b.png' is " + std::string(c.format) +
                               ", not replaced by the region labels (OUTPUT names a text file; check the "
                               "order of the arguments)\n")
            << name;
        EXPECT_EQ(ReadFile(dir / "b.png"), c.content) << name;
        EXPECT_EQ(Listing(dir.path()),
                  (std::map<std::string, uintmax_t>{{"in.txt", NewImage().size()}, {"b.png", c.content.size()}}))
            << name;
      } else {
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(ReadFile(dir / "b.png"), NewOutputs()[0]) << name;
        EXPECT_EQ(ReadFile(dir / "b.png_Grad.bmp"), NewOutputs()[3]) << name;
      }
    }
  }
}

// The zlib stream of `bytes` zero bytes, made a megabyte at a time: about a
// thousandth of their size.
std::string DeflatedZeros(uint64_t bytes) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) return {};
  const std::string zeros(std::size_t{1} << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  uint64_t left = bytes;
  int r = Z_OK;
  while (r == Z_OK) {
    if (z.avail_in == 0 && left > 0) {
      const auto n = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = n;
      left -= n;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    r = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

// The peak resident memory in KiB that GNU time wrote to path, or -1.
long PeakKib(const std::string& path) {
  const std::string text = ReadFile(path);
  return text.empty() ? -1 : std::atol(text.c_str());
}

// Hostile and damaged inputs: a refused one gives its message, status and
// one reason line that says what is wrong (no warning about what its
// reading dropped) and leaves the earlier set as it was; one that is read
// gives the set of the same image without the damage, with at most its one
// warning. Either way within a fixed memory budget, however large the
// chunks, their inflated size or the directory chain.
TEST(Faults, HostileInputsSayWhatIsWrongWithinAMemoryBudget) {
  using namespace std::string_literals;
  const std::vector<uint16_t> samples = RingSamples();
  const std::string png = testimages::PngBytes(samples, 48, 40, 16);
  const std::string beforeData = png.substr(0, 33);           // signature and IHDR
  const std::string afterData = png.substr(png.size() - 12);  // IEND
  const std::string data = png.substr(33, png.size() - 45);   // IDAT
  const std::string inflating = DeflatedZeros(uint64_t{200} << 20);
  std::string badIdatCrc = png;
  badIdatCrc[png.size() - 13] ^= 0x40;
  std::string badHeaderCrc = png;
  badHeaderCrc[29] ^= 0x40;
  const std::string tiff = testimages::TiffWithDirectoryChain(samples, 48, 40, 0);
  // A file that reports more bytes than it gives (sysfs: 4096), as one
  // that got shorter while it was read.
  std::string shrinking;
  uintmax_t reported = 0;
  for (const char* path : {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    struct stat st {};
    if (shrinking.empty() && ::stat(path, &st) == 0 && static_cast<uintmax_t>(st.st_size) > ReadFile(path).size() &&
        !ReadFile(path).empty()) {
      shrinking = path;
      reported = static_cast<uintmax_t>(st.st_size);
    }
  }
  const struct {
    const char* name;
    std::string input;  // in the directory; absolute: used where it is
    std::string bytes;
    std::string clean;  // read: the image without the damage
    int status;
    const char* message;
    std::string err;
  } cases[] = {
      {"PNG with a wrong IDAT checksum", "in.png", badIdatCrc, "", 255, "Wrong input file format",
       "edgeseg: 'in.png': the PNG file's IDAT chunk at byte 33 has a wrong checksum (CRC): the file is damaged\n"},
      {"PNG with a wrong IHDR checksum", "in.png", badHeaderCrc, "", 255, "Wrong input file format",
       "edgeseg: 'in.png': the PNG file's IHDR chunk at byte 8 has a wrong checksum (CRC): the file is damaged\n"},
      {"PNG with a 100 MB tEXt chunk", "in.png",
       beforeData + testimages::PngChunk("tEXt", "Comment\0"s + std::string(100 << 20, 'x')) + data + afterData, png, 0,
       "", ""},
      {"PNG with a zTXt chunk inflating to 200 MB", "in.png",
       beforeData + data + testimages::PngChunk("zTXt", "Comment\0\0"s + inflating) + afterData, png, 0, "", ""},
      {"PNG with an iCCP chunk inflating to 200 MB", "in.png",
       beforeData + testimages::PngChunk("iCCP", "icc\0\0"s + inflating) + data + afterData, png, 0, "", ""},
      {"TIFF whose directory points to itself", "in.tif", testimages::TiffWithDirectoryChain(samples, 48, 40, 0, 0),
       tiff, 0, "", ""},
      {"TIFF with a million empty directories", "in.tif", testimages::TiffWithDirectoryChain(samples, 48, 40, 1000000),
       tiff, 0, "", "edgeseg: warning: the TIFF file holds more than 1000 images (pages); only the first was read\n"},
      {"text whose NUL byte leaves too few rows", "in.txt", "1 2 3 4\n5 6 \0 8\n1 2 3 4\n1 2 3 4\n"s, "", 254,
       "Execution error", "edgeseg: 'in.txt' is 4 x 1 pixels; the analysis needs at least 4 x 4\n"},
      {"input that ends before the size it had when opened", shrinking, "", "", 254, "Execution error",
       "edgeseg: '" + shrinking + "' ended at byte " + std::to_string(ReadFile(shrinking).size()) +
           " while it was read; it had " + std::to_string(reported) +
           " bytes when opened (was it changed during the run?)\n"},
  };
  const bool measured = !EDGESEG_TEST_ASAN && !EDGESEG_TEST_TSAN && EDGESEG_EMULATOR[0] == 0 &&
                        std::system("/usr/bin/time -f %M true >/dev/null 2>&1") == 0;
  const std::vector<NamedSet> earlier = {{"earlier", &EarlierOutputs()}};
  for (const auto& c : cases) {
    if (c.input.empty()) {
      ADD_FAILURE() << c.name << ": no file here reports more bytes than it gives (/sys)";
      continue;
    }
    Outputs fresh;
    if (!c.clean.empty()) {
      TempDir reference;
      WriteFile(reference / c.input, c.clean);
      const auto run = RunEdgeseg(reference, {c.input, "out"}, kNoHang);
      EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
      for (const char* name : kOutputs) fresh.push_back(ReadFile(reference / name));
    }
    const std::vector<NamedSet> sets = {{"earlier", &EarlierOutputs()}, {"new", &fresh}};
    for (const char* threads : kThreadSettings) {
      const std::string name = std::string(threads) + c.name;
      TempDir dir;
      TempDir measure;
      if (c.input[0] != '/') WriteFile(dir / c.input, c.bytes);
      PutEarlierSet(dir.path());
      const std::string time = measured ? "/usr/bin/time -f %M -o " + testsupport::Quote(measure / "peak") + " " : "";
      const auto run = RunEdgeseg(dir, {c.input, "out"}, threads + kNoHang + time);
      EXPECT_EQ(run.status, c.status) << name;
      EXPECT_EQ(run.out, c.message) << name;
      EXPECT_EQ(run.err, c.err) << name;
      EXPECT_EQ(SetState(dir.path(), c.status == 0 ? sets : earlier), c.status == 0 ? "new" : "earlier") << name;
      EXPECT_EQ(Temporaries(dir.path()), std::vector<std::string>{}) << name;
      // The program alone takes about 4 MiB here.
      if (measured) {
        EXPECT_LT(PeakKib(measure / "peak"), 32 << 10) << name;
      }
    }
  }
}

// Runs the program as an unprivileged user, since root passes every
// permission check: nobody, by setpriv, when the tests run as root (the
// directory is then opened to everyone). Null when that cannot be done.
const char* Unprivileged(const TempDir& dir) {
  if (::geteuid() != 0) return "";
  if (std::system("setpriv --version >/dev/null 2>&1") != 0) return nullptr;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  return "setpriv --reuid=65534 --regid=65534 --clear-groups ";
}

TEST(Faults, MissingPermissions) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {"input that cannot be read", {"in.txt", "out"}, "cannot open 'in.txt': Permission denied"},
      // It may well exist: not reported as missing.
      {"input in a directory that cannot be searched",
       {"hidden/in.txt", "out"},
       "cannot open 'hidden/in.txt': Permission denied"},
      {"output directory that cannot be written",
       {"readable.txt", "locked/out"},
       "cannot create 'locked/out': Permission denied"},
      // Written, it would be written without the lock that keeps concurrent
      // runs apart.
      {"output directory that can be written but not read",
       {"readable.txt", "unreadable/out"},
       "the outputs' lock needs to read the directory of 'unreadable/out': Permission denied"},
      // A PNG that cannot be read cannot be seen to be one.
      {"earlier output that cannot be read",
       {"readable.txt", "private/out"},
       "'private/out' exists but cannot be read, so it cannot be checked for an image before the region labels "
       "replace it: Permission denied"},
  };
  for (const auto& c : cases) {
    for (const char* threads : kThreadSettings) {
      TempDir dir;
      const char* as = Unprivileged(dir);
      if (as == nullptr) GTEST_SKIP() << "no setpriv to run as an unprivileged user";
      WriteFile(dir / "in.txt", RingsImage());
      WriteFile(dir / "readable.txt", RingsImage());
      ::chmod((dir / "in.txt").c_str(), 0);
      std::filesystem::create_directory(dir / "hidden");
      WriteFile(dir / "hidden/in.txt", RingsImage());
      ::chmod((dir / "hidden").c_str(), 0644);  // listed, not searched
      std::filesystem::create_directory(dir / "locked");
      ::chmod((dir / "locked").c_str(), 0555);
      std::filesystem::create_directory(dir / "unreadable");
      ::chmod((dir / "unreadable").c_str(), 0333);
      // The caller's own directory and file, which the caller may not read.
      const std::string png = "\x89PNG\r\n\x1a\n earlier";
      std::filesystem::create_directory(dir / "private");
      WriteFile(dir / "private/out", png);
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir / "private").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((dir / "private/out").c_str(), 65534, 65534), 0);
      }
      ::chmod((dir / "private/out").c_str(), 0200);
      const auto before = Listing(dir.path());
      const auto run = RunEdgeseg(dir, c.args, threads + std::string(as) + kNoHang);
      EXPECT_EQ(run.status, 254) << c.name << ", " << threads;
      EXPECT_EQ(run.out, "Execution error") << c.name << ", " << threads;
      EXPECT_EQ(run.err, "edgeseg: " + std::string(c.reason) + "\n") << c.name << ", " << threads;
      EXPECT_EQ(Listing(dir.path()), before) << c.name << ", " << threads;
      ::chmod((dir / "hidden").c_str(), 0755);
      EXPECT_TRUE(std::filesystem::is_empty(dir / "locked")) << c.name << ", " << threads;
      ::chmod((dir / "unreadable").c_str(), 0755);
      EXPECT_TRUE(std::filesystem::is_empty(dir / "unreadable")) << c.name << ", " << threads;
      EXPECT_EQ(Listing(dir / "private"), (std::map<std::string, uintmax_t>{{"out", png.size()}}))
          << c.name << ", " << threads;
      EXPECT_EQ(ReadFile(dir / "private/out"), png) << c.name << ", " << threads;
    }
  }
}

// Tries every size from nothing to room for both sets in `steps` steps:
// run(limit) makes one attempt and says whether it succeeded. The first
// limit must fail and the last succeed.
template <typename Attempt>
void SweepLimits(uintmax_t most, int steps, const Attempt& attempt) {
  bool firstFailed = false;
  bool lastSucceeded = false;
  for (int step = 0; step <= steps; ++step) {
    const bool succeeded = attempt(most * static_cast<uintmax_t>(step) / static_cast<uintmax_t>(steps));
    if (step == 0) firstFailed = !succeeded;
    if (step == steps) lastSucceeded = succeeded;
  }
  EXPECT_TRUE(firstFailed);
  EXPECT_TRUE(lastSucceeded);
}

TEST(Faults, FullFileSystemAtAnyPointKeepsAWholeSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::vector<NamedSet> sets = {{"earlier", &EarlierOutputs()}, {"new", &NewOutputs()}};
  uintmax_t earlierPages = 0;
  uintmax_t newPages = 0;
  for (int i = 0; i < 4; ++i) {
    earlierPages += Pages(EarlierOutputs()[static_cast<size_t>(i)].size());
    newPages += Pages(NewOutputs()[static_cast<size_t>(i)].size());
  }
  const auto page = static_cast<uintmax_t>(::sysconf(_SC_PAGESIZE));
  for (const char* threads : kThreadSettings) {
    // While the set is put in place both sets are on disk: room for the two
    // (and a page for the directory) is enough to succeed.
    SweepLimits(newPages + 1, 24, [&](uintmax_t extraPages) {
      const std::string name = std::string(threads) + std::to_string(extraPages) + " pages beyond the earlier set";
      TempDir dir;
      WriteFile(dir / "in.txt", NewImage());
      std::filesystem::create_directory(dir / "fs");
      SmallFileSystem fs(dir / "fs", (earlierPages + extraPages) * page);
      if (!fs.mounted()) return extraPages > 0;  // reported below
      PutEarlierSet(dir / "fs");
      const auto run = RunEdgeseg(dir, {"in.txt", "fs/out"}, threads + kNoHang);
      const std::string state = SetState(dir / "fs", sets);
      if (run.status == 0) {
        EXPECT_EQ(state, "new") << name;
      } else {
        EXPECT_EQ(run.status, 254) << name;
        EXPECT_EQ(run.out, "Execution error") << name;
        EXPECT_EQ(state, "earlier") << name;
      }
      EXPECT_EQ(Temporaries(dir / "fs"), std::vector<std::string>{}) << name;
      return run.status == 0;
    });
    TempDir probe;
    if (!SmallFileSystem(probe.path(), 1 << 20).mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (mount refused)";
  }
}

TEST(Faults, FileSizeLimitAtAnyFileKeepsAWholeSet) {
  // ulimit -f counts 512-byte blocks in sh. Past the limit a write fails
  // (SIGXFSZ is ignored) instead of killing the run; the run succeeds exactly
  // when its largest file fits.
  const std::vector<NamedSet> sets = {{"earlier", &EarlierOutputs()}, {"new", &NewOutputs()}};
  uintmax_t largest = 0;
  for (const std::string& file : NewOutputs()) largest = std::max<uintmax_t>(largest, file.size());
  for (const char* threads : kThreadSettings) {
    // From one block up: a limit of 0 stops a sanitizer's runtime before
    // the program can ignore SIGXFSZ.
    SweepLimits(largest / 512, 12, [&](uintmax_t step) {
      const uintmax_t blocks = step + 1;
      const std::string name = std::string(threads) + "ulimit -f " + std::to_string(blocks);
      TempDir dir;
      WriteFile(dir / "in.txt", NewImage());
      PutEarlierSet(dir.path());
      const auto run =
          RunEdgeseg(dir, {"in.txt", "out"}, "ulimit -f " + std::to_string(blocks) + " && " + threads + kNoHang);
      const bool fits = blocks * 512 >= largest;
      EXPECT_EQ(run.status, fits ? 0 : 254) << name;
      EXPECT_EQ(SetState(dir.path(), sets), fits ? "new" : "earlier") << name;
      EXPECT_EQ(Temporaries(dir.path()), std::vector<std::string>{}) << name;
      return run.status == 0;
    });
  }
}

// Starts the program on input and output (absolute paths) with standard
// output discarded, `threads` threads and the default action for the cleanup
// signals (a shell may have left SIGINT ignored for background jobs).
// `through`: a command that starts the program (strace and its arguments).
pid_t SpawnEdgeseg(const std::string& input, const std::string& output, int threads,
                   const std::vector<std::string>& through = {}) {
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
  for (const std::string& a : through) argv.push_back(a.c_str());
  if (EDGESEG_EMULATOR[0] != 0) argv.push_back(EDGESEG_EMULATOR);
  for (const char* a : {EDGESEG_BINARY, input.c_str(), output.c_str()}) argv.push_back(a);
  argv.push_back(nullptr);
  const std::string setting = "EDGESEG_THREADS=" + std::to_string(threads);
  std::vector<const char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "EDGESEG_THREADS=", 16) != 0) env.push_back(*e);
  }
  env.push_back(setting.c_str());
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

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A signal at moments spread over a whole run, from before the first file is
// made to the commit: afterwards the names hold the earlier set or the new
// one, whole, and no temporary file. The cleanup signals are held back during
// the renames, so they may land anywhere. SIGKILL cannot be held back: the
// files are unnamed while they are written, but the renames at the very end
// (a few system calls) can still be split by it, so it is sent only in the
// first half of a run, where no test should land there by chance: a run can
// be a good deal faster than the fastest of three before it (fresh memory's
// cost varies several-fold on a VM), and one of four threads was once killed
// in its renames at five eighths.
TEST(Faults, SignalAtAnyMomentLeavesAWholeSet) {
  const std::string image = LargeImage(1000, 800);
  const Outputs fresh = ReferenceOutputs(image);
  const std::vector<NamedSet> sets = {{"earlier", &EarlierOutputs()}, {"new", &fresh}};
  TempDir dir;
  WriteFile(dir / "in.txt", image);
  const std::string output = dir / "out";
  // For each thread count, the fastest of three undisturbed runs.
  auto undisturbed = [&] {
    std::array<std::chrono::steady_clock::duration, 2> fastest;
    fastest.fill(std::chrono::steady_clock::duration::max());
    for (size_t i = 0; i < 6; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(WaitFor(SpawnEdgeseg(dir / "in.txt", output, i % 2 == 0 ? 1 : 4)), 0);
      fastest[i % 2] = std::min(fastest[i % 2], std::chrono::steady_clock::now() - start);
    }
    return fastest;
  }();

  constexpr int kMoments = 8;
  int killed = 0;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    const int moments = signal == SIGKILL ? kMoments / 2 : kMoments;
    for (int moment = 0; moment < moments; ++moment) {
      const int threads = moment % 2 == 0 ? 1 : 4;
      const std::string name = std::string(strsignal(signal)) + " at " + std::to_string(moment) + "/" +
                               std::to_string(kMoments) + " of a run, " + std::to_string(threads) + " threads";
      auto yardstick = undisturbed[static_cast<size_t>(moment % 2)];
      // A SIGKILL that split the set or left the renames' temporary names
      // landed in the renames after all: the run was faster than its
      // yardstick (which a loaded machine can slow several-fold). It is
      // tried again against a yardstick timed just before, up to three
      // times; a run that splits its set early does so every time.
      for (int attempt = 0;; ++attempt) {
        PutEarlierSet(dir.path());
        const pid_t pid = SpawnEdgeseg(dir / "in.txt", output, threads);
        ASSERT_GT(pid, 0) << name;
        std::this_thread::sleep_for(yardstick * moment / kMoments);
        ::kill(pid, signal);
        const int status = WaitFor(pid);
        const bool signalled = WIFSIGNALED(status) && WTERMSIG(status) == signal;
        const std::string state = SetState(dir.path(), sets);
        const std::vector<std::string> left = Temporaries(dir.path());
        for (const std::string& file : left) std::filesystem::remove(dir / file);
        const bool whole = (state == "earlier" || state == "new") && left.empty();
        if (signal == SIGKILL && signalled && !whole && attempt < 2) {
          const auto start = std::chrono::steady_clock::now();
          EXPECT_EQ(WaitFor(SpawnEdgeseg(dir / "in.txt", output, threads)), 0) << name;
          yardstick = std::min(yardstick, std::chrono::steady_clock::now() - start);
          continue;
        }
        if (signalled) {
          ++killed;
        } else {
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": status " << status;
        }
        EXPECT_TRUE(state == "earlier" || state == "new") << name << ": " << state;
        EXPECT_EQ(left, std::vector<std::string>{}) << name;
        break;
      }
    }
  }
  EXPECT_GT(killed, 0);
}

// Runs into one name at once: each commits its whole set, so the names
// afterwards always hold one run's four files.
TEST(Faults, ConcurrentRunsIntoOneNameNeverMix) {
  const std::string other = LargeImage(150, 200);
  const Outputs otherOutputs = ReferenceOutputs(other);
  const std::vector<NamedSet> sets = {{"first", &NewOutputs()}, {"second", &otherOutputs}};
  TempDir dir;
  WriteFile(dir / "first.txt", NewImage());
  WriteFile(dir / "second.txt", other);
  for (int round = 0; round < 12; ++round) {
    const pid_t first = SpawnEdgeseg(dir / "first.txt", dir / "out", round % 2 == 0 ? 1 : 4);
    const pid_t second = SpawnEdgeseg(dir / "second.txt", dir / "out", round % 3 == 0 ? 1 : 4);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitFor(first), 0) << "round " << round;
    EXPECT_EQ(WaitFor(second), 0) << "round " << round;
    const std::string state = SetState(dir.path(), sets);
    EXPECT_TRUE(state == "first" || state == "second") << "round " << round << ": " << state;
    EXPECT_EQ(Temporaries(dir.path()), std::vector<std::string>{}) << "round " << round;
  }
}

// A FIFO that the caller names as OUTPUT, with a reader, gets the region
// labels in place; the previews are made beside it as usual.
TEST(Faults, FifoNamedAsOutputIsWrittenInPlace) {
  for (const char* threads : kThreadSettings) {
    TempDir dir;
    WriteFile(dir / "in.txt", NewImage());
    ASSERT_EQ(::mkfifo((dir / "out").c_str(), 0600), 0);
    // Open for reading and writing, so that the reader is there before the
    // run and never sees an end of file; it reads what the labels hold.
    const int fd = ::open((dir / "out").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string received;
    std::thread reader([&] {
      char buffer[1 << 16];
      pollfd ready{fd, POLLIN, 0};
      while (received.size() < NewOutputs()[0].size() && ::poll(&ready, 1, 60000) > 0) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        received.append(buffer, static_cast<size_t>(got));
      }
    });
    const auto run = RunEdgeseg(dir, {"in.txt", "out"}, threads + kNoHang);
    reader.join();
    ::close(fd);
    EXPECT_EQ(run.status, 0) << threads << run.err;
    EXPECT_EQ(received, NewOutputs()[0]) << threads;
    EXPECT_EQ(std::filesystem::status(dir / "out").type(), std::filesystem::file_type::fifo) << threads;
    for (int i = 1; i < 4; ++i) EXPECT_EQ(ReadFile(dir / kOutputs[i]), NewOutputs()[static_cast<size_t>(i)]) << threads;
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
  // An empty name is said to be one, not taken for the directory it would
  // resolve to.
  for (const char* threads : kThreadSettings) {
    TempDir dir;
    WriteFile(dir / "in.txt", image);
    const auto run = RunEdgeseg(dir, {"in.txt", ""}, threads + kNoHang);
    EXPECT_EQ(run.status, 254) << threads;
    EXPECT_EQ(run.out, "Execution error") << threads;
    EXPECT_EQ(run.err, "edgeseg: the output name is empty\n") << threads;
    EXPECT_EQ(Listing(dir.path()), (std::map<std::string, uintmax_t>{{"in.txt", image.size()}})) << threads;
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

// LeakSanitizer cannot run under ptrace: a sanitized program traced by
// strace runs without it (the address checks stay).
constexpr const char* kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0";

// The process that `parent` started (strace's tracee), or -1 while none.
pid_t ChildOf(pid_t parent) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  pid_t child = -1;
  children >> child;
  return child;
}

// True when pid holds a descriptor of `directory`.
bool HoldsDirectory(pid_t pid, const std::filesystem::path& directory) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link;
    if (std::filesystem::read_symlink(entry.path(), link) == directory) return true;
  }
  return false;
}

// True when one of pid's threads is inside system call `number` (held there
// by strace: /proc shows the call of a stopped thread).
bool InSystemCall(pid_t pid, long number) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "syscall");
    long call = -1;
    if (in >> call && call == number) return true;
  }
  return false;
}

// A user who owns a directory on the output path swaps it for a link to
// another directory while the run is held at one of its system calls on the
// output side: the files still go only into the directory opened at the
// start, and the other directory's files (named as the outputs) are never
// touched. strace holds each call of the kind for a while, and the swap
// comes once the run has opened its output directory and sits in such a
// call.
TEST(Faults, DirectorySwappedForALinkDuringTheRunCannotRedirectTheOutputs) {
  if (EDGESEG_EMULATOR[0] != 0) GTEST_SKIP() << "strace would hold the emulator's own calls";
  if (std::system("strace -qq -o /dev/null true 2>/dev/null") != 0) GTEST_SKIP() << "no strace, or tracing not allowed";
  const struct {
    const char* name;
    const char* call;
    long number;
    bool earlier;  // an earlier set at the names: exchanged, then removed
  } cases[] = {
      {"temporary files", "openat", SYS_openat, true},      {"allocation", "fallocate", SYS_fallocate, true},
      {"writes", "pwrite64", SYS_pwrite64, true},           {"lock", "flock", SYS_flock, true},
      {"links at free names", "linkat", SYS_linkat, false}, {"links of files to exchange", "linkat", SYS_linkat, true},
      {"exchanges", "renameat2", SYS_renameat2, true},      {"removals", "unlinkat", SYS_unlinkat, true},
  };
  const std::vector<NamedSet> sets = {{"earlier", &EarlierOutputs()}, {"new", &NewOutputs()}};
  for (const auto& c : cases) {
    for (const int threads : {1, 4}) {
      const std::string name = std::string(c.name) + ", " + std::to_string(threads) + " threads";
      TempDir dir;
      WriteFile(dir / "in.txt", NewImage());
      std::filesystem::create_directory(dir / "results");
      std::filesystem::create_directory(dir / "victim");
      if (c.earlier) PutEarlierSet(dir / "results");
      for (const char* output : kOutputs)
        WriteFile(dir / ("victim/" + std::string(output)), std::string("victim ") + output);
      const auto victimBefore = Listing(dir / "victim");
      const std::vector<std::string> strace = {
          "env",       kNoLeakCheck, "strace",
          "-f",        "-qq",        "-o",
          "/dev/null", "-e",         std::string("inject=") + c.call + ":delay_enter=100000"};
      const pid_t tracer = SpawnEdgeseg(dir / "in.txt", dir / "results/out", threads, strace);
      ASSERT_GT(tracer, 0) << name;
      bool swapped = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!swapped && std::chrono::steady_clock::now() < deadline) {
        const pid_t run = ChildOf(tracer);
        if (run > 0 && HoldsDirectory(run, dir.path() / "results") && InSystemCall(run, c.number)) {
          std::filesystem::rename(dir / "results", dir / "results.real");
          std::filesystem::create_directory_symlink(dir / "victim", dir / "results");
          swapped = true;
        }
        int status = 0;
        if (!swapped && ::waitpid(tracer, &status, WNOHANG) == tracer) break;  // ended before it was held
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      EXPECT_TRUE(swapped) << name << ": the run was never held in " << c.call;
      const int status = WaitFor(tracer);
      if (!swapped) continue;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
      EXPECT_EQ(Listing(dir / "victim"), victimBefore) << name;
      for (const char* output : kOutputs) {
        EXPECT_TRUE(ReadFile(dir / ("victim/" + std::string(output))) == std::string("victim ") + output)
            << name << ": " << output;
      }
      EXPECT_EQ(SetState(dir / "results.real", sets), "new") << name;
      EXPECT_EQ(Temporaries(dir / "results.real"), std::vector<std::string>{}) << name;
    }
  }
}

// System calls on the output side made to fail by strace, where no file
// system can be made to: a failure is refused with its reason and keeps the
// earlier set; a fault after the new set is in place is told in one warning
// line and the run succeeds.
TEST(Faults, InjectedFaultsOnTheOutputSideAreAllTold) {
  if (EDGESEG_EMULATOR[0] != 0) GTEST_SKIP() << "strace would fail the emulator's own calls";
  if (std::system("strace -qq -o /dev/null true 2>/dev/null") != 0) GTEST_SKIP() << "no strace, or tracing not allowed";
  const struct {
    const char* name;
    const char* traced;  // the calls that touch this path (in dir)
    const char* inject;  // fail as strace's -e inject=... says
    int status;
    const char* err;   // standard error; "*" stands for the six random characters of a temporary name
    bool earlierLeft;  // the earlier 'out' stays under a temporary name
  } cases[] = {
      {"directory that cannot be opened (I/O error)", "results", "openat:error=EIO", 254,
       "edgeseg: cannot create 'results/out': Input/output error\n", false},
      {"earlier output whose first read fails", "results/out", "pread64:error=EIO", 254,
       "edgeseg: 'results/out' exists but cannot be read, so it cannot be checked for an image before the region "
       "labels replace it: Input/output error\n",
       false},
      {"file system without locks", "results", "flock:error=ENOLCK", 0,
       "edgeseg: warning: the directory of 'results/out' could not be locked (No locks available): a run writing "
       "the same names at the same time could mix its files with these\n",
       false},
      {"earlier file that cannot be removed (I/O error)", "results", "unlinkat:error=EIO:when=1", 0,
       "edgeseg: warning: the earlier content of 'results/out' could not be removed and stays in "
       "'results/.out.*' (Input/output error)\n",
       true},
      {"earlier file that cannot be removed (no space)", "results", "unlinkat:error=ENOSPC:when=1", 0,
       "edgeseg: warning: the earlier content of 'results/out' could not be removed and stays in "
       "'results/.out.*' (No space left on device)\n",
       true},
  };
  const std::vector<NamedSet> sets = {{"earlier", &EarlierOutputs()}, {"new", &NewOutputs()}};
  for (const auto& c : cases) {
    for (const char* threads : kThreadSettings) {
      const std::string name = std::string(c.name) + ", " + threads;
      TempDir dir;
      WriteFile(dir / "in.txt", NewImage());
      std::filesystem::create_directory(dir / "results");
      PutEarlierSet(dir / "results");
      const std::string strace = std::string("env ") + kNoLeakCheck + " strace -f -qq -o /dev/null -P " +
                                 testsupport::Quote(dir / c.traced) + " -e inject=" + c.inject + " ";
      const auto run = RunEdgeseg(dir, {"in.txt", "results/out"}, threads + kNoHang + strace);
      EXPECT_EQ(run.status, c.status) << name;
      EXPECT_EQ(run.out, c.status == 0 ? "" : "Execution error") << name;
      const std::string pattern = c.err;
      const std::size_t star = pattern.find('*');
      if (star == std::string::npos) {
        EXPECT_EQ(run.err, pattern) << name;
      } else {
        ASSERT_EQ(run.err.size(), pattern.size() + 5) << name << ": " << run.err;
        EXPECT_EQ(run.err.substr(0, star), pattern.substr(0, star)) << name;
        EXPECT_EQ(run.err.substr(star + 6), pattern.substr(star + 1)) << name;
      }
      EXPECT_EQ(SetState(dir / "results", sets), c.status == 0 ? "new" : "earlier") << name;
      const std::vector<std::string> left = Temporaries(dir / "results");
      if (c.earlierLeft) {
        ASSERT_EQ(left.size(), 1u) << name;
        EXPECT_NE(run.err.find(left[0]), std::string::npos) << name;
        EXPECT_TRUE(ReadFile(dir / ("results/" + left[0])) == EarlierOutputs()[0]) << name;
      } else {
        EXPECT_EQ(left, std::vector<std::string>{}) << name;
      }
    }
  }
}

}  // namespace
