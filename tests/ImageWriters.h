// Writers of the image file formats the program reads, for tests: TIFF
// through libtiff (every layout and compression it writes; a raw one for
// directory chains), PNG and PGM
// written byte by byte here (PNG with zlib), so that the PNG and PGM readers
// are checked against independent encoders; and libtiff's own decode, the
// reference for the TIFF reader's. Samples are uint16, row-major.
#pragma once

#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace testimages {

struct TiffLayout {
  uint16_t bits = 16;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = PREDICTOR_NONE;  // set only for LZW and deflate, the codecs that take one
  uint32_t rowsPerStrip = 0;            // 0: one strip for the image
  uint32_t tileSide = 0;                // not 0: square tiles of this side instead of strips
  bool bigEndian = false;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t samplesPerPixel = 1;
  uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  const char* description = nullptr;  // the first image's ImageDescription
};

// Writes samples (width x height, samplesPerPixel interleaved, each taken to
// layout.bits) as a TIFF file; a second, smaller directory follows when
// secondImage is set. Returns false when libtiff refuses.
inline bool WriteTiff(const std::string& path, const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                      const TiffLayout& layout, bool secondImage = false) {
  TIFF* tif = TIFFOpen(path.c_str(), layout.bigEndian ? "wb" : "wl");
  if (tif == nullptr) return false;
  bool ok = true;
  for (int image = 0; image < (secondImage ? 2 : 1) && ok; ++image) {
    const uint32_t w = image == 0 ? width : 5;
    const uint32_t h = image == 0 ? height : 4;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.samplesPerPixel);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, layout.sampleFormat);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
    if (layout.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, layout.predictor);
    if (image == 0 && layout.description != nullptr) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, layout.description);
    if (layout.samplesPerPixel == 2) {
      const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (layout.photometric == PHOTOMETRIC_PALETTE) {
      std::vector<uint16_t> map(std::size_t{1} << layout.bits, 0);
      TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    // One row of packed samples at the layout's depth.
    const uint64_t rowSamples = uint64_t{w} * layout.samplesPerPixel;
    const uint64_t rowBytes = (rowSamples * layout.bits + 7) / 8;
    std::vector<unsigned char> packed(rowBytes * h, 0);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < rowSamples; ++x) {
        const uint16_t v = image == 0 ? samples[y * rowSamples + x] : static_cast<uint16_t>(x + y);
        unsigned char* row = packed.data() + y * rowBytes;
        if (layout.bits == 16) {
          std::memcpy(row + 2 * x, &v, 2);  // host order: libtiff swaps for a big-endian file
        } else if (layout.bits == 32) {
          const uint32_t wide = v;
          std::memcpy(row + 4 * x, &wide, 4);
        } else if (layout.bits == 8) {
          row[x] = static_cast<unsigned char>(v);
        } else {
          const uint64_t bit = x * layout.bits;
          row[bit / 8] |= static_cast<unsigned char>((v & ((1u << layout.bits) - 1)) << (8 - layout.bits - bit % 8));
        }
      }
    }
    if (layout.tileSide != 0) {
      const uint32_t side = layout.tileSide;
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, side);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, side);
      const uint64_t bytesPerSample = layout.bits / 8;
      std::vector<unsigned char> tile(uint64_t{side} * side * bytesPerSample);
      for (uint32_t ty = 0; ty < h && ok; ty += side) {
        for (uint32_t tx = 0; tx < w && ok; tx += side) {
          std::fill(tile.begin(), tile.end(), static_cast<unsigned char>(0xEE));
          for (uint32_t y = ty; y < std::min(h, ty + side); ++y)
            for (uint32_t x = tx; x < std::min(w, tx + side); ++x)
              std::memcpy(&tile[((y - ty) * uint64_t{side} + (x - tx)) * bytesPerSample],
                          &packed[y * rowBytes + x * bytesPerSample], bytesPerSample);
          ok = TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) >= 0;
        }
      }
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip != 0 ? layout.rowsPerStrip : h);
      for (uint32_t y = 0; y < h && ok; ++y) ok = TIFFWriteScanline(tif, packed.data() + y * rowBytes, y, 0) >= 0;
    }
    ok = ok && TIFFWriteDirectory(tif) != 0;
  }
  TIFFClose(tif);
  return ok;
}

