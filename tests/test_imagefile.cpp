// The image file readers: detection by signature; TIFF in every layout and
// compression, PNG at every grey depth, interlaced or not, and PGM binary
// and plain, each giving the samples as stored; what they refuse and why;
// headers that claim more than their file holds; and the program giving the
// same output bytes for an image as text and in each format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <tiffio.h>
#include <zlib.h>

#include "ImageWriters.h"
#include "TestSupport.h"
#include "base/file_io.h"
#include "imagefile/detect.h"
#include "imagefile/input.h"
#include "imagefile/png_unfilter.h"
#include "imagefile/read.h"
#include "textimage/reader.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunEdgeseg;
using testsupport::TempDir;
using testsupport::WriteFile;
using namespace edgeseg;
using namespace edgeseg::imagefile;
using namespace std::string_literals;

// Samples below `bound`, from a fixed seed.
std::vector<uint16_t> RandomSamples(std::size_t count, uint32_t bound, uint64_t seed) {
  std::vector<uint16_t> samples(count);
  for (auto& s : samples) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    s = static_cast<uint16_t>((seed >> 33) % bound);
  }
  return samples;
}

struct Decoded {
  bool refused = false;
  std::string message;
  bool asked = false;  // the reader asked for its sample buffer
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint16_t> samples;
  std::vector<std::string> warnings;
  int bits = 0;
};

Decoded Decode(const std::string& path, int32_t threads = 1) {
  const InputFile file = OpenInputFile(path);
  Decoded d;
  try {
    const ImageSize size = ReadImage(
        [&](int32_t width, int32_t height) {
          d.asked = true;
          d.samples.assign(static_cast<std::size_t>(int64_t{width} * height), 0xA5A5);
          return d.samples.data();
        },
        file, DetectFormat(file), threads);
    d.width = size.width;
    d.height = size.height;
    d.warnings = size.warnings;
    d.bits = size.bits;
  } catch (const FormatError& e) {
    d.refused = true;
    d.message = e.what();
  }
  return d;
}

struct SignatureCase {
  const char* name;
  std::string head;
  Format format;
};

TEST(ImageFormat, DetectsBySignature) {
  // clang-format off
  const SignatureCase cases[] = {
      {"little-endian TIFF", "II*\0\x08\0\0\0"s, Format::kTiff},
      {"big-endian TIFF", "MM\0*\0\0\0\x08"s, Format::kTiff},
      {"BigTIFF", "II+\0\x08\0\0\0"s, Format::kTiff},
      {"PNG", "\x89PNG\r\n\x1a\n"s, Format::kPng},
      {"binary PGM", "P5\n3 2\n", Format::kPgm},
      {"plain PGM", "P2 3 2 255", Format::kPgm},
      {"PGM with a comment right after the magic", "P5#x\n", Format::kPgm},
      {"colour PPM", "P6\n3 2\n", Format::kPpm},
      {"plain PPM", "P3 3 2 255", Format::kPpm},
      {"PBM", "P4\n3 2\n", Format::kPbm},
      {"PAM", "P7\nWIDTH 3\n", Format::kPam},
      {"P6 without white space", "P66", Format::kText},
      {"JPEG", "\xff\xd8\xff\xe0\0\x10JFIF"s, Format::kJpeg},
      {"BMP", "BM\x36\0\0\0\0\0\0\0\x36\0"s, Format::kBmp},
      {"BM with reserved bytes set is text", "BM\x36\0\0\0\1\0\0\0"s, Format::kText},
      {"GIF87a", "GIF87a\x01\0", Format::kGif},
      {"GIF89a", "GIF89a\x01\0", Format::kGif},
      {"WebP", "RIFF\x24\0\0\0WEBPVP8 "s, Format::kWebp},
      {"RIFF that is no WebP (WAV) is text", "RIFF\x24\0\0\0WAVEfmt "s, Format::kText},
      {"NumPy array", "\x93NUMPY\x01\0v\0"s, Format::kNpy},
      {"P5 without white space", "P55 3", Format::kText},
      {"text", "12 3\n4 5\n", Format::kText},
      {"text starting with a separator", " 1 2\n", Format::kText},
      {"empty", "", Format::kText},
      {"PNG signature cut short", "\x89PNG\r\n"s, Format::kText},
      {"TIFF signature cut short", "II*", Format::kText},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto* head = reinterpret_cast<const unsigned char*>(c.head.data());
    EXPECT_EQ(DetectFormat(head, std::min(c.head.size(), kSignatureBytes)), c.format) << c.name;
  }
}

TEST(TiffReader, EveryLayoutAndCompressionGivesTheStoredSamples) {
  TempDir dir;
  const uint32_t width = 37;
  const uint32_t height = 23;
  for (uint16_t bits : {uint16_t{8}, uint16_t{16}}) {
    const auto samples = RandomSamples(width * height, 1u << bits, bits);
    for (int compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PACKBITS}) {
      for (uint32_t rows : {0u, 1u, 5u}) {
        for (uint32_t tile : {0u, 16u}) {
          for (bool bigEndian : {false, true}) {
            testimages::TiffLayout layout;
            layout.bits = bits;
            layout.compression = static_cast<uint16_t>(compression);
            layout.rowsPerStrip = rows;
            layout.tileSide = tile;
            layout.bigEndian = bigEndian;
            const std::string name = "bits " + std::to_string(bits) + ", compression " + std::to_string(compression) +
                                     ", rows " + std::to_string(rows) + ", tile " + std::to_string(tile) +
                                     (bigEndian ? ", big-endian" : ", little-endian");
            const std::string path = dir / "image.tif";
            ASSERT_TRUE(testimages::WriteTiff(path, samples, width, height, layout, rows == 5)) << name;
            const Decoded d = Decode(path);
            ASSERT_FALSE(d.refused) << name << ": " << d.message;
            EXPECT_EQ(d.width, 37) << name;
            EXPECT_EQ(d.height, 23) << name;
            EXPECT_EQ(d.samples, samples) << name;
          }
        }
      }
    }
  }
}

// libtiff's own decode, or no samples when it fails.
std::vector<uint16_t> LibtiffSamples(const std::string& path, uint32_t width, uint32_t height) {
  return testimages::LibtiffSamples(path, width, height).value_or(std::vector<uint16_t>{});
}

