#include "imagefile/sample_layout.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "imagefile/detect.h"
#include "imagefile/image_reader.h"

namespace edgeseg::imagefile {
namespace {

template <typename T>
void AddSamples(FloatRange& range, const T* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const double v = static_cast<double>(samples[i]);
    if (std::isnan(v)) {
      range.nan = true;
    } else if (std::isinf(v)) {
      range.infinite = true;
    } else if (!range.anyFinite) {
      range.low = v;
      range.high = v;
      range.anyFinite = true;
    } else {
      range.low = std::min(range.low, v);
      range.high = std::max(range.high, v);
    }
  }
}

// The shortest text that reads back as v: a float sample's value as float,
// so that 0.1f shows as 0.1, not 0.100000001.
std::string Number(double v, int bits) {
  char text[32];
  const auto end = bits == 32 ? std::to_chars(text, text + sizeof text, static_cast<float>(v)).ptr
                              : std::to_chars(text, text + sizeof text, v).ptr;
  return std::string(text, end);
}

std::size_t IndexAt(const PackedIndices& indices, uint32_t x, uint32_t y) {
  const unsigned char* row = indices.rows + std::size_t{y} * indices.rowBytes;
  if (indices.depth == 8) return row[x];
  const std::size_t bit = std::size_t{x} * static_cast<std::size_t>(indices.depth);
  const int shift = 8 - indices.depth - static_cast<int>(bit % 8);
  return static_cast<std::size_t>(row[bit / 8] >> shift) & ((std::size_t{1} << indices.depth) - 1);
}

}  // namespace

void AddToRange(FloatRange& range, const float* samples, std::size_t count) { AddSamples(range, samples, count); }
void AddToRange(FloatRange& range, const double* samples, std::size_t count) { AddSamples(range, samples, count); }

std::string FloatSampleReason(const std::string& path, int bits, const FloatRange& range) {
  const std::string in = IsPlainPath(path) ? path : "image.tif";
  const std::string out = (IsPlainPath(path) ? Stem(path) : "image") + "_16bit.tif";
  std::string found;
  std::string take = "a = tifffile.imread('" + in + "'); ";
  if (range.anyFinite) {
    const std::string low = Number(range.low, bits);
    const std::string high = Number(range.high, bits);
    found = "values " + low + " to " + high;
    if (range.nan || range.infinite) {
      found += std::string(range.nan && range.infinite ? ", NaN and infinities" : range.nan ? ", NaN" : ", infinities") +
               " too";
      take += "a = numpy.nan_to_num(a, nan=" + low + ", posinf=" + high + ", neginf=" + low + "); ";
    }
    // Equal ends leave nothing to stretch: every sample becomes 0.
    const std::string scaled = range.low == range.high ? "(a - (" + low + "))"
                                                       : "(a - (" + low + ")) / (" + high + " - (" + low + ")) * 4095";
    take += "tifffile.imwrite('" + out + "', numpy.round(" + scaled + ").astype('uint16'))";
  } else {
    found = "no finite value";
    take += "tifffile.imwrite('" + out + "', numpy.zeros(a.shape, 'uint16'))";
  }
  return FileLabel(path) + "the TIFF samples are " + std::to_string(bits) + "-bit floating point (" + found +
         "); only unsigned 8- or 16-bit samples are read: convert them to 12 bits, for example with python3 -c \"import "
         "numpy, tifffile; " +
         take + "\" or in ImageJ with Image > Type > 16-bit";
}

std::string ColourReason(const std::string& path, const char* format, const std::string& what) {
  return FileLabel(path) + "the " + format + " image is " + what + "; only greyscale is read: " +
         GreyConversionHint(path);
}

std::string ThreeSampleTiffReason(const std::string& path) {
  const std::string name = (IsPlainPath(path) ? Stem(path) : "image") + "_pages.tif";
  return FileLabel(path) +
         "the TIFF image is colour (RGB, 3 samples per pixel); only greyscale is read: if it is a stack of 3 "
         "images (tifffile.imwrite stores a (3, height, width) array as one RGB image), write it as 3 pages with "
         "tifffile.imwrite('" +
         name + "', stack, photometric='minisblack'); if it is colour, " + GreyConversionHint(path);
}

std::string AlphaDroppedWarning(const char* format) {
  return std::string("the ") + format + " image is greyscale with alpha; the alpha (transparency) is ignored and the "
         "grey samples are read";
}

bool UsesGreyOnly(const unsigned char* palette, std::size_t entries, const PackedIndices& indices) {
  for (uint32_t y = 0; y < indices.height; ++y) {
    for (uint32_t x = 0; x < indices.width; ++x) {
      const std::size_t index = IndexAt(indices, x, y);
      if (index >= entries) return false;
      const unsigned char* rgb = palette + 3 * index;
      if (rgb[0] != rgb[1] || rgb[1] != rgb[2]) return false;
    }
  }
  return true;
}

void PaletteToGrey(uint16_t* samples, const unsigned char* palette, const PackedIndices& indices) {
  // From the last pixel back: pixel i's index lies in byte i or before it,
  // its sample in bytes 2i and 2i + 1, so a sample never covers an index
  // still to be read.
  for (uint32_t y = indices.height; y-- > 0;) {
    for (uint32_t x = indices.width; x-- > 0;) {
      const std::size_t index = IndexAt(indices, x, y);
      samples[std::size_t{y} * indices.width + x] = palette[3 * index];
    }
  }
}

}  // namespace edgeseg::imagefile
