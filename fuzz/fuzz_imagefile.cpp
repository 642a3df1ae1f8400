// Any bytes as an input file, through format detection and the reader of
// the detected format (TIFF, PNG or PGM): the reader either gives samples,
// asking once for a buffer of exactly the size it reports, or refuses the
// file with a FormatError that names it; it never reads or writes outside
// its buffers (the sanitizers watch) and never asks for a buffer it could
// not fill from the file. PGM files are also read byte by byte here, and the
// reader must agree with that reading: the same refusal or the same samples.
// Mutated PNG chunks nearly always fail their checksum, which would keep the
// decoder's later paths out of reach: for inputs whose last byte is even, the
// chunk checksums are recomputed before the file is written.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "FuzzCheck.h"
#include "ImageWriters.h"
#include "base/file_io.h"
#include "imagefile/detect.h"
#include "imagefile/read.h"

namespace {

// Sample buffers beyond this are not worth the time of one input.
constexpr int64_t kMaxSamples = int64_t{1} << 22;

struct TooLarge {};

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// A PGM file read one byte at a time, for clarity; nullopt when refused.
std::optional<std::vector<uint16_t>> ReadPgmByBytes(const unsigned char* d, size_t size) {
  size_t p = 2;
  // A comment runs from '#' to its line end, which p is left on.
  const auto skipComment = [&] {
    while (p < size && d[p] != '\n' && d[p] != '\r') ++p;
  };
  const auto skipSpace = [&] {
    while (p < size && (IsSpace(d[p]) || d[p] == '#')) {
      if (d[p] == '#') {
        skipComment();
      } else {
        ++p;
      }
    }
  };
  const auto number = [&]() -> std::optional<uint64_t> {
    skipSpace();
    if (p >= size || !IsDigit(d[p])) return std::nullopt;
    uint64_t v = 0;
    while (p < size && IsDigit(d[p])) v = std::min<uint64_t>(v * 10 + (d[p++] - '0'), uint64_t{1} << 40);
    if (p < size && !IsSpace(d[p]) && d[p] != '#') return std::nullopt;
    return v;
  };
  const bool plain = d[1] == '2';
  const auto width = number();
  if (!width) return std::nullopt;
  const auto height = number();
  if (!height) return std::nullopt;
  const auto maxval = number();
  if (!maxval || *maxval < 1 || *maxval > 65535) return std::nullopt;
  if (p < size && d[p] == '#') skipComment();  // its line end ends the header
  if (p >= size || !IsSpace(d[p])) return std::nullopt;
  ++p;
  if (*width < 1 || *height < 1 || *width > 2147483647u || *height > 2147483647u) return std::nullopt;
  const uint64_t count = *width * *height;
  if (count > static_cast<uint64_t>(kMaxSamples)) return std::nullopt;  // the reader is stopped the same way
  std::vector<uint16_t> samples;
  if (!plain) {
    const uint64_t bytes = *maxval > 255 ? 2 : 1;
    if (count * bytes > size - p) return std::nullopt;
    for (uint64_t i = 0; i < count; ++i, p += bytes) {
      const uint16_t v = bytes == 2 ? static_cast<uint16_t>(d[p] << 8 | d[p + 1]) : d[p];
      if (v > *maxval) return std::nullopt;
      samples.push_back(v);
    }
    return samples;
  }
  if (2 * count - 1 > size - p) return std::nullopt;
  for (uint64_t i = 0; i < count; ++i) {
    skipSpace();
    if (p >= size || !IsDigit(d[p])) return std::nullopt;
    uint64_t v = 0;
    while (p < size && IsDigit(d[p])) {
      v = v * 10 + (d[p++] - '0');
      if (v > *maxval) return std::nullopt;
    }
    samples.push_back(static_cast<uint16_t>(v));
  }
  return samples;
}

// Recomputes the checksum of every whole chunk after the PNG signature.
void RepairPngChecksums(std::vector<uint8_t>& png) {
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t length =
        uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 | png[at + 3];
    if (length > png.size() - at - 12) return;
    const uLong crc = crc32(0, png.data() + at + 4, static_cast<uInt>(length + 4));
    for (int k = 0; k < 4; ++k)
      png[at + 8 + length + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    at += 12 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  std::vector<uint8_t> bytes(input, input + size);
  if (size >= 8 && std::memcmp(input, "\x89PNG\r\n\x1a\n", 8) == 0 && input[size - 1] % 2 == 0)
    RepairPngChecksums(bytes);
  const uint8_t* data = bytes.data();
  const int fd = ::memfd_create("image", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memory file");
  size_t put = 0;
  while (put < size) {
    const ssize_t w = ::write(fd, data + put, size - put);
    FUZZ_CHECK(w > 0, "memory file write");
    put += static_cast<size_t>(w);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  {
    const edgeseg::InputFile file = edgeseg::OpenInputFile(path);
    const edgeseg::imagefile::Format format = edgeseg::imagefile::DetectFormat(file);
    if (format != edgeseg::imagefile::Format::kText) {
      std::vector<uint16_t> samples;
      std::string refusal;
      int asked = 0;
      int32_t askedWidth = 0;
      int32_t askedHeight = 0;
      bool refused = false;
      bool tooLarge = false;
      edgeseg::imagefile::ImageSize got;
      try {
        got = edgeseg::imagefile::ReadImage(
            [&](int32_t width, int32_t height) {
              ++asked;
              askedWidth = width;
              askedHeight = height;
              FUZZ_CHECK(width >= 1 && height >= 1, "a buffer for at least one pixel");
              const int64_t count = int64_t{width} * height;
              // Every reader bounds the size by what the file can hold.
              FUZZ_CHECK(count <= int64_t{65536} * static_cast<int64_t>(size) * 8, "size bounded by the file");
              if (count > kMaxSamples) throw TooLarge{};
              samples.assign(static_cast<size_t>(count), 0xA5A5);
              return samples.data();
            },
            file, format);
      } catch (const edgeseg::imagefile::FormatError& e) {
        refused = true;
        refusal = e.what();
        FUZZ_CHECK(refusal.rfind("'" + path + "': ", 0) == 0, "the refusal names the file");
      } catch (const TooLarge&) {
        tooLarge = true;
      }
      FUZZ_CHECK(asked <= 1, "the buffer is asked for at most once");
      if (!refused && !tooLarge) {
        FUZZ_CHECK(asked == 1, "samples need a buffer");
        FUZZ_CHECK(got.width == askedWidth && got.height == askedHeight, "the size reported is the size asked for");
      }
      const bool tiff = format == edgeseg::imagefile::Format::kTiff;
      if ((tiff || format == edgeseg::imagefile::Format::kPng) && !tooLarge && asked == 1) {
        // On three threads, publishing rows as the command's analysis reads
        // them (and retracting them where the file is read again).
        std::vector<uint16_t> again;
        std::string againRefusal;
        edgeseg::RowsReady ready;
        try {
          edgeseg::imagefile::ReadImage(
              [&](int32_t width, int32_t height) {
                again.assign(static_cast<size_t>(int64_t{width} * height), 0x5A5A);
                return again.data();
              },
              file, format, 3, nullptr, &ready);
        } catch (const edgeseg::imagefile::FormatError& e) {
          againRefusal = e.what();
        }
        FUZZ_CHECK(againRefusal == refusal, "the same refusal on three threads");
        if (!refused) FUZZ_CHECK(again == samples, "the same samples on three threads");
        if (!refused && tiff) {
          const auto want =
              testimages::LibtiffSamples(path, static_cast<uint32_t>(got.width), static_cast<uint32_t>(got.height));
          // Where libtiff reads the file without a word, the same samples.
          if (want) FUZZ_CHECK(*want == samples, "TIFF: libtiff's own samples");
        }
      }
      if (format == edgeseg::imagefile::Format::kPgm && !tooLarge) {
        const auto want = ReadPgmByBytes(data, size);
        FUZZ_CHECK(want.has_value() == !refused, "PGM: refused exactly when the byte reading refuses");
        if (want) FUZZ_CHECK(*want == samples, "PGM: the byte reading's samples");
      }
    }
  }
  ::close(fd);
  return 0;
}