// The strips and tiles decoded on several threads give libtiff's samples,
// for every codec decoded here, with and without the predictor, odd sizes
// (a last strip or tile that is short, tiles that reach past the image),
// one row per strip, smooth images (long LZW strings, runs) and noise (a
// full LZW table, clear codes).
TEST(TiffReader, ParallelDecodeGivesLibtiffsSamples) {
  TempDir dir;
  struct Codec {
    uint16_t compression;
    uint16_t predictor;
  };
  // clang-format off
  const Codec codecs[] = {
      {COMPRESSION_NONE, PREDICTOR_NONE},          {COMPRESSION_PACKBITS, PREDICTOR_NONE},
      {COMPRESSION_LZW, PREDICTOR_NONE},           {COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
      {COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE}, {COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL}};
  struct Size {
    uint32_t width;
    uint32_t height;
  };
  // clang-format on
  const Size sizes[] = {{1, 1}, {37, 23}, {301, 131}};
  struct Layout {
    uint32_t rowsPerStrip;
    uint32_t tileSide;
  };
  const Layout layouts[] = {{0, 0}, {1, 0}, {7, 0}, {0, 16}, {0, 48}};
  int checked = 0;
  for (const Codec& codec : codecs) {
    for (uint16_t bits : {uint16_t{8}, uint16_t{16}}) {
      for (const Size& size : sizes) {
        for (bool smooth : {false, true}) {
          std::vector<uint16_t> samples = RandomSamples(uint64_t{size.width} * size.height, 1u << bits, bits + 7u);
          if (smooth) {
            for (uint32_t i = 0; i < samples.size(); ++i)
              samples[i] = static_cast<uint16_t>((i % size.width) / 9 * 3 + (i / size.width) / 5 + samples[i] % 2);
          }
          for (const Layout& l : layouts) {
            for (bool bigEndian : {false, true}) {
              testimages::TiffLayout layout;
              layout.bits = bits;
              layout.compression = codec.compression;
              layout.predictor = codec.predictor;
              layout.rowsPerStrip = l.rowsPerStrip;
              layout.tileSide = l.tileSide;
              layout.bigEndian = bigEndian;
              const std::string name = "compression " + std::to_string(codec.compression) + ", predictor " +
                                       std::to_string(codec.predictor) + ", " + std::to_string(bits) + " bits, " +
                                       std::to_string(size.width) + " x " + std::to_string(size.height) +
                                       (smooth ? " smooth" : " noise") + ", rows " + std::to_string(l.rowsPerStrip) +
                                       ", tile " + std::to_string(l.tileSide) + (bigEndian ? ", MM" : ", II");
              const std::string path = dir / "image.tif";
              ASSERT_TRUE(testimages::WriteTiff(path, samples, size.width, size.height, layout)) << name;
              const std::vector<uint16_t> expected = LibtiffSamples(path, size.width, size.height);
              ASSERT_EQ(expected, samples) << name;
              for (int32_t threads : {1, 2, 3, 15}) {
                const Decoded d = Decode(path, threads);
                ASSERT_FALSE(d.refused) << name << ": " << d.message;
                ASSERT_EQ(d.samples, expected) << name << ", " << threads << " threads";
                ++checked;
              }
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(checked, 6 * 2 * 3 * 2 * 5 * 2 * 4);
}

// Strips that libtiff's writer does not make but reads, each written raw:
// every thread count gives libtiff's samples, or its refusal.
TEST(TiffReader, UnusualStripsReadAsLibtiffReadsThem) {
  TempDir dir;
  const auto deflated = [](const std::vector<unsigned char>& bytes, std::size_t garbage) {
    std::vector<unsigned char> out(compressBound(bytes.size()) + garbage);
    uLongf length = out.size();
    compress(out.data(), &length, bytes.data(), bytes.size());
    out.resize(length);
    out.insert(out.end(), garbage, 0x5A);
    return out;
  };
  std::vector<unsigned char> twice(2 * 8 * 3);
  for (std::size_t i = 0; i < twice.size(); ++i) twice[i] = static_cast<unsigned char>(i * 7);
  struct Case {
    const char* name;
    uint16_t compression;
    uint32_t width, height;
    std::vector<unsigned char> strip;  // the one strip's raw bytes
    bool accepted;
    // The samples read, where libtiff warns as it reads them (its samples
    // are then no reference); otherwise libtiff's own.
    std::vector<uint16_t> samples = {};
  };
  // clang-format off
  const Case cases[] = {
      {"PackBits no-operation, runs across rows, a run cut at the end", COMPRESSION_PACKBITS, 4, 2,
       {0x80, 0xFD, 7, 0x01, 'a', 'b', 0xFB, 9}, true, {7, 7, 7, 7, 97, 98, 9, 9}},
      {"PackBits literal cut at the end", COMPRESSION_PACKBITS, 4, 1, {0x07, 1, 2, 3, 4, 5, 6, 7, 8}, true,
       {1, 2, 3, 4}},
      {"PackBits short of its samples", COMPRESSION_PACKBITS, 4, 2, {0xFD, 7}, false},
      {"deflate holding twice its rows", COMPRESSION_ADOBE_DEFLATE, 8, 3, deflated(twice, 0), true},
      {"deflate with bytes after its stream", COMPRESSION_ADOBE_DEFLATE, 8, 6, deflated(twice, 9), true},
      {"deflate short of its rows", COMPRESSION_ADOBE_DEFLATE, 8, 7, deflated(twice, 0), false},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string path = dir / "raw.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.height);
    std::vector<unsigned char> strip = c.strip;
    ASSERT_EQ(TIFFWriteRawStrip(tif, 0, strip.data(), static_cast<tmsize_t>(strip.size())),
              static_cast<tmsize_t>(strip.size()));
    TIFFClose(tif);
    const std::vector<uint16_t> expected = c.samples.empty() ? LibtiffSamples(path, c.width, c.height) : c.samples;
    if (c.accepted) {
      ASSERT_FALSE(expected.empty()) << c.name;
    }
    for (int32_t threads : {1, 3}) {
      const Decoded d = Decode(path, threads);
      ASSERT_EQ(d.refused, !c.accepted) << c.name << ": " << d.message;
      if (c.accepted) {
        EXPECT_EQ(d.samples, expected) << c.name;
      }
    }
  }
}

// Damaged strips and tiles are refused with the reason of the first damaged
// one, whatever the number of threads; none reads as zeros.
TEST(TiffReader, DamagedStripsAreRefusedAtTheFirstOneOnAnyThreads) {
  TempDir dir;
  const uint32_t width = 64;
  const uint32_t height = 128;
  const auto samples = RandomSamples(uint64_t{width} * height, 1u << 16, 11);
  struct Case {
    const char* name;
    uint16_t compression;
    uint32_t tileSide;
    std::vector<uint32_t> damaged;  // strips or tiles whose bytes become 0xFF
    const char* reason;
  };
  // clang-format off
  const Case cases[] = {
      {"LZW strips", COMPRESSION_LZW, 0, {13, 5, 9}, "the TIFF strip of rows 41 to 48 cannot be decoded"},
      {"deflate strips", COMPRESSION_ADOBE_DEFLATE, 0, {15, 2}, "the TIFF strip of rows 17 to 24 cannot be decoded"},
      {"deflate tiles", COMPRESSION_ADOBE_DEFLATE, 16, {30, 9}, "the TIFF tile at row 33, column 17 cannot be decoded"},
      {"LZW tiles", COMPRESSION_LZW, 16, {1}, "the TIFF tile at row 1, column 17 cannot be decoded"},
  };
  // clang-format on
  for (const Case& c : cases) {
    testimages::TiffLayout layout;
    layout.compression = c.compression;
    layout.predictor = PREDICTOR_HORIZONTAL;
    layout.rowsPerStrip = 8;
    layout.tileSide = c.tileSide;
    const std::string path = dir / "damaged.tif";
    ASSERT_TRUE(testimages::WriteTiff(path, samples, width, height, layout)) << c.name;
    std::string bytes = ReadFile(path);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    for (uint32_t s : c.damaged) {
      const uint64_t offset = TIFFGetStrileOffset(tif, s);
      const uint64_t count = TIFFGetStrileByteCount(tif, s);
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), count, '\xff');
    }
    TIFFClose(tif);
    WriteFile(path, bytes);
    for (int32_t threads : {1, 2, 3, 15}) {
      const Decoded d = Decode(path, threads);
      ASSERT_TRUE(d.refused) << c.name << ", " << threads << " threads";
      EXPECT_NE(d.message.find(c.reason), std::string::npos) << c.name << ": " << d.message;
    }
  }
}

TEST(PngReader, EveryGreyDepthInterlacedOrNot) {
  TempDir dir;
  const uint32_t width = 29;
  const uint32_t height = 19;
  for (uint32_t bits : {1u, 2u, 4u, 8u, 16u}) {
    const auto stored = RandomSamples(width * height, 1u << bits, bits);
    // Depths below 8 come scaled to 8 bits by bit replication.
    std::vector<uint16_t> expected = stored;
    if (bits < 8) {
      for (auto& v : expected) v = static_cast<uint16_t>(v * 255u / ((1u << bits) - 1));
    }
    for (bool interlaced : {false, true}) {
      const std::string name = std::to_string(bits) + " bits" + (interlaced ? ", interlaced" : "");
      WriteFile(dir / "image.png", testimages::PngBytes(stored, width, height, bits, 0, interlaced));
      const Decoded d = Decode(dir / "image.png");
      ASSERT_FALSE(d.refused) << name << ": " << d.message;
      EXPECT_EQ(d.width, 29) << name;
      EXPECT_EQ(d.height, 19) << name;
      EXPECT_EQ(d.samples, expected) << name;
    }
  }
}

// Every filter type, alone and mixed row by row, at both depths the
// whole-buffer inflate takes, on odd sizes, single rows and columns, and the
// stream cut into IDAT chunks down to one byte each: the samples come back
// as stored.
TEST(PngReader, EveryFilterEverySplitOfTheImageData) {
  TempDir dir;
  // clang-format off
  const std::vector<std::pair<std::string, std::vector<int>>> plans = {
      {"None", {0}}, {"Sub", {1}}, {"Up", {2}}, {"Average", {3}}, {"Paeth", {4}}, {"mixed", {4, 1, 3, 0, 2, 4, 3}}};
  const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{29, 19}, {1, 13}, {17, 1}, {1, 1}, {64, 33}};
  for (uint32_t bits : {8u, 16u}) {
    for (const auto& [width, height] : sizes) {
      const auto stored = RandomSamples(width * height, bits == 16 ? 65536u : 256u, bits + width);
      for (const auto& [plan, filters] : plans) {
        for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
          const std::string name = std::to_string(bits) + " bits, " + std::to_string(width) + " x " +
                                   std::to_string(height) + ", " + plan + ", IDAT of " + std::to_string(split);
          WriteFile(dir / "image.png", testimages::PngFilteredBytes(stored, width, height, bits, filters, split));
          const Decoded d = Decode(dir / "image.png");
          ASSERT_FALSE(d.refused) << name << ": " << d.message;
          EXPECT_EQ(d.width, static_cast<int32_t>(width)) << name;
          EXPECT_EQ(d.height, static_cast<int32_t>(height)) << name;
          EXPECT_EQ(d.samples, stored) << name;
        }
      }
    }
  }
}

// The PNG rules' unfiltering, byte by byte from the bytes already undone:
// a left, b above, c above left, zeros outside the image.
std::vector<uint8_t> UnfilteredByTheRules(std::vector<uint8_t> row, const std::vector<uint8_t>* above,
                                          std::size_t pixelBytes, int filter) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    const int a = i >= pixelBytes ? row[i - pixelBytes] : 0;
    const int b = above != nullptr ? (*above)[i] : 0;
    const int c = above != nullptr && i >= pixelBytes ? (*above)[i - pixelBytes] : 0;
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    const int paeth = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
    const int predictions[] = {0, a, b, (a + b) / 2, paeth};
    row[i] = static_cast<uint8_t>(row[i] + predictions[filter]);
  }
  return row;
}

// Every filter at every pixel size, with and without a row above, on rows
// shorter than, as long as and longer than the eight bytes taken at a time
// (and their remainders): the bytes the rules give. A filter type above 4
// is refused with the row untouched.
TEST(PngUnfilter, EveryFilterAsTheRulesDefineIt) {
  for (std::size_t pixelBytes : {1u, 2u, 3u, 4u, 6u, 8u}) {
    for (std::size_t pixels : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 17u, 33u, 100u}) {
      const std::size_t bytes = pixels * pixelBytes;
      const auto noise = RandomSamples(2 * bytes, 256, pixelBytes * 1000 + pixels);
      std::vector<uint8_t> filtered(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(bytes));
      const std::vector<uint8_t> above(noise.begin() + static_cast<std::ptrdiff_t>(bytes), noise.end());
      for (int filter = 0; filter <= 5; ++filter) {
        for (const std::vector<uint8_t>* previous : {&above, static_cast<const std::vector<uint8_t>*>(nullptr)}) {
          const std::string name = "filter " + std::to_string(filter) + ", " + std::to_string(pixelBytes) +
                                   " bytes a pixel, " + std::to_string(pixels) + " pixels" +
                                   (previous != nullptr ? "" : ", first row");
          std::vector<uint8_t> row = filtered;
          const bool known = UnfilterRow(row.data(), previous != nullptr ? previous->data() : nullptr, bytes,
                                         pixelBytes, static_cast<uint8_t>(filter));
          EXPECT_EQ(known, filter <= 4) << name;
          EXPECT_EQ(row, filter <= 4 ? UnfilteredByTheRules(filtered, previous, pixelBytes, filter) : filtered)
              << name;
        }
      }
    }
  }
}

