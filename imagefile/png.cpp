#include "imagefile/png.h"

#include <spng.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <string>

namespace edgeseg::imagefile {
namespace {

// Ancillary chunks (text, ICC profiles) are not needed: keep each and all of
// them small. The image data (IDAT) is not subject to these limits.
constexpr std::size_t kChunkBytes = std::size_t{16} << 20;
constexpr std::size_t kChunkCacheBytes = std::size_t{64} << 20;
// libspng keeps a few rows in buffers of its own: a 16-bit row of this
// width is 32 MiB.
constexpr uint32_t kMaxWidth = uint32_t{1} << 24;
// Deflate gives at most 258 bytes from 2 bits.
constexpr uint64_t kDeflateRatio = 1033;

// The file as libspng's stream: positioned reads on the descriptor. A failed
// read keeps its errno so that it is reported as the system's failure, not
// as a damaged file.
struct Stream {
  const InputFile* file = nullptr;
  uint64_t position = 0;
  int error = 0;
};

int ReadStream(spng_ctx*, void* user, void* into, std::size_t length) {
  auto* s = static_cast<Stream*>(user);
  auto* out = static_cast<unsigned char*>(into);
  std::size_t got = 0;
  while (got < length) {
    const ssize_t r = ::pread(s->file->fd.get(), out + got, length - got, static_cast<off_t>(s->position));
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

[[noreturn]] void ThrowDecodeFailure(const Stream& stream, const std::string& what, int code) {
  if (stream.error != 0) ThrowFileError(stream.error, "cannot read", stream.file->path);
  throw FormatError(FileLabel(stream.file->path) + what + " (" + spng_strerror(code) + ")");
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
    ThrowDecodeFailure(stream, "the PNG header cannot be read", r);
  }
  if (header.color_type != SPNG_COLOR_TYPE_GRAYSCALE) {
    throw FormatError(FileLabel(file.path) + "the PNG image is " + ColourTypeName(header.color_type) +
                      "; only greyscale is read");
  }
  CheckClaimedSize(header.width, header.height, header.bit_depth, file.size, kDeflateRatio, "the PNG", file.path);

  const auto w = static_cast<int32_t>(header.width);
  const auto h = static_cast<int32_t>(header.height);
  uint16_t* samples = into(w, h);
  const std::size_t count = std::size_t{header.width} * header.height;
  // 16-bit samples come in host order straight into place; the others as
  // bytes in the first half of it, widened there.
  const bool wide = header.bit_depth == 16;
  const int r = wide ? spng_decode_image(ctx.get(), samples, count * 2, SPNG_FMT_PNG, 0)
                     : spng_decode_image(ctx.get(), samples, count, SPNG_FMT_G8, 0);
  if (r != 0) ThrowDecodeFailure(stream, "the PNG image data cannot be decoded", r);
  // The rest of the file up to IEND: the last image chunk's checksum is
  // only checked once it has been read, and a file cut after its image data
  // is truncated all the same.
  if (const int end = spng_decode_chunks(ctx.get()); end != 0) {
    ThrowDecodeFailure(stream, "the PNG file is damaged after its image data", end);
  }
  if (!wide) WidenBytes(samples, count);
  return {w, h, {}};
}

}  // namespace edgeseg::imagefile
