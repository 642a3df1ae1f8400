// The compiled core of the Python package edgeseg (python/edgeseg/): numpy
// arrays into and out of the library's in-memory analysis, the previews as RGB
// arrays, text image files, and the command's run. The pure-Python layer
// gives the public names, the docstrings and the result classes.
//
// Images arrive as 2-D numpy arrays of any integer dtype, layout and strides.
// A native, aligned, C-contiguous uint16 array is read in place; anything
// else is converted once into a row-major uint16 buffer, the range check done
// in the same pass. Labels are returned in memory from the library's own
// large-block allocator, owned by the numpy array through a capsule. The GIL
// is released for every pass over pixels.
//
// The long calls (segment, run) work on a thread of their own while the
// calling thread polls for signals every few milliseconds: a Ctrl-C sets
// the work's cancellation token, the work unwinds (releasing its memory and
// removing its temporary files) and the call raises KeyboardInterrupt.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/file_io.h"
#include "base/large_block.h"
#include "base/parallel.h"
#include "display/bmp.h"
#include "display/overlay.h"
#include "display/preview_painter.h"
#include "driver/run.h"
#include "engine/chunked.h"
#include "engine/segment.h"
#include "engine/threshold.h"
#include "gradient/roberts.h"
#include "gradient/statistics.h"
#include "imagefile/detect.h"
#include "imagefile/input.h"
#include "imagefile/label_tiff.h"
#include "regions/bit_mask.h"
#include "regions/region_table.h"
#include "textimage/writer.h"

namespace py = pybind11;

namespace {

using edgeseg::LargeArray;

// The most pixels the command reads: its 32-bit previews must fit a BMP file.
constexpr uint64_t kMostPixels = edgeseg::display::kMostBmpPixels;

// How often the calling thread looks for signals while the work runs: half
// of it is added to every interrupt's latency on average.
constexpr std::chrono::milliseconds kSignalPoll{5};

// How an Interruptible call went: whether a signal handler raised during
// it, and if so whether the token's request was granted (the work stopped
// before any commit) or refused (it had begun to commit), and whether the
// work was left to end on its own.
struct Interruption {
  bool happened = false;
  bool granted = false;
  bool left = false;
};

// Waits for `done` with the GIL released (call with it held), checking for
// signals every kSignalPoll (PyErr_CheckSignals runs Python's handlers).
// True when a handler raised: its exception is left set.
template <typename Future>
bool WaitWatchingSignals(const Future& done) {
  py::gil_scoped_release release;
  while (done.wait_for(kSignalPoll) != std::future_status::ready) {
    py::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) return true;
  }
  return false;
}

// Runs work(token) on a thread of its own and waits for it with the GIL
// released. Without a token of the caller's, it checks for signals between
// waits; when a handler raises (KeyboardInterrupt for Ctrl-C), the token is
// requested and `interruption` filled in, the handler's exception is left
// set for the caller to raise, and the work is waited for, unless the
// request was granted and *leavable is true (the work holds nothing the
// caller must see go): then the work ends on its own thread and the result
// is a default one. With the caller's token, the caller handles signals and
// requests the token itself. work is copied to its thread and must own what
// it uses when it may be left, and never touch Python objects. Call with the
// GIL held. Without a thread to spare, the work runs on the caller's (and
// cannot be interrupted).
template <typename Work>
auto Interruptible(Work work, Interruption& interruption, std::shared_ptr<edgeseg::CancelToken> token = nullptr,
                   std::shared_ptr<const std::atomic<bool>> leavable = nullptr)
    -> decltype(work(static_cast<const edgeseg::CancelToken*>(nullptr))) {
  using Result = decltype(work(static_cast<const edgeseg::CancelToken*>(nullptr)));
  const bool ownToken = token == nullptr;
  if (ownToken) token = std::make_shared<edgeseg::CancelToken>();
  // Shared with the thread, which may outlive this call; still here to run
  // on the caller's thread when none can be started.
  auto task = std::make_shared<std::packaged_task<Result()>>([work, token]() mutable { return work(token.get()); });
  std::future<Result> done = task->get_future();
  std::thread worker;
  {
    py::gil_scoped_release release;
    try {
      worker = std::thread([task] { (*task)(); });
    } catch (const std::system_error&) {
      (*task)();
    }
  }
  if (ownToken && worker.joinable() && WaitWatchingSignals(done)) {
    interruption.happened = true;
    interruption.granted = token->Request();
  }
  {
    py::gil_scoped_release release;
    // A granted request lets the call go as soon as the work may be left.
    while (interruption.granted && leavable && done.wait_for(kSignalPoll) != std::future_status::ready) {
      if (leavable->load(std::memory_order_acquire)) {
        worker.detach();
        interruption.left = true;
        break;
      }
    }
    if (worker.joinable()) worker.join();
  }
  if (interruption.left) return Result{};
  if (interruption.happened) {
    // The handler's exception stays set while the result is taken; a
    // failure of the work itself is then of no interest.
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    try {
      Result result = done.get();
      PyErr_Restore(type, value, trace);
      return result;
    } catch (...) {
      PyErr_Restore(type, value, trace);
      return Result{};
    }
  }
  return done.get();
}

// Raises the exception an Interruptible call left set, marked with
// `committed` (when it has attributes): whether the work's files were put
// in place before it stopped.
[[noreturn]] void RaiseInterruption(bool committed) {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (value != nullptr && PyObject_SetAttrString(value, "committed", committed ? Py_True : Py_False) != 0) {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, trace);
  throw py::error_already_set();
}

// Releases `held` on a thread of its own. With `watch`, waits for the
// release while checking for signals and returns true when a handler
// raised (its exception left set; the release goes on alone); without, or
// when no thread can be started, returns at once (the latter once it is
// released).
bool ReleaseElsewhere(std::shared_ptr<void> held, bool watch) {
  std::promise<void> released;
  std::future<void> done = released.get_future();
  {
    py::gil_scoped_release release;
    try {
      std::thread([held = std::move(held), released = std::move(released)]() mutable {
        held.reset();
        released.set_value();
      }).detach();
    } catch (const std::system_error&) {
      held.reset();
      return false;
    }
  }
  return watch && WaitWatchingSignals(done);
}

// MemAvailable plus SwapFree of /proc/meminfo, lowered to what the memory
// cgroup (v2) still allows; UINT64_MAX when neither can be read.
uint64_t AvailableMemory() {
  uint64_t available = UINT64_MAX;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  uint64_t sum = 0;
  int found = 0;
  while (meminfo >> key >> kib) {
    std::getline(meminfo, unit);
    if (key == "MemAvailable:" || key == "SwapFree:") {
      sum += kib * 1024;
      ++found;
    }
  }
  if (found == 2) available = sum;
  uint64_t limit = 0;
  uint64_t current = 0;
  std::ifstream max("/sys/fs/cgroup/memory.max");
  std::ifstream used("/sys/fs/cgroup/memory.current");
  if (max >> limit && used >> current) available = std::min(available, limit > current ? limit - current : 0);
  return available;
}

// Raises MemoryError, before any of it is allocated, when `bytes` is more
// than the system can still give: past that point the kernel would end the
// whole interpreter rather than refuse an allocation.
void CheckMemory(uint64_t bytes, const std::string& what) {
  const uint64_t available = AvailableMemory();
  if (bytes <= available) return;
  const std::string text = what + " needs " + std::to_string(bytes >> 20) + " MiB of memory; " +
                           std::to_string(available >> 20) + " MiB are available";
  PyErr_SetString(PyExc_MemoryError, text.c_str());
  throw py::error_already_set();
}

// The numpy flags this module reads (numpy's NPY_ARRAY_* values).
constexpr int kCContiguous = 0x0001;
constexpr int kAligned = 0x0100;

// A 2-D integer array as the module reads it: its first byte, byte strides
// (either sign), sizes and sample type.
struct IntegerArray {
  const char* data = nullptr;
  int64_t rowStride = 0;
  int64_t columnStride = 0;
  int32_t width = 0;
  int32_t height = 0;
  char kind = 'u';  // 'u' unsigned, 'i' signed
  int64_t itemSize = 0;
  bool rowMajorUint16 = false;  // readable in place as uint16 rows
  // Samples from one row to the next when the rows are readable in place as
  // uint16 (adjacent columns, rows in order and aligned), such as a slice of
  // a C-ordered array; 0 otherwise.
  int64_t uint16RowStride = 0;
};

std::string DtypeName(const py::dtype& dtype) { return py::cast<std::string>(dtype.attr("name")); }