// Image data found damaged only after many rows were decoded (and given to
// the analysis running beside the reading): a wrong checksum, a filter type
// that does not exist in the last row or a stream cut short are refused
// with the reason the whole-buffer reading gave, while bytes after the
// stream's end and a stream holding more rows than the image read as the
// intact file, whatever the threads.
TEST(PngReader, DataFoundDamagedAfterManyRowsReadsAsBefore) {
  TempDir dir;
  constexpr uint32_t kSide = 1024;
  std::string raw;
  for (uint32_t y = 0; y < kSide; ++y) {
    raw += '\0';
    for (uint32_t x = 0; x < kSide; ++x) {
      const uint16_t v = static_cast<uint16_t>((x / 64 + y / 64) % 2 * 1000 + (x * 7 + y * 3) % 5);
      raw += static_cast<char>(v >> 8);
      raw += static_cast<char>(v & 0xFF);
    }
  }
  const auto png = [](const std::string& data) {
    return "\x89PNG\r\n\x1a\n"s + testimages::PngChunk("IHDR", testimages::PngHeader(kSide, kSide, 16, 0, false)) +
           testimages::PngChunk("IDAT", data) + testimages::PngChunk("IEND", "");
  };
  const std::string stream = testimages::Deflate(raw);
  std::string badChecksum = stream;
  badChecksum.back() = static_cast<char>(badChecksum.back() ^ 1);
  std::string badFilter = raw;
  badFilter[(kSide - 1) * (2 * kSide + 1)] = 5;
  const struct {
    const char* name;
    std::string data;
    const char* reason;  // null: read as the intact file
  } cases[] = {
      {"wrong checksum", badChecksum, "(IDAT stream error)"},
      {"unknown filter in the last row", testimages::Deflate(badFilter), "(invalid scanline filter)"},
      {"stream cut short", testimages::Deflate(raw.substr(0, raw.size() - 100)), "(IDAT stream too short)"},
      {"bytes after the stream", stream + "\x01\x02\x03", nullptr},
      {"a row more in the stream", testimages::Deflate(raw + raw.substr(0, 2 * kSide + 1)), nullptr},
  };
  const char* const suffixes[] = {"", "_In.bmp", "_Reg.bmp", "_Grad.bmp"};
  WriteFile(dir / "intact.png", png(stream));
  ASSERT_EQ(RunEdgeseg(dir, {"intact.png", "intact"}).status, 0);
  for (const auto& c : cases) {
    WriteFile(dir / "damaged.png", png(c.data));
    for (const char* threads : {"EDGESEG_THREADS=1 ", "EDGESEG_THREADS=4 "}) {
      SCOPED_TRACE(std::string(c.name) + ", " + threads);
      const auto run = RunEdgeseg(dir, {"damaged.png", "out"}, threads);
      if (c.reason != nullptr) {
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.out, "Wrong input file format");
        EXPECT_EQ(run.err, "edgeseg: 'damaged.png': the PNG image data (IDAT) cannot be decoded "s + c.reason + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "out"));
        continue;
      }
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      for (const char* suffix : suffixes) {
        EXPECT_TRUE(ReadFile(dir / (std::string("out") + suffix)) == ReadFile(dir / (std::string("intact") + suffix)))
            << suffix;
        std::filesystem::remove(dir / (std::string("out") + suffix));
      }
    }
  }
}

// A deflate TIFF whose strip or tile is damaged, first or last (the last
// found after the strips before it were given to the analysis beside the
// reading): the same refusal on four threads as on one.
TEST(TiffReader, DamagedLastStripOrTileRefusedAsOnOneThread) {
  TempDir dir;
  constexpr uint32_t kSide = 1024;
  std::vector<uint16_t> samples(std::size_t{kSide} * kSide);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<uint16_t>((i % kSide / 64 + i / kSide / 64) % 2 * 1000 + i % 7);
  }
  for (const uint32_t tileSide : {0u, 128u}) {
    testimages::TiffLayout layout;
    layout.compression = COMPRESSION_ADOBE_DEFLATE;
    layout.rowsPerStrip = 16;
    layout.tileSide = tileSide;
    ASSERT_TRUE(testimages::WriteTiff(dir / "intact.tif", samples, kSide, kSide, layout));
    const std::string intact = ReadFile(dir / "intact.tif");
    std::vector<std::pair<uint64_t, uint64_t>> pieces;  // offset and bytes of each strip or tile
    {
      TIFF* tif = TIFFOpen((dir / "intact.tif").c_str(), "r");
      ASSERT_NE(tif, nullptr);
      uint64_t* offsets = nullptr;
      uint64_t* counts = nullptr;
      const bool tiled = TIFFIsTiled(tif) != 0;
      TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets);
      TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts);
      const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
      for (uint32_t k = 0; k < n; ++k) pieces.emplace_back(offsets[k], counts[k]);
      TIFFClose(tif);
    }
    ASSERT_GT(pieces.size(), 40u);
    for (const std::size_t piece : {std::size_t{0}, pieces.size() - 1}) {
      SCOPED_TRACE((tileSide != 0 ? "tile "s : "strip "s) + std::to_string(piece));
      std::string damaged = intact;
      const auto [offset, bytes] = pieces[piece];
      for (uint64_t i = bytes / 2; i < bytes; ++i) damaged[offset + i] = static_cast<char>(0xA5 ^ i);
      WriteFile(dir / "damaged.tif", damaged);
      const auto one = RunEdgeseg(dir, {"damaged.tif", "out"}, "EDGESEG_THREADS=1 ");
      const auto four = RunEdgeseg(dir, {"damaged.tif", "out"}, "EDGESEG_THREADS=4 ");
      EXPECT_EQ(one.status, 255);
      EXPECT_EQ(one.out, "Wrong input file format");
      EXPECT_EQ(four.status, one.status);
      EXPECT_EQ(four.out, one.out);
      EXPECT_EQ(four.err, one.err);
      EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    }
  }
}

