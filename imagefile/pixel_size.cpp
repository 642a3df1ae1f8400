#include "imagefile/pixel_size.h"

#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace edgeseg::imagefile {
namespace {

// The value of `key=` on a line of an ImageJ description, or empty.
std::string_view DescriptionValue(std::string_view description, std::string_view key) {
  std::size_t start = 0;
  while (start < description.size()) {
    std::size_t end = description.find('\n', start);
    if (end == std::string_view::npos) end = description.size();
    const std::string_view line = description.substr(start, end - start);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
    start = end + 1;
  }
  return {};
}

// A unit that goes into a CSV cell and a description line unquoted.
bool PlainUnit(std::string_view unit) {
  if (unit.empty() || unit.size() > 64) return false;
  for (const char c : unit) {
    if (c < 0x20 || c > 0x7E || c == ',' || c == '"') return false;
  }
  return true;
}

int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Close {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct FreeOptions {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

PixelSize FromDirectory(TIFF* tif) {
  PixelSize size;
  float x = 0;
  float y = 0;
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) != 1 || TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) != 1) return size;
  if (!(std::isfinite(x) && std::isfinite(y) && x > 0 && y > 0)) return size;
  std::string unit;
  double spacing = 0;
  char* description = nullptr;
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) == 1 && description != nullptr &&
      std::strncmp(description, "ImageJ=", 7) == 0) {
    const std::string_view text(description);
    unit = DescriptionValue(text, "unit");
    const std::string value(DescriptionValue(text, "spacing"));
    char* end = nullptr;
    const double parsed = std::strtod(value.c_str(), &end);
    if (!value.empty() && end != nullptr && *end == '\0' && std::isfinite(parsed) && parsed > 0) spacing = parsed;
  }
  if (unit.empty()) {
    uint16_t resolutionUnit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &resolutionUnit);
    if (resolutionUnit == RESUNIT_INCH) unit = "inch";
    if (resolutionUnit == RESUNIT_CENTIMETER) unit = "cm";
  }
  if (!PlainUnit(unit)) return size;
  // The tags hold pixels per unit as a rational that libtiff gives as a
  // float; the pixel size is its reciprocal.
  size.width = 1.0 / static_cast<double>(x);
  size.height = 1.0 / static_cast<double>(y);
  size.unit = std::move(unit);
  size.spacing = spacing;
  return size;
}

}  // namespace

PixelSize ReadTiffPixelSize(const InputFile& file) {
  const std::unique_ptr<TIFFOpenOptions, FreeOptions> options(TIFFOpenOptionsAlloc());
  if (!options) throw std::bad_alloc();
  // A directory's tags never take more than the file holds, and a little.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), (tmsize_t{1} << 20) + static_cast<tmsize_t>(file.size));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), Quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), Quiet, nullptr);
  // A descriptor of its own for libtiff, which closes it; the reads of the
  // samples use pread and do not mind its file position.
  const int fd = ::dup(file.fd.get());
  if (fd < 0) return {};
  const std::unique_ptr<TIFF, Close> tif(TIFFFdOpenExt(fd, file.path.c_str(), "rm", options.get()));
  if (!tif) {
    ::close(fd);
    return {};
  }
  return FromDirectory(tif.get());
}

}  // namespace edgeseg::imagefile
