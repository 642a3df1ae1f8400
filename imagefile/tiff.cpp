#include "imagefile/tiff.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "base/large_block.h"
#include "base/parallel.h"
#include "base/rows_ready.h"
#include "imagefile/sample_layout.h"
#include "imagefile/tiff_strips.h"

namespace edgeseg::imagefile {
namespace {

// libtiff's own allocations (raw strips, tables) stay below this plus the
// file's size: no legitimate one is larger than the file.
constexpr tmsize_t kLibraryAllocation = tmsize_t{256} << 20;
// The decoded tile, the only buffer of this reader's own.
constexpr uint64_t kMaxTileBytes = uint64_t{256} << 20;
// The tile buffers of the threads that decode tiles together stay below
// this: fewer threads take larger tiles.
constexpr uint64_t kTileBuffersBytes = uint64_t{16} << 20;
// The raw strips or tiles the threads keep for their next ones stay below
// this together (a thread keeps at least 1 MiB), the tile buffers below
// kTileBuffersBytes: 32 MiB in all beside the samples.
constexpr uint64_t kRawBuffersBytes = uint64_t{16} << 20;

// The file as libtiff's client I/O: positioned reads on the descriptor, no
// mapping, and no close (the InputFile owns the descriptor). A failed read
// keeps its errno so that it is reported as the system's failure, not as a
// damaged file.
struct Stream {
  const InputFile* file = nullptr;
  uint64_t position = 0;
  int error = 0;
  std::string message;  // libtiff's first error
};

tmsize_t ReadProc(thandle_t handle, void* into, tmsize_t size) {
  auto* s = static_cast<Stream*>(handle);
  auto* out = static_cast<unsigned char*>(into);
  tmsize_t got = 0;
  while (got < size && s->position < s->file->size) {
    const ssize_t r =
        ::pread(s->file->fd.get(), out + got, static_cast<std::size_t>(size - got), static_cast<off_t>(s->position));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      s->error = errno;
      return -1;
    }
    if (r == 0) break;
    got += r;
    s->position += static_cast<uint64_t>(r);
  }
  return got;
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  auto* s = static_cast<Stream*>(handle);
  if (whence == SEEK_CUR) offset += s->position;
  if (whence == SEEK_END) offset += s->file->size;
  s->position = offset;
  return offset;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t handle) { return static_cast<Stream*>(handle)->file->size; }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* s = static_cast<Stream*>(user);
  if (s->message.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    s->message = module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text;
  }
  return 1;  // handled: libtiff prints nothing
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct CloseTiff {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct FreeOptions {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// Why the file is refused: libtiff's message, or a failed read as the system
// reports it.
[[noreturn]] void ThrowDecodeFailure(const Stream& stream, const std::string& what) {
  if (stream.error != 0) ThrowFileError(stream.error, "cannot read", stream.file->path);
  std::string text = FileLabel(stream.file->path) + what;
  if (!stream.message.empty()) text += " (" + stream.message + ")";
  throw FormatError(text);
}

const char* PhotometricName(uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE: return "inverted greyscale (MinIsWhite)";
    case PHOTOMETRIC_RGB: return "colour (RGB)";
    case PHOTOMETRIC_PALETTE: return "a palette image";
    case PHOTOMETRIC_MASK: return "a transparency mask";
    case PHOTOMETRIC_SEPARATED: return "colour (CMYK)";
    case PHOTOMETRIC_YCBCR: return "colour (YCbCr)";
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB: return "colour (Lab)";
    case PHOTOMETRIC_LOGL: return "floating-point luminance (LogL)";
    case PHOTOMETRIC_LOGLUV: return "colour (LogLuv)";
    default: return "an unknown photometric interpretation";
  }
}

// The most decoded bytes one file byte can give under each compression; an
// unknown or unbounded scheme gets a generous bound.
uint64_t MaxRatio(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;  // 2 bytes give at most 128
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1033;  // deflate's limit is 258 bytes from 2 bits
    case COMPRESSION_LZW: return 4096;      // a code of at least 9 bits gives at most 4096 bytes
    default: return uint64_t{1} << 16;
  }
}

// How the samples of an accepted image are stored: one per pixel, or grey
// then alpha (contiguous pairs, or a grey plane then an alpha plane).
struct SampleLayout {
  uint16_t samplesPerPixel = 1;
  bool planar = false;
  bool floating = false;  // 32- or 64-bit floating point, read through a FloatScale
};

// The range of a floating-point greyscale image's samples, strip by strip
// or tile by tile (a tile's padding beyond the image counts too): the
// refusal shows it so that a conversion can be chosen. A strip that cannot
// be decoded ends the walk with what was seen. A strip or tile larger than
// the file can hold at its compression's best ratio is not read, so that a
// damaged header claims no memory.
FloatRange FloatSampleRange(TIFF* tif, int bits, uint64_t fileBytes) {
  FloatRange range;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const bool tiled = TIFFIsTiled(tif) != 0;
  const tmsize_t chunkBytes = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  const uint32_t chunks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (chunkBytes <= 0 || static_cast<uint64_t>(chunkBytes) > kMaxTileBytes ||
      static_cast<uint64_t>(chunkBytes) / MaxRatio(compression) > fileBytes) {
    return range;
  }
  std::vector<double> chunk(static_cast<std::size_t>(chunkBytes) / sizeof(double) + 1);
  for (uint32_t k = 0; k < chunks; ++k) {
    const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, k, chunk.data(), chunkBytes)
                               : TIFFReadEncodedStrip(tif, k, chunk.data(), chunkBytes);
    if (got <= 0) break;
    const auto bytes = static_cast<std::size_t>(got);
    if (bits == 32) {
      AddToRange(range, reinterpret_cast<const float*>(chunk.data()), bytes / 4);
    } else {
      AddToRange(range, chunk.data(), bytes / 8);
    }
  }
  return range;
}