TEST(PgmReader, BinaryAndPlainSamplesAsStored) {
  TempDir dir;
  const uint32_t width = 31;
  const uint32_t height = 17;
  for (uint32_t maxval : {255u, 200u, 4095u, 65535u}) {
    const auto samples = RandomSamples(width * height, maxval + 1, maxval);
    for (bool plain : {false, true}) {
      const std::string name = std::string(plain ? "P2" : "P5") + ", maxval " + std::to_string(maxval);
      const std::string comment = maxval == 200 ? "# a comment\n#  and another\n" : "";
      WriteFile(dir / "image.pgm", testimages::PgmBytes(samples, width, height, maxval, plain, comment));
      const Decoded d = Decode(dir / "image.pgm");
      ASSERT_FALSE(d.refused) << name << ": " << d.message;
      EXPECT_EQ(d.width, 31) << name;
      EXPECT_EQ(d.height, 17) << name;
      EXPECT_EQ(d.samples, samples) << name;
    }
  }
  // The raster's white space is free in a plain file, and a binary file
  // may hold more images after the first.
  WriteFile(dir / "loose.pgm", "P2 3 2 9\t1\n\n2   3\r\n4 5 6   \n");
  EXPECT_EQ(Decode(dir / "loose.pgm").samples, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
  WriteFile(dir / "two.pgm", "P5 2 2 255\n\x01\x02\x03\x04P5 1 1 255\n\x09"s);
  EXPECT_EQ(Decode(dir / "two.pgm").samples, (std::vector<uint16_t>{1, 2, 3, 4}));
}

// A binary raster of several reading chunks (2^18 samples each) gives the
// samples of one thread whatever the thread count, and the sample refused is
// the first above the maxval in raster order even when a later chunk, read by
// another thread, holds one too.
TEST(PgmReader, RasterReadOnThreadsAsOnOne) {
  TempDir dir;
  const uint32_t width = 1031;  // rows end inside a chunk
  const uint32_t height = 700;
  const uint32_t n = width * height;
  for (uint32_t maxval : {255u, 65535u, 4095u}) {
    const auto samples = RandomSamples(n, maxval + 1, maxval);
    WriteFile(dir / "image.pgm", testimages::PgmBytes(samples, width, height, maxval, false));
    std::vector<uint16_t> above = samples;
    above[n - 5] = static_cast<uint16_t>(maxval + 1);  // in the last chunk
    above[300000] = static_cast<uint16_t>(maxval + 2);  // in the second
    WriteFile(dir / "above.pgm", testimages::PgmBytes(above, width, height, maxval, false));
    for (int32_t threads : {1, 2, 3, 15}) {
      const std::string name = "maxval " + std::to_string(maxval) + ", " + std::to_string(threads) + " threads";
      const Decoded d = Decode(dir / "image.pgm", threads);
      ASSERT_FALSE(d.refused) << name << ": " << d.message;
      EXPECT_EQ(d.samples, samples) << name;
      if (maxval == 255 || maxval == 65535) continue;  // no sample can be above
      const Decoded refused = Decode(dir / "above.pgm", threads);
      ASSERT_TRUE(refused.refused) << name;
      EXPECT_NE(refused.message.find("the PGM sample at row 291, column 1011 is 4097, above the maxval 4095"),
                std::string::npos)
          << name << ": " << refused.message;
    }
  }
}

struct PgmCommentCase {
  const char* name;
  std::string bytes;
  std::vector<uint16_t> samples;  // of the 2 x 2 image
};

// A comment may stand wherever white space may. After the maxval its line
// end is the one byte that ends the header; past that byte a binary raster
// holds no comment (a '#' there is a sample).
TEST(PgmReader, CommentsStandWhereWhiteSpaceMay) {
  const PgmCommentCase cases[] = {
      {"binary, right after the maxval", "P5 2 2 255#c\n\x01\x02\x03\x04"s, {1, 2, 3, 4}},
      {"binary, right after the maxval, closed by CR LF", "P5 2 2 255# c\r\n\x02\x03\x04"s, {10, 2, 3, 4}},
      {"binary, 16 bits, right after the maxval",
       "P5 2 2 4095#\n\x00\x01\x0f\xff\x00\x23\x01\x00"s,
       {1, 4095, 35, 256}},
      {"binary, '#' past the header's end is a sample", "P5 2 2 255\n#\x02\x03\x04"s, {35, 2, 3, 4}},
      {"plain, right after the maxval", "P2 2 2 9#c\n1 2 3 4\n", {1, 2, 3, 4}},
      {"plain, between samples and rows", "P2 2 2 9\n1 # one\n2\n# row 2\n\n3\t#\r4\n", {1, 2, 3, 4}},
      {"plain, right after a sample, ending it", "P2 2 2 99\n1#x\n2 3#y\n4#z", {1, 2, 3, 4}},
      {"after every header field", "P2#a\n2#b\n2#c\n9#d\n1 2 3 4", {1, 2, 3, 4}},
  };
  // clang-format on
  TempDir dir;
  for (const auto& [name, bytes, samples] : cases) {
    WriteFile(dir / "image.pgm", bytes);
    const Decoded d = Decode(dir / "image.pgm");
    ASSERT_FALSE(d.refused) << name << ": " << d.message;
    EXPECT_EQ(d.width, 2) << name;
    EXPECT_EQ(d.height, 2) << name;
    EXPECT_EQ(d.samples, samples) << name;
  }
}

// A minimal little-endian TIFF whose one strip, of `declared` bytes but only
// 16 in the file, is to hold a width x height image of 16-bit samples.
std::string TiffClaiming(uint32_t width, uint32_t height, uint16_t compression, uint32_t declared = 16) {
  std::string tif = "II*\0\x08\0\0\0"s;
  const auto put16 = [&](uint16_t v) { tif += static_cast<char>(v & 0xFF), tif += static_cast<char>(v >> 8); };
  const auto put32 = [&](uint32_t v) {
    put16(static_cast<uint16_t>(v & 0xFFFF)), put16(static_cast<uint16_t>(v >> 16));
  };
  const auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    put16(tag), put16(type), put32(1), put32(value);  // type 3 short, 4 long; value left-justified
  };
  const uint32_t dataOffset = 8 + 2 + 9 * 12 + 4;
  put16(9);
  entry(256, 4, width);
  entry(257, 4, height);
  entry(258, 3, 16);
  entry(259, 3, compression);
  entry(262, 3, 1);
  entry(273, 4, dataOffset);
  entry(277, 3, 1);
  entry(278, 4, height);
  entry(279, 4, declared);
  put32(0);
  tif += std::string(16, '\x11');
  return tif;
}

std::string PngClaiming(uint32_t width, uint32_t height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  png += testimages::PngChunk("IHDR", testimages::PngHeader(width, height, 16, 0, false));
  png += testimages::PngChunk("IDAT", testimages::Deflate(std::string(4000, '\0')));
  png += testimages::PngChunk("IEND", "");
  return png;
}

// A palette PNG of the indices with the palette given (RGB triples).
std::string PalettePng(const std::vector<uint16_t>& indices, uint32_t width, uint32_t height, uint32_t bits,
                       const std::string& palette, bool interlaced = false) {
  const std::string png = testimages::PngBytes(indices, width, height, bits, 3, interlaced);
  // The writer's palette chunk follows the header (at byte 33): replaced.
  const std::size_t plteBytes = 12 + (std::size_t{3} << bits);
  return png.substr(0, 33) + testimages::PngChunk("PLTE", palette) + png.substr(33 + plteBytes);
}

struct RefusalCase {
  const char* name;
  std::string bytes;
  std::string reason;   // the start of the message after "'<path>': "
  bool inData = false;  // found while decoding: the samples were asked for
};

