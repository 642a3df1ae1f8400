#include "driver/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/large_block.h"
#include "base/parallel.h"
#include "base/rows_ready.h"
#include "display/bmp.h"
#include "display/overlay.h"
#include "display/preview_painter.h"
#include "driver/options.h"
#include "driver/region_csv.h"
#include "engine/banded_segment.h"
#include "engine/segment.h"
#include "engine/threshold.h"
#include "engine/workspace.h"
#include "imagefile/detect.h"
#include "imagefile/input.h"
#include "imagefile/label_tiff.h"
#include "imagefile/png_writer.h"
#include "regions/label_rows.h"
#include "regions/region_table.h"
#include "textimage/writer.h"

namespace edgeseg::driver {
namespace {

// The analysis needs a gradient grid with an interior.
constexpr int32_t kMinSide = 4;

// Fewest pixels the analysis gives a thread of its own: about a millisecond
// of any of its stages on one core. Each thread started costs its start, a
// wake-up on another CPU and scratch of its own, which for less work costs
// more CPU than it saves time (docs/performance.md, "Figures behind the
// thread limits").
constexpr int64_t kMinAnalysisPixelsPerThread = int64_t{1} << 21;

constexpr const char* kUsage =
    "Usage: edgeseg [--threshold T] [--min-size N] [--labels LABELS.tif] [--table REGIONS.csv]\n"
    "               [--previews bmp|png|none] [--overlay OVERLAY.png] [--scale MIN:MAX]\n"
    "               [--] INPUT OUTPUT\n"
    "Segments the greyscale image INPUT into the regions bounded by its strong edges\n"
    "and numbers them 1, 2, 3, ... Writes the region labels as a text matrix to\n"
    "OUTPUT, and three BMP previews: OUTPUT_In.bmp (the input), OUTPUT_Reg.bmp (the\n"
    "regions) and OUTPUT_Grad.bmp (the gradient).\n"
    "\n"
    "INPUT is a greyscale TIFF, PNG or PGM (P5 or P2) image of 8 or 16 bits, or a\n"
    "text matrix of integers, one image row per line. Give the samples at their\n"
    "native bit depth: the edge threshold is taken from their own histogram.\n"
    "\n"
    "  --threshold T     edges are the gradient samples above T (a number, 0 or\n"
    "                    above) instead of the threshold taken from the histogram\n"
    "  --min-size N      drop the regions of N pixels or fewer (default 10)\n"
    "  --labels FILE     also write the labels as a 16-bit (32-bit above 65535)\n"
    "                    TIFF, with the input TIFF's pixel size\n"
    "  --table FILE      also write the region table (area, bounding box, centroid,\n"
    "                    intensity, boundary pixels) as CSV\n"
    "  --previews FORMAT bmp (the default), png (OUTPUT_In.png, ...) or none\n"
    "  --overlay FILE    also write the input in grey with every region's outline\n"
    "                    in its colour, as PNG\n"
    "  --scale MIN:MAX   read a 32- or 64-bit floating-point TIFF, each sample v\n"
    "                    becoming floor((v - MIN) / (MAX - MIN) * 4095 + 0.5) held\n"
    "                    to 0..4095 (NaN: 0); other inputs are read as stored\n"
    "  --                end the options (for an INPUT starting with --)\n"
    "  -h, --help        print this text and exit\n"
    "  --version         print the version and exit\n"
    "Options go before INPUT; all the files are written together or none.\n"
    "\n"
    "A failure prints one message on standard output and exits with 255 (input\n"
    "refused) or 254 (execution error); standard error says why. An unknown\n"
    "option or a bad value prints \"Wrong parameters\" and exits with 255.\n"
    "Manual: man edgeseg (in the source tree: man ./edgeseg.1).\n";

RunResult Refused(int status, const char* message, std::string reason) {
  RunResult result;
  result.status = status;
  result.message = message;
  result.reason = std::move(reason);
  return result;
}

// text as one line that prints as plain characters: a file name can hold any
// byte, so a control byte is written as an escape (\n, \r, \t or \xHH) and a
// backslash as \\, which keeps the escapes unambiguous.
std::string OneLine(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 15];
    } else {
      line += c;
    }
  }
  return line;
}

