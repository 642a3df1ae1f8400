// How the readers classify samples that are not plain grey: the reasons that
// refuse floating-point and colour images with a way to convert them, the
// warning for an alpha channel that is dropped, and the grey of colour
// pixels that are all grey.
//
// Buffers: samples are uint16 in raster order, count of them; RGB pixels
// are 3 bytes each, in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace edgeseg::imagefile {

// The range of floating-point samples: the smallest and largest finite
// value, and whether NaN or an infinity was seen.
struct FloatRange {
  double low = 0.0;
  double high = 0.0;
  bool anyFinite = false;
  bool nan = false;
  bool infinite = false;
};

// Adds count samples to range.
void AddToRange(FloatRange& range, const float* samples, std::size_t count);
void AddToRange(FloatRange& range, const double* samples, std::size_t count);

// Why a greyscale image of bits-bit floating-point samples is refused: the
// range found, and a numpy line (with tifffile) and an ImageJ menu that
// convert it to 12-bit integers in 16-bit samples. One line.
std::string FloatSampleReason(const std::string& path, int bits, const FloatRange& range);

// Why a colour image is refused: "the <format> image is <what>; only
// greyscale is read: convert it ...". format: "TIFF", "PNG".
std::string ColourReason(const std::string& path, const char* format, const std::string& what);

// Why an RGB TIFF of 3 samples per pixel is refused when it may be a stack
// of three greyscale images (tifffile.imwrite of a (3, height, width) array
// writes one RGB page): how to write it as three pages, then the colour
// conversion.
std::string ThreeSampleTiffReason(const std::string& path);

// The warning for a greyscale image with an alpha channel, read as its grey
// samples. format: "TIFF", "PNG".
std::string AlphaDroppedWarning(const char* format);

// Takes the grey of count RGB pixels (3 bytes each) into samples; false,
// with samples partly written, at the first pixel that is not grey
// (R = G = B).
bool TakeGreyOfRgb(uint16_t* samples, const unsigned char* rgb, std::size_t count);

}  // namespace edgeseg::imagefile
