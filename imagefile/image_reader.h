// What the image file readers (tiff.h, png.h, pgm.h) share: the failure that
// refuses a file, where the samples go, the check of a header's size against
// the bytes that can hold it, and the widening of 8-bit samples.
//
// Samples are uint16 in raster order (row x width + column, row 0 at the
// top), taken as stored: 8-bit files give 0 to 255, 16-bit files keep their
// values (a 12-bit camera image stays 0 to 4095).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace edgeseg::imagefile {

// Raised for a file that is not an image the program reads: colour, alpha,
// palette, floating-point, signed or deeper than 16-bit samples, or a
// damaged or truncated file. The text names the file and says why.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The size of the image read, and what the reading left out of the file
// (one line each, for a person: pages after the first).
struct ImageSize {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<std::string> warnings;
  // The bits of the file's own sample type: 8 (every sample 0 to 255 as
  // stored) or 16.
  int bits = 16;
};

// Where a reader puts the samples: called once with the image's size, after
// the header has passed every check and before any sample is decoded, it
// returns room for width x height samples. Its memory may be untouched until
// the reader writes it.
using SampleBuffer = std::function<uint16_t*(int32_t width, int32_t height)>;

// Raises FormatError unless width and height are 1 to 2147483647.
void CheckSides(int64_t width, int64_t height, const char* format, const std::string& path);

// Raises FormatError unless width and height are 1 to 2147483647 and a
// width x height image of bitsPerSample (rows padded to whole bytes) fits in
// fileBytes when each file byte decodes to at most maxRatio bytes. A header
// that claims more than its file can hold is damaged or truncated; refusing
// it here keeps a few bytes from claiming gigabytes of memory. format names
// the format in the message.
void CheckClaimedSize(int64_t width, int64_t height, int bitsPerSample, uint64_t fileBytes, uint64_t maxRatio,
                      const char* format, const std::string& path);

// Widens count 8-bit samples held in the first count bytes of samples to
// 16 bits, in place.
void WidenBytes(uint16_t* samples, std::size_t count);

// "'path': " for the start of a message.
std::string FileLabel(const std::string& path);

}  // namespace edgeseg::imagefile