// Floating-point samples mapped through scale, strip by strip or tile by
// tile through one buffer of a strip or tile, by libtiff (which swaps the
// bytes and undoes a predictor). A strip or tile larger than the file can
// hold at its compression's best ratio is refused before the samples are
// asked for.
class FloatReader {
 public:
  FloatReader(TIFF* tif, int bits, uint64_t fileBytes, const Stream& stream) : tif_(tif), bits_(bits) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    tiled_ = TIFFIsTiled(tif) != 0;
    const tmsize_t chunkBytes = tiled_ ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (chunkBytes <= 0 || static_cast<uint64_t>(chunkBytes) > kMaxTileBytes ||
        static_cast<uint64_t>(chunkBytes) / MaxRatio(compression) > fileBytes) {
      ThrowDecodeFailure(stream, tiled_ ? "the TIFF tiles cannot be read" : "the TIFF strips cannot be read");
    }
    chunkBytes_ = static_cast<std::size_t>(chunkBytes);
    if (tiled_) {
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &chunkWidth_);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &chunkHeight_);
    } else {
      TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &chunkHeight_);
    }
  }

  void Read(uint16_t* samples, uint32_t width, uint32_t height, const FloatScale& scale, const Stream& stream) {
    if (!tiled_) chunkWidth_ = width;
    chunkHeight_ = std::clamp<uint32_t>(chunkHeight_, 1, height);
    const uint64_t sampleBytes = static_cast<uint64_t>(bits_) / 8;
    if (chunkWidth_ == 0 || uint64_t{chunkWidth_} * chunkHeight_ * sampleBytes > chunkBytes_) {
      ThrowDecodeFailure(stream, "the TIFF strips or tiles do not hold their rows");
    }
    std::vector<double> chunk(chunkBytes_ / sizeof(double) + 1);
    for (uint32_t y = 0; y < height; y += chunkHeight_) {
      for (uint32_t x = 0; x < width; x += chunkWidth_) {
        const uint32_t rows = std::min(chunkHeight_, height - y);
        const uint32_t columns = std::min(chunkWidth_, width - x);
        // A strip's last one holds only the rows left.
        const auto bytes = static_cast<tmsize_t>(tiled_ ? chunkBytes_ : uint64_t{rows} * width * sampleBytes);
        const tmsize_t got = tiled_ ? TIFFReadEncodedTile(tif_, TIFFComputeTile(tif_, x, y, 0, 0), chunk.data(), bytes)
                                    : TIFFReadEncodedStrip(tif_, TIFFComputeStrip(tif_, y, 0), chunk.data(), bytes);
        if (got != bytes) {
          ThrowDecodeFailure(stream, "the TIFF " + std::string(tiled_ ? "tile" : "strip") + " at row " +
                                         std::to_string(y + 1) + " cannot be decoded");
        }
        for (uint32_t r = 0; r < rows; ++r) {
          uint16_t* out = samples + uint64_t{y + r} * width + x;
          const uint64_t first = uint64_t{r} * chunkWidth_;
          if (bits_ == 32) {
            const auto* in = reinterpret_cast<const float*>(chunk.data()) + first;
            for (uint32_t c = 0; c < columns; ++c) out[c] = ScaleFloatSample(in[c], scale);
          } else {
            const double* in = chunk.data() + first;
            for (uint32_t c = 0; c < columns; ++c) out[c] = ScaleFloatSample(in[c], scale);
          }
        }
      }
    }
  }

 private:
  TIFF* tif_;
  int bits_;
  bool tiled_ = false;
  std::size_t chunkBytes_ = 0;
  uint32_t chunkWidth_ = 0;
  uint32_t chunkHeight_ = 0;
};

// Grey with one extra sample (ExtraSamples holds one entry): alpha, or an
// unspecified channel, which is dropped the same way.
bool IsGreyWithAlpha(TIFF* tif, uint16_t samplesPerPixel) {
  uint16_t extras = 0;
  uint16_t* kinds = nullptr;
  return samplesPerPixel == 2 && TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extras, &kinds) == 1 && extras == 1;
}

// Refuses a colour image, with the stack hint for the RGB of 3 samples that
// tifffile writes for a (3, height, width) array.
[[noreturn]] void ThrowColour(uint16_t photometric, uint16_t samplesPerPixel, const std::string& path) {
  if (photometric == PHOTOMETRIC_RGB && samplesPerPixel == 3) throw FormatError(ThreeSampleTiffReason(path));
  throw FormatError(ColourReason(path, "TIFF", PhotometricName(photometric)));
}

