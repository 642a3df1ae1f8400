// What one reading of a text image found besides the samples: why the text
// was refused, and what the reading rules left out of an accepted image
// (values that a writer of the file most likely meant to be read). The
// reader fills it on its rare paths; turning it into lines for a person is
// here too.
//
// Positions: sample indices are raster indices into the image (row x width
// + column); lines are counted from 0; byte offsets from the file's start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace edgeseg::textimage {

// Occurrences of one kind of loss among the image's samples.
struct Occurrences {
  int64_t count = 0;
  int64_t first = -1;  // sample index of the first one
};

struct TextReport {
  int64_t fileBytes = 0;
  int64_t lines = 0;  // line feeds before any NUL (through the first line that disagrees)
  // The first line whose number of values differs from the lines before it
  // (the text is refused); -1 when they all agree.
  int64_t raggedLine = -1;
  int64_t raggedValues = 0;
  int64_t expectedValues = 0;
  // Values after the last line feed (before the end or a NUL): not read.
  int64_t lastLineValues = 0;
  // The NUL byte that ends the text, and the values after it (not read).
  int64_t nulOffset = -1;
  int64_t valuesAfterNul = 0;
  // Image samples whose value is above 65535, stored as 65535.
  Occurrences clamped;
  // Image samples right after a minus sign or a decimal point ("-12" reads as
  // 12, "3.5" as 3 and 5).
  Occurrences marked;
};

// Why a text of width x height that the reader refused (false) or that holds
// no pixel cannot be an image: one line, naming the file.
std::string RefusalReason(const TextReport& report, int32_t width, int32_t height, const std::string& path);

// One line for each kind of loss in an accepted image of the given width.
std::vector<std::string> Warnings(const TextReport& report, int32_t width);

// "line L, value V" (both from 1) of a sample index in an image of width.
std::string SamplePosition(int64_t index, int32_t width);

}  // namespace edgeseg::textimage
