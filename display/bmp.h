// The uncompressed 32-bit BMP file of a picture addressed from the top row
// (four bytes per pixel: blue, green, red, then a byte that stays 0), written
// without holding the whole picture: a 54-byte header, then the rows bottom
// row first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file_io.h"

namespace edgeseg::display {

// The most pixels of a 32-bit BMP file: its sizes are 32-bit fields, and
// it holds 4 bytes a pixel after a 54-byte header.
inline constexpr uint64_t kMostBmpPixels = (uint64_t{UINT32_MAX} - 54) / 4;

// Raises std::length_error when the BMP file of a width x height picture
// would not fit the header's 32-bit size fields (more than kMostBmpPixels
// pixels), and std::invalid_argument for a negative side.
void CheckBmpSize(int32_t width, int32_t height);

// Most pixels a band asks its painter for at once.
inline constexpr int32_t kMostSpanPixels = int32_t{1} << 16;

// A BMP file painted and written in bands by
// the threads that help (kMostHelpers at a time) and rows put from
// elsewhere: each band goes to its own place in the file, so any thread can
// take the next band, and rows can come in any order. The constructor
// allocates the file's blocks and writes the header; the file is whole once
// every Help call has returned without a failure. A device or FIFO written in
// place (base/file_io.h) takes its bytes in order: there the first Help
// call writes every band and later ones return at once.
//
// Writes into a regular file start and end at multiples of kBlockBytes of
// the file (but for its first and last bytes): the header's 54 bytes put
// every row off a page boundary, and a write that starts or ends inside a
// page makes the kernel cache the file in many small pieces instead of a
// few large ones, which costs it markedly more time per byte
// (docs/performance.md).
class BmpBands {
 public:
  using PaintSpan = std::function<void(int32_t row, int32_t column, int32_t count, uint8_t* pixels)>;

  static constexpr uint64_t kBlockBytes = BlockWriter::kBlockBytes;

  // Bands of bandRows picture rows counted from the top (the last perhaps
  // fewer), for a caller whose painter works in strips of rows; or, when
  // bandRows is 0 or rows are longer than kMostSpanPixels, bands of 256 KiB
  // of the file, which begin and end inside rows and so inside a pixel: the
  // pixel a band boundary cuts is painted for both bands. The file must
  // outlive the bands. Raises as CheckBmpSize does for a size the header
  // cannot hold, std::system_error when the file cannot take its bytes.
  BmpBands(OutputFile& file, int32_t width, int32_t height, int32_t bandRows = 0);
  BmpBands(const BmpBands&) = delete;
  BmpBands& operator=(const BmpBands&) = delete;

  // Most callers inside Help at once: one. The file takes one write at a
  // time, so a second caller would paint its band while the first writes
  // and then wait for the file; on a VM, its sleeps and wake-ups cost more
  // CPU than its painting saves time (docs/performance.md).
  static constexpr int32_t kMostHelpers = 1;

  // Paints bands that no caller has taken yet with paintSpan (in the
  // file's order: rows bottom up, spans of a row from the left; never more
  // than kMostSpanPixels at once) and writes them, until none is left.
  // Callers on other threads pass painters of their own. While kMostHelpers
  // callers are inside, a further one returns at once: those inside finish
  // the file. A failure (of paintSpan or of a write) stops every caller's
  // next band and is raised to its own caller.
  void Help(const PaintSpan& paintSpan);

  // Writes picture rows [first, first + count), painted already (4 x width
  // bytes each, top row first, at pixels), at their place in the file: for
  // a caller that paints rows as they come to it instead of taking bands.
  // The parts of a block that the rows do not fill wait in a buffer of
  // their block until the rows next to them come. Rows put so must not also
  // be taken by Help, and the file must not be a device written in place.
  void PutRows(const uint8_t* pixels, int32_t first, int32_t count);

 private:
  // Bytes [begin, end) of the file that band k (counted from the file's
  // start) holds.
  std::pair<uint64_t, uint64_t> BandBytes(int64_t band) const;
  void WriteBand(int64_t band, uint8_t* buffer, const PaintSpan& paintSpan, bool inOrder);
  // bytes at byte `at` of the file, or after what went before when written
  // in order.
  void Write(const uint8_t* data, size_t bytes, uint64_t at, bool inOrder);
  // Copies `part`, file bytes [from, to) all in one block, into the block's
  // buffer, and writes the block once all of its bytes are there. Under
  // writing_.
  void Stage(const std::vector<iovec>& part, uint64_t from, uint64_t to);

  OutputFile& file_;
  int32_t width_;
  int32_t height_;
  int32_t bandRows_;  // 0: bands of bytes
  int64_t bands_;
  uint64_t fileBytes_;
  std::atomic<int64_t> taken_{0};
  std::atomic<int32_t> helpers_{0};  // callers inside Help
  std::atomic<bool> stopped_{false};
  // One write into the file at a time: the kernel takes the file's lock for
  // each write and spins for it while another thread holds it, where a
  // waiter here sleeps and leaves its CPU to other work.
  std::mutex writing_;
  // PutRows' blocks not yet whole (under writing_), and buffers of blocks
  // written, to be reused.
  struct PartBlock {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t filled = 0;
  };
  std::unordered_map<uint64_t, PartBlock> partBlocks_;
  std::vector<std::unique_ptr<uint8_t[]>> spareBlocks_;
};

}  // namespace edgeseg::display