// Checks that the image is one this program reads, and says how its
// samples are stored.
SampleLayout CheckLayout(TIFF* tif, const InputFile& input, bool scaleFloat) {
  const std::string& path = input.path;
  uint16_t samplesPerPixel = 1;
  uint16_t bits = 1;
  uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t planarConfig = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planarConfig);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  const std::string file = FileLabel(path);
  if (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_PALETTE || photometric == PHOTOMETRIC_SEPARATED ||
      photometric == PHOTOMETRIC_YCBCR) {
    ThrowColour(photometric, samplesPerPixel, path);
  }
  if (photometric != PHOTOMETRIC_MINISBLACK) {
    throw FormatError(file + "the TIFF image is " + PhotometricName(photometric) + "; only greyscale is read");
  }
  const bool alpha = IsGreyWithAlpha(tif, samplesPerPixel);
  if (samplesPerPixel != 1 && !alpha) {
    throw FormatError(file + "the TIFF image has " + std::to_string(samplesPerPixel) +
                      " samples per pixel (greyscale with extra channels); only greyscale is read");
  }
  if (sampleFormat == SAMPLEFORMAT_IEEEFP && samplesPerPixel == 1 && (bits == 32 || bits == 64) &&
      TIFFIsCODECConfigured(compression) != 0) {
    if (scaleFloat) return {1, false, true};
    throw FormatError(FloatSampleReason(path, bits, FloatSampleRange(tif, bits, input.size)));
  }
  if (sampleFormat == SAMPLEFORMAT_IEEEFP) {
    throw FormatError(file + "the TIFF samples are floating point; only unsigned 8- or 16-bit samples are read");
  }
  if (sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_VOID) {
    throw FormatError(file + "the TIFF samples are signed or complex; only unsigned 8- or 16-bit samples are read");
  }
  if (bits != 8 && bits != 16) {
    throw FormatError(file + "the TIFF samples have " + std::to_string(bits) + (bits == 1 ? " bit" : " bits") +
                      "; only unsigned 8- or 16-bit samples are read");
  }
  if (TIFFIsCODECConfigured(compression) == 0) {
    throw FormatError(file + "the TIFF compression scheme " + std::to_string(compression) +
                      " is not one this libtiff decodes");
  }
  if (alpha && planarConfig == PLANARCONFIG_CONTIG && TIFFIsTiled(tif) != 0) {
    throw FormatError(file + "the TIFF image is tiled greyscale with alpha; only greyscale is read");
  }
  return {samplesPerPixel, planarConfig == PLANARCONFIG_SEPARATE};
}

// Grey and alpha pairs, strip by strip through a strip buffer, keeping the
// grey sample of each pair.
void ReadGreyAlphaStrips(uint16_t* samples, uint32_t width, uint32_t height, uint32_t rowsPerStrip, bool wide,
                         TIFF* tif, const Stream& stream) {
  const std::size_t sampleBytes = wide ? 2 : 1;
  std::vector<unsigned char> strip(uint64_t{rowsPerStrip} * width * 2 * sampleBytes);
  for (uint32_t row = 0, k = 0; row < height; row += rowsPerStrip, ++k) {
    const uint64_t rows = std::min(rowsPerStrip, height - row);
    const uint64_t count = rows * width;
    const auto bytes = static_cast<tmsize_t>(count * 2 * sampleBytes);
    if (TIFFReadEncodedStrip(tif, k, strip.data(), bytes) != bytes) {
      ThrowDecodeFailure(stream, "the TIFF strip of rows " + std::to_string(row + 1) + " to " +
                                     std::to_string(row + rows) + " cannot be decoded");
    }
    uint16_t* at = samples + uint64_t{row} * width;
    for (uint64_t i = 0; i < count; ++i) {
      uint16_t grey = strip[2 * i];
      if (wide) std::memcpy(&grey, strip.data() + 4 * i, 2);
      at[i] = grey;
    }
  }
}

// The rows of each strip, checked against the strips the file has before
// any sample buffer exists.
uint32_t RowsPerStrip(uint32_t height, TIFF* tif, const Stream& stream) {
  uint32_t rowsPerStrip = height;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  rowsPerStrip = std::clamp<uint32_t>(rowsPerStrip, 1, height);
  const uint64_t needed = (uint64_t{height} + rowsPerStrip - 1) / rowsPerStrip;
  if (TIFFNumberOfStrips(tif) < needed) ThrowDecodeFailure(stream, "the TIFF file has fewer strips than its rows need");
  return rowsPerStrip;
}

// Strips decode straight into the samples: 16-bit rows are the samples
// themselves (libtiff swaps the bytes), 8-bit rows land in the first half of
// their place and are widened there.
void ReadStrips(uint16_t* samples, uint32_t width, uint32_t height, uint32_t rowsPerStrip, bool wide, TIFF* tif,
                const Stream& stream) {
  for (uint32_t row = 0, strip = 0; row < height; row += rowsPerStrip, ++strip) {
    const uint64_t rows = std::min(rowsPerStrip, height - row);
    const uint64_t count = rows * width;
    uint16_t* at = samples + uint64_t{row} * width;
    const auto bytes = static_cast<tmsize_t>(count * (wide ? 2 : 1));
    if (TIFFReadEncodedStrip(tif, strip, at, bytes) != bytes) {
      ThrowDecodeFailure(stream, "the TIFF strip of rows " + std::to_string(row + 1) + " to " +
                                     std::to_string(row + rows) + " cannot be decoded");
    }
    if (!wide) WidenBytes(at, count);
  }
}

struct TileSize {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t bytes = 0;
};

// The tile size, checked before any sample buffer exists: a tile, like the
// image, must fit in the file at the compression's best ratio.
TileSize CheckedTileSize(bool wide, uint64_t maxRatio, TIFF* tif, const Stream& stream) {
  TileSize tile;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile.width);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile.height);
  const uint64_t tileSamples = uint64_t{tile.width} * tile.height;
  tile.bytes = tileSamples * (wide ? 2 : 1);
  if (tileSamples == 0 || tile.bytes > kMaxTileBytes || tile.bytes / maxRatio > stream.file->size ||
      static_cast<uint64_t>(TIFFTileSize64(tif)) != tile.bytes) {
    ThrowDecodeFailure(stream, "the TIFF tiles of " + std::to_string(tile.width) + " x " + std::to_string(tile.height) +
                                   " pixels cannot be read");
  }
  return tile;
}