// The message on standard output, then the warnings and the reason on
// standard error, one line each. A failed run prints its reason alone: what
// the reading of a refused input dropped does not matter once the input is
// refused, and one line tells the failure.
int Report(const RunResult& result) {
  if (result.message[0] != '\0') {
    std::fputs(result.message, stdout);
    std::fflush(stdout);
  }
  if (result.status == kSuccess) {
    for (const std::string& line : result.warnings) {
      std::fprintf(stderr, "edgeseg: warning: %s\n", OneLine(line).c_str());
    }
  }
  if (!result.reason.empty()) std::fprintf(stderr, "edgeseg: %s\n", OneLine(result.reason).c_str());
  return result.status;
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// What can refuse the run is known from the size and the names alone, so it
// is refused before the analysis and before any file is written (for an
// image file, before its samples are decoded): an image too small for the
// analysis, previews too large for a BMP file, and a name longer than its
// directory allows.
void CheckSizeBeforeWork(const std::string& inputPath, const std::vector<std::string>& names, int32_t width,
                         int32_t height) {
  if (width < kMinSide || height < kMinSide) {
    throw std::length_error(Quoted(inputPath) + " is " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels; the analysis needs at least " + std::to_string(kMinSide) + " x " +
                            std::to_string(kMinSide));
  }
  display::CheckBmpSize(width, height);  // the gradient preview is smaller
  for (const std::string& name : names) CheckCreatableName(name);
}

// Refuses an image file at OUTPUT itself (not through a link: a link is
// replaced, never written through), read through the directory the outputs
// go to. A file there that cannot be read cannot be checked, and is not
// replaced blindly.
void RefuseImageAtOutput(const OutputFile& output) {
  // The region labels are text, so an image (or any file of a format with
  // a signature) there is a mistake, such as a shell glob that put an image
  // second, not an earlier result.
  unsigned char head[imagefile::kSignatureBytes];
  std::size_t got = 0;
  try {
    got = output.ReadEarlier(head, sizeof head);
  } catch (const std::system_error& e) {
    throw std::runtime_error(Quoted(output.path()) +
                             " exists but cannot be read, so it cannot be checked for an image before the region "
                             "labels replace it: " +
                             e.code().message());
  }
  if (got == 0) return;
  const imagefile::Format format = imagefile::DetectFormat(head, got);
  if (format == imagefile::Format::kText) return;
  throw std::runtime_error(Quoted(output.path()) + " is " + imagefile::DescribeFormat(format) +
                           ", not replaced by the region labels (OUTPUT names a text file; check the order "
                           "of the arguments)");
}

// Why FileExists refused path.
std::string MissingReason(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Quoted(path) + " is a directory, not an image file";
  return "cannot find " + Quoted(path) + ": " + std::generic_category().message(errno);
}

// The program's single block for an image of `pixels` (or a bound of it);
// only the part used takes memory.
LargeArray<uint16_t> ReserveBlock(std::size_t pixels, const std::string& what) {
  try {
    return LargeArray<uint16_t>::Reserved(std::max<std::size_t>(engine::BlockUnits(pixels), 2));
  } catch (const std::bad_alloc&) {
    const std::size_t mib = (engine::BlockUnits(pixels) * sizeof(uint16_t)) >> 20;
    throw std::runtime_error("not enough memory for " + what + " (" + std::to_string(mib) + " MiB)");
  }
}

// The input image in the block, or why the file is not one.
struct Input {
  LargeArray<uint16_t> block;
  int32_t width = 0;
  int32_t height = 0;
  std::string refusal;  // set: "Wrong input file format"
  imagefile::PixelSize pixelSize;
};

// Reads the input into the run's single block. An image file's size is
// checked against the run's own limits once its header is read, before the
// block is reserved; a text image's block is sized for the most pixels the
// file can hold, its size checked once it is read. The text is parsed on
// `threads` threads. An image file's rows are published to ready as its
// reader makes them final, and started(width, height) is called once its
// block exists, before any sample is decoded.
void ReadInput(Input& input, const std::string& path, const std::vector<std::string>& names, int32_t threads,
               const CancelToken* cancel, const imagefile::FloatScale* scale, std::vector<std::string>& warnings,
               RowsReady& ready, const std::function<void(int32_t width, int32_t height)>& started) {
  imagefile::InputImage image = imagefile::ReadInput(
      path,
      [&](const imagefile::InputRoom& room) {
        if (room.width == 0) {
          input.block = ReserveBlock(room.samples, "reading " + Quoted(path));
        } else {
          CheckSizeBeforeWork(path, names, room.width, room.height);
          input.block = ReserveBlock(
              room.samples, "a " + std::to_string(room.width) + " x " + std::to_string(room.height) + " image");
          started(room.width, room.height);
        }
        return input.block.data();
      },
      threads, cancel, scale, &ready);
  if (!image.refusal.empty()) {
    input.refusal = std::move(image.refusal);
    return;
  }
  input.width = image.width;
  input.height = image.height;
  input.pixelSize = std::move(image.pixelSize);
  for (std::string& line : image.warnings) warnings.push_back(std::move(line));
}

// A preview painted band by band straight into its file's buffers
// (display/preview_painter.h) by every thread that helps (display::BmpBands):
// a thread done with its own work joins a preview still being written.
class PreviewFile {
 public:
  // Bands of bandRows rows (0: about 256 KiB each). The file and the
  // source's buffers must outlive it.
  PreviewFile(OutputFile& file, display::Preview preview, const display::PreviewSource& source, int32_t bandRows = 0)
      : preview_(preview),
        source_(source),
        bands_(file, display::PreviewWidth(preview, source), display::PreviewHeight(preview, source), bandRows) {}

  // Paints and writes bands until none is left, with a painter of this
  // thread's own (made only once a band is taken: the input preview's
  // table costs 65536 evaluations).
  void Help(const CancelToken* cancel) {
    std::optional<display::PreviewPainter> painter;
    bands_.Help([&](int32_t row, int32_t column, int32_t count, uint8_t* pixels) {
      if (column == 0 && row % 64 == 0) ThrowIfCancelled(cancel);
      if (!painter) painter.emplace(preview_, source_);
      painter->Paint(pixels, row, column, count);
    });
  }

 private:
  display::Preview preview_;
  display::PreviewSource source_;
  display::BmpBands bands_;
};

// The label text's bands (textimage/writer.h) taken from the label rows:
// the text writer knows nothing of regions. rows must outlive the bands.
textimage::LabelBands TextBands(const regions::LabelRows& rows, uint64_t textBytes) {
  textimage::LabelBands bands;
  bands.bandRows = rows.StripRows();
  bands.textBytes = textBytes;
  bands.rows = [&rows](uint32_t* scratch, int32_t first, int32_t end) { return rows.Rows(scratch, first, end); };
  return bands;
}

// Most threads that make the label text's blocks. The text and the region
// preview painted from its labels each take one write at a time, and a
// block costs less to make than to write: two threads keep both files'
// writes going, and more wait for them (docs/performance.md, "Figures
// behind the thread limits").
constexpr int32_t kMostTextThreads = 2;

// The label text (when textFile is given) and the region preview, both from the same label rows, written
// concurrently by at most `threads` threads in all, counting one that is
// writing the image previews already; each thread done with its part calls
// `afterwards` (which helps the previews still being written). textBytes:
// the label text's length (textimage::RoiTextBytes).
void WriteRegionOutputs(OutputFile* textFile, OutputFile& regionFile, const regions::LabelRows& labels,
                        uint64_t textBytes, int32_t threads, const CancelToken* cancel,
                        const std::function<void()>& afterwards) {
  const bool text = textFile != nullptr;
  const display::PreviewSource source = display::RegionSource(labels);
  textimage::LabelBands bands = TextBands(labels, textBytes);
  std::optional<display::BmpBands> painted;
  std::optional<PreviewFile> regions;
  if (text && labels.MakesRows() && !regionFile.inPlace()) {
    // Each band's labels, once its text is formatted, turn into its preview
    // rows in place and go to their place in the file: the labels are made
    // once for both outputs.
    painted.emplace(regionFile, source.width, source.height);
    bands.formatted = [&painted, width = source.width](const uint32_t* rows, uint32_t* scratch, int32_t first,
                                                       int32_t end) {
      display::PaintRegionPixels(scratch, rows, width, end - first);
      painted->PutRows(reinterpret_cast<const uint8_t*>(scratch), first, end - first);
    };
  } else {
    // Bands of whole strips when the labels are made strip by strip, so that
    // no strip is made twice.
    regions.emplace(regionFile, display::Preview::kRegions, source, labels.MakesRows() ? labels.StripRows() : 0);
  }
  const auto help = [&] {
    if (regions) regions->Help(cancel);
    afterwards();
  };
  // The text's own threads format it; its task then helps too, as do as
  // many other threads as the previews take (the one already writing the
  // image previews among them).
  const int32_t textThreads = std::clamp(threads - 1, 1, kMostTextThreads);
  const int32_t helpers = std::clamp(threads - 1 - textThreads, 0, 3 * display::BmpBands::kMostHelpers - 1);
  std::vector<std::function<void()>> tasks{[&] {
    if (text) textimage::WriteRoiText(*textFile, bands, source.width, source.height, textThreads, cancel);
    help();
  }};
  for (int32_t k = 0; k < helpers; ++k) tasks.emplace_back(help);
  RunTasks(static_cast<int32_t>(tasks.size()), tasks.data(), static_cast<int32_t>(tasks.size()));
}

// No file of the set has a name yet (each is an unnamed file, or written in
// place); with `onlyUnnamed`, none is written in place either (a device or
// FIFO at OUTPUT receives the text as it is made).
bool Unnamed(OutputSet& outputs, bool onlyUnnamed = false) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (!outputs[i].temporaryPath().empty() || (onlyUnnamed && outputs[i].inPlace())) return false;
  }
  return true;
}

