#include "imagefile/png_writer.h"

#include <spng.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace edgeseg::imagefile {
namespace {

struct FreeContext {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// Where libspng's bytes go, and the first failure of the writes (libspng
// only learns that one failed).
struct Sink {
  BlockWriter* writer = nullptr;
  std::exception_ptr failure;
};

int WriteProc(spng_ctx*, void* user, void* data, std::size_t length) {
  auto* sink = static_cast<Sink*>(user);
  try {
    sink->writer->Append(data, length);
  } catch (...) {
    sink->failure = std::current_exception();
    return SPNG_IO_ERROR;
  }
  return 0;
}

}  // namespace

void WriteRgbPng(OutputFile& out, const RgbRows& rows, int32_t width, int32_t height) {
  if (width < 1 || height < 1) throw std::invalid_argument("the picture has no pixels");
  const std::unique_ptr<spng_ctx, FreeContext> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) throw std::bad_alloc();
  BlockWriter writer(out.fd(), out.path());
  Sink sink{&writer, nullptr};
  const auto check = [&](int status) {
    if (sink.failure) std::rethrow_exception(sink.failure);
    if (status != 0 && status != SPNG_EOI) {
      throw std::runtime_error("cannot write '" + out.path() + "' as PNG: " + spng_strerror(status));
    }
    return status;
  };
  check(spng_set_png_stream(ctx.get(), WriteProc, &sink));
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(width);
  ihdr.height = static_cast<uint32_t>(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  check(spng_set_ihdr(ctx.get(), &ihdr));
  check(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 6));
  check(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL));
  check(spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
  std::vector<uint8_t> row(rowBytes);
  for (int32_t y = 0; y < height; ++y) {
    rows(row.data(), y);
    if (check(spng_encode_row(ctx.get(), row.data(), rowBytes)) == SPNG_EOI) break;
  }
  writer.Finish();
}

}  // namespace edgeseg::imagefile
