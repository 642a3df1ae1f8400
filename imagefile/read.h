// Reading an image file of a detected format (detect.h) with its reader.
#pragma once

#include <cstdint>

#include "base/file_io.h"
#include "base/rows_ready.h"
#include "imagefile/detect.h"
#include "imagefile/float_scale.h"
#include "imagefile/image_reader.h"

namespace edgeseg::imagefile {

// Reads file, whose format is TIFF, PNG or PGM, into the samples that into
// gives; raises FormatError for what the reader refuses, for a format that
// is not read (JPEG, PPM, ...: the reason says how to convert it), and
// std::system_error when a read fails. A TIFF file is decoded on `threads`
// threads. scale: floating-point TIFF samples are read through it (tiff.h);
// other files are read as without it. ready: rows are published there as
// the reader makes them final, where it can (png.h); the rest are the
// caller's to publish once it returns.
ImageSize ReadImage(const SampleBuffer& into, const InputFile& file, Format format, int32_t threads = 1,
                    const FloatScale* scale = nullptr, RowsReady* ready = nullptr);

}  // namespace edgeseg::imagefile