// Checks what every entry point needs of an array of samples: two
// dimensions, an integer dtype in the machine's byte order, and sides that
// fit int32 and are at least minSide. `what` names the argument in messages.
IntegerArray ViewIntegerArray(const py::array& array, const char* what, int32_t minSide) {
  const py::dtype dtype = array.dtype();
  const char kind = dtype.kind();
  if (kind != 'u' && kind != 'i') {
    throw py::type_error(std::string(what) + " must hold integers, not " + DtypeName(dtype));
  }
  if (!py::cast<bool>(dtype.attr("isnative"))) {
    throw py::type_error(std::string(what) + " must be in the machine's byte order, not " +
                         py::cast<std::string>(dtype.attr("str")));
  }
  if (array.ndim() != 2) {
    throw py::value_error(std::string(what) + " must have 2 dimensions, not " + std::to_string(array.ndim()));
  }
  const int64_t rows = array.shape(0);
  const int64_t columns = array.shape(1);
  if (rows < minSide || columns < minSide) {
    throw py::value_error(std::string(what) + " must be at least " + std::to_string(minSide) + " x " +
                          std::to_string(minSide) + " pixels, not " + std::to_string(rows) + " x " +
                          std::to_string(columns));
  }
  if (rows > std::numeric_limits<int32_t>::max() || columns > std::numeric_limits<int32_t>::max()) {
    throw py::value_error(std::string(what) + " has more than 2147483647 rows or columns");
  }
  IntegerArray view;
  view.data = static_cast<const char*>(array.data());
  view.rowStride = array.strides(0);
  view.columnStride = array.strides(1);
  view.height = static_cast<int32_t>(rows);
  view.width = static_cast<int32_t>(columns);
  view.kind = kind;
  view.itemSize = dtype.itemsize();
  view.rowMajorUint16 =
      kind == 'u' && view.itemSize == 2 && (array.flags() & kCContiguous) != 0 && (array.flags() & kAligned) != 0;
  if (kind == 'u' && view.itemSize == 2 && (array.flags() & kAligned) != 0 && view.columnStride == 2 &&
      view.rowStride % 2 == 0 && view.rowStride / 2 >= columns) {
    view.uint16RowStride = view.rowStride / 2;
  }
  return view;
}

// The first sample outside [0, limit] in raster order, if any.
struct OutOfRange {
  bool found = false;
  int64_t value = 0;  // as the array holds it (uint64 above INT64_MAX shows as that)
  bool huge = false;  // an unsigned 64-bit value above INT64_MAX
  int32_t row = 0;
  int32_t column = 0;
};

// Copies the samples of `view` into out (row-major) as uint16 or uint32
// (Out), finding the first one outside [0, limit]. Reads go through memcpy:
// a strided or foreign buffer need not be aligned.
template <typename In, typename Out>
OutOfRange ConvertTyped(Out* out, const IntegerArray& view, uint64_t limit, const edgeseg::CancelToken* cancel) {
  OutOfRange bad;
  const auto width = static_cast<std::size_t>(view.width);
  for (int32_t row = 0; row < view.height; ++row) {
    if (row % 64 == 0) edgeseg::ThrowIfCancelled(cancel);
    const char* source = view.data + static_cast<int64_t>(row) * view.rowStride;
    Out* target = out + static_cast<std::size_t>(row) * width;
    for (int32_t column = 0; column < view.width; ++column) {
      In value;
      std::memcpy(&value, source + static_cast<int64_t>(column) * view.columnStride, sizeof value);
      bool outside = false;
      if constexpr (std::is_signed_v<In>)
        outside = value < 0 || static_cast<uint64_t>(value) > limit;
      else
        outside = static_cast<uint64_t>(value) > limit;
      if (outside && !bad.found) {
        bad.found = true;
        bad.value = static_cast<int64_t>(value);
        if constexpr (!std::is_signed_v<In>) bad.huge = static_cast<uint64_t>(value) > INT64_MAX;
        bad.row = row;
        bad.column = column;
      }
      target[column] = static_cast<Out>(value);
    }
    if (bad.found) break;
  }
  return bad;
}

template <typename Out>
OutOfRange Convert(Out* out, const IntegerArray& view, uint64_t limit, const edgeseg::CancelToken* cancel = nullptr) {
  const bool isSigned = view.kind == 'i';
  switch (view.itemSize) {
    case 1:
      return isSigned ? ConvertTyped<int8_t>(out, view, limit, cancel)
                      : ConvertTyped<uint8_t>(out, view, limit, cancel);
    case 2:
      return isSigned ? ConvertTyped<int16_t>(out, view, limit, cancel)
                      : ConvertTyped<uint16_t>(out, view, limit, cancel);
    case 4:
      return isSigned ? ConvertTyped<int32_t>(out, view, limit, cancel)
                      : ConvertTyped<uint32_t>(out, view, limit, cancel);
    case 8:
      return isSigned ? ConvertTyped<int64_t>(out, view, limit, cancel)
                      : ConvertTyped<uint64_t>(out, view, limit, cancel);
    default: throw py::type_error("unsupported integer size: " + std::to_string(view.itemSize) + " bytes");
  }
}

[[noreturn]] void ThrowOutOfRange(const OutOfRange& bad, const char* what, uint64_t limit) {
  const bool negative = bad.value < 0 && !bad.huge;
  const std::string value = bad.huge ? std::to_string(static_cast<uint64_t>(bad.value)) : std::to_string(bad.value);
  throw py::value_error(std::string(what) + " holds " + (negative ? "the negative value " : "") + value + " at row " +
                        std::to_string(bad.row) + ", column " + std::to_string(bad.column) + ": values must be 0 to " +
                        std::to_string(limit));
}

// An image as the analysis reads it: row-major uint16, either the caller's
// array itself or a converted copy.
struct Uint16Image {
  const uint16_t* samples = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  LargeArray<uint16_t> copy;
};

// Call with the GIL released: reads the array's buffer only.
Uint16Image TakeImage(const IntegerArray& view, const edgeseg::CancelToken* cancel = nullptr) {
  Uint16Image image;
  image.width = view.width;
  image.height = view.height;
  if (view.rowMajorUint16) {
    image.samples = reinterpret_cast<const uint16_t*>(view.data);
    return image;
  }
  image.copy = LargeArray<uint16_t>(static_cast<std::size_t>(view.width) * static_cast<std::size_t>(view.height));
  const OutOfRange bad = Convert(image.copy.data(), view, UINT16_MAX, cancel);
  if (bad.found) ThrowOutOfRange(bad, "image", UINT16_MAX);
  image.samples = image.copy.data();
  return image;
}

// A numpy array over memory a LargeArray owns; the array keeps it alive.
template <typename T>
py::array OwnedArray(LargeArray<T>&& block, std::vector<py::ssize_t> shape) {
  auto* owner = new LargeArray<T>(std::move(block));
  py::capsule capsule(owner, [](void* p) { delete static_cast<LargeArray<T>*>(p); });
  return py::array_t<T>(shape, owner->data(), capsule);
}

py::dict StatsDict(const edgeseg::gradient::GradientStats& stats) {
  py::array_t<int64_t> histogram(edgeseg::gradient::kHistogramBins);
  std::copy(std::begin(stats.Histogram), std::end(stats.Histogram), histogram.mutable_data());
  py::dict d;
  d["min"] = stats.Min;
  d["max"] = stats.Max;
  d["mean"] = stats.Mean;
  d["std"] = stats.StdDev;
  d["percentile1"] = stats.Percentile1;
  d["percentile99"] = stats.Percentile99;
  d["peak_count"] = stats.PeakCount;
  d["peak_position"] = stats.PeakPosition;
  d["sample_count"] = stats.SampleCount;
  d["histogram"] = histogram;
  return d;
}

// The pixels of the largest region of labels 1..count.
uint64_t LargestRegionPixels(const uint32_t* labels, std::size_t pixels, uint32_t count) {
  std::vector<uint64_t> areas(std::size_t{count} + 1);
  for (std::size_t i = 0; i < pixels; ++i) ++areas[labels[i]];
  return count == 0 ? 0 : *std::max_element(areas.begin() + 1, areas.end());
}