TEST(ImageFiles, RefusalsSayWhyAndAskForNoSamples) {
  TempDir dir;
  const auto grey = RandomSamples(12 * 10 * 4, 256, 5);
  // TIFF files that libtiff writes but this program does not read.
  struct TiffCase {
    const char* name;
    testimages::TiffLayout layout;
    const char* reason;
  };
  std::vector<TiffCase> tiffs;
  const auto layout = [](uint16_t bits, uint16_t photometric, uint16_t spp, uint16_t format) {
    testimages::TiffLayout l;
    l.bits = bits;
    l.photometric = photometric;
    l.samplesPerPixel = spp;
    l.sampleFormat = format;
    return l;
  };
  tiffs.push_back({"RGB", layout(8, PHOTOMETRIC_RGB, 3, SAMPLEFORMAT_UINT),
                   "the TIFF image is colour (RGB, 3 samples per pixel); only greyscale is read: if it is a stack of 3 "
                   "images (tifffile.imwrite stores a (3, height, width) array as one RGB image), write it as 3 pages "
                   "with tifffile.imwrite('"});
  tiffs.push_back(
      {"RGBA", layout(8, PHOTOMETRIC_RGB, 4, SAMPLEFORMAT_UINT),
       "the TIFF image is colour (RGB); only greyscale is read: convert it to a greyscale PNG or TIFF first"});
  tiffs.push_back({"palette", layout(8, PHOTOMETRIC_PALETTE, 1, SAMPLEFORMAT_UINT),
                   "the TIFF image is a palette image; only greyscale is read: convert it to a greyscale PNG or TIFF "
                   "first, for example with ImageMagick: convert '"});
  tiffs.push_back({"inverted grey", layout(8, PHOTOMETRIC_MINISWHITE, 1, SAMPLEFORMAT_UINT),
                   "the TIFF image is inverted greyscale (MinIsWhite); only greyscale is read"});
  tiffs.push_back({"grey and two extra channels", layout(8, PHOTOMETRIC_MINISBLACK, 3, SAMPLEFORMAT_UINT),
                   "the TIFF image has 3 samples per pixel (greyscale with extra channels); only greyscale is read"});
  // Its range is read to be shown; the samples are never asked for.
  tiffs.push_back({"floating point", layout(32, PHOTOMETRIC_MINISBLACK, 1, SAMPLEFORMAT_IEEEFP),
                   "the TIFF samples are 32-bit floating point (values "});
  tiffs.push_back({"16-bit floating point", layout(16, PHOTOMETRIC_MINISBLACK, 1, SAMPLEFORMAT_IEEEFP),
                   "the TIFF samples are floating point; only unsigned 8- or 16-bit samples are read"});
  tiffs.push_back({"signed", layout(16, PHOTOMETRIC_MINISBLACK, 1, SAMPLEFORMAT_INT),
                   "the TIFF samples are signed or complex; only unsigned 8- or 16-bit samples are read"});
  tiffs.push_back({"32 bits", layout(32, PHOTOMETRIC_MINISBLACK, 1, SAMPLEFORMAT_UINT),
                   "the TIFF samples have 32 bits; only unsigned 8- or 16-bit samples are read"});
  tiffs.push_back({"1 bit", layout(1, PHOTOMETRIC_MINISBLACK, 1, SAMPLEFORMAT_UINT),
                   "the TIFF samples have 1 bit; only unsigned 8- or 16-bit samples are read"});
  std::vector<RefusalCase> cases;
  for (const auto& t : tiffs) {
    ASSERT_TRUE(testimages::WriteTiff(dir / "w.tif", grey, 12, 10, t.layout)) << t.name;
    cases.push_back({t.name, ReadFile(dir / "w.tif"), t.reason});
  }
  // 8 x 8 samples of 16 bits need 128 bytes: a file of 138 bytes can hold
  // them, but its strip ends after 16.
  cases.push_back({"TIFF cut short", TiffClaiming(8, 8, COMPRESSION_NONE, 128),
                   "the TIFF strip of rows 1 to 8 cannot be decoded", true});
  cases.push_back({"TIFF with damaged compressed data", TiffClaiming(8, 8, COMPRESSION_ADOBE_DEFLATE, 16),
                   "the TIFF strip of rows 1 to 8 cannot be decoded", true});
  cases.push_back({"TIFF header only", "II*\0\xff\xff\xff\x7f"s, "the TIFF header or first directory cannot be read"});
  cases.push_back({"TIFF claiming 100000 x 100000", TiffClaiming(100000, 100000, COMPRESSION_NONE),
                   "the TIFF header claims 100000 x 100000 pixels, more than a file of 138 bytes can hold (damaged or "
                   "truncated?)"});
  cases.push_back({"deflated TIFF claiming 100000 x 100000", TiffClaiming(100000, 100000, COMPRESSION_ADOBE_DEFLATE),
                   "the TIFF header claims 100000 x 100000 pixels, more than a file of 138 bytes can hold"});

  const auto rgb = RandomSamples(12 * 10 * 4, 256, 6);
  const std::string convert =
      "; only greyscale is read: convert it to a greyscale PNG or TIFF first, for example with "
      "ImageMagick: convert '";
  cases.push_back(
      {"RGB PNG", testimages::PngBytes(rgb, 12, 10, 8, 2, false, 3), "the PNG image is colour (RGB)" + convert});
  cases.push_back({"RGBA PNG", testimages::PngBytes(rgb, 12, 10, 16, 6, false, 4),
                   "the PNG image is colour with alpha (RGBA)" + convert});
  // A palette with one colour among greys: refused once an index of the
  // colour is seen, whatever else the palette holds.
  std::vector<uint16_t> indices(12 * 10, 1);
  indices[12 * 9 + 11] = 2;
  const std::string colour = "\x00\x00\x00\x80\x80\x80\x10\x20\x30"s;
  cases.push_back({"palette PNG using a colour", PalettePng(indices, 12, 10, 8, colour),
                   "the PNG image is a palette image with colours (not only grey)" + convert, true});
  // The chunk at fault is named: IHDR at byte 8, IDAT at byte 33 and IEND
  // 12 bytes before the end.
  const std::string png = testimages::PngBytes(grey, 12, 10, 8);
  const std::string idat = std::to_string(png.size() - 45) + " bytes";
  cases.push_back({"PNG cut short", png.substr(0, png.size() - 30),
                   "the PNG file ends after " + std::to_string(png.size() - 30) +
                       " bytes, inside its IDAT chunk at byte 33 (of " + idat + "; truncated?)",
                   true});
  const std::string badData =
      png.substr(0, 33) + testimages::PngChunk("IDAT", "\x78\x01\xff\xff\xff\xff"s) + testimages::PngChunk("IEND", "");
  cases.push_back({"PNG with damaged image data", badData, "the PNG image data (IDAT) cannot be decoded (", true});
  std::string badIdatCrc = png;
  badIdatCrc[png.size() - 13] ^= 0x40;
  cases.push_back({"PNG with a wrong IDAT checksum", badIdatCrc,
                   "the PNG file's IDAT chunk at byte 33 has a wrong checksum (CRC): the file is damaged", true});
  std::string badHeaderCrc = png;
  badHeaderCrc[29] ^= 0x40;
  cases.push_back({"PNG with a wrong IHDR checksum", badHeaderCrc,
                   "the PNG file's IHDR chunk at byte 8 has a wrong checksum (CRC): the file is damaged"});
  std::string badEndCrc = png;
  badEndCrc[png.size() - 1] ^= 0x40;
  cases.push_back(
      {"PNG with a wrong IEND checksum", badEndCrc,
       "the PNG file's IEND chunk at byte " + std::to_string(png.size() - 12) + " has a wrong checksum (CRC)", true});
  cases.push_back(
      {"PNG without its end chunk", png.substr(0, png.size() - 12),
       "the PNG file ends after " + std::to_string(png.size() - 12) + " bytes, before its IEND chunk (truncated?)",
       true});
  // An ancillary chunk is stepped over, but not past the end of the file.
  const std::string text = testimages::PngChunk("tEXt", "Comment\0"s + std::string(1000, 'x'));
  cases.push_back(
      {"PNG cut inside a text chunk after its image data", png.substr(0, png.size() - 12) + text.substr(0, 500),
       "the PNG file ends after " + std::to_string(png.size() - 12 + 500) + " bytes, inside its tEXt chunk at byte " +
           std::to_string(png.size() - 12) + " (of 1020 bytes; truncated?)",
       true});
  cases.push_back({"PNG with an unknown critical chunk",
                   png.substr(0, 33) + testimages::PngChunk("ABCD", "zz") + png.substr(33),
                   "the PNG file's ABCD chunk at byte 33 cannot be read (unknown critical chunk)"});
  {
    // A 16-bit image in IDAT chunks of 7 bytes, and its image data damaged
    // in the ways the whole-buffer inflate checks before taking it.
    const auto grey16 = RandomSamples(12 * 10, 65536, 16);
    const std::string split = testimages::PngFilteredBytes(grey16, 12, 10, 16, {4, 1}, 7);
    std::string midCrc = split;
    midCrc[33 + 3 * 19 + 10] ^= 0x01;  // in the data of the fourth IDAT chunk, at byte 90
    cases.push_back({"PNG with a wrong checksum in its fourth IDAT chunk", midCrc,
                     "the PNG file's IDAT chunk at byte 90 has a wrong checksum (CRC): the file is damaged", true});
    cases.push_back({"PNG cut inside one of its IDAT chunks", split.substr(0, 33 + 5 * 19 + 9),
                     "the PNG file ends after 137 bytes, inside its IDAT chunk at byte 128 (of 19 bytes; truncated?)",
                     true});
    const auto rows = [](const std::string& raw) {
      std::string file =
          "\x89PNG\r\n\x1a\n"s + testimages::PngChunk("IHDR", testimages::PngHeader(12, 10, 16, 0, false));
      return file + testimages::PngChunk("IDAT", testimages::Deflate(raw)) + testimages::PngChunk("IEND", "");
    };
    std::string raw(10 * 25, '\x01');
    std::string badFilter = raw;
    badFilter[4 * 25] = '\x05';
    cases.push_back({"PNG with a row of filter type 5", rows(badFilter),
                     "the PNG image data (IDAT) cannot be decoded (invalid scanline filter)", true});
    cases.push_back({"PNG whose image data stops a row early", rows(raw.substr(0, 9 * 25)),
                     "the PNG image data (IDAT) cannot be decoded (IDAT stream too short)", true});
    std::string badAdler = rows(raw);
    badAdler[badAdler.size() - 12 - 5] ^= 0x01;  // the stream's last byte, of its Adler-32
    // The IDAT chunk's CRC is made right again, so that the stream's own
    // checksum is what is wrong.
    const std::size_t idatAt = 33;
    const std::string idatData = badAdler.substr(idatAt + 8, badAdler.size() - 12 - idatAt - 12);
    badAdler = badAdler.substr(0, idatAt) + testimages::PngChunk("IDAT", idatData) + testimages::PngChunk("IEND", "");
    cases.push_back({"PNG whose image data has a wrong Adler-32", badAdler,
                     "the PNG image data (IDAT) cannot be decoded (IDAT stream error)", true});
  }
  cases.push_back({"PNG claiming 100000 x 100000", PngClaiming(100000, 100000),
                   "the PNG header claims 100000 x 100000 pixels, more than a file of"});
  cases.push_back({"PNG of zero width", PngClaiming(0, 10),
                   "the PNG file's IHDR chunk at byte 8 cannot be read (invalid image width)"});
  cases.push_back({"PNG wider than the decoder's rows allow", PngClaiming((1u << 24) + 1, 1),
                   "the PNG file's IHDR chunk at byte 8 cannot be read ("});

  cases.push_back({"PGM maxval 0", "P5 2 2 0\n\0\0\0\0"s, "the PGM maxval is 0 (1 to 65535 are read)"});
  cases.push_back(
      {"PGM maxval above 16 bits", "P2 2 2 70000\n1 2 3 4\n", "the PGM maxval is 70000 (1 to 65535 are read)"});
  cases.push_back({"binary sample above the maxval", "P5 2 2 100\n\x01\x02\x65\x04"s,
                   "the PGM sample at row 2, column 1 is 101, above the maxval 100", true});
  cases.push_back({"plain sample above the maxval", "P2 2 2 100\n1 2\n3 1000\n",
                   "the PGM sample at row 2, column 2 is 1000, above the maxval 100", true});
  cases.push_back(
      {"binary PGM cut short", "P5 3 3 255\n\x01\x02\x03\x04"s,
       "the PGM raster of 3 x 3 samples needs at least 9 bytes, the file holds 4 after its header (truncated?)"});
  cases.push_back({"plain PGM cut short", "P2 3 3 255\n1 2 3 4 5 6 7\n        ",
                   "the PGM raster ends after 7 of 9 samples (truncated?)", true});
  cases.push_back(
      {"plain PGM too short for its size", "P2 3 3 255\n1 2 3 4 5 6 7\n",
       "the PGM raster of 3 x 3 samples needs at least 17 bytes, the file holds 14 after its header (truncated?)"});
  cases.push_back({"plain PGM with a letter", "P2 2 2 255\n1 2 x 4\n",
                   "the PGM raster holds a byte that is not a digit at offset 15", true});
  cases.push_back(
      {"PGM whose maxval's comment runs to the end", "P5 2 2 255# c", "the PGM header does not end after its maxval"});
  cases.push_back({"plain PGM whose last sample is commented out", "P2 2 2 255\n1 2 3 #4\n",
                   "the PGM raster ends after 3 of 4 samples (truncated?)", true});
  cases.push_back({"PGM without a height", "P5 2\n", "the PGM header has no height"});
  cases.push_back(
      {"PGM width and garbage", "P5 2x 2 255\n", "the PGM header's width is followed by an unexpected byte"});
  cases.push_back({"PGM of zero width", "P5 0 2 255\n",
                   "the PGM header gives a size of 0 x 2 pixels (each side must be 1 to 2147483647)"});
  cases.push_back({"PGM claiming 100000 x 100000", "P5 100000 100000 65535\n" + std::string(100, '\x01'),
                   "the PGM raster of 100000 x 100000 samples needs at least 20000000000 bytes, the file holds 100 "
                   "after its header"});

  for (const auto& c : cases) {
    const std::string path = dir / "refused";
    WriteFile(path, c.bytes);
    const Decoded d = Decode(path);
    ASSERT_TRUE(d.refused) << c.name;
    EXPECT_EQ(d.message.rfind("'" + path + "': " + c.reason, 0), 0u) << c.name << ": " << d.message;
    // Refused on the header: the samples were never asked for.
    EXPECT_EQ(d.asked, c.inData) << c.name;
  }
}

