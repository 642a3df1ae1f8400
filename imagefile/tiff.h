// TIFF files through libtiff: the first image of the file, greyscale
// (MinIsBlack, one sample per pixel), unsigned 8 or 16 bits per sample, in
// strips or tiles, with any compression this libtiff decodes. libtiff's
// messages do not reach the terminal: its errors become the text of the
// FormatError, its warnings are dropped. Its allocations are bounded, and a
// header that claims more pixels than the file's size can hold (at the
// compression's best ratio) is refused before any sample buffer exists.
// Strips and tiles that are uncompressed, PackBits, LZW or deflate (with or
// without horizontal differencing, most significant bit first) are read and
// decoded on `threads` threads (tiff_strips.h), libtiff keeping the
// directory and whatever those decoders leave to it; any other layout is
// decoded by libtiff on one thread. Either way the samples, and the reason
// for a refusal, are libtiff's.
// Later pages are only counted, for a warning, by a walk of the directory
// chain that stops beyond 1000 of them and ends where the chain loops.
#pragma once

#include <cstdint>

#include "base/file_io.h"
#include "imagefile/image_reader.h"

namespace edgeseg::imagefile {

// Reads the TIFF file into the samples that into gives; raises FormatError
// for what it refuses and std::system_error when a read fails.
ImageSize ReadTiff(const SampleBuffer& into, const InputFile& file, int32_t threads = 1);

}  // namespace edgeseg::imagefile
