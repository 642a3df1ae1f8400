// A 32-bit picture addressed from the top row (four bytes per pixel: blue,
// green, red, then a byte that stays 0) and its uncompressed BMP file, whose
// rows are stored bottom row first.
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

enum class PixelFormat { pfDevice, pf32bit };

class Picture {
 public:
  Picture() = default;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  ~Picture();

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  // Setting the current value changes nothing; another value gives a
  // zero-filled store (none while a side is 0). A negative side raises
  // std::invalid_argument.
  void SetWidth(int32_t width);
  void SetHeight(int32_t height);
  PixelFormat Format() const { return format_; }
  void SetFormat(PixelFormat format);

  // Row r counted from the top, valid for 4 x Width() bytes. Raises
  // std::out_of_range("Scan line index out of range") for r outside [0, Height()).
  uint8_t* ScanLine(int32_t row);

  // Writes the BMP file to path as an OutputFile (base/file_io.h): it
  // appears whole or not at all. Raises
  // std::system_error (base/file_io.h) when the file cannot be created or
  // takes fewer bytes than it holds. A picture whose file size does not fit
  // the header's 32-bit fields raises std::length_error before the file is
  // touched.
  void SaveToFile(const std::string& path) const;

 private:
  // The store comes from AllocateLargeZeroed: zero-filled (so the fourth
  // bytes are 0), huge-page backed when large, and untouched until painted.
  struct FreeStore {
    void operator()(uint8_t* store) const noexcept;
  };
  void Resize(int32_t width, int32_t height);
  int32_t width_ = 0;
  int32_t height_ = 0;
  PixelFormat format_ = PixelFormat::pfDevice;
  std::unique_ptr<uint8_t[], FreeStore> pixels_;
  // Bytes of the store, and how many of them from the start are known to be
  // zero (none once a scan line has been handed out): a smaller picture
  // reuses the store and clears only what may have been written.
  size_t capacity_ = 0;
  size_t zeroBytes_ = 0;
};

// The most pixels of a 32-bit BMP file: its sizes are 32-bit fields, and
// it holds 4 bytes a pixel after a 54-byte header.
inline constexpr uint64_t kMostBmpPixels = (uint64_t{UINT32_MAX} - 54) / 4;

// Raises std::length_error when the BMP file of a width x height picture
// would not fit the header's 32-bit size fields (more than kMostBmpPixels
// pixels), and std::invalid_argument for a negative side.
void CheckBmpSize(int32_t width, int32_t height);

// Writes the BMP file of a width x height picture without holding the whole
// picture: paintRow(row, pixels) paints picture row `row` (counted from the
// top) into 4 x width bytes whose fourth bytes are 0, and is called once per
// row, bottom row first, as the file stores them. Creation, size and write
// failures raise as SaveToFile's do, and the file holds the same bytes as
// SaveToFile of a fresh picture painted the same way.
void SaveRowsToFile(const std::string& path, int32_t width, int32_t height,
                    const std::function<void(int32_t row, uint8_t* pixels)>& paintRow);

// Most pixels SaveSpansToFile asks for at once.
inline constexpr int32_t kMostSpanPixels = int32_t{1} << 16;

// SaveRowsToFile in spans of at most kMostSpanPixels: paintSpan(row, column,
// count, pixels) paints columns [column, column + count) of picture row
// `row` into 4 x count bytes. Rows come bottom up, each from the left in one
// span or more: long ones in pieces, so that however wide the picture, no
// buffer of a row's size is needed, and any row in two where one of the
// file's bands of bytes (BmpBands) ends inside it.
void SaveSpansToFile(const std::string& path, int32_t width, int32_t height,
                     const std::function<void(int32_t row, int32_t column, int32_t count, uint8_t* pixels)>& paintSpan);

// A BMP file as SaveSpansToFile writes it, painted and written in bands by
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
// few large ones, which costs it about a sixth more time per byte.
class BmpBands {
 public:
  using PaintSpan = std::function<void(int32_t row, int32_t column, int32_t count, uint8_t* pixels)>;

  static constexpr uint64_t kBlockBytes = BlockWriter::kBlockBytes;

  // Bands of bandRows picture rows counted from the top (the last perhaps
  // fewer), for a caller whose painter works in strips of rows; or, when
  // bandRows is 0 or rows are longer than kMostSpanPixels, bands of 256 KiB
  // of the file, which begin and end inside rows and so inside a pixel: the
  // pixel a band boundary cuts is painted for both bands. The file must
  // outlive the bands. Size failures raise as SaveToFile's do.
  BmpBands(OutputFile& file, int32_t width, int32_t height, int32_t bandRows = 0);
  BmpBands(const BmpBands&) = delete;
  BmpBands& operator=(const BmpBands&) = delete;

  // Most callers inside Help at once: one. The file takes one write at a
  // time, so a second caller would paint its band while the first writes
  // and then wait for the file; on a VM, its sleeps and wake-ups cost more
  // CPU than its painting saves time (4096 x 4096 on 15 CPUs, one caller
  // against three: 6 % less CPU and 1 % less wall time; 16384 x 4096: 7 %
  // and 5 %; no difference at two and four threads).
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

// The same files written in full to an open output file, which the caller
// commits (alone or as part of an OutputSet).
void SaveRowsToFile(OutputFile& file, int32_t width, int32_t height,
                    const std::function<void(int32_t row, uint8_t* pixels)>& paintRow);
void SaveSpansToFile(OutputFile& file, int32_t width, int32_t height,
                     const std::function<void(int32_t row, int32_t column, int32_t count, uint8_t* pixels)>& paintSpan);

}  // namespace edgeseg::display
