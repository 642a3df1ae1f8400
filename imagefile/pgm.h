// PGM (netpbm greyscale) files: "P5" with binary samples, one byte each for
// a maxval below 256 and two bytes (most significant first) otherwise, and
// "P2" with samples as decimal numbers between white space. The header is
// the magic number, width, height and maxval (1 to 65535), separated by
// white space; one white space byte ends it. A comment, '#' through the end
// of its line, may stand wherever white space may: in the header, right
// after the maxval (its line end is then the byte that ends the header) and
// between or right after the samples of a plain raster; a binary raster has
// none. Samples are taken as stored, not scaled by the maxval; a sample above
// the maxval, a short raster or a malformed header refuses the file. Only
// the first image of a file is read.
#pragma once

#include "base/file_io.h"
#include "imagefile/image_reader.h"

namespace edgeseg::imagefile {

// Reads the PGM file into the samples that into gives, a binary raster in
// chunks on up to `threads` threads (the samples and the refusals are those
// of one); raises FormatError for what it refuses and std::system_error when
// a read fails.
ImageSize ReadPgm(const SampleBuffer& into, const InputFile& file, int32_t threads = 1);

}  // namespace edgeseg::imagefile