// Tiles decode into one tile buffer and are copied into place; the right and
// bottom tiles reach past the image.
void ReadTiles(uint16_t* samples, uint32_t width, uint32_t height, bool wide, const TileSize& size, TIFF* tif,
               const Stream& stream) {
  const uint32_t tileWidth = size.width;
  const uint32_t tileHeight = size.height;
  const uint64_t tileBytes = size.bytes;
  std::vector<unsigned char> tile(tileBytes);
  for (uint32_t y = 0; y < height; y += tileHeight) {
    for (uint32_t x = 0; x < width; x += tileWidth) {
      const uint32_t index = TIFFComputeTile(tif, x, y, 0, 0);
      if (TIFFReadEncodedTile(tif, index, tile.data(), static_cast<tmsize_t>(tileBytes)) !=
          static_cast<tmsize_t>(tileBytes)) {
        ThrowDecodeFailure(stream, "the TIFF tile at row " + std::to_string(y + 1) + ", column " +
                                       std::to_string(x + 1) + " cannot be decoded");
      }
      const uint32_t rows = std::min(tileHeight, height - y);
      const uint32_t columns = std::min(tileWidth, width - x);
      for (uint32_t r = 0; r < rows; ++r) {
        uint16_t* out = samples + uint64_t{y + r} * width + x;
        const unsigned char* in = tile.data() + uint64_t{r} * tileWidth * (wide ? 2 : 1);
        if (wide) {
          std::memcpy(out, in, uint64_t{columns} * 2);
        } else {
          for (uint32_t c = 0; c < columns; ++c) out[c] = in[c];
        }
      }
    }
  }
}

// Whether the strips or tiles are ones this reader decodes itself (tiff_strips.h),
// and with which decoder; any other compression, predictor or bit order is
// left to libtiff whole.
struct FastLayout {
  bool fast = false;
  detail::StripCodec codec = detail::StripCodec::kNone;
  bool differenced = false;  // predictor 2
  bool swapped = false;      // 16-bit samples in the other byte order
};

FastLayout FastLayoutOf(TIFF* tif, uint16_t compression, bool wide) {
  FastLayout layout;
  uint16_t fillOrder = FILLORDER_MSB2LSB;
  uint16_t predictor = PREDICTOR_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
  if (fillOrder != FILLORDER_MSB2LSB) return layout;
  switch (compression) {
    case COMPRESSION_NONE: layout.codec = detail::StripCodec::kNone; break;
    case COMPRESSION_PACKBITS: layout.codec = detail::StripCodec::kPackBits; break;
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      // Only these codecs take a predictor in libtiff; the others ignore it.
      layout.codec = compression == COMPRESSION_LZW ? detail::StripCodec::kLzw : detail::StripCodec::kDeflate;
      TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
      if (predictor != PREDICTOR_NONE && predictor != PREDICTOR_HORIZONTAL) return layout;
      layout.differenced = predictor == PREDICTOR_HORIZONTAL;
      break;
    default: return layout;
  }
  layout.swapped = wide && TIFFIsByteSwapped(tif) != 0;
  layout.fast = true;
  return layout;
}

