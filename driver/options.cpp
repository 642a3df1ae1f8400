#include "driver/options.h"

#include <string_view>

namespace edgeseg::driver {
namespace {

// Sets the option from its value, or returns why the value is refused.
using Setter = std::string (*)(CommandOptions& options, std::string_view value);

struct Option {
  std::string_view name;
  Setter set;
};

std::string SetName(std::string& name, std::string_view value, std::string_view option) {
  if (value.empty()) return std::string(option) + " needs a file name";
  name = value;
  return {};
}

constexpr Option kOptions[] = {
    {"--labels", [](CommandOptions& o, std::string_view v) { return SetName(o.labels, v, "--labels"); }},
    {"--table", [](CommandOptions& o, std::string_view v) { return SetName(o.table, v, "--table"); }},
    {"--previews",
     [](CommandOptions& o, std::string_view v) -> std::string {
       if (v == "bmp") {
         o.previews = PreviewFormat::kBmp;
       } else if (v == "png") {
         o.previews = PreviewFormat::kPng;
       } else if (v == "none") {
         o.previews = PreviewFormat::kNone;
       } else {
         return "--previews takes bmp, png or none, not '" + std::string(v) + "'";
       }
       return {};
     }},
};

}  // namespace

std::string ParseCommandLine(int argc, const char* const* argv, CommandOptions& options) {
  bool optionsEnded = false;
  bool given[std::size(kOptions)] = {};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options.positional == 0 && !optionsEnded && arg.size() > 2 && arg.substr(0, 2) == "--") {
      std::size_t k = 0;
      while (k < std::size(kOptions) && kOptions[k].name != arg) ++k;
      if (k == std::size(kOptions)) return "unknown option '" + std::string(arg) + "'";
      if (given[k]) return std::string(arg) + " is given twice";
      if (i + 1 == argc) return std::string(arg) + " needs a value";
      given[k] = true;
      if (std::string reason = kOptions[k].set(options, argv[++i]); !reason.empty()) return reason;
      continue;
    }
    if (options.positional == 0 && !optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (options.positional == 0) {
      options.input = arg;
    } else if (options.positional == 1) {
      options.output = arg;
    } else {
      ++options.ignored;
      continue;
    }
    ++options.positional;
  }
  return {};
}

}  // namespace edgeseg::driver
