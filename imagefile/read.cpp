#include "imagefile/read.h"

#include <stdexcept>

#include "imagefile/pgm.h"
#include "imagefile/png.h"
#include "imagefile/tiff.h"

namespace edgeseg::imagefile {

ImageSize ReadImage(const SampleBuffer& into, const InputFile& file, Format format, int32_t threads,
                    const FloatScale* scale, RowsReady* ready) {
  switch (format) {
    case Format::kTiff: return ReadTiff(into, file, threads, scale, ready);
    case Format::kPng: return ReadPng(into, file, threads, ready);
    case Format::kPgm: return ReadPgm(into, file, threads);
    case Format::kText: break;
    default: throw FormatError(UnreadFormatReason(format, file.path));
  }
  throw std::invalid_argument("ReadImage: text is not an image file format");
}

}  // namespace edgeseg::imagefile
