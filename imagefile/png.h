// PNG files through libspng: greyscale (colour type 0) of 1, 2, 4, 8 or 16
// bits, interlaced or not. Depths below 8 are scaled to 8 bits by bit
// replication, as the PNG rules recommend (a 1-bit image gives 0 and 255);
// 8- and 16-bit samples are taken as stored (gamma, significant bits and a
// transparent grey level are not applied), so ancillary chunks are stepped
// over unread whatever their size or content: libspng is given only the
// critical ones. The decoder's width (2^24, for its row buffers), height and
// chunk limits are set, and a header that claims more pixels than the file's
// size can hold at deflate's best ratio is refused before any sample buffer
// exists. A refusal names the chunk and what is wrong with it (a wrong
// checksum, the file ending inside it, ...), or the image data as a whole.
#pragma once

#include "base/file_io.h"
#include "imagefile/image_reader.h"

namespace edgeseg::imagefile {

// Reads the PNG file into the samples that into gives; raises FormatError
// for what it refuses and std::system_error when a read fails.
ImageSize ReadPng(const SampleBuffer& into, const InputFile& file);

}  // namespace edgeseg::imagefile
