// The command's options, read from its arguments: `edgeseg [OPTION...] [--]
// INPUT OUTPUT [ignored...]`. Options come before INPUT, each with its value
// as the next argument or after '='; `--` ends them, so that an INPUT whose
// name starts with "--" can still be given. An argument that does not start
// with "--" ends them too, so a two-argument call reads as it always has.
// What follows OUTPUT is kept for the run to count (it warns that it was
// ignored). --help, -h and --version are not options here: the command
// answers them before anything else, wherever they stand.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/run.h"
#include "engine/segment.h"
#include "imagefile/float_scale.h"

namespace edgeseg::driver {

struct CommandOptions {
  std::optional<float> threshold;                // --threshold T: a gradient value; none: automatic
  uint32_t minSize = kRegionSizeLimit;           // --min-size N: the largest region dropped
  std::string labels;                            // --labels FILE: the label TIFF's name, empty for none
  std::string table;                             // --table FILE: the region CSV's name, empty for none
  std::string overlay;                           // --overlay FILE: the overlay PNG's name, empty for none
  std::optional<imagefile::FloatScale> scale;    // --scale MIN:MAX: floating-point samples mapped onto 0..4095
  PreviewFormat previews = PreviewFormat::kBmp;  // --previews bmp|png|none
  std::vector<std::string> operands;             // INPUT, OUTPUT and whatever follows them
};

// An unknown option, an option without its value, or a value the option
// does not take (an option given twice is not one: the last value holds); what() is the one line that says which and
// why.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The options and operands of argv[1] to argv[argc - 1]; raises UsageError.
CommandOptions ParseCommandLine(int argc, const char* const* argv);

}  // namespace edgeseg::driver
