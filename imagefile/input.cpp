#include "imagefile/input.h"

#include <utility>

#include "imagefile/detect.h"
#include "imagefile/image_reader.h"
#include "imagefile/read.h"
#include "textimage/reader.h"
#include "textimage/report.h"

namespace edgeseg::imagefile {
namespace {

// An image file: its room is asked for once its header has passed the
// reader's checks.
InputImage ReadImageInput(const InputFile& file, Format format, const InputBuffer& into, int32_t threads) {
  InputImage input;
  try {
    ImageSize size = ReadImage(
        [&into](int32_t width, int32_t height) {
          InputRoom room;
          room.samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
          room.width = width;
          room.height = height;
          return into(room);
        },
        file, format, threads);
    input.width = size.width;
    input.height = size.height;
    input.warnings = std::move(size.warnings);
    if (format == Format::kTiff) input.pixelSize = ReadTiffPixelSize(file);
    input.bits = size.bits;
  } catch (const FormatError& e) {
    input.refusal = e.what();
  }
  return input;
}

}  // namespace

InputImage ReadTextInput(InputFile file, const InputBuffer& into, int32_t threads, const CancelToken* cancel) {
  const std::string path = file.path;
  InputImage input;
  // Numbers in exponent form would each read as three values: refused
  // before any room is asked for.
  input.refusal = textimage::ExponentFormReason(file);
  if (!input.refusal.empty()) return input;
  textimage::TextImageReader reader(std::move(file));
  InputRoom room;
  room.samples = reader.Capacity();
  uint16_t* samples = into(room);
  textimage::TextReport report;
  reader.Read(samples, input.width, input.height, report, threads, cancel);
  if (input.width == 0 || input.height == 0) {
    input.refusal = textimage::RefusalReason(report, input.width, input.height, path);
    input.width = 0;
    input.height = 0;
    return input;
  }
  input.warnings = textimage::Warnings(report, input.width);
  return input;
}

InputImage ReadInput(const std::string& path, const InputBuffer& into, int32_t threads, const CancelToken* cancel) {
  InputFile file = OpenInputFile(path);
  const Format format = DetectFormat(file);
  if (format == Format::kText) return ReadTextInput(std::move(file), into, threads, cancel);
  return ReadImageInput(file, format, into, threads);
}

}  // namespace edgeseg::imagefile
