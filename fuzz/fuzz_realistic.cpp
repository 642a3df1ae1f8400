// The whole program on realistic 12-bit images of up to 400 x 400 built from
// the fuzz bytes: a smooth background, sensor noise, rings, disks, boxes and
// lines, now and then values of 65535, written with several separator
// styles, CRLF line ends and leading zeros. Such files cross the reader's
// buffer, the label writer's flushes and the BMP writer's chunks. A run must
// succeed, leave exactly the four files and no temporary file, and its label
// file must equal, byte for byte, the text of the plain forms of every step
// (reference/analysis.h); the previews must have the headers and sizes of
// their pictures.
//
// Bytes: width and height (two bytes each), background, noise and style
// bytes, then eight bytes per shape.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "driver/run.h"
#include "reference/analysis.h"
#include "reference/textimage.h"

namespace {

constexpr int32_t kMaxSide = 400;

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

struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t next = 0;
  uint32_t Byte() { return next < size ? data[next++] : 0u; }
  uint32_t Word() { return Byte() | (Byte() << 8); }
};

struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint16_t> samples;
  uint16_t& at(int32_t x, int32_t y) { return samples[static_cast<size_t>(int64_t{y} * width + x)]; }
};

uint16_t Clamp12(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 4095)); }

Image BuildImage(Bytes& in) {
  Image img;
  img.width = static_cast<int32_t>(4 + in.Word() % (kMaxSide - 3));
  img.height = static_cast<int32_t>(4 + in.Word() % (kMaxSide - 3));
  img.samples.resize(static_cast<size_t>(int64_t{img.width} * img.height));

  // Background: a level plus a slow wave along each side.
  const int64_t level = 200 + in.Byte() * 8;
  const double ampX = in.Byte() * 2.0;
  const double ampY = in.Byte() * 2.0;
  const double periodX = 20.0 + in.Byte() * 3;
  const double periodY = 20.0 + in.Byte() * 3;
  for (int32_t y = 0; y < img.height; ++y)
    for (int32_t x = 0; x < img.width; ++x)
      img.at(x, y) = Clamp12(level + static_cast<int64_t>(ampX * std::sin(x / periodX) + ampY * std::cos(y / periodY)));

  // Shapes: kind, centre, size, level, thickness.
  const uint32_t shapes = in.Byte() % 24;
  for (uint32_t s = 0; s < shapes; ++s) {
    const uint32_t kind = in.Byte() % 4;
    const int32_t cx = static_cast<int32_t>(in.Word() % static_cast<uint32_t>(img.width));
    const int32_t cy = static_cast<int32_t>(in.Word() % static_cast<uint32_t>(img.height));
    const int32_t r = 2 + static_cast<int32_t>(in.Byte() % 80);
    const uint32_t levelByte = in.Byte();
    const uint16_t shade = levelByte >= 250 ? uint16_t{65535} : Clamp12(levelByte * 16);
    const int32_t thick = 1 + static_cast<int32_t>(in.Byte() % 6);
    for (int32_t y = std::max(0, cy - r); y <= std::min(img.height - 1, cy + r); ++y) {
      for (int32_t x = std::max(0, cx - r); x <= std::min(img.width - 1, cx + r); ++x) {
        const int64_t d = int64_t{x - cx} * (x - cx) + int64_t{y - cy} * (y - cy);
        bool inside = false;
        switch (kind) {
          case 0:  // ring
            inside = d <= int64_t{r} * r && d > int64_t{std::max(0, r - thick)} * std::max(0, r - thick);
            break;
          case 1:  // disk
            inside = d <= int64_t{r} * r;
            break;
          case 2:  // box outline
            inside = std::abs(x - cx) > r - thick || std::abs(y - cy) > r - thick;
            break;
          default:  // line: a band along the diagonal through the centre
            inside = std::abs((x - cx) - (y - cy)) < thick;
            break;
        }
        if (inside) img.at(x, y) = shade;
      }
    }
  }

  // Noise of +-amp (values of 65535 stay).
  const uint32_t amp = in.Byte() % 40;
  uint32_t state = in.Byte() * 2654435761u + 1;
  for (uint16_t& v : img.samples) {
    state = state * 1664525u + 1013904223u;
    if (amp > 0 && v != 65535) v = Clamp12(int64_t{v} + static_cast<int64_t>((state >> 8) % (2 * amp + 1)) - amp);
  }
  return img;
}

