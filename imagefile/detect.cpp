#include "imagefile/detect.h"

#include <algorithm>
#include <cstring>

#include "imagefile/image_reader.h"

namespace edgeseg::imagefile {
namespace {

bool StartsWith(const unsigned char* head, std::size_t size, const char* signature, std::size_t length) {
  return size >= length && std::memcmp(head, signature, length) == 0;
}

// White space as the netpbm formats define it.
bool IsNetpbmSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "P<kind>" then white space or a comment: a netpbm header of that kind.
bool IsNetpbm(const unsigned char* head, std::size_t size, const char* kinds) {
  return size >= 3 && head[0] == 'P' && head[1] != '\0' && std::strchr(kinds, head[1]) != nullptr &&
         (IsNetpbmSpace(head[2]) || head[2] == '#');
}

// A path that a shell takes as it is between single quotes, and that Python
// takes between single quotes inside a double-quoted shell word: printable
// ASCII without quotes, backslashes, dollars or backquotes.
}  // namespace

bool IsPlainPath(const std::string& path) {
  return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return c >= ' ' && c <= '~' && c != '\'' && c != '"' && c != '\\' && c != '$' && c != '`';
  });
}

std::string Stem(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  return dot != std::string::npos && dot > start ? path.substr(0, dot) : path;
}

namespace {

const char* FormatName(Format format) {
  switch (format) {
    case Format::kTiff: return "TIFF";
    case Format::kPng: return "PNG";
    case Format::kPgm: return "PGM";
    case Format::kJpeg: return "JPEG";
    case Format::kPpm: return "PPM";
    case Format::kPbm: return "PBM";
    case Format::kPam: return "PAM";
    case Format::kBmp: return "BMP";
    case Format::kGif: return "GIF";
    case Format::kWebp: return "WebP";
    case Format::kNpy: return "a NumPy array file (.npy)";
    default: return "this format";
  }
}

}  // namespace

Format DetectFormat(const unsigned char* head, std::size_t size) {
  if (StartsWith(head, size, "II*\0", 4) || StartsWith(head, size, "MM\0*", 4) || StartsWith(head, size, "II+\0", 4) ||
      StartsWith(head, size, "MM\0+", 4)) {
    return Format::kTiff;
  }
  if (StartsWith(head, size, "\x89PNG\r\n\x1a\n", 8)) return Format::kPng;
  if (IsNetpbm(head, size, "52")) return Format::kPgm;
  if (IsNetpbm(head, size, "63")) return Format::kPpm;
  if (IsNetpbm(head, size, "41")) return Format::kPbm;
  if (IsNetpbm(head, size, "7")) return Format::kPam;
  if (StartsWith(head, size, "\xFF\xD8\xFF", 3)) return Format::kJpeg;
  if (StartsWith(head, size, "BM", 2) && size >= 10 && std::memcmp(head + 6, "\0\0\0\0", 4) == 0) return Format::kBmp;
  if (StartsWith(head, size, "GIF87a", 6) || StartsWith(head, size, "GIF89a", 6)) return Format::kGif;
  if (StartsWith(head, size, "RIFF", 4) && size >= 12 && std::memcmp(head + 8, "WEBP", 4) == 0) return Format::kWebp;
  if (StartsWith(head, size, "\x93NUMPY", 6)) return Format::kNpy;
  return Format::kText;
}

Format DetectFormat(const InputFile& file) {
  unsigned char head[kSignatureBytes];
  const std::size_t size = std::min(file.size, kSignatureBytes);
  ReadExactly(file, head, size, 0);
  return DetectFormat(head, size);
}

std::string DescribeFormat(Format format) {
  if (format == Format::kText) return "";
  // The NumPy file's name already says what it is.
  if (format == Format::kNpy) return FormatName(format);
  return std::string("a ") + FormatName(format) + " image";
}

bool IsReadable(Format format) {
  return format == Format::kText || format == Format::kTiff || format == Format::kPng || format == Format::kPgm;
}

std::string UnreadFormatReason(Format format, const std::string& path) {
  // The command names the file itself when it can be pasted as it is, and
  // never names it as the output too.
  const bool plain = IsPlainPath(path);
  const std::string in = plain ? path : format == Format::kNpy ? "image.npy" : "image";
  const std::string stem = plain ? Stem(path) : "image";
  std::string how;
  if (format == Format::kNpy) {
    const std::string out = stem + ".txt" == in ? stem + "_image.txt" : stem + ".txt";
    how = "save it as a text matrix, for example: python3 -c \"import numpy; numpy.savetxt('" + out +
          "', numpy.load('" + in + "'), fmt='%d')\"";
  } else {
    how = GreyConversionHint(path);
  }
  return FileLabel(path) + FormatName(format) + " is not read; " + how;
}

std::string GreyConversionHint(const std::string& path) {
  const bool plain = IsPlainPath(path);
  const std::string in = plain ? path : "image";
  const std::string stem = plain ? Stem(path) : "image";
  return "convert it to a greyscale PNG or TIFF first, for example with ImageMagick: convert '" + in +
         "' -colorspace Gray '" + stem + "_grey.png'";
}

}  // namespace edgeseg::imagefile