// Checks the output names and creates the output files, reads the input
// image, segments it on all the threads the process may use
// (EDGESEG_THREADS sets their number), writes the region labels and the
// input, region and gradient previews, and puts them in place together: any
// failure before that leaves the earlier files at their names as they were.
// The whole run works in one block (workspace.h): the image, then the labels
// that also serve as the analysis's working memory. The output files are
// made in `made`, which outlives the call.
// The run's output names and where each stands in its set (-1: not
// written): the label text, the first of the three previews, the label TIFF,
// the region CSV and the overlay, in that order.
struct OutputNames {
  std::vector<std::string> names;
  int text = -1;
  int previews = -1;
  int labels = -1;
  int table = -1;
  int overlay = -1;
};

OutputNames NamesOf(const std::string& outputName, const RunControl& control) {
  OutputNames out;
  const auto add = [&out](int& index, const std::string& name) {
    for (const std::string& earlier : out.names) {
      if (earlier == name) throw std::invalid_argument(Quoted(name) + " is named for two of the run's outputs");
    }
    index = static_cast<int>(out.names.size());
    out.names.push_back(name);
  };
  if (control.writeLabelText) add(out.text, outputName);
  if (control.previews != PreviewFormat::kNone) {
    const auto& suffixes = control.previews == PreviewFormat::kPng ? kPngPreviewSuffixes : kPreviewSuffixes;
    int unused = 0;
    add(out.previews, outputName + suffixes[0]);
    add(unused, outputName + suffixes[1]);
    add(unused, outputName + suffixes[2]);
  }
  if (!control.labelsPath.empty()) add(out.labels, control.labelsPath);
  if (!control.tablePath.empty()) add(out.table, control.tablePath);
  if (!control.overlayPath.empty()) add(out.overlay, control.overlayPath);
  if (out.names.empty()) throw std::invalid_argument("the run has no output to write");
  return out;
}

