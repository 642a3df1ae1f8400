// How the readers classify samples that are not plain grey: the reasons that
// refuse floating-point and colour images with a way to convert them, the
// warning for an alpha channel that is dropped, and the grey values of a
// palette whose colours are all grey.
//
// Buffers: the palette is `entries` RGB triples (3 x entries bytes); the
// samples are uint16 in raster order, count of them.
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

// The palette indices of a width x height image as a PNG stores them: rows
// of rowBytes bytes, depth bits (1, 2, 4 or 8) an index, the first pixel in
// the high bits. rowBytes <= width, so the rows fit in the first width x
// height bytes of the image's samples.
struct PackedIndices {
  const unsigned char* rows = nullptr;
  std::size_t rowBytes = 0;
  int depth = 8;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Whether every index is within the palette and every entry used is grey
// (R = G = B).
bool UsesGreyOnly(const unsigned char* palette, std::size_t entries, const PackedIndices& indices);

// The grey value of each pixel's entry, written over the indices: samples
// and indices.rows are the same memory. The indices must pass UsesGreyOnly.
void PaletteToGrey(uint16_t* samples, const unsigned char* palette, const PackedIndices& indices);

}  // namespace edgeseg::imagefile