// Grey images stored as a palette or with alpha are read as their grey
// samples: a palette's grey values (entries it does not use may be colour),
// the grey of each grey and alpha pair with a warning that the alpha was
// ignored. 8-bit files say so, for read_image to keep their sample type.
TEST(ImageFiles, GreyPalettesAndAlphaReadAsGrey) {
  TempDir dir;
  constexpr uint32_t w = 13;  // odd: packed palette rows end inside a byte
  constexpr uint32_t h = 10;
  const auto grey8 = RandomSamples(w * h, 256, 7);
  const auto grey16 = RandomSamples(w * h, 65536, 8);
  const auto alpha = RandomSamples(w * h, 256, 9);
  const auto pairs = [&](const std::vector<uint16_t>& grey) {
    std::vector<uint16_t> out;
    for (std::size_t i = 0; i < grey.size(); ++i) out.insert(out.end(), {grey[i], alpha[i]});
    return out;
  };
  // 8-bit palette: entry k is grey 255 - k, but entry 200 (never used) is a colour.
  std::string inverted;
  for (int k = 0; k < 256; ++k) inverted += std::string(3, static_cast<char>(255 - k));
  inverted.replace(3 * 200, 3, "\x10\x20\x30");
  std::vector<uint16_t> indices8 = grey8;
  for (auto& v : indices8) v = v == 200 ? 199 : v;
  std::vector<uint16_t> expected8 = indices8;
  for (auto& v : expected8) v = static_cast<uint16_t>(255 - v);
  // 2-bit palette of four greys.
  const std::string fourGreys = "\x00\x00\x00\x55\x55\x55\xAA\xAA\xAA\xFF\xFF\xFF"s;
  std::vector<uint16_t> indices2 = grey8;
  for (auto& v : indices2) v = static_cast<uint16_t>(v % 4);
  std::vector<uint16_t> expected2 = indices2;
  for (auto& v : expected2) v = static_cast<uint16_t>(v * 0x55);
  std::vector<uint16_t> indices4 = grey8;
  for (auto& v : indices4) v = static_cast<uint16_t>(v % 3);
  std::vector<uint16_t> expected4 = indices4;
  for (auto& v : expected4) v = static_cast<uint16_t>(v * 0x55);

  const auto tiff = [&](const std::vector<uint16_t>& samples, uint16_t bits) {
    testimages::TiffLayout l;
    l.bits = bits;
    l.samplesPerPixel = 2;
    l.rowsPerStrip = 3;  // strips of 3, 3, 3 and 1 rows
    l.compression = COMPRESSION_ADOBE_DEFLATE;
    EXPECT_TRUE(testimages::WriteTiff(dir / "ga.tif", samples, w, h, l));
    return ReadFile(dir / "ga.tif");
  };
  const std::vector<std::string> none;
  // clang-format off
  const std::vector<std::string> pngAlpha = {
      "the PNG image is greyscale with alpha; the alpha (transparency) is ignored and the grey samples are read"};
  const std::vector<std::string> tiffAlpha = {
      "the TIFF image is greyscale with alpha; the alpha (transparency) is ignored and the grey samples are read"};
  struct Case {
    const char* name;
    std::string bytes;
    const std::vector<uint16_t>& samples;
    const std::vector<std::string>& warnings;
    int bits;
  };
  // clang-format on
  // clang-format off
  const Case cases[] = {
      {"8-bit grey palette", PalettePng(indices8, w, h, 8, inverted), expected8, none, 8},
      {"2-bit grey palette, interlaced", PalettePng(indices2, w, h, 2, fourGreys, true), expected2, none, 8},
      {"4-bit grey palette of 3 entries", PalettePng(indices4, w, h, 4, fourGreys.substr(0, 9)), expected4, none, 8},
      {"8-bit grey and alpha PNG", testimages::PngBytes(pairs(grey8), w, h, 8, 4, false, 2), grey8, pngAlpha, 8},
      {"16-bit grey and alpha PNG, interlaced", testimages::PngBytes(pairs(grey16), w, h, 16, 4, true, 2), grey16,
       pngAlpha, 16},
      {"8-bit grey and alpha TIFF", tiff(pairs(grey8), 8), grey8, tiffAlpha, 8},
      {"16-bit grey and alpha TIFF", tiff(pairs(grey16), 16), grey16, tiffAlpha, 16},
  };
  // clang-format on
  for (const auto& c : cases) {
    WriteFile(dir / "in", c.bytes);
    const Decoded d = Decode(dir / "in");
    ASSERT_FALSE(d.refused) << c.name << ": " << d.message;
    EXPECT_EQ(d.width, static_cast<int32_t>(w)) << c.name;
    EXPECT_EQ(d.samples, c.samples) << c.name;
    EXPECT_EQ(d.warnings, c.warnings) << c.name;
    EXPECT_EQ(d.bits, c.bits) << c.name;
  }
}