// A warning when OUTPUT's name promises an image: it receives the label
// text, which image viewers do not open.
std::string ImageNameWarning(const std::string& outputName) {
  const auto ends = [&outputName](std::string_view suffix) {
    if (outputName.size() <= suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
      const char c = outputName[outputName.size() - suffix.size() + i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[i]) return false;
    }
    return true;
  };
  if (!ends(".tif") && !ends(".tiff") && !ends(".png")) return {};
  return Quoted(outputName) +
         " receives the region labels as text, not an image; --labels NAME.tif writes them as a "
         "TIFF";
}

// The three previews as PNG files, each painted row by row by the painter
// that paints the BMP files, so the pixels are the same. The compression
// takes most of the time and one file is compressed by one thread: the
// three go on up to three threads.
void WritePngPreviews(OutputSet& outputs, int first, const display::PreviewSource& source, int32_t threads,
                      const CancelToken* cancel) {
  constexpr display::Preview kOrder[] = {display::Preview::kInput, display::Preview::kRegions,
                                         display::Preview::kGradient};
  const auto write = [&](int k) {
    display::PreviewPainter painter(kOrder[k], source);
    const int32_t width = painter.Width();
    std::vector<uint8_t> words(static_cast<std::size_t>(width) * 4);
    imagefile::WriteRgbPng(
        outputs[static_cast<std::size_t>(first + k)],
        [&](uint8_t* rgb, int32_t row) {
          if (row % 64 == 0) ThrowIfCancelled(cancel);
          painter.Paint(words.data(), row, 0, width);
          // The painter's words are blue, green, red, 0, as a BMP holds them.
          for (std::size_t c = 0; c < static_cast<std::size_t>(width); ++c) {
            rgb[3 * c + 0] = words[4 * c + 2];
            rgb[3 * c + 1] = words[4 * c + 1];
            rgb[3 * c + 2] = words[4 * c + 0];
          }
        },
        width, painter.Height());
  };
  const std::function<void()> tasks[] = {[&] { write(0); }, [&] { write(1); }, [&] { write(2); }};
  RunTasks(std::min(threads, 3), tasks, 3);
}