// All of `bytes` at `offset`; false when the file ends first. A failed read
// raises as the system reports it.
bool ReadAt(unsigned char* into, uint64_t bytes, uint64_t offset, const InputFile& file) {
  for (uint64_t got = 0; got < bytes;) {
    const ssize_t r =
        ::pread(file.fd.get(), into + got, static_cast<std::size_t>(bytes - got), static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ThrowFileError(errno, "cannot read", file.path);
    if (r == 0) return false;
    got += static_cast<uint64_t>(r);
  }
  return true;
}

// What the threads decoding one image share: libtiff, which only one of
// them uses at a time, for the strips' places and for any strip the fast
// decoders leave to it.
struct SharedTiff {
  TIFF* tif = nullptr;
  Stream* stream = nullptr;
  std::mutex mutex;
  std::mutex largeMutex;    // held while a strip above rawBytes is decoded
  uint64_t rawBytes = 0;    // the most raw bytes a thread keeps for its strips
  std::string openMessage;  // libtiff's first error before the strips
  FastLayout layout;
  bool tiled = false;
  bool wide = false;
  uint64_t fullBytes = 0;      // a whole strip's or tile's decoded bytes
  RowsReady* ready = nullptr;  // where rows are published as they become final, if anywhere
};

// The rows of bands of strips or tiles published as the bands complete in
// order, whichever threads complete them: band k (rows [k bandRows, ...))
// is complete once all its `parts` are. Published about every 512K
// samples, as each publication wakes the threads waiting for rows.
class BandPublisher {
 public:
  BandPublisher(RowsReady* ready, int64_t bands, uint32_t parts, uint32_t bandRows, uint32_t width, uint32_t height)
      : ready_(ready),
        doneParts_(ready != nullptr ? static_cast<std::size_t>(bands) : 0),
        parts_(parts),
        bandRows_(bandRows),
        height_(height),
        publishRows_(std::max<uint64_t>(1, (uint64_t{1} << 19) / width)) {}

  // A part of band `band` holds its final samples.
  void Done(int64_t band) {
    if (ready_ == nullptr) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    ++doneParts_[static_cast<std::size_t>(band)];
    while (frontier_ < doneParts_.size() && doneParts_[frontier_] == parts_) ++frontier_;
    const uint64_t rows = std::min<uint64_t>(uint64_t{frontier_} * bandRows_, height_);
    if (rows - published_ >= publishRows_ || (rows == height_ && rows > published_)) {
      ready_->Publish(static_cast<int64_t>(rows));
      published_ = rows;
    }
  }

 private:
  RowsReady* ready_;
  std::mutex mutex_;
  std::vector<uint32_t> doneParts_;
  uint32_t parts_;
  uint32_t bandRows_;
  uint64_t height_;
  uint64_t publishRows_;
  std::size_t frontier_ = 0;  // bands complete before it
  uint64_t published_ = 0;
};

// A thread's own buffers.
struct Scratch {
  std::unique_ptr<detail::StripDecoder> decoder;
  std::vector<unsigned char> raw;
  std::vector<unsigned char> tile;
};

// Has libtiff decode strip or tile `index` into out (its swap and predictor
// included), or raises its refusal, `what` with libtiff's reason.
void LibraryDecode(unsigned char* out, uint64_t bytes, uint32_t index, SharedTiff& shared, const std::string& what) {
  const std::lock_guard<std::mutex> lock(shared.mutex);
  // The reason given is the strip's own, unless opening the file gave one.
  shared.stream->message = shared.openMessage;
  const auto size = static_cast<tmsize_t>(bytes);
  const tmsize_t got = shared.tiled ? TIFFReadEncodedTile(shared.tif, index, out, size)
                                    : TIFFReadEncodedStrip(shared.tif, index, out, size);
  if (got != size) ThrowDecodeFailure(*shared.stream, what);
}

// Decodes strip or tile `index` (`bytes` of samples) into out: read whole
// and decoded on this thread when the fast decoders take it, by libtiff
// otherwise.
void DecodeOne(unsigned char* out, uint64_t bytes, uint64_t rowSamples, uint32_t index, SharedTiff& shared,
               Scratch& scratch, const std::string& what) {
  const InputFile& file = *shared.stream->file;
  uint64_t offset = 0;
  uint64_t count = 0;
  {
    const std::lock_guard<std::mutex> lock(shared.mutex);
    offset = TIFFGetStrileOffset(shared.tif, index);
    count = TIFFGetStrileByteCount(shared.tif, index);
  }
  bool decoded = false;
  if (scratch.decoder) scratch.decoder->Forget();
  if (shared.layout.codec == detail::StripCodec::kNone) {
    // libtiff reads a whole uncompressed strip's samples whatever its byte
    // count says.
    decoded = offset <= file.size && file.size - offset >= bytes && ReadAt(out, bytes, offset, file);
  } else if (count != 0 && offset <= file.size && file.size - offset >= count &&
             // libtiff cuts a byte count this far beyond its strip's size
             // (with an error that later refusals quote): left to it.
             !(count > (uint64_t{1} << 20) && (count - 4096) / 10 > shared.fullBytes)) {
    if (!scratch.decoder) scratch.decoder = std::make_unique<detail::StripDecoder>(shared.layout.codec);
    if (count <= shared.rawBytes) {
      if (scratch.raw.size() < count) scratch.raw.resize(count);
      decoded = ReadAt(scratch.raw.data(), count, offset, file) &&
                scratch.decoder->Decode(out, bytes, scratch.raw.data(), count);
    } else {
      // A larger strip is read into a buffer of its own, one at a time, so
      // that the threads' raw bytes together stay below the budget however
      // large the byte counts claim to be.
      const std::lock_guard<std::mutex> lock(shared.largeMutex);
      std::vector<unsigned char> raw(count);
      decoded = ReadAt(raw.data(), count, offset, file) && scratch.decoder->Decode(out, bytes, raw.data(), count);
    }
  }
  // Data beyond the end of the file: refused here in words of our own, as
  // libtiff's report of the short read names the row and column its last
  // read left it at, which depend on which thread read what before.
  // A strip or tile with no data (no bytes, or its offset at the file's
  // header) is missing, not blank: libtiff would take the header's bytes or
  // leave the samples unwritten.
  if (count == 0 || offset == 0) {
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.stream->message =
        "it has no data (offset " + std::to_string(offset) + ", " + std::to_string(count) + " bytes)";
    ThrowDecodeFailure(*shared.stream, what);
  }
  const uint64_t needed = shared.layout.codec == detail::StripCodec::kNone ? bytes : count;
  if (needed != 0 && (offset > file.size || file.size - offset < needed)) {
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.stream->message = "its " + std::to_string(needed) + " bytes at offset " + std::to_string(offset) +
                             " reach past the end of the file (" + std::to_string(file.size) + " bytes)";
    ThrowDecodeFailure(*shared.stream, what);
  }
  const bool damaged = scratch.decoder && (scratch.decoder->Damaged() || (shared.tiled && scratch.decoder->HeldMore()));
  if (damaged || !decoded) {
    if (damaged) {
      const std::lock_guard<std::mutex> lock(shared.mutex);
      shared.stream->message =
          scratch.decoder->HeldMore() && shared.tiled
              ? "its deflate stream holds more than the tile's " + std::to_string(bytes) + " bytes"
              : "its deflate stream ends or breaks before the " + std::to_string(bytes) + " bytes it must hold";
      ThrowDecodeFailure(*shared.stream, what);
    }
    LibraryDecode(out, bytes, index, shared, what);
    return;
  }
  const uint64_t sampleBytes = shared.wide ? 2 : 1;
  if (shared.layout.swapped) detail::SwapBytes16(out, bytes / 2);
  if (shared.layout.differenced) {
    detail::UndoDifferencing(out, bytes / (rowSamples * sampleBytes), rowSamples, shared.wide);
  }
}

// The strips, each decoded on whichever thread takes it, straight into its
// rows of the samples (8-bit rows into the first half of their place, then
// widened there). The lowest strip that fails gives the refusal, as when
// they are read in turn.
void ReadStripsInParallel(uint16_t* samples, uint32_t width, uint32_t height, uint32_t rowsPerStrip, int32_t threads,
                          SharedTiff& shared) {
  const int64_t strips = (int64_t{height} + rowsPerStrip - 1) / rowsPerStrip;
  const uint64_t sampleBytes = shared.wide ? 2 : 1;
  shared.fullBytes = uint64_t{rowsPerStrip} * width * sampleBytes;
  std::vector<Scratch> scratch(static_cast<std::size_t>(PartCount(strips, threads, 1)));
  shared.rawBytes = std::max<uint64_t>(kRawBuffersBytes / scratch.size(), uint64_t{1} << 20);
  BandPublisher publisher(shared.ready, strips, 1, rowsPerStrip, width, height);
  ParallelChunks(strips, threads, 1, [&](int64_t begin, int64_t end, int32_t worker) {
    for (int64_t strip = begin; strip < end; ++strip) {
      const uint32_t row = static_cast<uint32_t>(strip) * rowsPerStrip;
      const uint64_t rows = std::min(rowsPerStrip, height - row);
      const uint64_t count = rows * width;
      uint16_t* at = samples + uint64_t{row} * width;
      DecodeOne(reinterpret_cast<unsigned char*>(at), count * sampleBytes, width, static_cast<uint32_t>(strip), shared,
                scratch[static_cast<std::size_t>(worker)],
                "the TIFF strip of rows " + std::to_string(row + 1) + " to " + std::to_string(row + rows) +
                    " cannot be decoded");
      if (!shared.wide) WidenBytes(at, count);
      publisher.Done(strip);
    }
  });
}

// The tiles, each decoded on whichever thread takes it into that thread's
// tile buffer and copied into place (the right and bottom tiles reach past
// the image).
void ReadTilesInParallel(uint16_t* samples, uint32_t width, uint32_t height, const TileSize& size, int32_t threads,
                         SharedTiff& shared) {
  const uint32_t across = (width + size.width - 1) / size.width;
  const uint32_t down = (height + size.height - 1) / size.height;
  const int64_t tiles = int64_t{across} * down;
  const uint64_t sampleBytes = shared.wide ? 2 : 1;
  shared.fullBytes = size.bytes;
  threads =
      static_cast<int32_t>(std::clamp<uint64_t>(kTileBuffersBytes / size.bytes, 1, static_cast<uint64_t>(threads)));
  std::vector<Scratch> scratch(static_cast<std::size_t>(PartCount(tiles, threads, 1)));
  shared.rawBytes = std::max<uint64_t>(kRawBuffersBytes / scratch.size(), uint64_t{1} << 20);
  BandPublisher publisher(shared.ready, down, across, size.height, width, height);
  ParallelChunks(tiles, threads, 1, [&](int64_t begin, int64_t end, int32_t worker) {
    Scratch& own = scratch[static_cast<std::size_t>(worker)];
    if (own.tile.empty()) own.tile.resize(size.bytes);
    for (int64_t t = begin; t < end; ++t) {
      const uint32_t x = static_cast<uint32_t>(t % across) * size.width;
      const uint32_t y = static_cast<uint32_t>(t / across) * size.height;
      uint32_t index = 0;
      {
        const std::lock_guard<std::mutex> lock(shared.mutex);
        index = TIFFComputeTile(shared.tif, x, y, 0, 0);
      }
      DecodeOne(
          own.tile.data(), size.bytes, size.width, index, shared, own,
          "the TIFF tile at row " + std::to_string(y + 1) + ", column " + std::to_string(x + 1) + " cannot be decoded");
      const uint32_t rows = std::min(size.height, height - y);
      const uint32_t columns = std::min(size.width, width - x);
      for (uint32_t r = 0; r < rows; ++r) {
        uint16_t* out = samples + uint64_t{y + r} * width + x;
        const unsigned char* in = own.tile.data() + uint64_t{r} * size.width * sampleBytes;
        if (shared.wide) {
          std::memcpy(out, in, uint64_t{columns} * 2);
        } else {
          for (uint32_t c = 0; c < columns; ++c) out[c] = in[c];
        }
      }
      publisher.Done(t / across);
    }
  });
}

// Most pages that the warning about later pages counts: the walk of the
// directory chain stops beyond them, so that a file of millions of (empty)
// directories costs a few thousand small reads and a list of at most this
// many offsets. libtiff's own count keeps every directory's offset.
constexpr std::size_t kMostPagesCounted = 1000;

// The n-byte unsigned integer at `offset` of the file in its byte order, or
// false when the file does not hold it.
bool ReadUnsigned(const InputFile& file, uint64_t offset, int n, bool bigEndian, uint64_t& value) {
  unsigned char bytes[8];
  if (offset > file.size || file.size - offset < static_cast<uint64_t>(n)) return false;
  for (ssize_t got = 0; got < n;) {
    const ssize_t r =
        ::pread(file.fd.get(), bytes + got, static_cast<std::size_t>(n - got), static_cast<off_t>(offset) + got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += r;
  }
  value = 0;
  for (int k = 0; k < n; ++k) value |= uint64_t{bytes[bigEndian ? n - 1 - k : k]} << (8 * k);
  return true;
}

// The directories of the file's chain from the first, each counted once (a
// chain that comes back to a directory ends there, as does one that points
// outside the file), up to kMostPagesCounted + 1.
std::size_t CountPages(const InputFile& file) {
  uint64_t order = 0;
  uint64_t version = 0;
  if (!ReadUnsigned(file, 0, 2, false, order)) return 1;
  const bool bigEndian = order == 0x4D4D;  // "MM"
  if (!ReadUnsigned(file, 2, 2, bigEndian, version)) return 1;
  const bool big = version == 43;  // BigTIFF: 64-bit counts and offsets
  const int offsetBytes = big ? 8 : 4;
  const int countBytes = big ? 8 : 2;
  const uint64_t entryBytes = big ? 20 : 12;
  uint64_t offset = 0;
  if (!ReadUnsigned(file, big ? 8 : 4, offsetBytes, bigEndian, offset)) return 1;
  std::vector<uint64_t> seen;
  seen.reserve(kMostPagesCounted + 1);
  while (offset != 0 && seen.size() <= kMostPagesCounted && std::find(seen.begin(), seen.end(), offset) == seen.end()) {
    uint64_t entries = 0;
    if (!ReadUnsigned(file, offset, countBytes, bigEndian, entries) || entries > file.size / entryBytes) break;
    seen.push_back(offset);
    if (!ReadUnsigned(file, offset + static_cast<uint64_t>(countBytes) + entries * entryBytes, offsetBytes, bigEndian,
                      offset)) {
      break;
    }
  }
  return std::max<std::size_t>(seen.size(), 1);
}

// The ImageJ description's count of images, 0 without one.
long long ImageJImages(TIFF* tif) {
  const char* description = nullptr;
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) != 1 || description == nullptr ||
      std::strncmp(description, "ImageJ=", 7) != 0) {
    return 0;
  }
  const char* images = std::strstr(description, "\nimages=");
  return images != nullptr ? std::strtoll(images + 8, nullptr, 10) : 0;
}

