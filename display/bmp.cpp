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
static_assert(4 * kMostBmpPixels <= UINT32_MAX - kHeaderBytes && 4 * (kMostBmpPixels + 1) > UINT32_MAX - kHeaderBytes,
              "the pixel limit is the header's 32-bit file size");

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

namespace {

// bfSize and biSizeImage are 32-bit: refuse rather than write a header that
// lies about the file.
uint64_t ImageBytes(int32_t width, int32_t height) {
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (pixels > kMostBmpPixels) throw std::length_error("Picture too large for a BMP file");
  return 4 * pixels;
}

}  // namespace

void CheckBmpSize(int32_t width, int32_t height) {
  if (width < 0 || height < 0) throw std::invalid_argument("Invalid picture size");
  ImageBytes(width, height);
}

namespace {

// Bands of 256 KiB: small, because fresh memory is slow to touch, and
// writes of this size already cost next to nothing per call.
constexpr uint64_t kBandBytes = uint64_t{256} << 10;
static_assert(kBandBytes % BmpBands::kBlockBytes == 0, "bands are made of whole blocks");

uint64_t RoundDown(uint64_t value, uint64_t step) { return value / step * step; }

}  // namespace

BmpBands::BmpBands(OutputFile& file, int32_t width, int32_t height, int32_t bandRows)
    : file_(file), width_(width), height_(height) {
  if (width < 0 || height < 0) throw std::invalid_argument("Invalid picture size");
  const uint64_t imageBytes = ImageBytes(width, height);
  fileBytes_ = kHeaderBytes + imageBytes;
  bandRows_ = bandRows > 0 && width <= kMostSpanPixels ? std::min(bandRows, std::max(height, 1)) : 0;
  if (imageBytes == 0) {
    bands_ = 0;
  } else if (bandRows_ > 0) {
    bands_ = (int64_t{height} + bandRows_ - 1) / bandRows_;
  } else {
    bands_ = static_cast<int64_t>((fileBytes_ + kBandBytes - 1) / kBandBytes);
  }
  if (!file.inPlace()) ReserveFileBytes(file.fd(), fileBytes_, file.path());
  uint8_t header[kHeaderBytes] = {};
  FillHeader(header, width, height, static_cast<uint32_t>(imageBytes));
  Write(header, kHeaderBytes, 0, file.inPlace());
}

std::pair<uint64_t, uint64_t> BmpBands::BandBytes(int64_t band) const {
  const uint64_t rowBytes = 4 * static_cast<uint64_t>(width_);
  if (bandRows_ > 0) {
    // Counted from the top of the picture, so that bands fall on the
    // painter's strips; the file holds the bottom band first.
    const int64_t first = (bands_ - 1 - band) * bandRows_;
    const int64_t end = std::min<int64_t>(height_, first + bandRows_);
    return {kHeaderBytes + static_cast<uint64_t>(height_ - end) * rowBytes,
            kHeaderBytes + static_cast<uint64_t>(height_ - first) * rowBytes};
  }
  const auto k = static_cast<uint64_t>(band);
  return {std::max<uint64_t>(k * kBandBytes, kHeaderBytes), std::min((k + 1) * kBandBytes, fileBytes_)};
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
  const auto [begin, end] = BandBytes(band);
  // Pixel q of the file (from the bottom row's first) is column q % width
  // of picture row height - 1 - q / width; the band holds the pixels from
  // q0 up to q1, the first and the last perhaps only in part.
  const auto w = static_cast<uint64_t>(width_);
  const uint64_t q0 = (begin - kHeaderBytes) / 4;
  const uint64_t q1 = (end - kHeaderBytes + 3) / 4;
  for (uint64_t q = q0; q < q1;) {
    const uint64_t column = q % w;
    const uint64_t count = std::min({w - column, q1 - q, static_cast<uint64_t>(kMostSpanPixels)});
    paintSpan(static_cast<int32_t>(static_cast<uint64_t>(height_) - 1 - q / w), static_cast<int32_t>(column),
              static_cast<int32_t>(count), buffer + 4 * (q - q0));
    q += count;
  }
  Write(buffer + (begin - kHeaderBytes - 4 * q0), static_cast<size_t>(end - begin), begin, inOrder);
}

