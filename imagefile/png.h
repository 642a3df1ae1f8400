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

#include <cstdint>

#include "base/file_io.h"
#include "base/rows_ready.h"
#include "imagefile/image_reader.h"

namespace edgeseg::imagefile {

// Reads the PNG file into the samples that into gives; raises FormatError
// for what it refuses and std::system_error when a read fails. With ready
// (may be null), rows are published there as they become final, for work
// that reads them while the rest is decoded (base/rows_ready.h); the rows
// published are the image's whatever happens next: a file that fails after
// the first is published fails for good. Rows the reader does not publish
// itself (all of them, for some files) are the caller's to publish once it
// returns. With `threads` above 1, memory the decoding is about to use is
// made ready on a second thread while the image data is inflated.
ImageSize ReadPng(const SampleBuffer& into, const InputFile& file, int32_t threads = 1, RowsReady* ready = nullptr);

}  // namespace edgeseg::imagefile