// segment(image, threads, threshold, min_size) -> (labels, threshold,
// region_count, stats, warnings): the warnings are the command's own about
// the threshold (none for a threshold given). threads 0 takes the library's
// default; threshold None the automatic one. An array whose rows are uint16
// samples is read through its row stride, a slice of it too; any other is
// converted first.
py::tuple Segment(const py::array& array, int32_t threads, std::optional<float> threshold, uint32_t minSize) {
  // No pixel limit: the command's (kMostPixels) comes from its BMP previews,
  // which segment() does not write. What refuses an image is the memory.
  const IntegerArray view = ViewIntegerArray(array, "image", 4);
  const uint64_t pixels = static_cast<uint64_t>(view.width) * static_cast<uint64_t>(view.height);
  // The labels, and the packed copy where the array is not read in place
  // through its row stride. Sides below 2^31 keep pixels below 2^62: the
  // bytes are counted saturated, where 6 bytes a pixel would wrap.
  const uint64_t perPixel = view.uint16RowStride != 0 ? 4 : 6;
  CheckMemory(pixels > UINT64_MAX / perPixel ? UINT64_MAX : pixels * perPixel,
              "segmenting a " + std::to_string(view.height) + " x " + std::to_string(view.width) + " image");
  Interruption interruption;
  edgeseg::Segmentation result = Interruptible(
      [&](const edgeseg::CancelToken* cancel) {
        edgeseg::SegmentOptions options;
        // The package allows any count; more than the most run as the most.
        options.threads = std::min(threads, edgeseg::kMostThreads);
        options.cancel = cancel;
        options.threshold = threshold;
        options.minSize = minSize;
        if (view.uint16RowStride != 0) {
          return edgeseg::Segment(edgeseg::ImageView{reinterpret_cast<const uint16_t*>(view.data), view.width,
                                                     view.height, view.uint16RowStride},
                                  options);
        }
        const Uint16Image image = TakeImage(view, cancel);
        return edgeseg::Segment(edgeseg::ImageView{image.samples, image.width, image.height, image.width}, options);
      },
      interruption);
  if (interruption.happened) throw py::error_already_set();
  std::string degenerate;
  if (!threshold) {
    py::gil_scoped_release release;
    const uint64_t largest = LargestRegionPixels(result.labels.data(), pixels, result.analysis.regionCount);
    degenerate =
        edgeseg::engine::DegenerateThresholdWarning(result.analysis.stats, result.analysis.threshold, largest, pixels);
  }
  py::list warnings;
  if (!degenerate.empty()) warnings.append(py::str(degenerate));
  py::array labels = OwnedArray(std::move(result.labels), {result.height, result.width});
  return py::make_tuple(labels, result.analysis.threshold, result.analysis.regionCount,
                        StatsDict(result.analysis.stats), warnings);
}

// Region table of labels 1..count in one raster pass: area, bounding box
// (first row, first column, last row + 1, last column + 1) and centroid
// (row, column), as numpy arrays.
py::dict RegionTable(const py::array& array, uint32_t count, const py::object& imageObject) {
  if (!py::isinstance<py::array_t<uint32_t>>(array) || array.ndim() != 2 || (array.flags() & kCContiguous) == 0 ||
      (array.flags() & kAligned) == 0) {
    throw py::type_error("labels must be a C-contiguous 2-D uint32 array");
  }
  const int64_t height = array.shape(0);
  const int64_t width = array.shape(1);
  const auto* labels = static_cast<const uint32_t*>(array.data());
  if (static_cast<uint64_t>(count) > static_cast<uint64_t>(height * width)) {
    throw py::value_error("region_count " + std::to_string(count) + " is more than the labels' pixels");
  }
  const uint16_t* image = nullptr;
  py::array imageArray;
  if (!imageObject.is_none()) {
    imageArray = py::reinterpret_borrow<py::array>(imageObject);
    if (!py::isinstance<py::array_t<uint16_t>>(imageArray) || imageArray.ndim() != 2 ||
        (imageArray.flags() & kCContiguous) == 0 || (imageArray.flags() & kAligned) == 0 ||
        imageArray.shape(0) != height || imageArray.shape(1) != width) {
      throw py::type_error("image must be a C-contiguous 2-D uint16 array of the labels' shape");
    }
    image = static_cast<const uint16_t*>(imageArray.data());
  }
  if (height > INT32_MAX || width > INT32_MAX || height < 1 || width < 1) {
    throw py::value_error("labels must have 1 to 2147483647 rows and columns");
  }
  edgeseg::regions::RegionTable t;
  try {
    py::gil_scoped_release release;
    t = edgeseg::regions::MakeRegionTable(labels, image, static_cast<int32_t>(width), static_cast<int32_t>(height),
                                          count);
  } catch (const std::invalid_argument&) {
    throw py::value_error("labels hold a value above region_count " + std::to_string(count));
  }
  const auto column = [](const auto& values) {
    using T = typename std::decay_t<decltype(values)>::value_type;
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
  };
  const auto widened = [](const std::vector<uint16_t>& values) {
    py::array_t<int64_t> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
  };
  py::dict table;
  table["label"] = column(t.label);
  table["area"] = column(t.area);
  table["bbox-0"] = column(t.minRow);
  table["bbox-1"] = column(t.minColumn);
  table["bbox-2"] = column(t.endRow);
  table["bbox-3"] = column(t.endColumn);
  table["centroid-0"] = column(t.centroidRow);
  table["centroid-1"] = column(t.centroidColumn);
  table["centroid_x"] = column(t.centroidColumn);
  table["centroid_y"] = column(t.centroidRow);
  if (t.hasIntensity) {
    table["intensity_mean"] = column(t.intensityMean);
    table["intensity_min"] = widened(t.intensityMin);
    table["intensity_max"] = widened(t.intensityMax);
  }
  table["boundary_pixels"] = column(t.boundaryPixels);
  return table;
}

// One preview painted row by row as BGR0 (4 bytes a pixel, as the BMP
// files hold them) by the engine's painter and stored as RGB: the previews'
// colours are the files' colours.
py::array RgbPicture(edgeseg::display::Preview preview, const edgeseg::display::PreviewSource& source) {
  edgeseg::display::PreviewPainter painter(preview, source);
  const int32_t width = painter.Width();
  const int32_t height = painter.Height();
  py::array_t<uint8_t> rgb({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width), py::ssize_t{3}});
  uint8_t* out = rgb.mutable_data();
  {
    py::gil_scoped_release release;
    std::vector<uint8_t> row(static_cast<std::size_t>(width) * 4);
    for (int32_t r = 0; r < height; ++r) {
      painter.Paint(row.data(), r, 0, width);
      uint8_t* target = out + static_cast<std::size_t>(r) * static_cast<std::size_t>(width) * 3;
      for (std::size_t c = 0; c < static_cast<std::size_t>(width); ++c) {
        target[3 * c + 0] = row[4 * c + 2];
        target[3 * c + 1] = row[4 * c + 1];
        target[3 * c + 2] = row[4 * c + 0];
      }
    }
  }
  return rgb;
}

// Refuses labels that are not a C-contiguous 2-D uint32 array of the image's shape.
void CheckLabelsOf(const IntegerArray& view, const py::array& labelArray) {
  if (!py::isinstance<py::array_t<uint32_t>>(labelArray) || labelArray.ndim() != 2 ||
      (labelArray.flags() & kCContiguous) == 0 || (labelArray.flags() & kAligned) == 0) {
    throw py::type_error("labels must be a C-contiguous 2-D uint32 array");
  }
  if (labelArray.shape(0) != view.height || labelArray.shape(1) != view.width) {
    throw py::value_error("labels and image differ in shape");
  }
}

// previews(image, labels, gradient_min, gradient_max) -> (input, regions,
// gradient) RGB arrays.
py::tuple Previews(const py::array& array, const py::array& labelArray, float gradientMin, float gradientMax) {
  const IntegerArray view = ViewIntegerArray(array, "image", 4);
  CheckLabelsOf(view, labelArray);
  Uint16Image image;
  {
    py::gil_scoped_release release;
    image = TakeImage(view);
  }
  edgeseg::display::PreviewSource source =
      edgeseg::display::ImageSource(image.samples, view.width, view.height, gradientMin, gradientMax);
  source.labels = edgeseg::regions::LabelRows(static_cast<const uint32_t*>(labelArray.data()), view.width, view.height);
  return py::make_tuple(RgbPicture(edgeseg::display::Preview::kInput, source),
                        RgbPicture(edgeseg::display::Preview::kRegions, source),
                        RgbPicture(edgeseg::display::Preview::kGradient, source));
}

// overlay(image, labels) -> (height, width, 3) RGB array: the image in grey
// with every region's outline in its palette colour.
py::array Overlay(const py::array& array, const py::array& labelArray) {
  const IntegerArray view = ViewIntegerArray(array, "image", 4);
  CheckLabelsOf(view, labelArray);
  py::array_t<uint8_t> rgb(
      {static_cast<py::ssize_t>(view.height), static_cast<py::ssize_t>(view.width), py::ssize_t{3}});
  uint8_t* out = rgb.mutable_data();
  const auto* labels = static_cast<const uint32_t*>(labelArray.data());
  {
    py::gil_scoped_release release;
    Uint16Image image = TakeImage(view);
    edgeseg::display::PaintOverlay(out, image.samples, labels, view.width, view.height);
  }
  return rgb;
}

