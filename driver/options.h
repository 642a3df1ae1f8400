// The command line of `edgeseg [OPTION ...] [--] INPUT OUTPUT [ignored ...]`:
// options come before INPUT, each with its value as the next argument; `--`
// ends them, so that an INPUT that starts with `--` can be named. What
// follows OUTPUT is counted, not read (the run warns that it was ignored).
#pragma once

#include <string>

#include "driver/run.h"

namespace edgeseg::driver {

struct CommandOptions {
  std::string input;
  std::string output;
  std::string labels;  // --labels: the label TIFF's name, empty for none
  std::string table;   // --table: the region CSV's name, empty for none
  PreviewFormat previews = PreviewFormat::kBmp;
  int ignored = 0;     // arguments after OUTPUT
  int positional = 0;  // INPUT and OUTPUT found: 0, 1 or 2
};

// The options and names of argv[1 ... argc - 1]. Returns an empty string,
// or the one-line reason of a usage error: an unknown option, an option
// without its value, a value the option does not take, an option given
// twice. Fewer than two names is not an error here (the caller's "To few
// parameters").
std::string ParseCommandLine(int argc, const char* const* argv, CommandOptions& options);

}  // namespace edgeseg::driver