void BmpBands::Help(const PaintSpan& paintSpan) {
  // A device or FIFO cannot be written at offsets: one caller takes it all.
  const bool inOrder = file_.inPlace();
  if (helpers_.fetch_add(1) >= kMostHelpers) {
    helpers_.fetch_sub(1);
    return;
  }
  struct Leave {
    std::atomic<int32_t>& helpers;
    ~Leave() { helpers.fetch_sub(1); }
  } leave{helpers_};
  std::unique_ptr<uint8_t[], void (*)(void*)> buffer(nullptr, FreeLarge);
  try {
    for (;;) {
      if (stopped_.load(std::memory_order_relaxed)) return;
      const int64_t k = inOrder ? taken_.exchange(bands_) : taken_.fetch_add(1);
      if (k >= bands_) return;
      if (!buffer) {
        // Zeroed, so the fourth bytes are 0; only a caller that takes a band
        // touches one. A band of bytes holds a pixel more at either end.
        const size_t bytes = bandRows_ > 0 ? static_cast<size_t>(bandRows_) * 4 * static_cast<size_t>(width_)
                                           : static_cast<size_t>(kBandBytes) + 8;
        buffer.reset(static_cast<uint8_t*>(AllocateLargeZeroed(bytes)));
      }
      // Taken from the file's start on.
      if (inOrder) {
        for (int64_t band = k; band < bands_; ++band) WriteBand(band, buffer.get(), paintSpan, true);
        return;
      }
      WriteBand(k, buffer.get(), paintSpan, false);
    }
  } catch (...) {
    stopped_.store(true);
    throw;
  }
}

namespace {

// The parts of `pieces`, which hold the file's bytes from `begin` on, that
// hold file bytes [from, to).
std::vector<iovec> Slice(const std::vector<iovec>& pieces, uint64_t begin, uint64_t from, uint64_t to) {
  std::vector<iovec> slice;
  for (uint64_t at = begin; const iovec& piece : pieces) {
    const uint64_t next = at + piece.iov_len;
    const uint64_t first = std::max(at, from);
    const uint64_t last = std::min(next, to);
    if (first < last) {
      slice.push_back({static_cast<uint8_t*>(piece.iov_base) + (first - at), static_cast<size_t>(last - first)});
    }
    at = next;
  }
  return slice;
}

}  // namespace

void BmpBands::Stage(const std::vector<iovec>& part, uint64_t from, uint64_t to) {
  if (from >= to) return;
  const uint64_t block = from / kBlockBytes;
  const uint64_t blockBegin = std::max(block * kBlockBytes, uint64_t{kHeaderBytes});
  const uint64_t blockEnd = std::min((block + 1) * kBlockBytes, fileBytes_);
  PartBlock& kept = partBlocks_[block];
  if (!kept.bytes) {
    if (spareBlocks_.empty()) {
      kept.bytes = std::make_unique_for_overwrite<uint8_t[]>(kBlockBytes);
    } else {
      kept.bytes = std::move(spareBlocks_.back());
      spareBlocks_.pop_back();
    }
  }
  uint8_t* out = kept.bytes.get() + (from - block * kBlockBytes);
  for (const iovec& piece : part) out = std::copy_n(static_cast<const uint8_t*>(piece.iov_base), piece.iov_len, out);
  kept.filled += to - from;
  if (kept.filled < blockEnd - blockBegin) return;
  // Every byte of the block is here: rows are put once each.
  WriteAllAt(file_.fd(), kept.bytes.get() + (blockBegin - block * kBlockBytes),
             static_cast<size_t>(blockEnd - blockBegin), blockBegin, file_.path());
  spareBlocks_.push_back(std::move(kept.bytes));
  partBlocks_.erase(block);
}

void BmpBands::PutRows(const uint8_t* pixels, int32_t first, int32_t count) {
  if (count <= 0 || width_ <= 0) return;
  // The file stores the rows bottom up: the last of them goes first.
  const size_t rowBytes = 4 * static_cast<size_t>(width_);
  std::vector<iovec> pieces(static_cast<size_t>(count));
  for (size_t i = 0; i < pieces.size(); ++i) {
    pieces[i] = {const_cast<uint8_t*>(pixels) + (pieces.size() - 1 - i) * rowBytes, rowBytes};
  }
  const uint64_t begin = kHeaderBytes + static_cast<uint64_t>(height_ - first - count) * rowBytes;
  const uint64_t end = begin + static_cast<uint64_t>(count) * rowBytes;
  // The whole blocks among the rows go straight to the file, the parts of
  // blocks at either end to their blocks' buffers.
  const uint64_t wholeBegin = std::min(RoundDown(begin + kBlockBytes - 1, kBlockBytes), end);
  const uint64_t wholeEnd = std::max(RoundDown(end, kBlockBytes), wholeBegin);
  const std::lock_guard<std::mutex> lock(writing_);
  Stage(Slice(pieces, begin, begin, wholeBegin), begin, wholeBegin);
  if (wholeEnd > wholeBegin) {
    std::vector<iovec> whole = Slice(pieces, begin, wholeBegin, wholeEnd);
    WriteAllAt(file_.fd(), whole.data(), whole.size(), wholeBegin, file_.path());
  }
  Stage(Slice(pieces, begin, wholeEnd, end), wholeEnd, end);
}

}  // namespace edgeseg::display