// What the package's readers give: the samples, and the warnings the
// command gives for the same file, for the package to pass on.
py::tuple ImageWithWarnings(LargeArray<uint16_t>&& block, const edgeseg::imagefile::InputImage& input) {
  py::list warnings;
  for (const std::string& line : input.warnings) warnings.append(py::str(line));
  if (input.bits != 8) return py::make_tuple(OwnedArray(std::move(block), {input.height, input.width}), warnings);
  // An 8-bit file keeps its own sample type.
  const std::size_t count = static_cast<std::size_t>(input.width) * static_cast<std::size_t>(input.height);
  LargeArray<uint8_t> bytes(count);
  {
    py::gil_scoped_release release;
    for (std::size_t i = 0; i < count; ++i) bytes.data()[i] = static_cast<uint8_t>(block.data()[i]);
    block = LargeArray<uint16_t>();
  }
  return py::make_tuple(OwnedArray(std::move(bytes), {input.height, input.width}), warnings);
}

// The command's reading of a file (imagefile/input.h) into an array: its
// refusals raise ValueError with the command's reason, its failed reads
// OSError (from the file layer) or ValueError (a value above 2147483647).
template <typename Read>
py::tuple ReadAsTheCommand(const Read& read) {
  LargeArray<uint16_t> block;
  edgeseg::imagefile::InputImage input;
  {
    py::gil_scoped_release release;
    input = read([&block](const edgeseg::imagefile::InputRoom& room) {
      // Only the pages the reading touches take memory.
      block = LargeArray<uint16_t>::Reserved(std::max<std::size_t>(room.samples, 1));
      return block.data();
    });
  }
  if (!input.refusal.empty()) throw py::value_error(input.refusal);
  return ImageWithWarnings(std::move(block), input);
}

// read_text_image(path) -> (uint16 array, warnings): the file read as a
// text image whatever its first bytes.
py::tuple ReadTextImage(const std::string& path) {
  return ReadAsTheCommand([&path](const edgeseg::imagefile::InputBuffer& into) {
    return edgeseg::imagefile::ReadTextInput(edgeseg::OpenInputFile(path), into);
  });
}

// write_text_image(path, array): any 2-D integer array of values 0 to
// 4294967295, written as WriteRoiText writes labels.
// The values of an array view as uint32, or ValueError naming the first
// one out of range (name: the argument's name). Needs no GIL.
LargeArray<uint32_t> Uint32Values(const IntegerArray& view, const char* name) {
  LargeArray<uint32_t> values(static_cast<std::size_t>(view.width) * static_cast<std::size_t>(view.height));
  const OutOfRange bad = Convert(values.data(), view, UINT32_MAX);
  if (bad.found) ThrowOutOfRange(bad, name, UINT32_MAX);
  return values;
}

void WriteTextImage(const std::string& path, const py::array& array) {
  const IntegerArray view = ViewIntegerArray(array, "array", 1);
  py::gil_scoped_release release;
  const LargeArray<uint32_t> values = Uint32Values(view, "array");
  edgeseg::textimage::WriteRoiText(path, values.data(), view.width, view.height);
}

// What run() and its worker share: the worker may outlive the call.
struct RunCall {
  std::string inputPath;
  std::string outputName;
  int32_t threads = 0;
  bool wantLabels = false;
  bool labelText = true;
  std::optional<float> threshold;
  uint32_t minSize = edgeseg::kRegionSizeLimit;
  std::string labelsPath;
  std::string tablePath;
  std::string overlayPath;
  std::optional<edgeseg::imagefile::FloatScale> scale;
  edgeseg::driver::PreviewFormat previews = edgeseg::driver::PreviewFormat::kBmp;
  LargeArray<uint32_t> labels;
  int32_t width = 0;
  int32_t height = 0;
  // RunControl::leavable.
  std::shared_ptr<std::atomic<bool>> leavable = std::make_shared<std::atomic<bool>>(false);
};

// run(input, output, threads, labels, label_text, cancel, threshold, min_size) -> (status,
// message, reason, warnings, threshold, region_count, labels or None). With
// labels set, a successful run also returns its region labels (uint32);
// with label_text unset, only the previews are written. With a CancelToken
// of the caller's, signals are left to the caller, who stops the run by
// requesting the token; otherwise Ctrl-C raises KeyboardInterrupt with
// `committed` set. What the run still holds once it is decided (the pages
// of its unnamed files, or of the files it replaced) is released on a
// thread of its own when the call is interrupted or stopped.
py::tuple Run(const std::string& inputPath, const std::string& outputName, int32_t threads, bool wantLabels,
              bool labelText, std::shared_ptr<edgeseg::CancelToken> token, std::optional<float> threshold,
              uint32_t minSize, const std::string& labelsPath, const std::string& tablePath,
              const std::string& previews, const std::string& overlayPath,
              std::optional<std::pair<double, double>> scale) {
  auto call = std::make_shared<RunCall>();
  call->inputPath = inputPath;
  call->outputName = outputName;
  call->threads = threads;
  call->wantLabels = wantLabels;
  call->labelText = labelText;
  call->threshold = threshold;
  call->minSize = minSize;
  call->labelsPath = labelsPath;
  call->tablePath = tablePath;
  call->overlayPath = overlayPath;
  if (scale) call->scale = edgeseg::imagefile::FloatScale{scale->first, scale->second};
  if (previews == "bmp") {
    call->previews = edgeseg::driver::PreviewFormat::kBmp;
  } else if (previews == "png") {
    call->previews = edgeseg::driver::PreviewFormat::kPng;
  } else if (previews == "none") {
    call->previews = edgeseg::driver::PreviewFormat::kNone;
  } else {
    throw py::value_error("previews must be 'bmp', 'png' or 'none', not '" + previews + "'");
  }
  Interruption interruption;
  const std::shared_ptr<edgeseg::CancelToken> callers = token;
  edgeseg::driver::RunResult result = Interruptible(
      [call](const edgeseg::CancelToken* cancel) {
        edgeseg::driver::RunControl control;
        control.threads = call->threads;
        control.cancel = cancel;
        control.writeLabelText = call->labelText;
        control.threshold = call->threshold;
        control.minSize = call->minSize;
        control.leavable = call->leavable.get();
        control.labelsPath = call->labelsPath;
        control.tablePath = call->tablePath;
        control.overlayPath = call->overlayPath;
        control.scale = call->scale;
        control.previews = call->previews;
        if (call->wantLabels) {
          control.onLabels = [call](const uint32_t* source, int32_t w, int32_t h) {
            const auto pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
            call->labels = LargeArray<uint32_t>(pixels);
            std::memcpy(call->labels.data(), source, pixels * sizeof(uint32_t));
            call->width = w;
            call->height = h;
          };
        }
        return edgeseg::driver::RunFiles(call->inputPath, call->outputName, control);
      },
      interruption, std::move(token), call->leavable);
  if (result.unreleased) {
    // A run stopped from elsewhere, or a Ctrl-C that came too late to stop
    // it, is answered at once; an interrupt during the release of a
    // finished run's replaced files comes after its commit.
    if (interruption.happened || (callers && callers->Requested())) {
      ReleaseElsewhere(std::move(result.unreleased), false);
    } else if (!callers) {
      if (ReleaseElsewhere(std::move(result.unreleased), true)) interruption.happened = true;
    } else {
      py::gil_scoped_release release;
      result.unreleased.reset();
    }
  }
  if (interruption.happened) RaiseInterruption(!interruption.granted && result.status == edgeseg::driver::kSuccess);
  py::object labelArray = py::none();
  if (result.status == edgeseg::driver::kSuccess && call->labels.data() != nullptr) {
    labelArray = OwnedArray(std::move(call->labels), {call->height, call->width});
  }
  py::list warnings;
  for (const std::string& line : result.warnings) warnings.append(py::str(line));
  py::tuple outcome = py::make_tuple(result.status, result.message, result.reason, warnings, result.analysis.threshold,
                                     result.analysis.regionCount, labelArray);
  // A signal that came since the last check is raised here, where what the
  // run did is still known, rather than once the call has returned.
  if (PyErr_CheckSignals() != 0) RaiseInterruption(result.status == edgeseg::driver::kSuccess);
  return outcome;
}

