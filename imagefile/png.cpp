#include "imagefile/png.h"

#include <spng.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imagefile/sample_layout.h"

namespace edgeseg::imagefile {
namespace {

// libspng's limits for the chunks it is given: the critical ones other than
// the image data (IDAT), which is not subject to them.
constexpr std::size_t kChunkBytes = std::size_t{16} << 20;
constexpr std::size_t kChunkCacheBytes = std::size_t{64} << 20;
// libspng keeps a few rows in buffers of its own: a 16-bit row of this
// width is 32 MiB.
constexpr uint32_t kMaxWidth = uint32_t{1} << 24;
// Deflate gives at most 258 bytes from 2 bits.
constexpr uint64_t kDeflateRatio = 1033;
// The signature, then chunks of a length, a type, the data and a CRC.
constexpr uint64_t kSignatureBytes = 8;
constexpr uint64_t kChunkHeaderBytes = 8;
constexpr uint64_t kChunkFrameBytes = 12;

// A chunk of the file: where it starts and what its header says.
struct Chunk {
  uint64_t offset = 0;
  uint64_t length = 0;
  char type[5] = {};
  unsigned char header[kChunkHeaderBytes] = {};  // as read, given from here rather than read twice
  bool whole = true;                             // false: the file ends inside its header
};

// The file as libspng's stream: positioned reads on the descriptor, giving
// libspng the signature and the critical chunks only. Ancillary chunks are
// stepped over unread, whatever their size: the samples are taken as
// stored, so no gamma, transparency, significant bits, text or profile is
// used, and a large, highly compressed or damaged one then costs neither
// memory nor time, nor refuses the image. The stream knows the chunk each
// byte it gives belongs to, so that a failure names it. A failed read keeps
// its errno so that it is reported as the system's failure, not as a
// damaged file.
struct Stream {
  const InputFile* file = nullptr;
  uint64_t position = 0;                // the next byte of the file to give
  uint64_t chunkEnd = kSignatureBytes;  // the end of the current chunk, its CRC included
  Chunk chunk;                          // the last chunk given or stepped over; no type: the signature
  int error = 0;
};

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Reads the header of the chunk at s.position into s.chunk. False when the
// file ends inside it (or a read fails: s.error).
bool ReadChunkHeader(Stream& s) {
  s.chunk = Chunk{};
  unsigned char* header = s.chunk.header;
  std::size_t got = 0;
  while (got < kChunkHeaderBytes) {
    const ssize_t r =
        ::pread(s.file->fd.get(), header + got, kChunkHeaderBytes - got, static_cast<off_t>(s.position + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) s.error = errno;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  s.chunk.offset = s.position;
  s.chunk.whole = got == kChunkHeaderBytes;
  if (!s.chunk.whole) return false;
  s.chunk.length = uint64_t{header[0]} << 24 | uint64_t{header[1]} << 16 | uint64_t{header[2]} << 8 | header[3];
  std::memcpy(s.chunk.type, header + 4, 4);
  return true;
}

// Ancillary: bit 5 of the first letter (lower case); a type that is not
// four letters is left to libspng to refuse.
bool IsAncillary(const Chunk& chunk) {
  return std::all_of(chunk.type, chunk.type + 4, IsLetter) && (chunk.type[0] & 0x20) != 0;
}

// Moves to the next chunk that libspng is given, past any ancillary ones.
// False at the end of the file (or a failed read).
bool NextChunk(Stream& s) {
  for (;;) {
    if (!ReadChunkHeader(s)) return false;
    const uint64_t end = s.position + kChunkFrameBytes + s.chunk.length;
    if (!IsAncillary(s.chunk) || s.chunk.length > 0x7FFFFFFF) {
      s.chunkEnd = end;
      return true;
    }
    if (end > s.file->size) return false;  // it ends beyond the file
    s.position = end;
  }
}

int ReadStream(spng_ctx*, void* user, void* into, std::size_t length) {
  auto* s = static_cast<Stream*>(user);
  auto* out = static_cast<unsigned char*>(into);
  std::size_t got = 0;
  while (got < length) {
    if (s->position == s->chunkEnd && !NextChunk(*s)) return s->error != 0 ? SPNG_IO_ERROR : SPNG_IO_EOF;
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(length - got, s->chunkEnd - s->position));
    const uint64_t inHeader = s->position - s->chunk.offset;
    if (s->chunk.type[0] != '\0' && inHeader < kChunkHeaderBytes) {
      const std::size_t n = std::min<std::size_t>(want, kChunkHeaderBytes - inHeader);
      std::memcpy(out + got, s->chunk.header + inHeader, n);
      got += n;
      s->position += n;
      continue;
    }
    const ssize_t r = ::pread(s->file->fd.get(), out + got, want, static_cast<off_t>(s->position));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      s->error = errno;
      return SPNG_IO_ERROR;
    }
    if (r == 0) return SPNG_IO_EOF;
    got += static_cast<std::size_t>(r);
    s->position += static_cast<uint64_t>(r);
  }
  return 0;
}

struct FreeContext {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// What went wrong, named by the chunk it concerns; the image data's own
// failures concern all its IDAT chunks as one stream.
[[noreturn]] void ThrowDecodeFailure(const Stream& stream, int code) {
  if (stream.error != 0) ThrowFileError(stream.error, "cannot read", stream.file->path);
  const Chunk& chunk = stream.chunk;
  const std::string file = FileLabel(stream.file->path);
  const std::string at = " at byte " + std::to_string(chunk.offset);
  const std::string name = chunk.type[0] == '\0' ? std::string("signature") : std::string(chunk.type) + " chunk";
  if (code == SPNG_IO_EOF || code == SPNG_EOF) {
    const std::string end = "the PNG file ends after " + std::to_string(stream.file->size) + " bytes";
    if (!chunk.whole && chunk.offset == stream.file->size) {
      throw FormatError(file + end + ", before its IEND chunk (truncated?)");
    }
    if (!chunk.whole) throw FormatError(file + end + ", inside the header of a chunk" + at + " (truncated?)");
    throw FormatError(file + end + ", inside its " + name + at + " (of " +
                      std::to_string(kChunkFrameBytes + chunk.length) + " bytes; truncated?)");
  }
  if (code == SPNG_ECHUNK_CRC) {
    throw FormatError(file + "the PNG file's " + name + at + " has a wrong checksum (CRC): the file is damaged");
  }
  if (code == SPNG_EZLIB || code == SPNG_EIDAT_TOO_SHORT || code == SPNG_EIDAT_STREAM || code == SPNG_EFILTER) {
    throw FormatError(file + "the PNG image data (IDAT) cannot be decoded (" + spng_strerror(code) + ")");
  }
  throw FormatError(file + "the PNG file's " + name + at + " cannot be read (" + spng_strerror(code) + ")");
}

const char* ColourTypeName(uint8_t colourType) {
  switch (colourType) {
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return "colour (RGB)";
    case SPNG_COLOR_TYPE_INDEXED:
      return "a palette image";
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return "greyscale with alpha";
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      return "colour with alpha (RGBA)";
    default:
      return "of an unknown colour type";
  }
}

// Refuses a colour type the reader does not take: colour, with or without
// alpha. Grey, grey with alpha and palettes (grey ones, seen once their
// indices are decoded) pass.
void CheckColourType(uint8_t colourType, const std::string& path) {
  if (colourType == SPNG_COLOR_TYPE_GRAYSCALE || colourType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
      colourType == SPNG_COLOR_TYPE_INDEXED) {
    return;
  }
  throw FormatError(ColourReason(path, "PNG", ColourTypeName(colourType)));
}

// Bits a pixel takes in the image data.
int PixelBits(const spng_ihdr& header) {
  return header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2 * header.bit_depth : header.bit_depth;
}

// A palette image whose pixels use grey entries only, as those grey values;
// any other is refused. The pixels are decoded as RGB apart (libspng
// expands and deinterlaces the indices, at any depth), so that only the
// entries used count.
void ReadPaletteImage(uint16_t* samples, spng_ctx* ctx, const spng_ihdr& header, const Stream& stream) {
  const std::size_t count = std::size_t{header.width} * header.height;
  std::vector<unsigned char> rgb(count * 3);
  if (const int r = spng_decode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_RGB8, 0); r != 0) {
    ThrowDecodeFailure(stream, r);
  }
  if (!TakeGreyOfRgb(samples, rgb.data(), count)) {
    throw FormatError(ColourReason(stream.file->path, "PNG", "a palette image with colours (not only grey)"));
  }
}

// Grey with alpha: 8-bit pairs fill the samples' room exactly and are
// narrowed to their grey byte in place; 16-bit pairs need twice the room,
// so they are decoded apart.
void ReadGreyAlphaImage(uint16_t* samples, spng_ctx* ctx, const spng_ihdr& header, const Stream& stream) {
  const std::size_t count = std::size_t{header.width} * header.height;
  if (header.bit_depth == 16) {
    std::vector<uint16_t> pairs(count * 2);
    if (const int r = spng_decode_image(ctx, pairs.data(), count * 4, SPNG_FMT_PNG, 0); r != 0) {
      ThrowDecodeFailure(stream, r);
    }
    for (std::size_t i = 0; i < count; ++i) samples[i] = pairs[2 * i];
    return;
  }
  if (const int r = spng_decode_image(ctx, samples, count * 2, SPNG_FMT_PNG, 0); r != 0) ThrowDecodeFailure(stream, r);
  // Pixel i's grey byte is byte 2i, which its own sample covers and no
  // earlier sample does.
  const auto* bytes = reinterpret_cast<const unsigned char*>(samples);
  for (std::size_t i = 0; i < count; ++i) samples[i] = bytes[2 * i];
}

}  // namespace

ImageSize ReadPng(const SampleBuffer& into, const InputFile& file) {
  Stream stream;
  stream.file = &file;
  const std::unique_ptr<spng_ctx, FreeContext> ctx(spng_ctx_new(0));
  if (!ctx) throw std::bad_alloc();
  spng_set_image_limits(ctx.get(), kMaxWidth, static_cast<uint32_t>(std::numeric_limits<int32_t>::max()));
  spng_set_chunk_limits(ctx.get(), kChunkBytes, kChunkCacheBytes);
  spng_set_png_stream(ctx.get(), ReadStream, &stream);

  spng_ihdr header{};
  if (const int r = spng_get_ihdr(ctx.get(), &header); r != 0) {
    ThrowDecodeFailure(stream, r);
  }
  CheckColourType(header.color_type, file.path);
  CheckClaimedSize(header.width, header.height, PixelBits(header), file.size, kDeflateRatio, "the PNG", file.path);

  // The chunks up to the image data, the header's checksum among them,
  // before any sample buffer exists.
  if (const int r = spng_decode_chunks(ctx.get()); r != 0) ThrowDecodeFailure(stream, r);

  const auto w = static_cast<int32_t>(header.width);
  const auto h = static_cast<int32_t>(header.height);
  uint16_t* samples = into(w, h);
  const std::size_t count = std::size_t{header.width} * header.height;
  ImageSize size{w, h, {}, header.bit_depth == 16 ? 16 : 8};
  if (header.color_type != SPNG_COLOR_TYPE_GRAYSCALE) {
    if (header.color_type == SPNG_COLOR_TYPE_INDEXED) {
      ReadPaletteImage(samples, ctx.get(), header, stream);
    } else {
      ReadGreyAlphaImage(samples, ctx.get(), header, stream);
      size.warnings.push_back(AlphaDroppedWarning("PNG"));
    }
    if (const int end = spng_decode_chunks(ctx.get()); end != 0) ThrowDecodeFailure(stream, end);
    return size;
  }
  // 16-bit samples come in host order straight into place; the others as
  // bytes in the first half of it, widened there.
  const bool wide = header.bit_depth == 16;
  const int r = wide ? spng_decode_image(ctx.get(), samples, count * 2, SPNG_FMT_PNG, 0)
                     : spng_decode_image(ctx.get(), samples, count, SPNG_FMT_G8, 0);
  if (r != 0) ThrowDecodeFailure(stream, r);
  // The rest of the file up to IEND: the last image chunk's checksum is
  // only checked once it has been read, and a file cut after its image data
  // is truncated all the same.
  if (const int end = spng_decode_chunks(ctx.get()); end != 0) {
    ThrowDecodeFailure(stream, end);
  }
  if (!wide) WidenBytes(samples, count);
  return size;
}

}  // namespace edgeseg::imagefile
