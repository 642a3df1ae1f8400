#include "driver/options.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace edgeseg::driver {
namespace {

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A decimal number, read as a double and then rounded to float, as Python's
// float() and the package's conversion do, so that the command and run()
// take the same threshold from the same text.
void SetThreshold(CommandOptions& options, std::string_view name, std::string_view text) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
    throw UsageError(std::string(name) + " " + Quoted(text) + " is not a number (a gradient value such as 30 or 12.5)");
  }
  const auto threshold = static_cast<float>(value);
  if (!std::isfinite(threshold)) throw UsageError(std::string(name) + " " + Quoted(text) + " is not a finite number");
  if (threshold < 0.0f)
    throw UsageError(std::string(name) + " " + Quoted(text) + " is negative; a gradient is 0 or above");
  options.threshold = threshold;
}

// Decimal digits only: no sign, no fraction, at most UINT32_MAX.
void SetMinSize(CommandOptions& options, std::string_view name, std::string_view text) {
  uint32_t value = 0;
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits || error != std::errc{} || end != text.data() + text.size()) {
    throw UsageError(std::string(name) + " " + Quoted(text) + " is not a whole number of pixels from 0 to " +
                     std::to_string(std::numeric_limits<uint32_t>::max()));
  }
  options.minSize = value;
}

void SetName(std::string& name, std::string_view option, std::string_view text) {
  if (text.empty()) throw UsageError(std::string(option) + " needs a file name");
  name = text;
}

void SetLabels(CommandOptions& options, std::string_view name, std::string_view text) {
  SetName(options.labels, name, text);
}

void SetTable(CommandOptions& options, std::string_view name, std::string_view text) {
  SetName(options.table, name, text);
}

void SetOverlay(CommandOptions& options, std::string_view name, std::string_view text) {
  SetName(options.overlay, name, text);
}

// Two decimal numbers, MIN below MAX, both finite: MIN:MAX.
void SetScale(CommandOptions& options, std::string_view name, std::string_view text) {
  const std::size_t colon = text.find(':');
  const auto number = [&](std::string_view part, double& value) {
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    return !part.empty() && error == std::errc{} && end == part.data() + part.size() && std::isfinite(value);
  };
  imagefile::FloatScale scale;
  if (colon == std::string_view::npos || !number(text.substr(0, colon), scale.low) ||
      !number(text.substr(colon + 1), scale.high)) {
    throw UsageError(std::string(name) + " " + Quoted(text) +
                     " is not MIN:MAX, two finite numbers such as 0:1 or -0.5:120");
  }
  if (!(scale.low < scale.high)) {
    throw UsageError(std::string(name) + " " + Quoted(text) + " does not have MIN below MAX");
  }
  options.scale = scale;
}

void SetPreviews(CommandOptions& options, std::string_view name, std::string_view text) {
  if (text == "bmp") {
    options.previews = PreviewFormat::kBmp;
  } else if (text == "png") {
    options.previews = PreviewFormat::kPng;
  } else if (text == "none") {
    options.previews = PreviewFormat::kNone;
  } else {
    throw UsageError(std::string(name) + " takes bmp, png or none, not " + Quoted(text));
  }
}

// One row per option: its name and what its value sets.
struct Option {
  std::string_view name;
  void (*set)(CommandOptions& options, std::string_view name, std::string_view value);
};

// clang-format off
constexpr Option kOptions[] = {
    {"--threshold", SetThreshold},
    {"--min-size", SetMinSize},
    {"--labels", SetLabels},
    {"--table", SetTable},
    {"--previews", SetPreviews},
    {"--overlay", SetOverlay},
    {"--scale", SetScale},
};
// clang-format on

}  // namespace

CommandOptions ParseCommandLine(int argc, const char* const* argv) {
  CommandOptions options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() <= 2 || arg.substr(0, 2) != "--") break;
    // --name VALUE or --name=VALUE
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    std::size_t k = 0;
    while (k < std::size(kOptions) && kOptions[k].name != name) ++k;
    if (k == std::size(kOptions)) {
      throw UsageError("unknown option " + Quoted(name) + " (edgeseg --help lists the options; -- ends them)");
    }
    const Option* option = &kOptions[k];
    std::string_view value;
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      throw UsageError(std::string(name) + " needs a value");
    }
    option->set(options, name, value);
  }
  for (; i < argc; ++i) options.operands.emplace_back(argv[i]);
  return options;
}

}  // namespace edgeseg::driver