// read_image(path) -> (uint16 array, warnings) of any file the command
// reads: TIFF, PNG and PGM by their signature, anything else as a text image.
// With scale (low, high), a floating-point TIFF is mapped onto 0..4095.
py::tuple ReadImage(const std::string& path, std::optional<std::pair<double, double>> scale) {
  std::optional<edgeseg::imagefile::FloatScale> map;
  if (scale) map = edgeseg::imagefile::FloatScale{scale->first, scale->second};
  return ReadAsTheCommand([&path, &map](const edgeseg::imagefile::InputBuffer& into) {
    return edgeseg::imagefile::ReadInput(path, into, 1, nullptr, map ? &*map : nullptr);
  });
}

// _detect_format(head) -> the format whose signature starts head, the
// file's first _SIGNATURE_BYTES bytes, as the command tells formats apart
// (imagefile/detect.h): "TIFF", "PNG", "PGM", "PPM", "PBM", "PAM", "JPEG",
// "BMP", "GIF", "WebP" or "NPY"; None for a text image.
std::optional<std::string> DetectFormatOf(const py::bytes& head) {
  using edgeseg::imagefile::Format;
  const std::string_view bytes = head;
  switch (edgeseg::imagefile::DetectFormat(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) {
    case Format::kText: return std::nullopt;
    case Format::kTiff: return "TIFF";
    case Format::kPng: return "PNG";
    case Format::kPgm: return "PGM";
    case Format::kPpm: return "PPM";
    case Format::kPbm: return "PBM";
    case Format::kPam: return "PAM";
    case Format::kJpeg: return "JPEG";
    case Format::kBmp: return "BMP";
    case Format::kGif: return "GIF";
    case Format::kWebp: return "WebP";
    case Format::kNpy: return "NPY";
  }
  return std::nullopt;
}

// Raised, with the GIL released, when a stack would need more memory than
// the system can still give; MemoryError once the GIL is back.
struct StackTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// read_stack(path, threads) -> (array of (pages, height, width), warnings,
// pixel size as (width, height, unit, spacing) or None), decoded on
// `threads` threads (0: the library's default):
// every page through the one reader (imagefile/input.h), uint8 for an
// 8-bit file and uint16 otherwise, each page copied into the stack from the
// reader's one page buffer.
//
// _read_stack_pages(path, first, last, threads) -> (array of the pages from
// first to one before last, or to the end, that the stack holds; its
// warnings as (page from 0, line); pixel size; the stack's page count): the
// same reader for a part of a stack, so that tasks elsewhere share its
// pages, each decoding only its own.
py::tuple ReadStackPages(const std::string& path, int64_t first, int64_t last, int32_t threads) {
  if (first < 0 || last < first) throw py::value_error("pages must run from first to last, from 0");
  const edgeseg::imagefile::PageRange range{first, last};
  LargeArray<uint8_t> bytes;
  LargeArray<uint16_t> words;
  edgeseg::imagefile::InputStack stack;
  std::size_t pagePixels = 0;
  int64_t held = 0;
  try {
    py::gil_scoped_release release;
    stack = edgeseg::imagefile::ReadInputStack(
        path,
        [&](const edgeseg::imagefile::StackShape& shape) {
          pagePixels = static_cast<std::size_t>(shape.width) * static_cast<std::size_t>(shape.height);
          held = std::max<int64_t>(std::min<int64_t>(range.last, shape.pages) - range.first, 0);
          const uint64_t count = uint64_t{pagePixels} * static_cast<uint64_t>(held);
          const uint64_t need = count * (shape.bits == 8 ? 1 : 2);
          if (const uint64_t available = AvailableMemory(); need > available) {
            throw StackTooLarge("a stack of " + std::to_string(shape.pages) + " pages of " +
                                std::to_string(shape.width) + " x " + std::to_string(shape.height) + " pixels needs " +
                                std::to_string(need >> 20) + " MiB of memory; " + std::to_string(available >> 20) +
                                " MiB are available");
          }
          if (shape.bits == 8) {
            bytes = LargeArray<uint8_t>::Reserved(std::max<std::size_t>(static_cast<std::size_t>(count), 1));
          } else {
            words = LargeArray<uint16_t>::Reserved(std::max<std::size_t>(static_cast<std::size_t>(count), 1));
          }
        },
        [&](int32_t page, const uint16_t* samples) {
          const std::size_t at = static_cast<std::size_t>(page - range.first) * pagePixels;
          if (bytes.data() != nullptr) {
            for (std::size_t i = 0; i < pagePixels; ++i) bytes.data()[at + i] = static_cast<uint8_t>(samples[i]);
          } else {
            std::copy(samples, samples + pagePixels, words.data() + at);
          }
        },
        threads > 0 ? std::min(threads, edgeseg::kMostThreads) : edgeseg::DefaultThreads(), range);
  } catch (const StackTooLarge& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
    throw py::error_already_set();
  }
  if (!stack.refusal.empty()) throw py::value_error(stack.refusal);
  py::list warnings;
  for (const edgeseg::imagefile::PageWarning& warning : stack.pageWarnings) {
    warnings.append(py::make_tuple(warning.page, py::str(warning.line)));
  }
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(held), stack.shape.height, stack.shape.width};
  const edgeseg::imagefile::PixelSize& size = stack.pixelSize;
  py::object pixel = py::none();
  if (size.Known()) pixel = py::make_tuple(size.width, size.height, size.unit, size.spacing);
  py::object array =
      bytes.data() != nullptr ? OwnedArray(std::move(bytes), shape) : OwnedArray(std::move(words), shape);
  return py::make_tuple(array, warnings, pixel, stack.shape.pages);
}

py::tuple ReadStack(const std::string& path, int32_t threads) {
  const py::tuple part = ReadStackPages(path, 0, INT64_MAX, threads);
  py::list warnings;
  std::vector<edgeseg::imagefile::PageWarning> tagged;
  for (const py::handle item : part[1].cast<py::list>()) {
    const py::tuple pair = item.cast<py::tuple>();
    tagged.push_back(edgeseg::imagefile::PageWarning{pair[0].cast<int64_t>(), pair[1].cast<std::string>()});
  }
  for (const std::string& line : edgeseg::imagefile::FormatPageWarnings(tagged)) warnings.append(py::str(line));
  return py::make_tuple(part[0], warnings, part[2]);
}

// write_labels_tiff(path, labels, pages, pixel_size): labels as a 16- or
// 32-bit greyscale TIFF, a stack of `pages` when the 2-D array holds their
// rows one page after the other, calibrated by pixel_size (width, height,
// unit, spacing) as read_stack gives it; returns the warnings of its placing, for the
// package to pass on.
py::list WriteLabelsTiff(const std::string& path, const py::array& array, int32_t pages,
                         std::optional<std::tuple<double, double, std::string, double>> pixel) {
  const IntegerArray view = ViewIntegerArray(array, "labels", 1);
  if (pages < 1 || view.height % pages != 0) throw py::value_error("labels hold no whole pages");
  edgeseg::imagefile::PixelSize size;
  if (pixel) std::tie(size.width, size.height, size.unit, size.spacing) = *pixel;
  std::vector<std::string> told;
  {
    py::gil_scoped_release release;
    const LargeArray<uint32_t> values = Uint32Values(view, "labels");
    told = edgeseg::imagefile::WriteLabelsTiff(path, values.data(), view.width, view.height / pages, size, pages);
  }
  py::list warnings;
  for (const std::string& line : told) warnings.append(py::str(line));
  return warnings;
}

// A file written apart from its final name and put in place by commit(),
// through the directory checked when it was made (base/file_io.h's
// OutputFile): the package's own writers place their files as the command
// places its outputs. Without commit(), discard() (or the object's end)
// removes what was written, and an earlier file at the name stays.
class OutputFileHandle {
 public:
  explicit OutputFileHandle(const std::string& path) : file_(std::make_unique<edgeseg::OutputFile>(path)) {}

  int Fileno() const { return Open().fd(); }

  // Puts the file in place; returns the warnings of its placing.
  py::list Commit() {
    edgeseg::OutputFile& file = Open();
    {
      py::gil_scoped_release release;
      file.Commit();
    }
    py::list warnings;
    for (const std::string& line : file.warnings()) warnings.append(py::str(line));
    file_.reset();
    return warnings;
  }

  void Discard() { file_.reset(); }

 private:
  edgeseg::OutputFile& Open() const {
    if (!file_) throw py::value_error("the output file was already committed or discarded");
    return *file_;
  }

  std::unique_ptr<edgeseg::OutputFile> file_;
};