// The program refuses damaged files with "Wrong input file format" and one
// line of reason (libtiff prints nothing of its own), and headers claiming
// 100000 x 100000 16-bit pixels without reserving memory for them: under a
// 512 MiB address space limit (the block alone would need 56 GiB).
TEST(ImageFiles, DamagedFilesAndHugeClaimsAreRefusedWithOneLine) {
  // Sanitizers reserve more address space than the limit leaves.
  const std::string limit = EDGESEG_TEST_ASAN || EDGESEG_TEST_TSAN ? "" : "ulimit -v 524288 && ";
  TempDir dir;
  WriteFile(dir / "huge.png", PngClaiming(100000, 100000));
  WriteFile(dir / "huge.tif", TiffClaiming(100000, 100000, COMPRESSION_ADOBE_DEFLATE));
  WriteFile(dir / "huge.pgm", "P5 100000 100000 65535\n" + std::string(4096, '\x01'));
  WriteFile(dir / "short.tif", TiffClaiming(8, 8, COMPRESSION_NONE, 128));
  WriteFile(dir / "garbled.tif", TiffClaiming(8, 8, COMPRESSION_LZW, 16));
  WriteFile(dir / "header.tif", "II*\0\xff\xff\xff\x7f"s);
  WriteFile(dir / "short.png", PngClaiming(64, 64).substr(0, 60));
  for (const char* name : {"huge.png", "huge.tif", "huge.pgm", "short.tif", "garbled.tif", "header.tif", "short.png"}) {
    const auto run = RunEdgeseg(dir, {name, "out"}, limit + "timeout 60 ");
    EXPECT_EQ(run.status, 255) << name;
    EXPECT_EQ(run.out, "Wrong input file format") << name;
    EXPECT_EQ(run.err.rfind(std::string("edgeseg: '") + name + "': ", 0), 0u) << name << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << name << ": " << run.err;
    if (std::string(name).rfind("huge", 0) == 0) {
      EXPECT_NE(run.err.find(" 100000 x 100000 "), std::string::npos) << name << ": " << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out")) << name;
  }
}

// The golden inputs and the bundled sample, written as TIFF, PNG, binary and
// plain PGM (with comments and without): the program's four outputs are byte
// for byte those of the text.
TEST(ImageFiles, EachFormatGivesTheOutputsOfTheText) {
  const std::string source = EDGESEG_SOURCE_DIR;
  const std::string inputs[] = {source + "/tests/golden/stages/input.txt", source + "/tests/golden/flat/input.txt",
                                source + "/tests/golden/ramp/input.txt", source + "/tests/golden/cells_crop/input.txt",
                                source + "/examples/cells.txt"};
  const char* const suffixes[] = {"", "_In.bmp", "_Reg.bmp", "_Grad.bmp"};
  int variant = 0;
  for (const std::string& input : inputs) {
    const std::string text = ReadFile(input);
    textimage::TextImageReader reader(input);
    std::vector<uint16_t> samples(reader.Capacity());
    int32_t w = 0;
    int32_t h = 0;
    ASSERT_TRUE(reader.Read(samples.data(), w, h)) << input;
    samples.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    const uint16_t top = *std::max_element(samples.begin(), samples.end());
    const uint32_t bits = top > 255 ? 16 : 8;
    const auto uw = static_cast<uint32_t>(w);
    const auto uh = static_cast<uint32_t>(h);

    TempDir dir;
    WriteFile(dir / "image.txt", text);
    const auto run = RunEdgeseg(dir, {"image.txt", "text"});
    ASSERT_EQ(run.status, 0) << input;

    // The layouts vary from input to input; the samples never do.
    testimages::TiffLayout layout;
    layout.bits = static_cast<uint16_t>(bits);
    layout.compression = variant % 2 == 0 ? COMPRESSION_NONE : COMPRESSION_LZW;
    layout.rowsPerStrip = variant % 3 == 0 ? 0u : 7u;
    layout.tileSide = variant == 3 ? 32u : 0u;
    layout.bigEndian = variant % 2 == 1;
    ASSERT_TRUE(testimages::WriteTiff(dir / "image.tif", samples, uw, uh, layout)) << input;
    WriteFile(dir / "image.png", testimages::PngBytes(samples, uw, uh, bits, 0, variant % 2 == 1));
    WriteFile(dir / "image.pgm", testimages::PgmBytes(samples, uw, uh, std::max<uint32_t>(top, 1), false));
    WriteFile(dir / "plain.pgm", testimages::PgmBytes(samples, uw, uh, 65535, true, "# plain\n"));
    WriteFile(dir / "commented.pgm", testimages::PgmBytes(samples, uw, uh, 65535, false, "", "# the raster follows\n"));
    WriteFile(dir / "commented_plain.pgm",
              testimages::PgmBytes(samples, uw, uh, 65535, true, "", "#\n", "# a row\n#\n"));
    ++variant;
    for (const char* file :
         {"image.tif", "image.png", "image.pgm", "plain.pgm", "commented.pgm", "commented_plain.pgm"}) {
      // OUTPUT named like the input would be warned about (it holds text).
      const auto image = RunEdgeseg(dir, {file, std::string("out_") + file + ".txt"});
      ASSERT_EQ(image.status, 0) << input << " as " << file << ": " << image.err;
      EXPECT_EQ(image.out, "") << input << " as " << file;
      EXPECT_EQ(image.err, "") << input << " as " << file;
      for (const char* suffix : suffixes) {
        EXPECT_TRUE(ReadFile(dir / (std::string("out_") + file + ".txt" + suffix)) ==
                    ReadFile(dir / (std::string("text") + suffix)))
            << input << " as " << file << suffix;
      }
    }
  }
}

}  // namespace

namespace {

struct UnreadCase {
  const char* name;
  const char* file;  // in the test's directory
  std::string bytes;
  const char* reason;  // after "'<path>': "; <dir> stands for the directory
};

std::string WithDir(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("<dir>"); at != std::string::npos; at = text.find("<dir>", at + dir.size())) {
    text.replace(at, 5, dir);
  }
  return text;
}

