#include "imagefile/label_tiff.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/file_io.h"

namespace edgeseg::imagefile {
namespace {

// libtiff's first error message of the file, kept instead of printed.
int KeepError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* message = static_cast<std::string*>(user);
  if (message->empty()) {
    char text[512];
    // Longer messages are cut to 511 characters.
    std::vsnprintf(text, sizeof text, format, args);
    *message = module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text;
  }
  // Nonzero tells libtiff the message is handled, so its global handler does not print it as well.
  return 1;
}
int DropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct FreeOptions {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// Rows per strip: strips of about 256 KiB of samples.
uint32_t StripRows(int32_t width, int bytesPerSample) {
  // Width must be at least 1, or the division below is by zero. 1000 labels of 2 bytes give 262144
  // / 2000 = 131 rows; a row above 256 KiB still gets a strip of its own.
  const uint64_t rowBytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(bytesPerSample);
  return static_cast<uint32_t>(std::max<uint64_t>(1, (uint64_t{256} << 10) / rowBytes));
}

// The resolution tags and, for a unit that TIFF cannot name, ImageJ's
// description of it.
bool SetPixelSize(TIFF* tif, const PixelSize& size, std::string& description) {
  if (!size.Known()) return true;
  uint16_t unit = RESUNIT_NONE;
  if (size.unit == "inch") {
    unit = RESUNIT_INCH;
  } else if (size.unit == "cm") {
    unit = RESUNIT_CENTIMETER;
  } else {
    description = "ImageJ=1.11a\nunit=" + size.unit + "\n";
    if (size.spacing > 0) {
      char spacing[32];
      std::snprintf(spacing, sizeof spacing, "%.17g", size.spacing);
      description += std::string("spacing=") + spacing + "\n";
    }
  }
  return TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1.0 / size.width) == 1 &&
         TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1.0 / size.height) == 1 &&
         TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, unit) == 1 &&
         (description.empty() || TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str()) == 1);
}

}  // namespace

std::vector<std::string> WriteLabelsTiff(const std::string& path, const uint32_t* labels, int32_t width, int32_t height,
                                         const PixelSize& pixelSize) {
  if (width < 1 || height < 1) throw std::invalid_argument("labels have no pixels");
  OutputFile out(path);
  WriteLabelsTiffTo(out, labels, width, height, pixelSize);
  out.Commit();
  return out.warnings();
}

void WriteLabelsTiffTo(OutputFile& out, const uint32_t* labels, int32_t width, int32_t height,
                       const PixelSize& pixelSize) {
  const std::string& path = out.path();
  if (width < 1 || height < 1) throw std::invalid_argument("labels have no pixels");
  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const bool wide = std::any_of(labels, labels + pixels, [](uint32_t l) { return l > UINT16_MAX; });
  const int bytesPerSample = wide ? 4 : 2;
  // Deflate never grows data by more than a few bytes per 16 KiB: the
  // classic format's 4 GiB holds every image whose samples fit in 3.5 GiB.
  const bool big = static_cast<uint64_t>(pixels) * static_cast<uint64_t>(bytesPerSample) > (uint64_t{7} << 29);

  const int fd = ::dup(out.fd());
  if (fd < 0) ThrowFileError(errno, "cannot write", path);
  std::string message;
  const std::unique_ptr<TIFFOpenOptions, FreeOptions> options(TIFFOpenOptionsAlloc());
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), KeepError, &message);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), DropWarning, nullptr);
  TIFF* tif = TIFFFdOpenExt(fd, path.c_str(), big ? "w8" : "w", options.get());
  if (tif == nullptr) {
    ::close(fd);
    throw std::runtime_error("cannot write '" + path + "' as TIFF: " + message);
  }
  const uint32_t stripRows = StripRows(width, bytesPerSample);
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) == 1 &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height)) == 1 &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t{1}) == 1 &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(8 * bytesPerSample)) == 1 &&
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t{SAMPLEFORMAT_UINT}) == 1 &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t{PHOTOMETRIC_MINISBLACK}) == 1 &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t{PLANARCONFIG_CONTIG}) == 1 &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t{COMPRESSION_ADOBE_DEFLATE}) == 1 &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, stripRows) == 1;
  std::string description;  // libtiff copies it; kept until the directory is written all the same
  ok = ok && SetPixelSize(tif, pixelSize, description);
  const auto w = static_cast<std::size_t>(width);
  std::vector<uint16_t> narrow(wide ? 0 : w * stripRows);
  for (uint32_t strip = 0; ok && strip * static_cast<uint64_t>(stripRows) < static_cast<uint64_t>(height); ++strip) {
    const std::size_t first = static_cast<std::size_t>(strip) * stripRows;
    const std::size_t rows = std::min<std::size_t>(stripRows, static_cast<std::size_t>(height) - first);
    const uint32_t* source = labels + first * w;
    void* data = const_cast<uint32_t*>(source);  // libtiff does not write through it
    if (!wide) {
      std::copy(source, source + rows * w, narrow.begin());
      data = narrow.data();
    }
    const auto bytes = static_cast<tmsize_t>(rows * w * static_cast<std::size_t>(bytesPerSample));
    ok = TIFFWriteEncodedStrip(tif, strip, data, bytes) == bytes;
  }
  if (ok) ok = TIFFWriteDirectory(tif) == 1;
  TIFFClose(tif);  // flushes, and closes the duplicate descriptor
  if (!message.empty()) ok = false;
  if (!ok) {
    if (message.empty()) message = "a write failed";
    throw std::runtime_error("cannot write '" + path + "' as TIFF: " + message);
  }
}

}  // namespace edgeseg::imagefile