// The steps of the chunked analysis (edgeseg.dask) that need the library's
// own arithmetic: the gradient of a tile, the histogram of part of it, and
// the threshold of a histogram reduced over the chunks.

// _chunk_gradient_summary(pixels, top, left, bottom, right) -> (histogram,
// min, max, first): of the gradient samples [top:bottom, left:right] of the
// pixels' gradient grid alone (for an empty part: no counts, and min and max
// are first's), and the grid's sample (0, 0). The gradient is made a few rows at a time (RobertsGradientRow) and
// never held whole. GradientSummary counts its grid's interior only, so each
// strip is given a frame of copies of the part's first sample, which move
// neither the minimum nor the maximum; the strips' histograms add up.
py::tuple ChunkGradientSummary(const py::array& array, int64_t top, int64_t left, int64_t bottom, int64_t right) {
  const IntegerArray view = ViewIntegerArray(array, "pixels", 1);
  if (view.height < 2 || view.width < 2 || top < 0 || left < 0 || bottom < top || right < left ||
      bottom > view.height - 1 || right > view.width - 1) {
    throw py::value_error("the part must be a rectangle of the pixels' gradient grid");
  }
  const int64_t columns = right - left;
  py::array_t<int64_t> histogram(edgeseg::gradient::kHistogramBins);
  int64_t* counts = histogram.mutable_data();
  std::fill_n(counts, edgeseg::gradient::kHistogramBins, int64_t{0});
  float low = 0.0f;
  float high = 0.0f;
  float first = 0.0f;
  {
    py::gil_scoped_release release;
    const Uint16Image image = TakeImage(view);
    const auto row = [&](int64_t y) { return image.samples + y * image.width; };
    edgeseg::gradient::RobertsGradientRow(&first, row(0), row(1), 1);
    float corner = first;
    if (bottom > top && right > left) {
      edgeseg::gradient::RobertsGradientRow(&corner, row(top) + left, row(top + 1) + left, 1);
    }
    constexpr int64_t kStrip = 128;
    const int64_t framedWidth = columns + 2;
    std::vector<float> framed(static_cast<std::size_t>((kStrip + 2) * framedWidth));
    low = corner;
    high = corner;
    for (int64_t y = top; y < bottom && right > left; y += kStrip) {
      const int64_t rows = std::min(kStrip, bottom - y);
      std::fill(framed.begin(), framed.end(), corner);
      for (int64_t r = 0; r < rows; ++r) {
        edgeseg::gradient::RobertsGradientRow(framed.data() + (r + 1) * framedWidth + 1, row(y + r) + left,
                                              row(y + r + 1) + left, static_cast<std::size_t>(columns));
      }
      const edgeseg::gradient::GradientStats stats = edgeseg::gradient::GradientSummary(
          framed.data(), static_cast<int32_t>(framedWidth), static_cast<int32_t>(rows + 2));
      for (int k = 0; k < edgeseg::gradient::kHistogramBins; ++k) counts[k] += stats.Histogram[k];
      low = std::min(low, stats.Min);
      high = std::max(high, stats.Max);
    }
  }
  return py::make_tuple(histogram, low, high, first);
}

// _select_threshold(histogram) -> the threshold SelectThreshold picks from
// 4096 bin counts (the peak is the lowest bin of the largest count).
float SelectThresholdOf(const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& histogram) {
  if (histogram.ndim() != 1 || histogram.shape(0) != edgeseg::gradient::kHistogramBins) {
    throw py::value_error("the histogram must hold " + std::to_string(edgeseg::gradient::kHistogramBins) + " bins");
  }
  edgeseg::gradient::GradientStats stats;
  std::copy_n(histogram.data(), edgeseg::gradient::kHistogramBins, stats.Histogram);
  const int64_t* peak = std::max_element(std::begin(stats.Histogram), std::end(stats.Histogram));
  stats.PeakCount = *peak;
  stats.PeakPosition = static_cast<float>(peak - std::begin(stats.Histogram));
  return edgeseg::engine::SelectThreshold(stats);
}

// _threshold_warning(histogram, threshold, largest, pixels) -> the warning
// segment() gives for an automatic threshold ("" for none), from the
// histogram summed over the chunks, the pixels of the largest region and
// the image's pixels.
std::string ThresholdWarningOf(const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& histogram,
                               float threshold, uint64_t largest, uint64_t pixels) {
  if (histogram.ndim() != 1 || histogram.shape(0) != edgeseg::gradient::kHistogramBins) {
    throw py::value_error("the histogram must hold " + std::to_string(edgeseg::gradient::kHistogramBins) + " bins");
  }
  edgeseg::gradient::GradientStats stats;
  std::copy_n(histogram.data(), edgeseg::gradient::kHistogramBins, stats.Histogram);
  return edgeseg::engine::DegenerateThresholdWarning(stats, threshold, largest, pixels);
}

// ---- The chunk steps of edgeseg.dask (engine/chunked.h): each takes one
// chunk's pixels or the filled masks of it and its neighbours, and the
// chunk's place: rows (first row of the chunks above, the chunk's first row,
// one past its last, one past the last of those below) and columns alike,
// and the image's height and width.

using RowsOrColumns = std::array<int32_t, 4>;
using FilledMask = py::array_t<uint64_t, py::array::c_style | py::array::forcecast>;

edgeseg::engine::ChunkGrid ChunkGridOf(const RowsOrColumns& rows, const RowsOrColumns& columns, int32_t height,
                                       int32_t width) {
  edgeseg::engine::ChunkGrid grid;
  grid.rows = rows;
  grid.columns = columns;
  grid.imageHeight = height;
  grid.imageWidth = width;
  return grid;
}