// Formats recognised but not read: refused on their signature, before any
// sample buffer, with a command that converts them (naming the file when it
// can be pasted as it is, never as its own output).
TEST(ImageFiles, UnreadFormatsSayHowToConvertThem) {
  // clang-format off
  const UnreadCase cases[] = {
      {"JPEG", "photo.jpg", "\xff\xd8\xff\xe0\0\x10JFIF\0"s,
       "JPEG is not read; convert it to a greyscale PNG or TIFF first, for example with ImageMagick: convert "
       "'<dir>/photo.jpg' -colorspace Gray '<dir>/photo_grey.png'"},
      {"colour PPM", "c.ppm", "P6\n2 1\n255\n\1\2\3\4\5\6"s,
       "PPM is not read; convert it to a greyscale PNG or TIFF first, for example with ImageMagick: convert "
       "'<dir>/c.ppm' -colorspace Gray '<dir>/c_grey.png'"},
      {"PBM", "b.pbm", "P1\n2 2\n0 1\n1 0\n", "PBM is not read; "},
      {"PAM", "a.pam", "P7\nWIDTH 2\n", "PAM is not read; "},
      {"BMP", "b.bmp", "BM\x36\0\0\0\0\0\0\0\x36\0\0\0"s, "BMP is not read; "},
      {"GIF", "g.gif", "GIF89a\x01\0\x01\0"s, "GIF is not read; "},
      {"WebP", "w.webp", "RIFF\x24\0\0\0WEBPVP8 "s, "WebP is not read; "},
      {"a JPEG under a PNG name is not its own output", "x.png", "\xff\xd8\xff\xdb"s,
       "JPEG is not read; convert it to a greyscale PNG or TIFF first, for example with ImageMagick: convert "
       "'<dir>/x.png' -colorspace Gray '<dir>/x_grey.png'"},
      {"a name a shell would not take as it is", "it's.jpg", "\xff\xd8\xff\xdb"s,
       "JPEG is not read; convert it to a greyscale PNG or TIFF first, for example with ImageMagick: convert "
       "'image' -colorspace Gray 'image_grey.png'"},
      {"NumPy array", "a.npy", "\x93NUMPY\x01\0v\0{'descr': '<u2'}"s,
       "a NumPy array file (.npy) is not read; save it as a text matrix, for example: python3 -c \"import numpy; "
       "numpy.savetxt('<dir>/a.txt', numpy.load('<dir>/a.npy'), fmt='%d')\""},
      {"NumPy array under a text name", "a.txt", "\x93NUMPY\x01\0v\0"s,
       "a NumPy array file (.npy) is not read; save it as a text matrix, for example: python3 -c \"import numpy; "
       "numpy.savetxt('<dir>/a_image.txt', numpy.load('<dir>/a.txt'), fmt='%d')\""},
  };
  // clang-format on
  TempDir dir;
  const std::string d = dir.path().string();
  for (const auto& c : cases) {
    const std::string path = dir / c.file;
    WriteFile(path, c.bytes);
    const Decoded got = Decode(path);
    ASSERT_TRUE(got.refused) << c.name;
    EXPECT_FALSE(got.asked) << c.name;
    EXPECT_EQ(got.message.rfind("'" + path + "': " + WithDir(c.reason, d), 0), 0u) << c.name << ": " << got.message;
  }

  // The command: the fixed message and status of a refused input, and the
  // reason on one line.
  WriteFile(dir / "photo.jpg", cases[0].bytes);
  const auto run = RunEdgeseg(dir, {"photo.jpg", "out"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "Wrong input file format");
  EXPECT_EQ(run.err,
            "edgeseg: 'photo.jpg': JPEG is not read; convert it to a greyscale PNG or TIFF first, for example with "
            "ImageMagick: convert 'photo.jpg' -colorspace Gray 'photo_grey.png'\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// Every limit the size alone decides is checked from the header, before a
// sample is decoded or memory is reserved for one: a PNG or TIFF claiming
// 33000 x 33000 pixels (too many for a BMP preview; the file is padded to
// the size deflate could expand to them) is refused at once under a 512 MiB
// address-space limit, and a truncated 3 x 8 PNG is refused for its size,
// not for its data.
TEST(ImageFiles, SizeLimitsAreCheckedBeforeDecoding) {
  const std::string limit = EDGESEG_TEST_ASAN || EDGESEG_TEST_TSAN ? "" : "ulimit -v 524288 && ";
  const std::string padding(std::size_t{33000} * 33000 * 2 / 1033 + 4096, '\0');
  struct SizeCase {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // clang-format off
  const SizeCase cases[] = {
      {"huge.png", PngClaiming(33000, 33000) + padding, "edgeseg: Picture too large for a BMP file\n"},
      {"huge.tif", TiffClaiming(33000, 33000, COMPRESSION_ADOBE_DEFLATE) + padding,
       "edgeseg: Picture too large for a BMP file\n"},
      {"small.png", PngClaiming(3, 8).substr(0, 60),
       "edgeseg: 'small.png' is 3 x 8 pixels; the analysis needs at least 4 x 4\n"},
  };
  // clang-format on
  TempDir dir;
  for (const auto& c : cases) {
    WriteFile(dir / c.name, c.bytes);
    const auto run = RunEdgeseg(dir, {c.name, "out"}, limit + "timeout 60 ");
    EXPECT_EQ(run.status, 254) << c.name;
    EXPECT_EQ(run.out, "Execution error") << c.name;
    EXPECT_EQ(run.err, c.reason) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "out")) << c.name;
  }
}

// Only a TIFF's first image is read; later pages, and the images of an
// ImageJ stack (kept in one directory when large), are warned about.
TEST(TiffReader, LaterPagesAndImageJStacksAreWarnedAbout) {
  const auto samples = RandomSamples(12 * 10, 4096, 8);
  struct PageCase {
    const char* name;
    bool secondImage;
    const char* description;
    std::vector<std::string> warnings;
  };
  // clang-format off
  const PageCase cases[] = {
      {"one page", false, nullptr, {}},
      {"two pages", true, nullptr, {"the TIFF file holds 2 images (pages); only the first was read"}},
      {"ImageJ stack in one directory", false, "ImageJ=1.54f\nimages=12\nslices=12\nloop=false\n",
       {"the TIFF file is an ImageJ stack of 12 images; only the first was read"}},
      {"ImageJ stack, a directory each", true, "ImageJ=1.54f\nimages=2\nslices=2\n",
       {"the TIFF file is an ImageJ stack of 2 images; only the first was read"}},
      {"ImageJ single image", false, "ImageJ=1.54f\nmin=0.0\nmax=4095.0\n", {}},
  };
  // clang-format on
  TempDir dir;
  for (const auto& c : cases) {
    testimages::TiffLayout layout;
    layout.description = c.description;
    ASSERT_TRUE(testimages::WriteTiff(dir / "pages.tif", samples, 12, 10, layout, c.secondImage)) << c.name;
    const InputFile file = OpenInputFile(dir / "pages.tif");
    std::vector<uint16_t> got(samples.size());
    const ImageSize size = ReadImage([&](int32_t, int32_t) { return got.data(); }, file, Format::kTiff);
    EXPECT_EQ(got, samples) << c.name;
    EXPECT_EQ(size.warnings, c.warnings) << c.name;
  }
  // Chains written byte by byte: a directory that points to itself is one
  // image, a chain that loops back ends there, and the count stops beyond
  // 1000 pages (a file of a million takes no more memory than one of two).
  const struct {
    const char* name;
    uint32_t empty;  // directories after the image's
    int64_t loopTo;  // the last one's next directory; -1: none
    std::vector<std::string> warnings;
  } chains[] = {
      {"a directory that points to itself", 0, 0, {}},
      {"three directories, the last pointing back to the second",
       2,
       1,
       {"the TIFF file holds 3 images (pages); only the first was read"}},
      {"1000 directories", 999, -1, {"the TIFF file holds 1000 images (pages); only the first was read"}},
      {"1001 directories", 1000, -1, {"the TIFF file holds more than 1000 images (pages); only the first was read"}},
      {"a million directories",
       999999,
       -1,
       {"the TIFF file holds more than 1000 images (pages); only the first was read"}},
  };
  for (const auto& c : chains) {
    WriteFile(dir / "chain.tif", testimages::TiffWithDirectoryChain(samples, 12, 10, c.empty, c.loopTo));
    const InputFile file = OpenInputFile(dir / "chain.tif");
    std::vector<uint16_t> got(samples.size());
    const ImageSize size = ReadImage([&](int32_t, int32_t) { return got.data(); }, file, Format::kTiff);
    EXPECT_EQ(got, samples) << c.name;
    EXPECT_EQ(size.warnings, c.warnings) << c.name;
  }
  // On the warnings channel of the command.
  ASSERT_TRUE(testimages::WriteTiff(dir / "two.tif", samples, 12, 10, testimages::TiffLayout{}, true));
  const auto run = RunEdgeseg(dir, {"two.tif", "out"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("edgeseg: warning: the TIFF file holds 2 images (pages); only the first was read\n"),
            std::string::npos)
      << run.err;
}

// The stack reader walks the same chains page by page: every page through
// the first page's reader, none of the first-page warnings, a page that
// differs or is not an image refused by its number before its samples are
// handed on, an ImageJ stack in one directory refused.
TEST(TiffReader, StacksAreReadPageByPage) {
  const auto samples = RandomSamples(12 * 10, 4096, 8);
  TempDir dir;
  struct Read {
    edgeseg::imagefile::InputStack stack;
    int starts = 0;
    std::vector<std::vector<uint16_t>> pages;
  };
  const auto read = [&](const std::string& name) {
    Read r;
    r.stack = edgeseg::imagefile::ReadInputStack(
        dir / name, [&](const edgeseg::imagefile::StackShape&) { ++r.starts; },
        [&](int32_t page, const uint16_t* at) {
          EXPECT_EQ(page, static_cast<int32_t>(r.pages.size()));
          r.pages.emplace_back(at, at + samples.size());
        },
        3);
    return r;
  };
  const std::string dimensions =
      "the image is 5 x 4 pixels of 16 bits, page 1 is 12 x 10 of 16 bits; the pages of a "
      "stack must share their size and sample type";
  const struct {
    const char* name;
    bool secondImage;
    const char* description;
    bool chain;  // written byte by byte: the image, then `empty` directories without entries
    uint32_t empty;
    int64_t loopTo;  // the last directory's next one; -1: none
    int32_t pages;   // read before the end; -1: refused at once
    std::string refusal;
  } cases[] = {
      {"one page", false, nullptr, false, 0, -1, 1, ""},
      {"a page of another size", true, nullptr, false, 0, -1, 1, "page 2 of 2: " + dimensions},
      {"ImageJ stack in one directory", false, "ImageJ=1.54f\nimages=12\nslices=12\nloop=false\n", false, 0, -1, -1,
       "the TIFF file is an ImageJ stack of 12 images in one directory; only stacks with a directory "
       "per page are read as stacks"},
      {"a directory that points to itself", false, nullptr, true, 0, 0, 1, ""},
      {"empty directories after the image", false, nullptr, true, 2, 1, 1,
       "the TIFF directory of page 2 of 3 cannot be read"},
  };
  for (const auto& c : cases) {
    if (c.chain) {
      WriteFile(dir / "pages.tif", testimages::TiffWithDirectoryChain(samples, 12, 10, c.empty, c.loopTo));
    } else {
      testimages::TiffLayout layout;
      layout.description = c.description;
      ASSERT_TRUE(testimages::WriteTiff(dir / "pages.tif", samples, 12, 10, layout, c.secondImage)) << c.name;
    }
    const Read r = read("pages.tif");
    const std::string refusal = c.refusal.empty() ? "" : "'" + std::string(dir / "pages.tif") + "': " + c.refusal;
    EXPECT_EQ(r.stack.refusal.substr(0, refusal.size()), refusal) << c.name << ": " << r.stack.refusal;
    EXPECT_EQ(r.stack.refusal.empty(), c.refusal.empty()) << c.name;
    EXPECT_EQ(r.starts, c.pages < 0 ? 0 : 1) << c.name;
    ASSERT_EQ(r.pages.size(), static_cast<std::size_t>(std::max(c.pages, 0))) << c.name;
    if (!r.pages.empty()) {
      EXPECT_EQ(r.pages[0], samples) << c.name;
    }
    EXPECT_TRUE(r.stack.warnings.empty()) << c.name;
  }
}

}  // namespace

namespace {

// The bundled 8-bit picture gives its regions without a word; the same
// samples rescaled to 12 bits (as the README warns against) give the
// warning that names the cause, and the outputs stay what they were.
TEST(ImageFiles, RescaledSamplesAreWarnedAbout) {
  TempDir dir;
  const Decoded coins = Decode(std::string(EDGESEG_SOURCE_DIR) + "/examples/coins.png");
  ASSERT_FALSE(coins.refused) << coins.message;
  std::vector<uint16_t> rescaled = coins.samples;
  for (uint16_t& v : rescaled) v = static_cast<uint16_t>((v * 4095 + 127) / 255);
  const auto w = static_cast<uint32_t>(coins.width);
  const auto h = static_cast<uint32_t>(coins.height);
  WriteFile(dir / "coins.png", testimages::PngBytes(coins.samples, w, h, 8));
  WriteFile(dir / "coins12.png", testimages::PngBytes(rescaled, w, h, 16));
  const auto native = RunEdgeseg(dir, {"coins.png", "native"});
  EXPECT_EQ(native.status, 0);
  EXPECT_EQ(native.err, "");
  const auto run = RunEdgeseg(dir, {"coins12.png", "rescaled"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("edgeseg: warning: the edge threshold ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("bins are spaced, bins 1 to 15 empty; one region covers "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("are the samples at their native bit depth?"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

}  // namespace
