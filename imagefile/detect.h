// Which reader a file needs, from the signature its first bytes hold. A text
// image starts with a digit, a separator or a line feed; every signature
// here starts with bytes that no text image plausibly does:
//   TIFF  "II*\0" or "MM\0*" (BigTIFF: "II+\0", "MM\0+")
//   PNG   0x89 "PNG" CR LF 0x1A LF
//   PGM   "P5" (binary) or "P2" (plain), then white space or '#'
// Anything else is read as text.
#pragma once

#include <cstddef>

#include "base/file_io.h"

namespace edgeseg::imagefile {

enum class Format { kText, kTiff, kPng, kPgm };

// Bytes of the head that decide.
inline constexpr std::size_t kSignatureBytes = 8;

// The format whose signature starts head[0, size).
Format DetectFormat(const unsigned char* head, std::size_t size);

// The format of an open file (reads its first bytes).
Format DetectFormat(const InputFile& file);

}  // namespace edgeseg::imagefile
