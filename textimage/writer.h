// Writes a label buffer as a text image: decimal values, one space between the
// values of a row, every row ended by one line feed. The buffer is row-major
// uint32 of width x height (width, height >= 1).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/cancel.h"
#include "base/file_io.h"
#include "base/large_block.h"

namespace edgeseg::textimage {

// Writes the text in full to path, as an OutputFile (base/file_io.h): the
// file appears whole or not at all. Raises std::system_error when the file
// cannot be created or takes fewer bytes than the text holds (a full disk);
// an earlier file at path then stays as it was. With `threads` above 1,
// blocks of rows are formatted on that many threads while the caller writes
// the finished blocks in order (threads + 2 buffers of 1 MiB, or one row's
// worst case when that is larger). cancel, when given and set, makes it
// raise Cancelled between blocks of rows, leaving no file.
void WriteRoiText(const std::string& path, const uint32_t* labels, int32_t width, int32_t height, int32_t threads = 1,
                  const CancelToken* cancel = nullptr);

// The same text written in full to an open output file, which the caller
// commits (alone or as part of an OutputSet).
void WriteRoiText(OutputFile& file, const uint32_t* labels, int32_t width, int32_t height, int32_t threads = 1,
                  const CancelToken* cancel = nullptr);

// Labels handed over a band of rows at a time, for a writer that never sees
// them whole. rows(scratch, first, end) gives the labels of rows
// [first, end), (end - first) x width uint32: made into scratch, which has
// room for that many, or held elsewhere. Bands start at multiples of
// bandRows and hold bandRows rows (the last perhaps fewer). rows may be
// called from several threads at once.
//
// formatted, when set, is called once for every band after its text is
// formatted, on the thread that formatted it: labels are what rows gave,
// scratch the band's room (the same memory when rows made them there),
// which it may overwrite. A second output is so made from the same rows
// without making them again. Bands of different blocks come on several
// threads at once.
//
// textBytes, when known (RoiTextBytes), is the text's length: the file's
// blocks are then allocated ahead, which makes its writes cheaper.
struct LabelBands {
  int32_t bandRows = 1;
  std::function<const uint32_t*(uint32_t* scratch, int32_t first, int32_t end)> rows;
  std::function<void(const uint32_t* labels, uint32_t* scratch, int32_t first, int32_t end)> formatted;
  uint64_t textBytes = 0;
};

// The length of the text of labels of which pixelsByDigits[d] have d
// decimal digits (d from 1 to 10): each value and its separator.
uint64_t RoiTextBytes(const std::array<uint64_t, 11>& pixelsByDigits);

// WriteRoiText of labels given band by band; the text is the same.
void WriteRoiText(OutputFile& file, const LabelBands& labels, int32_t width, int32_t height, int32_t threads = 1,
                  const CancelToken* cancel = nullptr);

}  // namespace edgeseg::textimage