inline void PutBigEndian32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

inline std::string PngChunk(const char* type, const std::string& data) {
  std::string chunk;
  PutBigEndian32(chunk, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  chunk += body;
  PutBigEndian32(chunk, static_cast<uint32_t>(
                            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return chunk;
}

// The IHDR chunk's data.
inline std::string PngHeader(uint32_t width, uint32_t height, int bits, int colourType, bool interlaced) {
  std::string ihdr;
  PutBigEndian32(ihdr, width);
  PutBigEndian32(ihdr, height);
  ihdr += static_cast<char>(bits);
  ihdr += static_cast<char>(colourType);
  ihdr += '\0';
  ihdr += '\0';
  ihdr += static_cast<char>(interlaced ? 1 : 0);
  return ihdr;
}

inline std::string Deflate(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

// A PNG of the samples (each taken to `bits`, channels samples per pixel
// interleaved), filter type 0 on every row, Adam7 passes when interlaced.
inline std::string PngBytes(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height, uint32_t bits,
                            int colourType = 0, bool interlaced = false, uint32_t channels = 1) {
  // Adam7: start and step of each pass, in x and y.
  static const uint32_t kPasses[7][4] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                         {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
  const int passes = interlaced ? 7 : 1;
  std::string raw;
  for (int p = 0; p < passes; ++p) {
    const uint32_t x0 = interlaced ? kPasses[p][0] : 0u, dx = interlaced ? kPasses[p][1] : 1u;
    const uint32_t y0 = interlaced ? kPasses[p][2] : 0u, dy = interlaced ? kPasses[p][3] : 1u;
    if (x0 >= width || y0 >= height) continue;  // an empty pass has no rows
    for (uint32_t y = y0; y < height; y += dy) {
      raw += '\0';
      std::string row;
      uint32_t bitsUsed = 0;
      unsigned char partial = 0;
      for (uint32_t x = x0; x < width; x += dx) {
        for (uint32_t c = 0; c < channels; ++c) {
          const uint16_t v = samples[(uint64_t{y} * width + x) * channels + c];
          if (bits == 16) {
            row += static_cast<char>(v >> 8);
            row += static_cast<char>(v & 0xFF);
          } else if (bits == 8) {
            row += static_cast<char>(v);
          } else {
            partial |= static_cast<unsigned char>((v & ((1u << bits) - 1)) << (8 - bits - bitsUsed));
            bitsUsed += bits;
            if (bitsUsed == 8) {
              row += static_cast<char>(partial);
              partial = 0;
              bitsUsed = 0;
            }
          }
        }
      }
      if (bitsUsed > 0) row += static_cast<char>(partial);
      raw += row;
    }
  }
  std::string png = "\x89PNG\r\n\x1a\n";
  png += PngChunk("IHDR", PngHeader(width, height, static_cast<int>(bits), colourType, interlaced));
  if (colourType == 3) png += PngChunk("PLTE", std::string(3u << bits, '\x40'));
  png += PngChunk("IDAT", Deflate(raw));
  png += PngChunk("IEND", "");
  return png;
}

// A non-interlaced greyscale PNG of 8- or 16-bit samples whose row y is
// filtered with filters[y % filters.size()] (0 None to 4 Paeth, as an
// encoder predicts), its zlib stream cut into IDAT chunks of idatBytes
// (0: one chunk).
inline std::string PngFilteredBytes(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                    uint32_t bits, const std::vector<int>& filters, std::size_t idatBytes = 0) {
  const std::size_t bpp = bits / 8;
  const std::size_t rowBytes = std::size_t{width} * bpp;
  std::vector<unsigned char> previous(rowBytes, 0), row(rowBytes);
  std::string raw;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint16_t v = samples[std::size_t{y} * width + x];
      if (bits == 16) {
        row[2 * x] = static_cast<unsigned char>(v >> 8);
        row[2 * x + 1] = static_cast<unsigned char>(v & 0xFF);
      } else {
        row[x] = static_cast<unsigned char>(v);
      }
    }
    const int filter = filters[y % filters.size()];
    raw += static_cast<char>(filter);
    for (std::size_t i = 0; i < rowBytes; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = y > 0 ? previous[i] : 0;
      const int c = i >= bpp && y > 0 ? previous[i - bpp] : 0;
      const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
      const int paeth = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
      const int predicted[5] = {0, a, b, (a + b) / 2, paeth};
      raw += static_cast<char>((row[i] - predicted[filter]) & 0xFF);
    }
    previous = row;
  }
  const std::string data = Deflate(raw);
  std::string png = "\x89PNG\r\n\x1a\n";
  png += PngChunk("IHDR", PngHeader(width, height, static_cast<int>(bits), 0, false));
  const std::size_t step = idatBytes == 0 ? data.size() : idatBytes;
  for (std::size_t at = 0; at < data.size(); at += step) png += PngChunk("IDAT", data.substr(at, step));
  png += PngChunk("IEND", "");
  return png;
}

// A little-endian TIFF of 16-bit samples in one uncompressed strip, written
// byte by byte (libtiff writes no chain it would not read back): the image's
// directory, then `empty` directories without entries, each pointing to the
// next. The last one points to the directory numbered loopTo (0: the
// image's), or to none when loopTo is negative.
inline std::string TiffWithDirectoryChain(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height,
                                          uint32_t empty, int64_t loopTo = -1) {
  std::string tif("II*\0", 4);
  const auto put16 = [&](uint32_t v) { tif += static_cast<char>(v & 0xFF), tif += static_cast<char>((v >> 8) & 0xFF); };
  const auto put32 = [&](uint64_t v) {
    put16(static_cast<uint32_t>(v & 0xFFFF)), put16(static_cast<uint32_t>(v >> 16));
  };
  const uint64_t dataBytes = samples.size() * 2;
  const uint64_t first = 8 + dataBytes;
  const uint64_t firstBytes = 2 + 9 * 12 + 4;
  const auto directory = [&](int64_t number) {
    return number == 0 ? first : first + firstBytes + uint64_t(number - 1) * 6;
  };
  const auto next = [&](uint64_t number) {
    return number < empty ? directory(int64_t(number + 1)) : loopTo < 0 ? 0 : directory(loopTo);
  };
  put32(first);
  for (const uint16_t v : samples) put16(v);
  put16(9);
  const auto entry = [&](uint32_t tag, uint32_t type, uint64_t value) {
    put16(tag), put16(type), put32(1), put32(value);  // type 3 short, 4 long; a short left-justified
  };
  entry(256, 4, width);
  entry(257, 4, height);
  entry(258, 3, 16);
  entry(259, 3, 1);
  entry(262, 3, 1);
  entry(273, 4, 8);
  entry(277, 3, 1);
  entry(278, 4, height);
  entry(279, 4, dataBytes);
  put32(next(0));
  for (uint64_t k = 1; k <= empty; ++k) {
    put16(0);
    put32(next(k));
  }
  return tif;
}

// A PGM file: P5 (binary, two bytes per sample above maxval 255) or P2.
// headerComment follows the magic number's line; afterMaxval ends the header
// (a line feed, or a comment with its line end); a plain file's rows end
// with rowEnd.
inline std::string PgmBytes(const std::vector<uint16_t>& samples, uint32_t width, uint32_t height, uint32_t maxval,
                            bool plain, const std::string& headerComment = "", const std::string& afterMaxval = "\n",
                            const std::string& rowEnd = "\n") {
  std::string pgm = plain ? "P2\n" : "P5\n";
  pgm += headerComment;
  pgm += std::to_string(width) + " " + std::to_string(height) + "\n" + std::to_string(maxval) + afterMaxval;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (plain) {
      pgm += std::to_string(samples[i]);
      if ((i + 1) % width == 0) {
        pgm += rowEnd;
      } else {
        pgm += ' ';
      }
    } else if (maxval > 255) {
      pgm += static_cast<char>(samples[i] >> 8);
      pgm += static_cast<char>(samples[i] & 0xFF);
    } else {
      pgm += static_cast<char>(samples[i]);
    }
  }
  return pgm;
}

// libtiff's own decode of the first image, in host order; nullopt when it
// fails. Strips are read whole, as the reader reads them (a PackBits run
// that crosses rows carries on into the next row, where a scanline read
// drops its rest), except deflate strips, read scanline by scanline: a
// whole-strip read takes a stream longer than its strip without writing a
// sample, a scanline read gives its first rows, as the reader does.
//
// Where libtiff says anything while it reads (a warning or an error), its
// samples are no reference: it takes many damaged files and leaves samples
// unwritten, where the reader refuses them or reads what the data hold. The
// result is then nullopt too.
inline thread_local bool libtiffSpoke = false;

inline std::optional<std::vector<uint16_t>> LibtiffSamples(const std::string& path, uint32_t width, uint32_t height) {
  // libtiff's messages stay off the output; that it spoke is kept.
  struct Quiet {
    TIFFErrorHandler errors = TIFFSetErrorHandler([](const char*, const char*, va_list) { libtiffSpoke = true; });
    TIFFErrorHandler warnings = TIFFSetWarningHandler([](const char*, const char*, va_list) { libtiffSpoke = true; });
    ~Quiet() {
      TIFFSetErrorHandler(errors);
      TIFFSetWarningHandler(warnings);
    }
  } quiet;
  libtiffSpoke = false;
  TIFF* tif = TIFFOpen(path.c_str(), "rm");
  if (tif == nullptr) return std::nullopt;
  uint16_t bits = 8;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  const uint32_t bytes = bits / 8u;
  std::vector<uint16_t> samples(uint64_t{width} * height);
  bool ok = true;
  const auto put = [&](const unsigned char* from, uint32_t y, uint32_t x, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t v = from[i * bytes];
      if (bytes == 2) std::memcpy(&v, from + 2 * i, 2);
      samples[uint64_t{y} * width + x + i] = v;
    }
  };
  if (TIFFIsTiled(tif) != 0) {
    uint32_t tw = 0;
    uint32_t th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(tif)));
    for (uint32_t y = 0; ok && y < height; y += th) {
      for (uint32_t x = 0; ok && x < width; x += tw) {
        ok = TIFFReadTile(tif, tile.data(), x, y, 0, 0) >= 0;
        for (uint32_t r = 0; ok && r < th && y + r < height; ++r)
          put(tile.data() + uint64_t{r} * tw * bytes, y + r, x, std::min(tw, width - x));
      }
    }
  } else {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression == COMPRESSION_DEFLATE || compression == COMPRESSION_ADOBE_DEFLATE) {
      std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
      for (uint32_t y = 0; ok && y < height; ++y) {
        ok = TIFFReadScanline(tif, row.data(), y, 0) >= 0;
        if (ok) put(row.data(), y, 0, width);
      }
    } else {
      uint32_t rowsPerStrip = height;
      TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
      rowsPerStrip = std::clamp<uint32_t>(rowsPerStrip, 1, std::max<uint32_t>(height, 1));
      std::vector<unsigned char> strip(static_cast<std::size_t>(TIFFStripSize(tif)));
      for (uint32_t y = 0; ok && y < height; y += rowsPerStrip) {
        const uint32_t rows = std::min(rowsPerStrip, height - y);
        const auto want = static_cast<tmsize_t>(uint64_t{rows} * width * bytes);
        ok = TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, 0), strip.data(), want) == want;
        for (uint32_t r = 0; ok && r < rows; ++r) put(strip.data() + uint64_t{r} * width * bytes, y + r, 0, width);
      }
    }
  }
  TIFFClose(tif);
  if (!ok || libtiffSpoke) return std::nullopt;
  return samples;
}

}  // namespace testimages
