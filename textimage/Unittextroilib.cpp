#include "textimage/Unittextroilib.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace Unittextroilib {
namespace {

// "00", "01", ..., "99": two digits per division halves the divisions.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

inline std::size_t DecimalDigits(uint32_t v) {
  if (v < 10) return 1;
  if (v < 100) return 2;
  if (v < 1000) return 3;
  if (v < 10000) return 4;
  std::size_t digits = 5;
  for (v /= 100000; v != 0; v /= 10) ++digits;
  return digits;
}

inline char* PutDecimal(char* out, uint32_t v) {
  if (v < 10) {
    *out = static_cast<char>('0' + v);
    return out + 1;
  }
  char* end = out + DecimalDigits(v);
  char* q = end;
  while (v >= 100) {
    q -= 2;
    std::memcpy(q, &kDigitPairs[2 * (v % 100)], 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(q - 2, &kDigitPairs[2 * v], 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  return end;
}

}  // namespace

Unittextimagelib::LargeArray<char> FormatRoiText(const uint32_t* labels, int32_t width, int32_t height) {
  const int64_t count = static_cast<int64_t>(width) * height;
  // Exact length first, so the text is built in one allocation: every value
  // is followed by exactly one byte, a space or the line feed. Written as
  // comparisons so that the loop vectorises.
  std::size_t length = 0;
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t v = labels[i];
    length += 2u + (v >= 10u) + (v >= 100u) + (v >= 1000u) + (v >= 10000u) + (v >= 100000u) + (v >= 1000000u) +
              (v >= 10000000u) + (v >= 100000000u) + (v >= 1000000000u);
  }

  Unittextimagelib::LargeArray<char> text(length);
  char* out = text.data();
  const uint32_t* row = labels;
  const auto w = static_cast<std::size_t>(width);
  for (int32_t r = 0; r < height; ++r, row += width) {
    std::size_t c = 0;
    // Background dominates label images: eight zeros are one 16-byte store.
    for (; c + 8 <= w; c += 8) {
      uint32_t any = 0;
      for (std::size_t k = 0; k < 8; ++k) any |= row[c + k];
      if (any == 0) {
        std::memcpy(out, "0 0 0 0 0 0 0 0 ", 16);
        out += 16;
        continue;
      }
      for (std::size_t k = 0; k < 8; ++k) {
        out = PutDecimal(out, row[c + k]);
        *out++ = ' ';
      }
    }
    for (; c < w; ++c) {
      out = PutDecimal(out, row[c]);
      *out++ = ' ';
    }
    out[-1] = '\n';
  }
  return text;
}

int WriteRoiText(const std::string& path, const uint32_t* labels, int32_t width, int32_t height) {
  // The text is complete before the file is touched, so a failure while it is
  // built leaves an existing file as it was.
  const Unittextimagelib::LargeArray<char> text = FormatRoiText(labels, width, height);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create");

  std::size_t written = 0;
  while (written < text.size()) {
    const std::size_t want = std::min<std::size_t>(text.size() - written, std::size_t{1} << 30);
    const ssize_t r = ::write(fd, text.data() + written, want);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    written += static_cast<std::size_t>(r);
  }
  // A failing close can be the first report of a lost write (quota, NFS).
  const bool closed = ::close(fd) == 0;
  return written == text.size() && closed ? 0 : -1;
}

}  // namespace Unittextroilib
