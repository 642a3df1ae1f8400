// Which reader a file needs, from the signature its first bytes hold. A text
// image starts with a digit, a separator or a line feed; every signature
// here starts with bytes that no text image plausibly does:
//   TIFF  "II*\0" or "MM\0*" (BigTIFF: "II+\0", "MM\0+")
//   PNG   0x89 "PNG" CR LF 0x1A LF
//   PGM   "P5" (binary) or "P2" (plain), then white space or '#'
// Formats the program does not read are recognised too, so that they are
// refused with what to do instead of being read as text:
//   JPEG  0xFF 0xD8 0xFF
//   PPM   "P6" or "P3", PBM "P4" or "P1", PAM "P7"; then white space or '#'
//   BMP   "BM", a 32-bit file size, then four zero bytes (reserved)
//   GIF   "GIF87a" or "GIF89a"
//   WebP  "RIFF", a 32-bit size, "WEBP"
//   NumPy 0x93 "NUMPY" (a .npy array)
// Anything else is read as text.
#pragma once

#include <cstddef>
#include <string>

#include "base/file_io.h"

namespace edgeseg::imagefile {

enum class Format { kText, kTiff, kPng, kPgm, kJpeg, kPpm, kPbm, kPam, kBmp, kGif, kWebp, kNpy };

// Bytes of the head that decide.
inline constexpr std::size_t kSignatureBytes = 12;

// The format whose signature starts head[0, size).
Format DetectFormat(const unsigned char* head, std::size_t size);

// The format of an open file (reads its first bytes).
Format DetectFormat(const InputFile& file);

// How a message names a file of format: "a TIFF image", "a NumPy array file
// (.npy)"; empty for text.
std::string DescribeFormat(Format format);

// Whether the program reads files of format.
bool IsReadable(Format format);

// Why the file at path, of a format the program does not read, is refused:
// the format, and a command that converts it into one that is read.
std::string UnreadFormatReason(Format format, const std::string& path);

// "convert it to a greyscale PNG or TIFF first, ..." with an ImageMagick
// command for the file at path: the hint every colour input gets.
std::string GreyConversionHint(const std::string& path);

// A path that a shell takes as it is between single quotes, and that Python
// takes between single quotes inside a double-quoted shell word: printable
// ASCII without quotes, backslashes, dollars or backquotes. A hint names the
// file itself only when it is.
bool IsPlainPath(const std::string& path);

// path without its extension (the last dot of its last component, if that
// component does not start with it).
std::string Stem(const std::string& path);

}  // namespace edgeseg::imagefile
