// The edgeseg command: --help and --version, argument and input checks, the
// reading of a text image or an image file, the analysis (segment.h), the
// four output files, and the mapping of every failure onto one message on
// standard output and an exit status, with its reason on standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// An installed header: its own includes are relative to it.
#include "../base/cancel.h"
#include "../engine/segment.h"
#include "../imagefile/float_scale.h"

namespace edgeseg::driver {

// What OUTPUT is followed by in the previews' names: the input's, the
// regions' and the gradient's.
inline constexpr const char* kPreviewSuffixes[] = {"_In.bmp", "_Reg.bmp", "_Grad.bmp"};

// The previews' names with --previews png.
inline constexpr const char* kPngPreviewSuffixes[] = {"_In.png", "_Reg.png", "_Grad.png"};

// The previews' file format: BMP (the command's default), PNG (the same
// pixels), or no previews.
enum class PreviewFormat { kBmp, kPng, kNone };

// Exit statuses of a run.
inline constexpr int kSuccess = 0;
inline constexpr int kRejected = -1;
inline constexpr int kFailed = -2;

// How a run ended: its exit status, the message the command prints on
// standard output (empty on success), why it failed and what the input lost
// by the reading rules (the lines the command prints on standard error, without
// their "edgeseg: " prefix; a failed run prints its reason alone) and, on
// success, the analysis of the image (its gradient record without Mean and
// StdDev: GradientRecord::kSummary).
struct RunResult {
  int status = kSuccess;
  const char* message = "";
  std::string reason;
  std::vector<std::string> warnings;
  Analysis analysis;
  // What the run still holds, released with the last copy: on success the
  // content of the files it replaced (their names are gone), on failure
  // the output files that never had a name (named ones are removed before
  // RunFiles returns). Nothing of either can be seen, but releasing them
  // gives back every page and block they hold, a tenth of a second for the
  // largest images: a caller that must answer at once (an interrupted call)
  // can release them on another thread.
  std::shared_ptr<void> unreleased;
};

// What a caller of RunFiles may set beyond the command's own run.
struct RunControl {
  int32_t threads = 0;  // analysis and output threads; 0: DefaultThreads()
  // The edge threshold (none: the automatic one, which alone is checked for
  // a degenerate look) and the largest region dropped: SegmentOptions'.
  std::optional<float> threshold;
  uint32_t minSize = kRegionSizeLimit;
  // Once a request on it is granted (CancelToken::Request() true), the run
  // ends as a failure at its next check and puts no file in place; a
  // request refused came once the run had begun to put its files in place.
  const CancelToken* cancel = nullptr;
  // Called with the region labels once the analysis is done, before the
  // outputs are written.
  std::function<void(const uint32_t* labels, int32_t width, int32_t height)> onLabels;
  bool writeLabelText = true;  // false: only the three previews are written (onLabels keeps the labels)
  // Set true once the run's output files are all made without a name: from
  // then on, until the commit, nothing of the run can be left on disk, so a
  // caller whose cancel request was granted need not wait for the run to
  // unwind (it ends on its own thread). Never set where the file system
  // gives the files temporary names, which the run's end removes.
  std::atomic<bool>* leavable = nullptr;
  PreviewFormat previews = PreviewFormat::kBmp;
  // Non-empty: also write the labels as a TIFF (16-bit, 32-bit once a label
  // passes 65535, with the input's pixel size) and the region table as CSV
  // under these names, in the same set as the other files.
  std::string labelsPath;
  std::string tablePath;
  // Non-empty: also write the overlay picture (display/overlay.h) there as
  // PNG, in the same set.
  std::string overlayPath;
  // Set: a floating-point TIFF input is read through this map onto
  // 0..4095 (imagefile/float_scale.h) instead of being refused; any
  // other input is read as stored, with a warning.
  std::optional<imagefile::FloatScale> scale;
};

// The run of `edgeseg inputPath outputName` without the argument count check
// and without printing: for callers that report the outcome themselves. Never
// raises. A cancelled run fails with the reason "cancelled".
RunResult RunFiles(const std::string& inputPath, const std::string& outputName, const RunControl& control = {});

// One complete run of `edgeseg [OPTION...] INPUT OUTPUT` (driver/options.h); prints at most one message on
// standard output (or the usage or version text) and returns the exit status.
int Run(int argc, const char* const* argv);

}  // namespace edgeseg::driver