// The text: separators from a small set, optional CRLF, leading zeros now
// and then, and separators after the last value of a line.
std::string BuildText(const Image& img, Bytes& in) {
  static const char* const kSeparators[] = {" ", "\t", "  ", ",", ", ", ";", " \t "};
  const uint32_t style = in.Byte();
  const char* separator = kSeparators[style % 7];
  const bool crlf = (style & 0x08) != 0;
  const bool zeros = (style & 0x10) != 0;
  const bool trailing = (style & 0x20) != 0;
  std::string text;
  text.reserve(img.samples.size() * 6);
  uint32_t state = style * 40503u + 7;
  for (int32_t y = 0; y < img.height; ++y) {
    for (int32_t x = 0; x < img.width; ++x) {
      state = state * 1103515245u + 12345u;
      if (zeros && (state >> 16) % 7 == 0) text.append(1 + (state >> 20) % 3, '0');
      text += std::to_string(img.samples[static_cast<size_t>(int64_t{y} * img.width + x)]);
      if (x + 1 < img.width || trailing) text += separator;
    }
    text += crlf ? "\r\n" : "\n";
  }
  return text;
}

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
  std::filesystem::remove(capture);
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
  FUZZ_CHECK(Le32(bmp, 10) == 54 && Le32(bmp, 14) == 40, "BMP offsets");
  FUZZ_CHECK(Le32(bmp, 18) == width && Le32(bmp, 22) == height, "BMP width and height fields");
  FUZZ_CHECK(Le32(bmp, 34) == 4 * width * height, "BMP image size field");
  for (size_t k = 57; k < bmp.size(); k += 4) FUZZ_CHECK(bmp[k] == 0, "fourth byte of each pixel 0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in{data, size};
  const Image img = BuildImage(in);
  const std::string text = BuildText(img, in);

  // The plain reading of the text gives the image back.
  const auto* d = reinterpret_cast<const unsigned char*>(text.data());
  const edgeseg::reference::TextImageSize scanned = edgeseg::reference::ScanTextImageSize(d, text.size());
  FUZZ_CHECK(scanned.ok && scanned.width == img.width && scanned.height == img.height, "text holds the image's size");
  const edgeseg::reference::ParsedRuns parsed =
      edgeseg::reference::ParseTextImage(d, text.size(), int64_t{scanned.width} * scanned.height);
  FUZZ_CHECK(parsed.outcome == edgeseg::reference::ParseOutcome::kComplete && parsed.samples == img.samples,
             "text holds the image's samples");

  const std::filesystem::path dir = WorkDir();
  const std::string input = (dir / "in.txt").string();
  const std::string output = (dir / "out").string();
  {
    std::ofstream file(input, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(file.good(), "input file written");
  }

  std::string printed;
  const int status = RunCaptured(input, output, printed);
  FUZZ_CHECK(status == edgeseg::driver::kSuccess && printed.empty(), "a realistic image succeeds silently");

  // Exactly the input and the four outputs: no temporary file is left.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  FUZZ_CHECK((names == std::set<std::string>{"in.txt", "out", "out_In.bmp", "out_Reg.bmp", "out_Grad.bmp"}),
             "the four outputs and nothing else");

  const std::vector<uint32_t> labels = edgeseg::reference::Segment(img.samples, img.width, img.height);
  FUZZ_CHECK(ReadAll(output) == edgeseg::reference::FormatRoiText(labels, img.width, img.height),
             "label file equals the plain forms' labels");
  CheckBmp(output + "_In.bmp", img.width, img.height);
  CheckBmp(output + "_Reg.bmp", img.width, img.height);
  CheckBmp(output + "_Grad.bmp", img.width - 1, img.height - 1);
  for (const char* name : {"out", "out_In.bmp", "out_Reg.bmp", "out_Grad.bmp"}) std::filesystem::remove(dir / name);
  return 0;
}
