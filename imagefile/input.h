// The program's one input reader: an image file (TIFF, PNG, PGM) or a text
// image, told apart by its first bytes (detect.h), read into the samples its
// caller gives, with what the reading dropped as warnings, or refused with
// the reason. The command, the Python package and the batch all read through
// it, so that each refuses and warns alike.
//
// Samples are uint16 in raster order (row x width + column), width x height
// of them at the start of the caller's room; the room beyond them, if any,
// may hold what the reading left out (the runs of a last line without its
// line feed). The room is asked for once, before any sample is read and
// after every check the header allows, so that a file refused by its header
// takes no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/file_io.h"
#include "base/rows_ready.h"
#include "imagefile/float_scale.h"
#include "imagefile/pixel_size.h"
#include "imagefile/tiff.h"

namespace edgeseg::imagefile {

// The room the reading needs. An image file's header gives its size, so
// width x height samples; a text image's size is known only once it is read,
// so width and height are 0 and samples is the most the file can hold.
struct InputRoom {
  std::size_t samples = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Gives room for room.samples samples (whose memory may stay untouched until
// the reading writes it), or raises: a caller's own refusal of the size or
// its memory failure, which ends the reading with that exception.
using InputBuffer = std::function<uint16_t*(const InputRoom& room)>;

// What the reading gave.
struct InputImage {
  int32_t width = 0;
  int32_t height = 0;
  // What the reading left out of an accepted image, one line each.
  std::vector<std::string> warnings;
  // The bits of the file's own sample type: 8 for an 8-bit image file, 16
  // for a 16-bit one and for a text image.
  int bits = 16;
  // Set: why the file is not an image the program reads (the size is then
  // 0 x 0 and no warning is given).
  std::string refusal;
  PixelSize pixelSize;  // an image file's stated pixel size, else unknown
};

// Reads the file at path: opens it (raising as OpenInputFile does), detects
// its format and reads it with the reader that format needs. A text image is
// parsed on `threads` threads and raises Cancelled once cancel is set; a
// value above 2147483647, a line longer than 2147483647 values or a failed
// read raise (std::range_error, std::length_error, std::system_error), as
// they are failures of the reading, not of the file's format.
// With scale, a floating-point TIFF is read through it (float_scale.h's
// FloatScale); any other file is read as without it, with a warning that
// the scale was not used. With ready (may be null), an image file's rows
// are published there as the reader makes them final, where it can (read.h);
// the rest, and a text image's, are the caller's to publish once it returns.
InputImage ReadInput(const std::string& path, const InputBuffer& into, int32_t threads = 1,
                     const CancelToken* cancel = nullptr, const FloatScale* scale = nullptr,
                     RowsReady* ready = nullptr);

// The same for a file read as a text image whatever its first bytes.
InputImage ReadTextInput(InputFile file, const InputBuffer& into, int32_t threads = 1,
                         const CancelToken* cancel = nullptr);

// What the reading of a stack gave: its shape (0 pages when refused), the
// warnings of its pages, or the refusal's reason.
struct InputStack {
  StackShape shape;
  std::vector<std::string> warnings;
  std::vector<PageWarning> pageWarnings;  // the same, each with its page and unprefixed
  std::string refusal;
  PixelSize pixelSize;  // the first page's stated pixel size, else unknown
};

// Reads every page of the file at path in file order, as ReadInput reads
// one, refusing and warning alike: a TIFF file page by page (ReadTiffPages,
// the pages sharing their size and sample type), any other image file or a
// text image as a stack of one page. start is called once with the shape
// before the first page's samples are decoded (a text image's, once read),
// sink with each page in turn. A failed read raises as ReadInput does.
// With range, only its pages are decoded and given to sink (ReadTiffPageRange).
InputStack ReadInputStack(const std::string& path, const StackStart& start, const PageSink& sink, int32_t threads = 1,
                          const PageRange& range = PageRange{});

}  // namespace edgeseg::imagefile
