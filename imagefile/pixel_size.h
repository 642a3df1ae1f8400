// The physical size of a pixel, as an image file states it: the TIFF
// resolution tags (pixels per unit) or ImageJ's `unit` in the image
// description. Read from an input TIFF and written into a label TIFF, so
// that viewers show calibrated sizes.
#pragma once

#include <string>

#include "base/file_io.h"

namespace edgeseg::imagefile {

struct PixelSize {
  double width = 0;  // of one pixel, in unit; 0: not known
  double height = 0;
  std::string unit;    // printable ASCII without ',' or '"' ("micron", "cm", "inch", ...)
  double spacing = 0;  // ImageJ's `spacing` (the distance between planes), 0 when not given
  bool Known() const { return width > 0 && height > 0 && !unit.empty(); }
};

// The pixel size of the TIFF file's first image: ImageJ's `unit=` when its
// description starts with "ImageJ=" (the resolution tags then count pixels
// per that unit), else the resolution unit (inch or centimetre). Unknown
// when the file or its first directory cannot be read, when the resolution
// tags are missing, zero or not finite, or when neither names a unit. Only
// the header and the first directory are read, with libtiff's allocations
// bounded by the file's size; nothing raises but memory exhaustion.
PixelSize ReadTiffPixelSize(const InputFile& file);

}  // namespace edgeseg::imagefile