// The images of the file after the one read: an ImageJ stack says how many
// it holds in its description (a large one keeps them all in one directory),
// any other file has one directory per page. Empty when there are none.
std::string LaterPages(TIFF* tif, const InputFile& file) {
  if (const long long count = ImageJImages(tif); count > 1) {
    return "the TIFF file is an ImageJ stack of " + std::to_string(count) + " images; only the first was read";
  }
  if (TIFFLastDirectory(tif) != 0) return "";
  const std::size_t pages = CountPages(file);
  if (pages == 1) return "";
  const std::string count =
      pages > kMostPagesCounted ? "more than " + std::to_string(kMostPagesCounted) : std::to_string(pages);
  return "the TIFF file holds " + count + " images (pages); only the first was read";
}

// The file opened through libtiff at its first directory, its errors kept
// in the stream.
struct OpenedTiff {
  Stream stream;
  std::unique_ptr<TIFFOpenOptions, FreeOptions> options;
  std::unique_ptr<TIFF, CloseTiff> tif;
};

void OpenTiff(OpenedTiff& opened, const InputFile& file) {
  opened.stream.file = &file;
  opened.options.reset(TIFFOpenOptionsAlloc());
  if (!opened.options) throw std::bad_alloc();
  TIFFOpenOptionsSetMaxSingleMemAlloc(opened.options.get(), kLibraryAllocation + static_cast<tmsize_t>(file.size));
  TIFFOpenOptionsSetErrorHandlerExtR(opened.options.get(), OnError, &opened.stream);
  TIFFOpenOptionsSetWarningHandlerExtR(opened.options.get(), OnWarning, &opened.stream);
  // "m": no memory mapping, the reads go through ReadProc.
  opened.tif.reset(TIFFClientOpenExt(file.path.c_str(), "rm", &opened.stream, ReadProc, WriteProc, SeekProc, CloseProc,
                                     SizeProc, MapProc, UnmapProc, opened.options.get()));
  if (!opened.tif) ThrowDecodeFailure(opened.stream, "the TIFF header or first directory cannot be read");
}