// The chunk's edge components from its pixels with the next row and column.
edgeseg::engine::ChunkComponents ComponentsOfPixels(const py::array& array, const edgeseg::engine::ChunkGrid& grid,
                                                    float threshold) {
  const IntegerArray view = ViewIntegerArray(array, "pixels", 1);
  const int32_t down = grid.rows[2] < grid.imageHeight ? 1 : 0;
  const int32_t right = grid.columns[2] < grid.imageWidth ? 1 : 0;
  if (view.height != grid.Height() + down || view.width != grid.Width() + right) {
    throw py::value_error("the pixels are not the chunk's with the image's next row and column");
  }
  py::gil_scoped_release release;
  Uint16Image image;
  int64_t stride = view.uint16RowStride;
  if (stride == 0) {
    image = TakeImage(view);
    stride = image.width;
  } else {
    image.samples = reinterpret_cast<const uint16_t*>(view.data);
  }
  try {
    return edgeseg::engine::ChunkEdgeComponents(image.samples, stride, grid, threshold);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

template <typename T>
py::array_t<T> ArrayOf(const T* values, std::size_t count) {
  py::array_t<T> array(static_cast<py::ssize_t>(count));
  std::copy_n(values, count, array.mutable_data());
  return array;
}

// _chunk_faces(pixels, rows, columns, height, width, threshold) -> (top,
// bottom, left, right, count, framed): the chunk's edge components on its
// four faces (uint32, 0 on edges), how many there are, and those on the
// gradient grid's frame (rows 0 and height - 2, columns 0 and width - 2),
// sorted, each once.
py::tuple ChunkFaces(const py::array& pixels, const RowsOrColumns& rows, const RowsOrColumns& columns, int32_t height,
                     int32_t width, float threshold) {
  const auto grid = ChunkGridOf(rows, columns, height, width);
  const auto components = ComponentsOfPixels(pixels, grid, threshold);
  const int64_t h = grid.Height();
  const int64_t w = grid.Width();
  std::vector<uint32_t> top(static_cast<std::size_t>(w)), bottom(static_cast<std::size_t>(w));
  std::vector<uint32_t> left(static_cast<std::size_t>(h)), right(static_cast<std::size_t>(h));
  std::vector<bool> seen(static_cast<std::size_t>(components.count) + 1, false);
  {
    py::gil_scoped_release release;
    // The labels a strip of the numbering at a time: the faces and the
    // frame's rows and columns are all they are read for.
    const int32_t strip = components.numbering.StripRows();
    std::vector<uint32_t> labels(static_cast<std::size_t>(strip) * static_cast<std::size_t>(w));
    const int64_t frameRows[] = {int64_t{0} - grid.rows[1], int64_t{height} - 2 - grid.rows[1]};
    const int64_t frameColumns[] = {int64_t{0} - grid.columns[1], int64_t{width} - 2 - grid.columns[1]};
    for (int32_t first = 0; first < h; first += strip) {
      const int32_t end = static_cast<int32_t>(std::min<int64_t>(first + strip, h));
      components.numbering.Rows(labels.data(), first, end);
      for (int64_t y = first; y < end; ++y) {
        const uint32_t* line = labels.data() + (y - first) * w;
        left[static_cast<std::size_t>(y)] = line[0];
        right[static_cast<std::size_t>(y)] = line[w - 1];
        if (y == 0) std::copy_n(line, w, top.begin());
        if (y == h - 1) std::copy_n(line, w, bottom.begin());
        if (y == frameRows[0] || y == frameRows[1]) {
          for (int64_t x = 0; x < w; ++x) seen[line[x]] = true;
        }
        for (const int64_t column : frameColumns) {
          if (column >= 0 && column < w) seen[line[column]] = true;
        }
      }
    }
  }
  std::vector<uint32_t> framed;
  for (uint32_t l = 1; l <= components.count; ++l) {
    if (seen[l]) framed.push_back(l);
  }
  return py::make_tuple(ArrayOf(top.data(), top.size()), ArrayOf(bottom.data(), bottom.size()),
                        ArrayOf(left.data(), left.size()), ArrayOf(right.data(), right.size()), components.count,
                        ArrayOf(framed.data(), framed.size()));
}

// _chunk_filled(pixels, rows, columns, height, width, threshold, background)
// -> the chunk's filled mask, (chunk height, BitStride(chunk width)) uint64:
// its edges and every component not among background (labels that reach
// the frame).
py::array ChunkFilledMask(const py::array& pixels, const RowsOrColumns& rows, const RowsOrColumns& columns,
                          int32_t height, int32_t width, float threshold,
                          const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& background) {
  const auto grid = ChunkGridOf(rows, columns, height, width);
  const auto components = ComponentsOfPixels(pixels, grid, threshold);
  std::vector<bool> flags(static_cast<std::size_t>(components.count) + 1, false);
  const int64_t* listed = background.data();
  for (py::ssize_t i = 0; i < background.size(); ++i) {
    if (listed[i] < 1 || listed[i] > components.count) throw py::value_error("a background label is not a component");
    flags[static_cast<std::size_t>(listed[i])] = true;
  }
  const int64_t words = edgeseg::regions::BitStride(grid.Width());
  py::array_t<uint64_t> filled({static_cast<py::ssize_t>(grid.Height()), static_cast<py::ssize_t>(words)});
  edgeseg::engine::FilledChunk(filled.mutable_data(), components, grid, flags);
  return filled;
}

// The regions of the chunk's window from the 9 filled masks (None where the
// image has no chunk).
edgeseg::engine::ChunkRegions RegionsOfFilled(const std::vector<std::optional<FilledMask>>& filled,
                                              const edgeseg::engine::ChunkGrid& grid) {
  if (filled.size() != 9) throw py::value_error("the filled masks must be 9, the chunk's and its neighbours'");
  std::array<const uint64_t*, 9> masks{};
  for (std::size_t k = 0; k < 9; ++k) {
    if (!filled[k]) continue;
    const int a = static_cast<int>(k / 3);
    const int b = static_cast<int>(k % 3);
    const FilledMask& mask = *filled[k];
    const int64_t rows = grid.rows[static_cast<std::size_t>(a + 1)] - grid.rows[static_cast<std::size_t>(a)];
    const int64_t words = edgeseg::regions::BitStride(grid.columns[static_cast<std::size_t>(b + 1)] -
                                                      grid.columns[static_cast<std::size_t>(b)]);
    if (mask.ndim() != 2 || mask.shape(0) != rows || mask.shape(1) != words) {
      throw py::value_error("a filled mask does not have its chunk's size");
    }
    masks[k] = mask.data();
  }
  py::gil_scoped_release release;
  try {
    return edgeseg::engine::ChunkRegionLabels(masks, grid);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

// _chunk_pieces(filled, image, rows, columns, height, width) -> (sums,
// faces): per label of the chunk's window, the exact sums of its pixels in
// the chunk (regions::SumRegions, image coordinates; "first" the raster
// index of its first pixel, -1 for none), and the chunk's labels on its four
// faces with their count.
py::tuple ChunkPieces(const std::vector<std::optional<FilledMask>>& filled, const py::array& imageArray,
                      const RowsOrColumns& rows, const RowsOrColumns& columns, int32_t height, int32_t width) {
  const auto grid = ChunkGridOf(rows, columns, height, width);
  const IntegerArray view = ViewIntegerArray(imageArray, "image", 1);
  if (view.height != grid.Height() || view.width != grid.Width()) {
    throw py::value_error("the image is not the chunk's size");
  }
  const auto regions = RegionsOfFilled(filled, grid);
  const int64_t ww = regions.windowWidth;
  const int64_t wh = regions.windowHeight;
  const int64_t h = grid.Height();
  const int64_t w = grid.Width();
  std::vector<uint32_t> top(static_cast<std::size_t>(w)), bottom(static_cast<std::size_t>(w));
  std::vector<uint32_t> left(static_cast<std::size_t>(h)), right(static_cast<std::size_t>(h));
  edgeseg::regions::RegionSums sums;
  {
    py::gil_scoped_release release;
    const Uint16Image image = TakeImage(view);
    // The window's labels a strip of the numbering at a time, with the rows
    // just above and below it (the boundary pixels' neighbours): lines holds
    // the row above in its row 0, the strip from row 1 on, the row below
    // after it; next the strip that follows.
    const int64_t strip = regions.numbering.StripRows();
    std::vector<uint32_t> lines(static_cast<std::size_t>((strip + 2) * ww));
    std::vector<uint32_t> next(static_cast<std::size_t>(strip * ww));
    regions.numbering.Rows(next.data(), 0, static_cast<int32_t>(std::min(strip, wh)));
    bool first = true;
    int64_t previous = 0;  // rows of the strip before
    for (int64_t a = 0; a < wh; a += strip) {
      const int64_t n = std::min(strip, wh - a);
      const int64_t b = a + n;
      if (previous > 0) std::copy_n(lines.data() + previous * ww, ww, lines.data());
      std::copy_n(next.data(), n * ww, lines.data() + ww);
      if (b < wh) {
        regions.numbering.Rows(next.data(), static_cast<int32_t>(b), static_cast<int32_t>(std::min(b + strip, wh)));
        std::copy_n(next.data(), ww, lines.data() + (n + 1) * ww);
      }
      previous = n;
      const int64_t from = a > 0 ? 0 : 1;
      const int64_t to = b < wh ? n + 2 : n + 1;
      const int64_t p0 = std::max<int64_t>(a, regions.top);
      const int64_t p1 = std::min<int64_t>(b, regions.top + h);
      if (p0 >= p1) continue;
      const uint32_t* view0 = lines.data() + from * ww;
      for (int64_t y = p0; y < p1; ++y) {
        const uint32_t* line = lines.data() + (y - a + 1) * ww + regions.left;
        left[static_cast<std::size_t>(y - regions.top)] = line[0];
        right[static_cast<std::size_t>(y - regions.top)] = line[w - 1];
        if (y == regions.top) std::copy_n(line, w, top.begin());
        if (y == regions.top + h - 1) std::copy_n(line, w, bottom.begin());
      }
      const edgeseg::regions::LabelPart part{static_cast<int32_t>(p0 - a + 1 - from), regions.left,
                                             static_cast<int32_t>(p1 - p0),           grid.Width(),
                                             grid.rows[1] + (p0 - regions.top),       grid.columns[1]};
      const uint16_t* samples = image.samples + (p0 - regions.top) * image.width;
      if (first) {
        sums = edgeseg::regions::SumRegions(view0, samples, regions.windowWidth, static_cast<int32_t>(to - from),
                                            regions.count, part, image.width);
        first = false;
      } else {
        edgeseg::regions::AddRegionSums(sums, view0, samples, regions.windowWidth, static_cast<int32_t>(to - from),
                                        regions.count, part, image.width);
      }
    }
  }
  const std::size_t n = regions.count;
  std::vector<int64_t> firstPixel(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    if (sums.area[i] > 0) firstPixel[i] = sums.minRow[i] * width + sums.firstColumn[i];
  }
  std::vector<int64_t> sumSample(sums.sumSample.begin(), sums.sumSample.end());
  std::vector<int64_t> minSample(sums.intensityMin.begin(), sums.intensityMin.end());
  std::vector<int64_t> maxSample(sums.intensityMax.begin(), sums.intensityMax.end());
  py::dict table;
  table["area"] = ArrayOf(sums.area.data(), n);
  table["first"] = ArrayOf(firstPixel.data(), n);
  table["min_row"] = ArrayOf(sums.minRow.data(), n);
  table["min_column"] = ArrayOf(sums.minColumn.data(), n);
  table["end_row"] = ArrayOf(sums.endRow.data(), n);
  table["end_column"] = ArrayOf(sums.endColumn.data(), n);
  table["sum_row"] = ArrayOf(sums.sumRow.data(), n);
  table["sum_column"] = ArrayOf(sums.sumColumn.data(), n);
  table["sum_sample"] = ArrayOf(sumSample.data(), n);
  table["min_sample"] = ArrayOf(minSample.data(), n);
  table["max_sample"] = ArrayOf(maxSample.data(), n);
  table["boundary"] = ArrayOf(sums.boundaryPixels.data(), n);
  const py::tuple faces =
      py::make_tuple(ArrayOf(top.data(), top.size()), ArrayOf(bottom.data(), bottom.size()),
                     ArrayOf(left.data(), left.size()), ArrayOf(right.data(), right.size()), regions.count);
  return py::make_tuple(table, faces);
}

// _chunk_labels(filled, rows, columns, height, width, relabel) -> the
// chunk's final labels, uint32: relabel[l] for each pixel of window label l
// (relabel holds count + 1 numbers, [0] = 0).
py::array ChunkLabels(const std::vector<std::optional<FilledMask>>& filled, const RowsOrColumns& rows,
                      const RowsOrColumns& columns, int32_t height, int32_t width,
                      const py::array_t<uint32_t, py::array::c_style | py::array::forcecast>& relabel) {
  const auto grid = ChunkGridOf(rows, columns, height, width);
  const auto regions = RegionsOfFilled(filled, grid);
  if (relabel.ndim() != 1 || relabel.shape(0) != static_cast<py::ssize_t>(regions.count) + 1) {
    throw py::value_error("relabel must hold one number per label of the chunk and one for 0");
  }
  const int64_t h = grid.Height();
  const int64_t w = grid.Width();
  py::array_t<uint32_t> labels({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)});
  const uint32_t* number = relabel.data();
  uint32_t* out = labels.mutable_data();
  {
    py::gil_scoped_release release;
    // The window's labels a strip of the numbering at a time.
    const int64_t ww = regions.windowWidth;
    const int64_t wh = regions.windowHeight;
    const int64_t strip = regions.numbering.StripRows();
    std::vector<uint32_t> lines(static_cast<std::size_t>(strip * ww));
    for (int64_t a = 0; a < wh; a += strip) {
      const int64_t b = std::min(a + strip, wh);
      const int64_t p0 = std::max<int64_t>(a, regions.top);
      const int64_t p1 = std::min<int64_t>(b, regions.top + h);
      if (p0 >= p1) continue;
      regions.numbering.Rows(lines.data(), static_cast<int32_t>(a), static_cast<int32_t>(b));
      for (int64_t y = p0; y < p1; ++y) {
        const uint32_t* line = lines.data() + (y - a) * ww + regions.left;
        uint32_t* to = out + (y - regions.top) * w;
        for (int64_t x = 0; x < w; ++x) to[x] = number[line[x]];
      }
    }
  }
  return labels;
}
// ---- end of the chunk steps

}  // namespace

PYBIND11_MODULE(_edgeseg, m) {
  m.doc() = "Compiled core of the edgeseg package; use the names of edgeseg itself.";

  // The file layer's failures carry errno: they become the matching OSError
  // subclass (FileNotFoundError, PermissionError, ...) with the layer's text.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::system_error& e) {
      py::object error =
          py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_OSError, "is", e.code().value(), e.what()));
      if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    }
  });

  py::class_<OutputFileHandle>(m, "OutputFile")
      .def(py::init<const std::string&>(), py::arg("path"))
      .def("fileno", &OutputFileHandle::Fileno)
      .def("commit", &OutputFileHandle::Commit)
      .def("discard", &OutputFileHandle::Discard);
  // A result of several entries (a Zarr directory among them) written into
  // a staging directory inside `directory` and put in place all or none.
  m.def(
      "_place_new_entries",
      [](const std::string& directory, const std::string& staging, const std::vector<std::string>& names) {
        return edgeseg::PlaceNewEntries(directory, staging, names);
      },
      py::arg("directory"), py::arg("staging"), py::arg("names"));
  m.def("segment", &Segment, py::arg("image"), py::arg("threads") = 0, py::arg("threshold").none(true) = py::none(),
        py::arg("min_size") = edgeseg::kRegionSizeLimit);
  m.def("region_table", &RegionTable, py::arg("labels"), py::arg("region_count"),
        py::arg("image").none(true) = py::none());
  m.def("previews", &Previews, py::arg("image"), py::arg("labels"), py::arg("gradient_min"), py::arg("gradient_max"));
  m.def("overlay", &Overlay, py::arg("image"), py::arg("labels"));
  m.def("read_text_image", &ReadTextImage, py::arg("path"));
  m.def("write_text_image", &WriteTextImage, py::arg("path"), py::arg("array"));
  // A request to stop run() from another thread (a batch's main thread on
  // Ctrl-C): request() is true when the run will stop without putting its
  // files in place, false when it had begun to put them in place.
  py::class_<edgeseg::CancelToken, std::shared_ptr<edgeseg::CancelToken>>(m, "CancelToken")
      .def(py::init<>())
      .def("request", &edgeseg::CancelToken::Request)
      .def_property_readonly("requested", &edgeseg::CancelToken::Requested);
  m.def("run", &Run, py::arg("input_path"), py::arg("output_name"), py::arg("threads") = 0, py::arg("labels") = false,
        py::arg("label_text") = true, py::arg("cancel").none(true) = py::none(),
        py::arg("threshold").none(true) = py::none(), py::arg("min_size") = edgeseg::kRegionSizeLimit,
        py::arg("labels_path") = "", py::arg("table_path") = "", py::arg("previews") = "bmp",
        py::arg("overlay_path") = "", py::arg("scale").none(true) = py::none());
  m.def("read_image", &ReadImage, py::arg("path"), py::arg("scale").none(true) = py::none());
  m.def("_detect_format", &DetectFormatOf, py::arg("head"));
  m.attr("_SIGNATURE_BYTES") = edgeseg::imagefile::kSignatureBytes;
  m.def("read_stack", &ReadStack, py::arg("path"), py::arg("threads") = 0);
  m.def("_read_stack_pages", &ReadStackPages, py::arg("path"), py::arg("first"), py::arg("last"),
        py::arg("threads") = 0);
  m.def("write_labels_tiff", &WriteLabelsTiff, py::arg("path"), py::arg("labels"), py::arg("pages") = 1,
        py::arg("pixel_size").none(true) = py::none());
  m.attr("MOST_PIXELS") = kMostPixels;
  py::tuple suffixes(std::size(edgeseg::driver::kPreviewSuffixes));
  for (std::size_t i = 0; i < suffixes.size(); ++i) suffixes[i] = py::str(edgeseg::driver::kPreviewSuffixes[i]);
  m.attr("PREVIEW_SUFFIXES") = suffixes;
  // The version of the CMake project, as `edgeseg --version` and the package metadata give it.
  m.attr("__version__") = EDGESEG_VERSION;
  m.attr("REGION_SIZE_LIMIT") = edgeseg::kRegionSizeLimit;
  m.attr("HISTOGRAM_BINS") = edgeseg::gradient::kHistogramBins;
  m.def("_chunk_gradient_summary", &ChunkGradientSummary, py::arg("pixels"), py::arg("top"), py::arg("left"),
        py::arg("bottom"), py::arg("right"));
  m.def("_select_threshold", &SelectThresholdOf, py::arg("histogram"));
  m.def("_threshold_warning", &ThresholdWarningOf, py::arg("histogram"), py::arg("threshold"), py::arg("largest"),
        py::arg("pixels"));
  // The chunk steps of edgeseg.dask.
  m.def("_chunk_faces", &ChunkFaces, py::arg("pixels"), py::arg("rows"), py::arg("columns"), py::arg("height"),
        py::arg("width"), py::arg("threshold"));
  m.def("_chunk_filled", &ChunkFilledMask, py::arg("pixels"), py::arg("rows"), py::arg("columns"), py::arg("height"),
        py::arg("width"), py::arg("threshold"), py::arg("background"));
  m.def("_chunk_pieces", &ChunkPieces, py::arg("filled"), py::arg("image"), py::arg("rows"), py::arg("columns"),
        py::arg("height"), py::arg("width"));
  m.def("_chunk_labels", &ChunkLabels, py::arg("filled"), py::arg("rows"), py::arg("columns"), py::arg("height"),
        py::arg("width"), py::arg("relabel"));
}
