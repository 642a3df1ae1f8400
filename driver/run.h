// The edgeseg command: --help and --version, argument and input checks, the
// reading of a text image or an image file, the analysis (segment.h), the
// four output files, and the mapping of every failure onto one message on
// standard output and an exit status, with its reason on standard error.
#pragma once

namespace edgeseg::driver {

// Exit statuses of a run.
inline constexpr int kSuccess = 0;
inline constexpr int kRejected = -1;
inline constexpr int kFailed = -2;

// One complete run of `edgeseg INPUT OUTPUT`; prints at most one message on
// standard output (or the usage or version text) and returns the exit status.
int Run(int argc, const char* const* argv);

}  // namespace edgeseg::driver