// Checks the output names and creates the output files, reads the input
// image, segments it on all the threads the process may use
// (EDGESEG_THREADS sets their number), writes the region labels and the
// input, region and gradient previews (and the label TIFF and region CSV
// when asked for), and puts them in place together: any failure before that
// leaves the earlier files at their names as they were. The whole run works
// in one block (workspace.h): the image, then the labels that also serve as
// the analysis's working memory. The output files are made in `made`,
// which outlives the call.
void Pipeline(const std::string& inputPath, const std::string& outputName, const RunControl& control,
              std::unique_ptr<OutputSet>& made, RunResult& result) {
  const OutputNames named = NamesOf(outputName, control);
  made = std::make_unique<OutputSet>(named.names.data(), named.names.size());
  OutputSet& outputs = *made;
  if (named.text >= 0) RefuseImageAtOutput(outputs[0]);
  if (control.leavable != nullptr && Unnamed(outputs, true)) control.leavable->store(true, std::memory_order_release);
  if (named.text >= 0) {
    if (std::string warning = ImageNameWarning(outputName); !warning.empty()) result.warnings.push_back(warning);
  }

  const int32_t threads = control.threads > 0 ? std::min(control.threads, kMostThreads) : DefaultThreads();
  // The block first: the analysis that may read it during the decoding is
  // ended before it goes.
  Input input;
  const uint16_t* image = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  const bool bmp = control.previews == PreviewFormat::kBmp;
  // The input and gradient previews need only the image and the gradient's
  // range: with threads to share they are written beside the fill of
  // enclosed areas (which runs on one thread) and the rest, rather than
  // after the analysis, and every thread done with the region outputs joins
  // them.
  std::optional<PreviewFile> inputPreview;
  std::optional<PreviewFile> gradientPreview;
  std::optional<SideTask> imagePreviews;
  // Helpers alternate the preview they start on: a preview file takes one
  // write at a time, so helpers that all started on the same file would
  // wait for its writes while the other file had none.
  std::atomic<int32_t> imagePreviewHelpers{0};
  const auto helpImagePreviews = [&] {
    if (!inputPreview) return;
    PreviewFile* first = &*inputPreview;
    PreviewFile* second = &*gradientPreview;
    if (imagePreviewHelpers.fetch_add(1, std::memory_order_relaxed) % 2 == 1) std::swap(first, second);
    first->Help(control.cancel);
    second->Help(control.cancel);
  };
  const auto startImagePreviews = [&](const Analysis& analysis) {
    if (!bmp) return;
    const display::PreviewSource source =
        display::ImageSource(image, width, height, analysis.stats.Min, analysis.stats.Max);
    const auto first = static_cast<std::size_t>(named.previews);
    inputPreview.emplace(outputs[first], display::Preview::kInput, source);
    gradientPreview.emplace(outputs[first + 2], display::Preview::kGradient, source);
    imagePreviews.emplace(threads > 1, helpImagePreviews);
  };
  // The command reads no Mean or StdDev: their sums are not added at all.
  SegmentOptions options;
  options.cancel = control.cancel;
  options.record = GradientRecord::kSummary;
  options.threshold = control.threshold;
  options.minSize = control.minSize;
  // With threads to share, an image file's analysis starts as soon as its
  // block exists and reads the rows as the reader publishes them, so that
  // the gradient summary runs beside the decoding; otherwise it starts once
  // the image is read. Either way every row is published first.
  RowsReady ready;
  std::optional<engine::detail::BandedSegmentation> segmented;
  const auto analyse = [&](const RowsReady* rows) {
    const auto pixelCount = static_cast<int64_t>(width) * height;
    options.threads = static_cast<int32_t>(std::clamp<int64_t>(pixelCount / kMinAnalysisPixelsPerThread, 1, threads));
    segmented.emplace(
        engine::detail::SegmentInBands(ImageView{image, width, height, width}, options, startImagePreviews, rows));
  };
  std::optional<SideTask> analysis;
  // Declared last, so run first on the way out: an analysis still waiting
  // for rows a failed read will never give raises instead (its failure is
  // dropped, the read's is the run's).
  const AbandonOnExit abandonOnExit(ready);
  ReadInput(input, inputPath, named.names, threads, control.cancel, control.scale ? &*control.scale : nullptr,
            result.warnings, ready, [&](int32_t w, int32_t h) {
              image = input.block.data();
              width = w;
              height = h;
              if (threads > 1) analysis.emplace(true, [&] { analyse(&ready); });
            });
  ThrowIfCancelled(control.cancel);
  if (!input.refusal.empty()) {
    result = Refused(kRejected, "Wrong input file format", std::move(input.refusal));
    return;
  }
  if (!analysis) {
    // (An analysis already started has them from the block's start.)
    width = input.width;
    height = input.height;
    image = input.block.data();
  }
  CheckSizeBeforeWork(inputPath, named.names, width, height);
  LargeArray<uint16_t>& block = input.block;
  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  ready.Publish(height);
  bool analysed = false;
  if (analysis) {
    try {
      analysis->Wait();
      analysed = true;
    } catch (const RowsAbandoned&) {
      // The reader took back the rows it had published (it found the data
      // damaged after them) and read the file another way: the image is
      // whole now, and analysed as such.
    }
  }
  if (!analysed) analyse(nullptr);
  const engine::detail::BandedSegmentation& segmentation = *segmented;
  result.analysis = segmentation.analysis;
  // A threshold given is the user's choice, not the histogram's mistake.
  if (!control.threshold) {
    const std::string degenerate = engine::DegenerateThresholdWarning(result.analysis.stats, result.analysis.threshold,
                                                                      segmentation.regions.LargestPixels(), pixels);
    if (!degenerate.empty()) result.warnings.push_back(degenerate);
  }
  // The labels are held whole only for a caller that reads them whole or an
  // output made from them whole; the outputs are otherwise made from the
  // regions band by band.
  uint32_t* labels = nullptr;
  if (control.onLabels || named.labels >= 0 || named.table >= 0 || named.overlay >= 0 ||
      control.previews == PreviewFormat::kPng) {
    labels = engine::LabelsInBlock(block.data(), pixels);
    segmentation.regions.All(labels, threads);
    if (control.onLabels) control.onLabels(labels, width, height);
  }
  ThrowIfCancelled(control.cancel);
  const regions::LabelRows rows(segmentation.regions, labels);
  OutputFile* textFile = named.text >= 0 ? &outputs[0] : nullptr;
  const uint64_t textBytes = textimage::RoiTextBytes(segmentation.regions.PixelsByDigits());
  if (bmp) {
    if (!imagePreviews) startImagePreviews(segmentation.analysis);
    WriteRegionOutputs(textFile, outputs[static_cast<std::size_t>(named.previews) + 1], rows, textBytes, threads,
                       control.cancel, helpImagePreviews);
    imagePreviews->Wait();
  } else {
    if (textFile != nullptr) {
      textimage::WriteRoiText(*textFile, TextBands(rows, textBytes), width, height,
                              std::clamp(threads - 1, 1, kMostTextThreads), control.cancel);
    }
    if (control.previews == PreviewFormat::kPng) {
      display::PreviewSource source =
          display::ImageSource(image, width, height, segmentation.analysis.stats.Min, segmentation.analysis.stats.Max);
      source.labels = rows;
      WritePngPreviews(outputs, named.previews, source, threads, control.cancel);
    }
  }
  if (named.labels >= 0) {
    ThrowIfCancelled(control.cancel);
    imagefile::WriteLabelsTiffTo(outputs[static_cast<std::size_t>(named.labels)], labels, width, height,
                                 input.pixelSize);
  }
  if (named.table >= 0) {
    ThrowIfCancelled(control.cancel);
    WriteRegionCsv(outputs[static_cast<std::size_t>(named.table)],
                   regions::MakeRegionTable(labels, image, width, height, segmentation.analysis.regionCount),
                   input.pixelSize);
  }
  if (named.overlay >= 0) {
    // Painted a row at a time from the whole labels (an outline needs the
    // rows on either side), so the picture takes a row of memory.
    imagefile::WriteRgbPng(
        outputs[static_cast<std::size_t>(named.overlay)],
        [&](uint8_t* rgb, int32_t row) {
          if (row % 64 == 0) ThrowIfCancelled(control.cancel);
          display::PaintOverlayRow(rgb, image, labels, width, height, row);
        },
        width, height);
  }
  BeginCommit(control.cancel);
  outputs.Commit();
  // The set is in place: nothing may fail the run now. The placing's
  // warnings are passed on, and the replaced files' content is given back
  // when the caller drops them (here, without memory for either).
  std::vector<FileDescriptor> replaced = outputs.TakeReplaced();
  try {
    for (const std::string& line : outputs.warnings()) result.warnings.push_back(line);
    result.unreleased = std::make_shared<std::vector<FileDescriptor>>(std::move(replaced));
  } catch (const std::bad_alloc&) {
  }
}

