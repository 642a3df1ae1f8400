// Reading an image file of a detected format (detect.h) with its reader.
#pragma once

#include <cstdint>

#include "base/file_io.h"
#include "imagefile/detect.h"
#include "imagefile/image_reader.h"

namespace edgeseg::imagefile {

// Reads file, whose format is TIFF, PNG or PGM, into the samples that into
// gives; raises FormatError for what the reader refuses, for a format that
// is not read (JPEG, PPM, ...: the reason says how to convert it), and
// std::system_error when a read fails. A TIFF file is decoded on `threads`
// threads.
ImageSize ReadImage(const SampleBuffer& into, const InputFile& file, Format format, int32_t threads = 1);

}  // namespace edgeseg::imagefile
