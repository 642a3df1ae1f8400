// The text image reader the program uses: the size scan and the value parse
// of a regular file in one pass, read through a small buffer. The file is
// neither mapped nor copied whole (a first pass over freshly mapped
// page-cache pages costs more than read()). It gives exactly what the
// two-pass form of scan_parse.h gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/file_io.h"

namespace edgeseg::textimage {

class TextImageReader {
 public:
  // Opens path (a regular file; raises as OpenInputFile does). chunkBytes
  // (1 byte to 1 GiB) is how much each read() asks for.
  explicit TextImageReader(const std::string& path, std::size_t chunkBytes = std::size_t{256} << 10);

  // The most runs the file can hold (each takes a digit and a separator):
  // samples passed to Read must have room for this many.
  std::size_t Capacity() const { return (file_.size + 1) / 2; }

  // Width and height as ScanTextImageSize gives them (false and 0 x 0 when
  // the lines disagree), with samples[0, width x height) stored as
  // ParseTextImage stores them; samples beyond may receive the runs of an
  // unterminated last line. Raises std::range_error when one of the image's
  // runs is above 2147483647, std::length_error as the scan does, and
  // std::system_error when a read fails or the file ends before the size it
  // had when opened.
  //
  // With `threads` above 1 the file is read twice: a first pass finds the
  // size and, at every chunk, the index of its first run; then the chunks
  // are parsed on that many threads, each into its own part of samples.
  bool Read(uint16_t* samples, int32_t& width, int32_t& height, int32_t threads = 1);

 private:
  bool ReadInParallel(uint16_t* samples, int32_t& width, int32_t& height, int32_t threads);

  InputFile file_;
  std::size_t chunk_ = 0;
};

}  // namespace edgeseg::textimage
