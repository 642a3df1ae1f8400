// The text image reader the program uses: the size scan and the value parse
// of a regular file in one pass, read in chunks on one thread or several.
// The file is neither mapped nor copied whole (a first pass over freshly
// mapped page-cache pages costs more than read()): each chunk is read into a
// buffer of its own, its runs parsed there and what it found (its lines, its
// NUL, its losses) summed up as if it were the whole text; the summaries are
// then joined in file order. At most threads + 2 chunk buffers exist, each
// of about twice the chunk size. It gives the same samples, report and
// failure at every thread count and chunk size as the plain reading of
// reference/textimage.h.
//
// Text image format: one image row per line-feed-ended line, each maximal run
// of the digits 0-9 one sample, every other byte a separator, nothing after
// a NUL. Sample buffers are row-major uint16 of width x height; sizes are
// int32 but every product and index is 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// An installed header: its own includes are relative to it.
#include "../base/cancel.h"
#include "../base/file_io.h"
#include "../base/kernel_form.h"
#include "../textimage/report.h"

namespace edgeseg::textimage {

class TextImageReader;

namespace detail {

// The parse's kernels of one form (reader.cpp).
struct ParseKernels;

// The reader of path with the parse kernels of form, for the tests and the
// benchmarks that run every form against the others; std::invalid_argument
// when CanRun(form) is false, before the file is opened.
TextImageReader ReaderInForm(const std::string& path, std::size_t chunkBytes, KernelForm form);

}  // namespace detail

class TextImageReader {
 public:
  // Opens path (a regular file; raises as OpenInputFile does). chunkBytes
  // (1 byte to 1 GiB) is the size of the chunks the text is read in. The
  // parse runs the kernels chosen once for this CPU (detail::ReaderInForm
  // runs another form).
  explicit TextImageReader(const std::string& path, std::size_t chunkBytes = std::size_t{256} << 10);
  // The same on a file already open.
  explicit TextImageReader(InputFile file, std::size_t chunkBytes = std::size_t{256} << 10);

  // The most runs the file can hold (each takes a digit and a separator):
  // samples passed to Read must have room for this many.
  std::size_t Capacity() const { return (file_.size + 1) / 2; }

  // Width and height as the plain size scan gives them (false and 0 x 0
  // when the lines disagree), with samples[0, width x height) stored as the
  // plain parse stores them (runs above 65535 as 65535); samples beyond may
  // receive the runs of an
  // unterminated last line. Raises std::range_error when one of the image's
  // runs is above 2147483647, std::length_error as the scan does, and
  // std::system_error when a read fails or the file ends before the size it
  // had when opened; each names the file and, for a value, its line and byte
  // offset. Of several failed reads the first in file order is raised, and
  // none after lines that disagree (the text is refused). threads: how many
  // threads read and parse chunks at a time.
  bool Read(uint16_t* samples, int32_t& width, int32_t& height, int32_t threads = 1);
  // The same, and what the reading left out or why it refused the text;
  // raises Cancelled once cancel is set (checked at every chunk).
  bool Read(uint16_t* samples, int32_t& width, int32_t& height, TextReport& report, int32_t threads = 1,
            const CancelToken* cancel = nullptr);

 private:
  friend TextImageReader detail::ReaderInForm(const std::string& path, std::size_t chunkBytes, KernelForm form);
  TextImageReader(InputFile file, std::size_t chunkBytes, const detail::ParseKernels& kernels);

  InputFile file_;
  std::size_t chunk_ = 0;
  const detail::ParseKernels* kernels_;
};

// Why the text cannot be read as an image when its first number is in
// printf's exponent form ("1.000000000000000000e+02", as numpy.savetxt
// writes by default): every number would read as three; empty otherwise.
// Reads the file's first bytes.
std::string ExponentFormReason(const InputFile& file);

}  // namespace edgeseg::textimage