// Reads the image of the current directory: the one page reader of the
// first page and of every page of a stack.
ImageSize ReadPage(TIFF* tif, Stream& stream, const SampleBuffer& into, const InputFile& file, int32_t threads,
                   const FloatScale* scale, RowsReady* ready = nullptr) {
  const SampleLayout layout = CheckLayout(tif, file, scale != nullptr);
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bits = 8;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  CheckClaimedSize(width, height, bits, file.size, MaxRatio(compression), "the TIFF", file.path);
  if (layout.floating) {
    FloatReader reader(tif, bits, file.size, stream);
    ImageSize size{static_cast<int32_t>(width), static_cast<int32_t>(height), {}, 16};
    size.scaled = true;
    reader.Read(into(size.width, size.height), width, height, *scale, stream);
    return size;
  }

  // Every size the decoding depends on is checked before the samples are
  // asked for.
  const bool tiled = TIFFIsTiled(tif) != 0;
  const bool wide = bits == 16;
  const TileSize tile = tiled ? CheckedTileSize(wide, MaxRatio(compression), tif, stream) : TileSize{};
  const uint32_t rowsPerStrip = tiled ? 0 : RowsPerStrip(height, tif, stream);

  ImageSize size{static_cast<int32_t>(width), static_cast<int32_t>(height), {}, wide ? 16 : 8};
  uint16_t* samples = into(size.width, size.height);
  // A grey plane, then an alpha plane: the first plane's strips or tiles
  // are those of a greyscale image.
  if (layout.samplesPerPixel == 2) size.warnings.push_back(AlphaDroppedWarning("TIFF"));
  // The strips and tiles are decoded on the threads only for grey alone.
  const FastLayout fast = layout.samplesPerPixel == 1 ? FastLayoutOf(tif, compression, wide) : FastLayout{};
  if (layout.samplesPerPixel == 2 && !layout.planar) {
    ReadGreyAlphaStrips(samples, width, height, rowsPerStrip, wide, tif, stream);
  } else if (fast.fast) {
    SharedTiff shared;
    shared.tif = tif;
    shared.stream = &stream;
    shared.openMessage = stream.message;
    shared.layout = fast;
    shared.tiled = tiled;
    shared.wide = wide;
    shared.ready = ready;
    if (tiled) {
      ReadTilesInParallel(samples, width, height, tile, std::max(threads, 1), shared);
    } else {
      ReadStripsInParallel(samples, width, height, rowsPerStrip, std::max(threads, 1), shared);
    }
  } else if (tiled) {
    ReadTiles(samples, width, height, wide, tile, tif, stream);
  } else {
    ReadStrips(samples, width, height, rowsPerStrip, wide, tif, stream);
  }
  return size;
}