// The files of a failed run, for RunResult::unreleased when none of them
// has a name; null otherwise, once the named ones are removed.
std::shared_ptr<void> Unreleased(std::unique_ptr<OutputSet> outputs) {
  if (!outputs || !Unnamed(*outputs)) return nullptr;
  try {
    return std::shared_ptr<OutputSet>(std::move(outputs));
  } catch (const std::bad_alloc&) {
    return nullptr;  // released here instead
  }
}

}  // namespace

RunResult RunFiles(const std::string& inputPath, const std::string& outputName, const RunControl& control) {
  // Whatever went wrong, the caller gets one fixed message and its reason;
  // files already written stay as they are.
  RunResult result;
  std::unique_ptr<OutputSet> outputs;
  try {
    if (!FileExists(inputPath)) return Refused(kRejected, "Input file does not exists", MissingReason(inputPath));
    Pipeline(inputPath, outputName, control, outputs, result);
    if (result.status != kSuccess) result.unreleased = Unreleased(std::move(outputs));
    return result;
  } catch (const std::bad_alloc&) {
    result.reason = "not enough memory";
  } catch (const std::exception& e) {
    result.reason = e.what();
  } catch (...) {
    result.reason = "an unknown failure";
  }
  result.status = kFailed;
  result.message = "Execution error";
  result.unreleased = Unreleased(std::move(outputs));
  return result;
}

