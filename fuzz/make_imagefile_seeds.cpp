// Writes the seed corpus of the imagefile fuzz target into the directory
// given: small valid files of every format and layout the readers take, and
// a few they refuse, from the test suite's writers (libtiff, and PNG and PGM
// written byte by byte). Usage: make_imagefile_seeds DIRECTORY
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ImageWriters.h"

namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Multiplying the index and dropping the low 7 bits scatters the values, yet every run gives the
// same ones. With bound 256, sample 0 is 0 and sample 1 is 20737779 % 256 = 243. The bound must be
// nonzero and at most 65536, or the cast would cut values.
std::vector<uint16_t> Ramp(std::size_t count, uint32_t bound) {
  std::vector<uint16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<uint16_t>((i * 2654435761u >> 7) % bound);
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  const uint32_t w = 20;
  const uint32_t h = 18;
  const auto grey8 = Ramp(w * h, 256);
  const auto grey16 = Ramp(w * h, 4096);
  const auto grey1 = Ramp(w * h, 2);
  const auto grey4 = Ramp(w * h, 16);
  const auto rgb = Ramp(w * h * 3, 256);

  struct Tiff {
    const char* name;
    uint16_t bits, compression;
    uint32_t rows, tile;
    bool bigEndian;
    uint16_t predictor = PREDICTOR_NONE;
  };
  // clang-format off
  const Tiff tiffs[] = {
      {"tiff-8bit-plain", 8, COMPRESSION_NONE, 0, 0, false},
      {"tiff-16bit-lzw-strips", 16, COMPRESSION_LZW, 3, 0, false},
      {"tiff-16bit-deflate-tiles", 16, COMPRESSION_ADOBE_DEFLATE, 0, 16, false},
      {"tiff-16bit-bigendian-packbits", 16, COMPRESSION_PACKBITS, 5, 0, true},
      {"tiff-8bit-lzw-tiles-bigendian", 8, COMPRESSION_LZW, 0, 16, true},
      {"tiff-16bit-lzw-predictor-row-strips", 16, COMPRESSION_LZW, 1, 0, false, PREDICTOR_HORIZONTAL},
      {"tiff-8bit-deflate-predictor-strips", 8, COMPRESSION_ADOBE_DEFLATE, 4, 0, true, PREDICTOR_HORIZONTAL},
      {"tiff-16bit-deflate-predictor-tiles-bigendian", 16, COMPRESSION_ADOBE_DEFLATE, 0, 16, true,
       PREDICTOR_HORIZONTAL},
      {"tiff-8bit-packbits-tiles", 8, COMPRESSION_PACKBITS, 0, 16, false},
      {"tiff-16bit-plain-tiles-bigendian", 16, COMPRESSION_NONE, 0, 16, true},
  };
  // clang-format on
  bool ok = true;
  for (const auto& t : tiffs) {
    testimages::TiffLayout layout;
    layout.bits = t.bits;
    layout.compression = t.compression;
    layout.rowsPerStrip = t.rows;
    layout.tileSide = t.tile;
    layout.bigEndian = t.bigEndian;
    layout.predictor = t.predictor;
    ok = testimages::WriteTiff(dir + t.name, t.bits == 8 ? grey8 : grey16, w, h, layout) && ok;
  }
  // A damaged strip among good ones: refused at that strip.
  {
    const std::string name = dir + "tiff-16bit-deflate-damaged-strip-refused";
    testimages::TiffLayout layout;
    layout.compression = COMPRESSION_ADOBE_DEFLATE;
    layout.predictor = PREDICTOR_HORIZONTAL;
    layout.rowsPerStrip = 4;
    ok = testimages::WriteTiff(name, grey16, w, h, layout) && ok;
    TIFF* tif = TIFFOpen(name.c_str(), "r+");
    ok = tif != nullptr && ok;
    if (tif != nullptr) {
      const uint64_t offset = TIFFGetStrileOffset(tif, 2);
      const uint64_t count = TIFFGetStrileByteCount(tif, 2);
      TIFFClose(tif);
      std::FILE* f = std::fopen(name.c_str(), "r+b");
      ok = f != nullptr && std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 && ok;
      for (uint64_t i = 0; f != nullptr && i < count; ++i) std::fputc(0xFF, f);
      if (f != nullptr) std::fclose(f);
    }
  }
  testimages::TiffLayout colour;
  colour.bits = 8;
  colour.photometric = PHOTOMETRIC_RGB;
  colour.samplesPerPixel = 3;
  ok = testimages::WriteTiff(dir + "tiff-rgb-refused", rgb, w, h, colour) && ok;

  WriteFile(dir + "png-1bit", testimages::PngBytes(grey1, w, h, 1));
  WriteFile(dir + "png-4bit-interlaced", testimages::PngBytes(grey4, w, h, 4, 0, true));
  WriteFile(dir + "png-8bit", testimages::PngBytes(grey8, w, h, 8));
  WriteFile(dir + "png-16bit", testimages::PngBytes(grey16, w, h, 16));
  WriteFile(dir + "png-16bit-filtered-split", testimages::PngFilteredBytes(grey16, w, h, 16, {4, 1, 3, 2, 0}, 64));
  WriteFile(dir + "png-8bit-paeth-split", testimages::PngFilteredBytes(grey8, w, h, 8, {4}, 5));
  WriteFile(dir + "png-16bit-interlaced", testimages::PngBytes(grey16, w, h, 16, 0, true));
  WriteFile(dir + "png-rgb-refused", testimages::PngBytes(rgb, w, h, 8, 2, false, 3));

  WriteFile(dir + "pgm-p5-8bit", testimages::PgmBytes(grey8, w, h, 255, false));
  WriteFile(dir + "pgm-p5-12bit", testimages::PgmBytes(grey16, w, h, 4095, false, "# 12-bit\n"));
  WriteFile(dir + "pgm-p2-12bit", testimages::PgmBytes(grey16, w, h, 4095, true, "# plain\n"));
  WriteFile(dir + "pgm-p5-comment-after-maxval", testimages::PgmBytes(grey8, w, h, 255, false, "", "# raster\n"));
  WriteFile(dir + "pgm-p2-comments", testimages::PgmBytes(grey16, w, h, 4095, true, "#a\n", "#b\n", " # row\n#\n"));
  WriteFile(dir + "pgm-p2-above-maxval", "P2 2 2 9\n1 2\n3 10\n");
  if (!ok) std::fprintf(stderr, "libtiff refused a seed\n");
  return ok ? 0 : 1;
}
