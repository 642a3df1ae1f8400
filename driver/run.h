// The edgeseg run: argument and input checks, the pipeline from the text image
// to the four output files, the automatic edge threshold, and the mapping of
// every failure onto one message and exit status.
#pragma once

#include "gradient/Unitfunctionsfloat.h"

namespace Driver {

// Exit statuses of a run.
inline constexpr int kSuccess = 0;
inline constexpr int kRejected = -1;
inline constexpr int kFailed = -2;

// Edge threshold from the histogram: the first valley to the right of the
// peak. A whole bin number from 1 to 4095.
float SelectThreshold(const Unitfunctionsfloat::GradientStats& stats);

// One complete run; prints at most one message on standard output and returns
// the exit status.
int Run(int argc, const char* const* argv);

}  // namespace Driver
