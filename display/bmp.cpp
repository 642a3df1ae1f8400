#include "display/bmp.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/large_block.h"

namespace edgeseg::display {

namespace {

constexpr uint32_t kHeaderBytes = 14 + 40;

void PutU16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void PutU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

// BITMAPFILEHEADER then BITMAPINFOHEADER, little-endian; fields not set stay 0.
void FillHeader(uint8_t* header, int32_t width, int32_t height, uint32_t imageBytes) {
  header[0] = 'B';
  header[1] = 'M';
  PutU32(header + 2, kHeaderBytes + imageBytes);  // bfSize
  PutU32(header + 10, kHeaderBytes);              // bfOffBits
  PutU32(header + 14, 40);                        // biSize
  PutU32(header + 18, static_cast<uint32_t>(width));
  PutU32(header + 22, static_cast<uint32_t>(height));  // positive: bottom row first
  PutU16(header + 26, 1);                              // biPlanes
  PutU16(header + 28, 32);                             // biBitCount
  PutU32(header + 34, imageBytes);                     // biSizeImage
}

}  // namespace

void Picture::FreeStore::operator()(uint8_t* store) const noexcept { FreeLarge(store); }

Picture::~Picture() = default;

void Picture::SetWidth(int32_t width) {
  if (width != width_) Resize(width, height_);
}

void Picture::SetHeight(int32_t height) {
  if (height != height_) Resize(width_, height);
}

void Picture::SetFormat(PixelFormat format) {
  // The store always holds four bytes per pixel, so no pixel data changes.
  format_ = format;
}

void Picture::Resize(int32_t width, int32_t height) {
  if (width < 0 || height < 0) throw std::invalid_argument("Invalid picture size");
  if (width == 0 || height == 0) {
    pixels_.reset();
    capacity_ = 0;
    zeroBytes_ = 0;
  } else {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (pixels > SIZE_MAX / 4) throw std::bad_alloc();
    const size_t bytes = pixels * 4;
    if (pixels_ && bytes <= capacity_ && bytes >= capacity_ / 2) {
      // Same memory, cleared as far as the new picture reaches.
      if (bytes > zeroBytes_) {
        std::memset(pixels_.get() + zeroBytes_, 0, bytes - zeroBytes_);
        zeroBytes_ = bytes;
      }
    } else {
      // Members change only once the new store exists.
      std::unique_ptr<uint8_t[], FreeStore> store(static_cast<uint8_t*>(AllocateLargeZeroed(bytes)));
      pixels_ = std::move(store);
      capacity_ = bytes;
      zeroBytes_ = bytes;
    }
  }
  width_ = width;
  height_ = height;
}

uint8_t* Picture::ScanLine(int32_t row) {
  if (row < 0 || row >= height_) throw std::out_of_range("Scan line index out of range");
  zeroBytes_ = 0;  // the caller may write anywhere in the store
  return pixels_.get() + static_cast<size_t>(row) * 4 * static_cast<size_t>(width_);
}

namespace {

// bfSize and biSizeImage are 32-bit: refuse rather than write a header that
// lies about the file.
uint64_t ImageBytes(int32_t width, int32_t height) {
  const uint64_t imageBytes = 4 * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (imageBytes > UINT32_MAX - kHeaderBytes) throw std::length_error("Picture too large for a BMP file");
  return imageBytes;
}

}  // namespace

void CheckBmpSize(int32_t width, int32_t height) {
  if (width < 0 || height < 0) throw std::invalid_argument("Invalid picture size");
  ImageBytes(width, height);
}

namespace {

// Rows of about 256 KiB: small, because fresh memory is slow to touch and
// writes of this size already cost next to nothing per call.
constexpr size_t kBandBytes = size_t{256} << 10;

size_t SpanPixels(int32_t width) { return std::min<size_t>(static_cast<size_t>(width), kMostSpanPixels); }

}  // namespace

BmpBands::BmpBands(OutputFile& file, int32_t width, int32_t height, int32_t bandRows)
    : file_(file), width_(width), height_(height) {
  if (width < 0 || height < 0) throw std::invalid_argument("Invalid picture size");
  const uint64_t imageBytes = ImageBytes(width, height);
  const size_t span = SpanPixels(width);
  if (span < static_cast<size_t>(width)) {
    bandRows_ = 1;
  } else if (bandRows > 0) {
    bandRows_ = bandRows;
  } else {
    bandRows_ = static_cast<int32_t>(std::clamp<size_t>(kBandBytes / std::max<size_t>(4 * span, 1), 1,
                                                        static_cast<size_t>(std::max(height, 1))));
  }
  bands_ = imageBytes > 0 ? (int64_t{height} + bandRows_ - 1) / bandRows_ : 0;
  uint8_t header[kHeaderBytes] = {};
  FillHeader(header, width, height, static_cast<uint32_t>(imageBytes));
  Write(header, kHeaderBytes, 0, file.inPlace());
}

void BmpBands::Write(const uint8_t* data, size_t bytes, uint64_t at, bool inOrder) {
  const std::lock_guard<std::mutex> lock(writing_);
  if (inOrder) {
    WriteAll(file_.fd(), data, bytes, file_.path());
  } else {
    WriteAllAt(file_.fd(), data, bytes, at, file_.path());
  }
}

void BmpBands::WriteBand(int64_t band, uint8_t* buffer, const PaintSpan& paintSpan, bool inOrder) {
  // Band k holds picture rows [first, end); the file stores them bottom row
  // first, so they are painted from end - 1 up and lie together in the file.
  const int64_t first = band * bandRows_;
  const int64_t end = std::min<int64_t>(height_, first + bandRows_);
  const size_t span = SpanPixels(width_);
  const uint64_t rowBytes = 4 * static_cast<uint64_t>(width_);
  uint64_t at = kHeaderBytes + static_cast<uint64_t>(height_ - end) * rowBytes;
  const auto put = [&](const uint8_t* data, size_t bytes) {
    Write(data, bytes, at, inOrder);
    at += bytes;
  };
  if (span == static_cast<size_t>(width_)) {
    for (int64_t row = end - 1; row >= first; --row) {
      paintSpan(static_cast<int32_t>(row), 0, width_, buffer + static_cast<size_t>(end - 1 - row) * 4 * span);
    }
    put(buffer, static_cast<size_t>(end - first) * 4 * span);
    return;
  }
  for (int32_t column = 0; column < width_; column += static_cast<int32_t>(span)) {
    const int32_t count = std::min(static_cast<int32_t>(span), width_ - column);
    paintSpan(static_cast<int32_t>(first), column, count, buffer);
    put(buffer, 4 * static_cast<size_t>(count));
  }
}

void BmpBands::Help(const PaintSpan& paintSpan) {
  // A device or FIFO cannot be written at offsets: one caller takes it all.
  const bool inOrder = file_.inPlace();
  std::unique_ptr<uint8_t[], void (*)(void*)> buffer(nullptr, FreeLarge);
  try {
    for (;;) {
      if (stopped_.load(std::memory_order_relaxed)) return;
      const int64_t k = inOrder ? taken_.exchange(bands_) : taken_.fetch_add(1);
      if (k >= bands_) return;
      if (!buffer) {
        // Zeroed, so the fourth bytes are 0; only a caller that takes a band
        // touches one.
        const size_t rows = std::min<size_t>(static_cast<size_t>(bandRows_), static_cast<size_t>(height_));
        buffer.reset(static_cast<uint8_t*>(AllocateLargeZeroed(rows * 4 * SpanPixels(width_))));
      }
      // Taken from the bottom of the picture up, so the file is written
      // from its start on.
      if (inOrder) {
        for (int64_t band = bands_ - 1; band >= k; --band) WriteBand(band, buffer.get(), paintSpan, true);
        return;
      }
      WriteBand(bands_ - 1 - k, buffer.get(), paintSpan, false);
    }
  } catch (...) {
    stopped_.store(true);
    throw;
  }
}

void BmpBands::PutRows(const uint8_t* pixels, int32_t first, int32_t count) {
  // The file stores the rows bottom up: the last of them goes first.
  const size_t rowBytes = 4 * static_cast<size_t>(width_);
  std::vector<iovec> pieces(static_cast<size_t>(std::max(count, 0)));
  for (size_t i = 0; i < pieces.size(); ++i) {
    pieces[i] = {const_cast<uint8_t*>(pixels) + (pieces.size() - 1 - i) * rowBytes, rowBytes};
  }
  const uint64_t at = kHeaderBytes + static_cast<uint64_t>(height_ - first - count) * rowBytes;
  const std::lock_guard<std::mutex> lock(writing_);
  WriteAllAt(file_.fd(), pieces.data(), pieces.size(), at, file_.path());
}

void SaveSpansToFile(OutputFile& file, int32_t width, int32_t height,
                     const std::function<void(int32_t row, int32_t column, int32_t count, uint8_t* pixels)>& paintSpan) {
  BmpBands bands(file, width, height);
  bands.Help(paintSpan);
}

void SaveSpansToFile(const std::string& path, int32_t width, int32_t height,
                     const std::function<void(int32_t row, int32_t column, int32_t count, uint8_t* pixels)>& paintSpan) {
  // Refused before the file is created.
  CheckBmpSize(width, height);
  OutputFile file(path);
  SaveSpansToFile(file, width, height, paintSpan);
  file.Commit();
}

void SaveRowsToFile(OutputFile& file, int32_t width, int32_t height,
                    const std::function<void(int32_t row, uint8_t* pixels)>& paintRow) {
  // Rows of any length whole: the spans of a long row are painted from one
  // row buffer and handed on piece by piece.
  std::vector<uint8_t> row;
  int32_t painted = -1;
  SaveSpansToFile(file, width, height, [&](int32_t r, int32_t column, int32_t count, uint8_t* pixels) {
    if (count == width) {
      paintRow(r, pixels);
      return;
    }
    if (r != painted) {
      row.assign(4 * static_cast<size_t>(width), 0);
      paintRow(r, row.data());
      painted = r;
    }
    std::memcpy(pixels, row.data() + 4 * static_cast<size_t>(column), 4 * static_cast<size_t>(count));
  });
}

void SaveRowsToFile(const std::string& path, int32_t width, int32_t height,
                    const std::function<void(int32_t row, uint8_t* pixels)>& paintRow) {
  // Refused before the file is created.
  CheckBmpSize(width, height);
  OutputFile file(path);
  SaveRowsToFile(file, width, height, paintRow);
  file.Commit();
}

void Picture::SaveToFile(const std::string& path) const {
  const uint64_t imageBytes = ImageBytes(width_, height_);
  const uint64_t rowBytes = 4 * static_cast<uint64_t>(width_);
  uint8_t header[kHeaderBytes] = {};
  FillHeader(header, width_, height_, static_cast<uint32_t>(imageBytes));
  OutputFile file(path);

  // Header, then the rows from the bottom one up to row 0, each straight
  // from the store.
  const size_t rows = imageBytes > 0 ? static_cast<size_t>(height_) : 0;
  std::unique_ptr<iovec[]> pieces(new iovec[rows + 1]);
  pieces[0] = {header, kHeaderBytes};
  for (size_t i = 0; i < rows; ++i) {
    const size_t row = rows - 1 - i;
    pieces[i + 1] = {pixels_.get() + row * rowBytes, static_cast<size_t>(rowBytes)};
  }
  WriteAll(file.fd(), pieces.get(), rows + 1, path);
  file.Commit();
}

}  // namespace edgeseg::display