// A refusal of page `page` (from 0) of a stack of `pages`, named in the text.
[[noreturn]] void ThrowForPage(const FormatError& error, const std::string& path, int64_t page, int64_t pages) {
  std::string reason = error.what();
  const std::string label = FileLabel(path);
  if (reason.compare(0, label.size(), label) == 0) reason.erase(0, label.size());
  throw FormatError(label + "page " + std::to_string(page + 1) + " of " + std::to_string(pages) + ": " + reason);
}

}  // namespace

ImageSize ReadTiff(const SampleBuffer& into, const InputFile& file, int32_t threads, const FloatScale* scale,
                   RowsReady* ready) {
  // The samples' buffer is asked for once, whichever reading fills it.
  uint16_t* samples = nullptr;
  const SampleBuffer once = [&](int32_t width, int32_t height) {
    if (samples == nullptr) samples = into(width, height);
    return samples;
  };
  OpenedTiff opened;
  OpenTiff(opened, file);
  ImageSize size;
  try {
    size = ReadPage(opened.tif.get(), opened.stream, once, file, threads, scale, ready);
  } catch (const FormatError&) {
    if (threads <= 1) throw;
    // The rows published are written again.
    if (ready != nullptr) ready->Retract();
    // A damaged file is read again on one thread, from a file opened
    // afresh, for its reason: libtiff's words for a damaged strip depend on
    // the strips its codec decoded before, which on several threads is a
    // matter of timing.
    OpenedTiff again;
    OpenTiff(again, file);
    size = ReadPage(again.tif.get(), again.stream, once, file, 1, scale);
  }
  if (std::string pages = LaterPages(opened.tif.get(), file); !pages.empty()) size.warnings.push_back(std::move(pages));
  return size;
}

std::vector<std::string> FormatPageWarnings(const std::vector<PageWarning>& warnings) {
  std::vector<std::string> lines;
  std::vector<std::string> seen;
  for (const PageWarning& warning : warnings) {
    if (std::find(seen.begin(), seen.end(), warning.line) != seen.end()) continue;
    seen.push_back(warning.line);
    lines.push_back(warning.page == 0 ? warning.line
                                      : "page " + std::to_string(warning.page + 1) + ": " + warning.line);
  }
  return lines;
}

std::vector<std::string> ReadTiffPages(const StackStart& start, const PageSink& sink, const InputFile& file,
                                       int32_t threads) {
  return FormatPageWarnings(ReadTiffPageRange(start, sink, file, threads, PageRange{}));
}

std::vector<PageWarning> ReadTiffPageRange(const StackStart& start, const PageSink& sink, const InputFile& file,
                                           int32_t threads, const PageRange& range) {
  OpenedTiff opened;
  OpenTiff(opened, file);
  TIFF* tif = opened.tif.get();
  const int64_t pages = TIFFNumberOfDirectories(tif);
  if (pages < 1 || TIFFSetDirectory(tif, 0) != 1) {
    ThrowDecodeFailure(opened.stream, "the TIFF file's chain of directories cannot be read");
  }
  // ImageJ writes a stack beyond 4 GiB as one directory followed by the
  // samples of every image: there are no further pages to walk.
  if (const long long images = ImageJImages(tif); pages == 1 && images > 1) {
    throw FormatError(FileLabel(file.path) + "the TIFF file is an ImageJ stack of " + std::to_string(images) +
                      " images in one directory; only stacks with a directory per page are read as stacks");
  }
  StackShape shape;
  shape.pages = static_cast<int32_t>(std::min<int64_t>(pages, INT32_MAX));
  LargeArray<uint16_t> page;
  std::vector<PageWarning> warnings;
  std::vector<std::string> seen;  // each warning is given once, at its first page
  for (int64_t k = 0; k < pages; ++k) {
    if (k > 0) {
      opened.stream.message.clear();
      if (TIFFReadDirectory(tif) != 1) {
        ThrowDecodeFailure(opened.stream, "the TIFF directory of page " + std::to_string(k + 1) + " of " +
                                              std::to_string(pages) + " cannot be read");
      }
    }
    if (!range.Holds(k)) {
      if (k == 0) {
        // The shape the first page states: its own reader checks it.
        uint32_t width = 0;
        uint32_t height = 0;
        uint16_t bits = 8;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        shape.width = static_cast<int32_t>(std::min<uint32_t>(width, INT32_MAX));
        shape.height = static_cast<int32_t>(std::min<uint32_t>(height, INT32_MAX));
        shape.bits = bits;
        start(shape);
      }
      if (k + 1 >= range.last) break;
      continue;
    }
    try {
      ImageSize size = ReadPage(
          tif, opened.stream,
          [&](int32_t width, int32_t height) {
            uint16_t bits = 8;
            TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
            if (k > 0 && (width != shape.width || height != shape.height || bits != shape.bits)) {
              throw FormatError(FileLabel(file.path) + "the image is " + std::to_string(width) + " x " +
                                std::to_string(height) + " pixels of " + std::to_string(bits) + " bits, page 1 is " +
                                std::to_string(shape.width) + " x " + std::to_string(shape.height) + " of " +
                                std::to_string(shape.bits) +
                                " bits; the pages of a stack must share their size and sample type");
            }
            if (k == 0) {
              shape.width = width;
              shape.height = height;
              shape.bits = bits;
              start(shape);
            }
            if (page.data() == nullptr) {
              page = LargeArray<uint16_t>::Reserved(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
            }
            return page.data();
          },
          file, threads, nullptr);
      for (std::string& line : size.warnings) {
        if (std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
        seen.push_back(line);
        warnings.push_back(PageWarning{k, line});
      }
    } catch (const FormatError& error) {
      if (pages == 1) throw;
      ThrowForPage(error, file.path, k, pages);
    }
    sink(static_cast<int32_t>(k), page.data());
  }
  return warnings;
}

}  // namespace edgeseg::imagefile