int Run(int argc, const char* const* argv) {
  // Either word anywhere wins, so that no file is named after it.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fflush(stdout);
      return kSuccess;
    }
    if (arg == "--version") {
      std::fputs("edgeseg " EDGESEG_VERSION "\n", stdout);
      std::fflush(stdout);
      return kSuccess;
    }
  }
  const auto tooFew = [] {
    return Report(Refused(kRejected, "To few parameters",
                          "an input image and an output name are needed (edgeseg --help tells more)"));
  };
  try {
    // Fewer than two arguments are too few whatever they are, as always.
    if (argc < 3) return tooFew();
    CommandOptions options;
    try {
      options = ParseCommandLine(argc, argv);
    } catch (const UsageError& e) {
      return Report(Refused(kRejected, "Wrong parameters", std::string(e.what())));
    }
    const std::vector<std::string>& operands = options.operands;
    if (operands.size() < 2) return tooFew();
    RunControl control;
    control.threshold = options.threshold;
    control.minSize = options.minSize;
    control.previews = options.previews;
    control.labelsPath = options.labels;
    control.tablePath = options.table;
    control.overlayPath = options.overlay;
    control.scale = options.scale;
    RunResult result = RunFiles(operands[0], operands[1], control);
    if (operands.size() > 2) {
      const auto extra = operands.size() - 2;
      result.warnings.insert(result.warnings.begin(),
                             std::to_string(extra) + (extra == 1 ? " argument after INPUT and OUTPUT was ignored"
                                                                 : " arguments after INPUT and OUTPUT were ignored"));
    }
    return Report(result);
  } catch (...) {
    // Only the argument strings' memory can fail here.
    return Report(Refused(kFailed, "Execution error", "not enough memory"));
  }
}

}  // namespace edgeseg::driver
