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
      found += std::string(range.nan && range.infinite ? ", NaN and infinities"
                           : range.nan                 ? ", NaN"
                                                       : ", infinities") +
               " too";
      take += "a = numpy.nan_to_num(a, nan=" + low + ", posinf=" + high + ", neginf=" + low + "); ";
    }
    // Equal ends leave nothing to stretch: every sample becomes 0.
    const std::string scaled =
        range.low == range.high ? "(a - (" + low + "))" : "(a - (" + low + ")) / (" + high + " - (" + low + ")) * 4095";
    take += "tifffile.imwrite('" + out + "', numpy.round(" + scaled + ").astype('uint16'))";
  } else {
    found = "no finite value read";
    take += "tifffile.imwrite('" + out + "', numpy.zeros(a.shape, 'uint16'))";
  }
  return FileLabel(path) + "the TIFF samples are " + std::to_string(bits) + "-bit floating point (" + found +
         "); only unsigned 8- or 16-bit samples are read: convert them to 12 bits, for example with "
         "python3 -c \"import numpy, tifffile; " +
         take + "\" or in ImageJ with Image > Type > 16-bit";
}

std::string ColourReason(const std::string& path, const char* format, const std::string& what) {
  return FileLabel(path) + "the " + format + " image is " + what +
         "; only greyscale is read: " + GreyConversionHint(path);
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
  return std::string("the ") + format +
         " image is greyscale with alpha; the alpha (transparency) is ignored and the grey samples are read";
}

bool TakeGreyOfRgb(uint16_t* samples, const unsigned char* rgb, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* pixel = rgb + 3 * i;
    if (pixel[0] != pixel[1] || pixel[1] != pixel[2]) return false;
    samples[i] = pixel[0];
  }
  return true;
}

}  // namespace edgeseg::imagefile
