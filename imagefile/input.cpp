#include "imagefile/input.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/large_block.h"

#include "imagefile/detect.h"
#include "imagefile/image_reader.h"
#include "imagefile/read.h"
#include "textimage/reader.h"
#include "textimage/report.h"

namespace edgeseg::imagefile {
namespace {

// A scale given for integer samples is not applied: they are read as
// stored, as the analysis expects them, and the user is told.
std::string UnusedScaleWarning(const std::string& samples) {
  return "--scale was not used: the " + samples + " are read as stored (it maps floating-point TIFF samples only)";
}

// An image file: its room is asked for once its header has passed the
// reader's checks.
InputImage ReadImageInput(const InputFile& file, Format format, const InputBuffer& into, int32_t threads,
                          const FloatScale* scale, RowsReady* ready) {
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
        file, format, threads, scale, ready);
    input.width = size.width;
    input.height = size.height;
    input.warnings = std::move(size.warnings);
    if (format == Format::kTiff) input.pixelSize = ReadTiffPixelSize(file);
    input.bits = size.bits;
    if (scale != nullptr && !size.scaled)
      input.warnings.push_back(UnusedScaleWarning(std::to_string(input.bits) + "-bit integer samples"));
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

InputImage ReadInput(const std::string& path, const InputBuffer& into, int32_t threads, const CancelToken* cancel,
                     const FloatScale* scale, RowsReady* ready) {
  InputFile file = OpenInputFile(path);
  const Format format = DetectFormat(file);
  if (format == Format::kText) {
    InputImage input = ReadTextInput(std::move(file), into, threads, cancel);
    if (scale != nullptr && input.refusal.empty())
      input.warnings.push_back(UnusedScaleWarning("text image's integers"));
    return input;
  }
  return ReadImageInput(file, format, into, threads, scale, ready);
}

InputStack ReadInputStack(const std::string& path, const StackStart& start, const PageSink& sink, int32_t threads,
                          const PageRange& range) {
  InputStack stack;
  InputFile file = OpenInputFile(path);
  const Format format = DetectFormat(file);
  if (format == Format::kTiff) {
    try {
      stack.pageWarnings = ReadTiffPageRange(
          [&stack, &start](const StackShape& shape) {
            stack.shape = shape;
            start(shape);
          },
          sink, file, threads, range);
    } catch (const FormatError& e) {
      stack.shape = StackShape{};
      stack.refusal = e.what();
      return stack;
    }
    stack.warnings = FormatPageWarnings(stack.pageWarnings);
    stack.pixelSize = ReadTiffPixelSize(file);
    return stack;
  }
  // One page, through the reader of single images.
  LargeArray<uint16_t> page;
  const InputBuffer into = [&page](const InputRoom& room) {
    page = LargeArray<uint16_t>::Reserved(std::max<std::size_t>(room.samples, 1));
    return page.data();
  };
  InputImage input = format == Format::kText ? ReadTextInput(std::move(file), into, threads)
                                             : ReadImageInput(file, format, into, threads, nullptr, nullptr);
  stack.refusal = std::move(input.refusal);
  stack.warnings = std::move(input.warnings);
  if (!stack.refusal.empty()) return stack;
  stack.shape = StackShape{1, input.width, input.height, input.bits};
  stack.pixelSize = std::move(input.pixelSize);
  for (const std::string& line : stack.warnings) stack.pageWarnings.push_back(PageWarning{0, line});
  start(stack.shape);
  if (range.Holds(0)) sink(0, page.data());
  return stack;
}

}  // namespace edgeseg::imagefile
