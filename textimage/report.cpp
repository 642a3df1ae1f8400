#include "textimage/report.h"

namespace edgeseg::textimage {
namespace {

std::string Values(int64_t count) { return std::to_string(count) + (count == 1 ? " value" : " values"); }

std::string NulAt(int64_t offset) { return "the NUL byte at offset " + std::to_string(offset); }

}  // namespace

std::string SamplePosition(int64_t index, int32_t width) {
  const int64_t w = width > 0 ? width : 1;
  return "line " + std::to_string(index / w + 1) + ", value " + std::to_string(index % w + 1);
}

std::string RefusalReason(const TextReport& report, int32_t width, int32_t height, const std::string& path) {
  const std::string file = "'" + path + "'";
  if (report.raggedLine >= 0) {
    const std::string before =
        report.raggedLine == 1 ? "line 1 holds " : "lines 1 to " + std::to_string(report.raggedLine) + " hold ";
    return file + ": line " + std::to_string(report.raggedLine + 1) + " holds " + Values(report.raggedValues) +
           " where " + before + std::to_string(report.expectedValues) + (report.raggedLine == 1 ? "" : " each") +
           " (every line must hold the same number of values)";
  }
  if (report.fileBytes == 0) return file + " is empty";
  if (height == 0) {
    if (report.nulOffset >= 0)
      return file + ": " + NulAt(report.nulOffset) + " ends the text before its first line feed";
    if (report.lastLineValues == 0) return file + " holds no line feed and no values";
    return file + " has no line feed, so its only line (" + Values(report.lastLineValues) +
           ") is not read: every image row must end with a line feed";
  }
  if (width == 0)
    return file + ": its " + std::to_string(report.lines) + (report.lines == 1 ? " line holds" : " lines hold") +
           " no values";
  return file + " is " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

std::vector<std::string> Warnings(const TextReport& report, int32_t width) {
  std::vector<std::string> lines;
  if (report.lastLineValues > 0) {
    if (report.nulOffset >= 0) {
      lines.push_back("the line cut short by " + NulAt(report.nulOffset) + " was ignored (" +
                      Values(report.lastLineValues) + ")");
    } else {
      lines.push_back("the last line has no line feed and was ignored (" + Values(report.lastLineValues) + ")");
    }
  }
  if (report.valuesAfterNul > 0) {
    lines.push_back("the text after " + NulAt(report.nulOffset) + " was ignored (" + Values(report.valuesAfterNul) +
                    ")");
  }
  if (report.clamped.count > 0) {
    lines.push_back(Values(report.clamped.count) + " above 65535 " + (report.clamped.count == 1 ? "was" : "were") +
                    " stored as 65535, the first at " + SamplePosition(report.clamped.first, width));
  }
  if (report.marked.count > 0) {
    lines.push_back(Values(report.marked.count) +
                    " right after a minus sign or a decimal point, read as separators (\"-12\" as 12, \"3.5\" as 3 and "
                    "5), the first at " +
                    SamplePosition(report.marked.first, width));
  }
  return lines;
}

}  // namespace edgeseg::textimage
