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
// ReadTiff reads the first page; later pages are only counted, for a warning, by a walk of the directory
// chain that stops beyond 1000 of them and ends where the chain loops.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/rows_ready.h"
#include "imagefile/float_scale.h"
#include "imagefile/image_reader.h"

namespace edgeseg::imagefile {

// Reads the TIFF file into the samples that into gives; raises FormatError
// for what it refuses and std::system_error when a read fails. With scale,
// a greyscale image of 32- or 64-bit floating-point samples is read too,
// each sample mapped through it (float_scale.h), on one thread; without,
// it is refused with its range and a conversion. With ready (may be
// null), the rows of strips and tiles decoded on the threads are published
// there as they become final (base/rows_ready.h; retracted before a damaged
// file is read again on one thread); the rest are the caller's to publish.
ImageSize ReadTiff(const SampleBuffer& into, const InputFile& file, int32_t threads = 1,
                   const FloatScale* scale = nullptr, RowsReady* ready = nullptr);

// The size shared by every page of a stack.
struct StackShape {
  int32_t pages = 0;
  int32_t width = 0;
  int32_t height = 0;
  int bits = 16;  // of the file's own sample type: 8 or 16
};

// Called once, when the first page has passed every check and before any of
// its samples is decoded: room for the stack may be made then, or refused by
// raising.
using StackStart = std::function<void(const StackShape& shape)>;

// Called for each page in file order, from 0, with its width x height
// samples (raster order), which stay valid only during the call.
using PageSink = std::function<void(int32_t page, const uint16_t* samples)>;

// Reads every page (directory) of the TIFF file in turn, each through the
// reader of the first page, into one page buffer handed to sink. Every page
// must share the first one's width, height and bits; a page that does not,
// or that the reader refuses, raises FormatError naming it ("page 3 of 5").
// Returns the pages' warnings, each given once (prefixed with the page for a
// first sight after page 1). An ImageJ stack held in one directory is
// refused.
std::vector<std::string> ReadTiffPages(const StackStart& start, const PageSink& sink, const InputFile& file,
                                       int32_t threads = 1);

// The pages from first to one before last (from 0) of a stack.
struct PageRange {
  int64_t first = 0;
  int64_t last = INT64_MAX;
  bool Holds(int64_t page) const { return first <= page && page < last; }
};

// A warning of a stack's page (from 0), as its reader gave it.
struct PageWarning {
  int64_t page = 0;
  std::string line;
};

// ReadTiffPages for the pages in range alone: the others' directories are
// walked but not decoded (start is called with the first page's stated
// shape when that page lies outside), so that readers of parts of one
// stack together decode each page once. Each warning is given once within
// the range, with its page; FormatPageWarnings gives ReadTiffPages' lines.
std::vector<PageWarning> ReadTiffPageRange(const StackStart& start, const PageSink& sink, const InputFile& file,
                                           int32_t threads, const PageRange& range);

// The lines of a whole stack's warnings: each once, those first seen after
// page 1 prefixed with their page.
std::vector<std::string> FormatPageWarnings(const std::vector<PageWarning>& warnings);

}  // namespace edgeseg::imagefile
