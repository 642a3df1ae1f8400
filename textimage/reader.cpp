#include "textimage/reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/large_block.h"
#include "base/parallel.h"
#include "textimage/parse_chunk.h"

namespace edgeseg::textimage {

using namespace detail;

void detail::ParseChunkBaseline(uint16_t* samples, const unsigned char* d, std::size_t cut, int64_t offset,
                                ChunkSummary& c) {
  ParseChunk<ClassifyBlock, StoreShortRuns>(samples, d, cut, offset, c);
}

namespace {

constexpr ParseKernels kBaselineSet{ParseChunkBaseline, ClassifyBlock, StoreShortRuns};
#if EDGESEG_SSE2
constexpr KernelTable<ParseKernels> kKernels(kBaselineSet,
                                             {ParseChunkAvx512, ClassifyBlockAvx512, StoreShortRunsAvx512});
#else
constexpr KernelTable<ParseKernels> kKernels(kBaselineSet);
#endif

}  // namespace

const ParseKernels& detail::ParseKernelsOf(KernelForm form) { return kKernels.Of(form); }

namespace {

// The kernels of FastestKernelForm(), chosen from the CPU once per process.
const ParseKernels& ChosenParseKernels() { return kKernels.Chosen(); }

// The number runs that start in d[0, size), the byte before taken for a
// separator; 64 bytes from every block start are readable.
int64_t CountRuns(const unsigned char* d, std::size_t size) {
  int64_t runs = 0;
  bool previousDigit = false;
  for (std::size_t pos = 0; pos < size; pos += 64) {
    const std::size_t valid = size - pos;
    const uint64_t inside = valid >= 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1;
    const uint64_t digits = ClassifyBlock(d + pos).digits & inside;
    runs += CountBits(digits & ~((digits << 1) | uint64_t{previousDigit}));
    previousDigit = (digits >> 63) != 0;
  }
  return runs;
}

// A run read from the file, digit by digit from its start to its end.
struct FileRun {
  uint16_t value = 0;      // clamped to 65535
  bool clamped = false;    // above 65535
  bool oversized = false;  // above 2147483647 (the run's end is not looked for)
};

// The run that starts at offset (a digit) and goes on past the chunk that
// holds its start. Leading zeros keep the value at 0 and any further digit
// makes it larger, so the reading stops at the first digit that takes it
// above 2147483647: every byte is read once at most, however long the run.
FileRun ReadRunFromFile(const InputFile& file, std::size_t offset) {
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  unsigned char piece[4096];
  uint64_t v = 0;
  FileRun run;
  while (offset < file.size) {
    const std::size_t want = std::min(sizeof piece, file.size - offset);
    ReadExactly(file, piece, want, offset);
    offset += want;
    std::size_t i = 0;
    for (; i < want && IsDigit(piece[i]); ++i) {
      v = v * 10 + static_cast<uint64_t>(piece[i] - '0');
      if (v > kMax) {
        run.value = 65535;
        run.oversized = true;
        return run;
      }
    }
    if (i < want) break;
  }
  run.value = static_cast<uint16_t>(std::min<uint64_t>(v, 65535));
  run.clamped = v > 65535;
  return run;
}

// Room past a chunk's last byte for the block masks and the run reads.
constexpr std::size_t kSlack = 64 + 8;

// Most threads that parse one text. The chunks are read from the page cache
// and their samples copied into the image besides the parse, so the memory
// traffic, not the parse, bounds the reading beyond a few threads
// (docs/performance.md).
constexpr int32_t kMostParseThreads = 8;

// Reads chunk `index` (chunk bytes from index x chunk on) into text (1 +
// chunk + kSlack bytes: the byte before the chunk, the chunk, the byte after
// it, then zeros) and parses it into samples (room for (chunk + 1) / 2, the
// most runs that can start in the chunk) and c. A run is the chunk's where
// it starts; one that goes on into the next chunk is read on from the file.
void ReadChunk(uint16_t* samples, unsigned char* text, const InputFile& file, std::size_t chunk, int64_t index,
               const ParseKernels& kernels, ChunkSummary& c) {
  const std::size_t begin = static_cast<std::size_t>(index) * chunk;
  const std::size_t length = std::min(chunk, file.size - begin);
  const std::size_t end = begin + length;
  unsigned char* d = text + 1;
  const std::size_t from = begin == 0 ? 0 : begin - 1;
  const std::size_t to = std::min(end + 1, file.size);
  d[-1] = ' ';
  ReadExactly(file, d - (begin - from), to - from, from);
  const bool runGoesOn = to > end && length > 0 && IsDigit(d[length - 1]) && IsDigit(d[length]);
  std::memset(d + length, 0, kSlack);
  // A run that starts in the chunk and goes on past its end is left out of
  // the parse and read from the file afterwards.
  std::size_t cut = length;
  if (runGoesOn) {
    std::size_t start = length - 1;
    while (start > 0 && IsDigit(d[start - 1])) --start;
    if (start > 0 || !IsDigit(d[-1])) cut = start;
  }
  const auto offset = static_cast<int64_t>(begin);
  kernels.parseChunk(samples, d, cut, offset, c);
  if (c.lines.ended) {
    const auto after = static_cast<std::size_t>(c.nulOffset - offset) + 1;
    c.runsAfterNul = CountRuns(d + after, length - after);
    return;
  }
  if (cut == length) return;
  ++c.lines.runs;
  if (IsMark(cut > 0 ? d[cut - 1] : d[-1]) != 0) c.marked.Add(c.stored, c.lines.endedRuns);
  const FileRun run = ReadRunFromFile(file, begin + cut);
  samples[c.stored] = run.value;
  if (run.oversized) {
    if (c.firstOversized < 0) {
      c.firstOversized = c.stored;
      c.oversizedOffset = offset + static_cast<int64_t>(cut);
    }
  } else if (run.clamped) {
    c.clamped.Add(c.stored, c.lines.endedRuns);
  }
  ++c.stored;
}

// Losses of one kind among the text's runs, joined from the chunks.
struct Losses {
  int64_t count = 0;
  int64_t first = -1;      // run index
  int64_t inOpenLine = 0;  // those after the last line feed
};

// What the chunks found, joined in file order.
struct TextState {
  LineCount count;
  int64_t nulOffset = -1;
  int64_t valuesAfterNul = 0;
  int64_t firstOversized = -1;
  int64_t oversizedOffset = -1;
  Losses clamped;
  Losses marked;
};

void JoinLosses(Losses& losses, const Tally& chunk, const ChunkLines& lines, int64_t base) {
  if (losses.first < 0 && chunk.count > 0) losses.first = base + chunk.first;
  losses.count += chunk.count;
  losses.inOpenLine = lines.head >= 0 ? chunk.OnLine(lines.endedRuns) : losses.inOpenLine + chunk.count;
}

// Joins the next chunk's summary to what the chunks before it found. Once a
// NUL has ended the text, a chunk only adds its runs to those after the NUL.
void JoinChunk(TextState& text, const ChunkSummary& c) {
  LineCount& count = text.count;
  if (count.ended) {
    text.valuesAfterNul += c.stored + c.runsAfterNul;
    return;
  }
  const int64_t base = count.endedRuns + count.runs;  // the chunk's first run
  JoinLosses(text.clamped, c.clamped, c.lines, base);
  JoinLosses(text.marked, c.marked, c.lines, base);
  if (text.firstOversized < 0 && c.firstOversized >= 0) {
    text.firstOversized = base + c.firstOversized;
    text.oversizedOffset = c.oversizedOffset;
  }
  const ChunkLines& lines = c.lines;
  if (lines.head < 0) {
    count.runs += lines.runs;
  } else {
    count.runs += lines.head;
    count.EndLine();
    count.JoinLines(lines);
    count.endedRuns = base + lines.endedRuns;
    count.runs = lines.runs;
  }
  if (lines.ended) {
    count.ended = true;
    text.nulOffset = c.nulOffset;
    text.valuesAfterNul = c.runsAfterNul;
  }
}

// Thrown by the joining of the chunks once the lines disagree: the text is
// refused, and the chunks after it are not read.
struct TextRefused {};

// The losses of a tally that lie among the image's first `samples` runs,
// given how many lie after them.
Occurrences Within(const Losses& losses, int64_t after) {
  Occurrences o;
  o.count = losses.count - after;
  if (o.count > 0) o.first = losses.first;
  return o;
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// The length of the number in printf's exponent form (%e) at the start of
// d[0, size): optional sign, digits, a point and digits, e or E, a sign and
// at least two digits, then a byte that is not a letter or a digit, or the
// end; 0 when there is none. Shorter forms such as 1e3 are left to the text
// rules (the values 1 and 3).
std::size_t ExponentNumberLength(const unsigned char* d, std::size_t size) {
  std::size_t p = 0;
  const auto digits = [&] {
    const std::size_t from = p;
    while (p < size && IsDigit(d[p])) ++p;
    return p - from;
  };
  if (p < size && (d[p] == '-' || d[p] == '+')) ++p;
  if (digits() == 0 || p == size || d[p] != '.') return 0;
  ++p;
  if (digits() == 0 || p == size || (d[p] != 'e' && d[p] != 'E')) return 0;
  ++p;
  if (p == size || (d[p] != '-' && d[p] != '+')) return 0;
  ++p;
  if (digits() < 2) return 0;
  if (p < size && std::isalnum(d[p]) != 0) return 0;
  return p;
}

}  // namespace

std::string ExponentFormReason(const InputFile& file) {
  unsigned char head[128];
  const std::size_t size = std::min(file.size, sizeof head);
  ReadExactly(file, head, size, 0);
  std::size_t start = 0;
  while (start < size && (head[start] == ' ' || head[start] == '\t' || head[start] == '\r' || head[start] == '\n'))
    ++start;
  const std::size_t length = ExponentNumberLength(head + start, size - start);
  if (length == 0) return "";
  const std::string number(reinterpret_cast<const char*>(head + start), length);
  return Quoted(file.path) + " holds numbers in exponent form (\"" + number +
         "\", as numpy.savetxt writes by default), which read as three values each: the text image holds whole "
         "numbers, written for example by numpy.savetxt(name, image, fmt=\"%d\")";
}

TextImageReader::TextImageReader(const std::string& path, std::size_t chunkBytes)
    : TextImageReader(OpenInputFile(path), chunkBytes, ChosenParseKernels()) {}

TextImageReader::TextImageReader(InputFile file, std::size_t chunkBytes)
    : TextImageReader(std::move(file), chunkBytes, ChosenParseKernels()) {}

TextImageReader::TextImageReader(InputFile file, std::size_t chunkBytes, const ParseKernels& kernels)
    : file_(std::move(file)),
      chunk_(std::clamp<std::size_t>(chunkBytes, 1, std::size_t{1} << 30)),
      kernels_(&kernels) {}

TextImageReader detail::ReaderInForm(const std::string& path, std::size_t chunkBytes, KernelForm form) {
  const ParseKernels& kernels = ParseKernelsOf(form);  // refuses before the file is opened
  return TextImageReader(OpenInputFile(path), chunkBytes, kernels);
}

bool TextImageReader::Read(uint16_t* samples, int32_t& width, int32_t& height, int32_t threads) {
  TextReport report;
  return Read(samples, width, height, report, threads);
}

bool TextImageReader::Read(uint16_t* samples, int32_t& width, int32_t& height, TextReport& report, int32_t threads,
                           const CancelToken* cancel) {
  width = 0;
  height = 0;
  report = TextReport{};
  report.fileBytes = static_cast<int64_t>(file_.size);
  // A chunk's buffer: its summary, room for its samples, then its text.
  constexpr std::size_t kSummaryBytes = (sizeof(ChunkSummary) + 63) / 64 * 64;
  const std::size_t sampleBytes = ((chunk_ + 1) / 2 * sizeof(uint16_t) + 63) / 64 * 64;
  const std::size_t bufferBytes = (kSummaryBytes + sampleBytes + 1 + chunk_ + kSlack + 63) / 64 * 64;
  const auto chunks = static_cast<int64_t>((file_.size + chunk_ - 1) / chunk_);

  // A failed read is kept aside and raised when its chunk's turn comes: the
  // failure seen is the first in file order, and none after the lines have
  // disagreed.
  std::mutex failuresMutex;
  std::map<int64_t, std::exception_ptr> failures;
  const auto produce = [&](int64_t index, char* buffer, uint16_t* into) {
    ChunkSummary c;
    try {
      ReadChunk(into, reinterpret_cast<unsigned char*>(buffer + kSummaryBytes + sampleBytes), file_, chunk_, index,
                *kernels_, c);
    } catch (...) {
      c = ChunkSummary{};
      c.failed = true;
      const std::lock_guard<std::mutex> lock(failuresMutex);
      failures[index] = std::current_exception();
    }
    std::memcpy(buffer, &c, sizeof c);
  };
  TextState text;
  int64_t joined = 0;
  // Where each chunk's samples go in samples, once its join has placed them
  // (-1: nowhere, the text had ended); the copy is left to whichever thread
  // next needs the chunk's buffer, so that the joins, which are serial, only
  // count.
  std::vector<int64_t> placedAt(threads > 1 && chunks > 1 ? static_cast<std::size_t>(chunks) : 0, -1);
  // inPlace: the chunk's samples were parsed straight into samples.
  const auto join = [&](const char* buffer, bool inPlace) {
    ThrowIfCancelled(cancel);
    const int64_t index = joined++;
    ChunkSummary c;
    std::memcpy(&c, buffer, sizeof c);
    if (c.failed) {
      std::exception_ptr failure;
      {
        const std::lock_guard<std::mutex> lock(failuresMutex);
        failure = failures[index];
      }
      std::rethrow_exception(failure);
    }
    if (!text.count.ended && !inPlace)
      placedAt[static_cast<std::size_t>(index)] = text.count.endedRuns + text.count.runs;
    JoinChunk(text, c);
    if (text.count.Mismatch()) throw TextRefused{};
  };

  try {
    if (threads <= 1 || chunks <= 1) {
      // One chunk after the other, each parsed into its place in samples
      // while the text has not ended.
      LargeArray<char> buffer(bufferBytes);
      for (int64_t index = 0; index < chunks; ++index) {
        const bool inPlace = !text.count.ended;
        uint16_t* into = inPlace ? samples + text.count.endedRuns + text.count.runs
                                 : reinterpret_cast<uint16_t*>(buffer.data() + kSummaryBytes);
        produce(index, buffer.data(), into);
        join(buffer.data(), inPlace);
      }
    } else {
      ProduceInOrder(
          chunks, std::min(threads, kMostParseThreads), bufferBytes,
          [&](int64_t index, char* buffer) {
            produce(index, buffer, reinterpret_cast<uint16_t*>(buffer + kSummaryBytes));
            return bufferBytes;
          },
          [&](const char* buffer, std::size_t) { join(buffer, false); },
          [&](int64_t index, char* buffer) {
            const int64_t base = placedAt[static_cast<std::size_t>(index)];
            if (base < 0) return;
            ChunkSummary c;
            std::memcpy(&c, buffer, sizeof c);
            std::memcpy(samples + base, buffer + kSummaryBytes, static_cast<std::size_t>(c.stored) * sizeof(uint16_t));
          });
    }
  } catch (const TextRefused&) {
    // The lines disagree: nothing after them matters.
  }

  const LineCount& count = text.count;
  if (count.Mismatch()) {
    report.lines = count.mismatchLine + 1;
    report.raggedLine = count.mismatchLine;
    report.raggedValues = count.mismatchRuns;
    report.expectedValues = count.mismatchWidth;
    return false;
  }
  report.lines = count.lines;
  report.nulOffset = text.nulOffset;
  report.lastLineValues = count.runs;
  report.valuesAfterNul = text.valuesAfterNul;
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (count.lines > kMax) {
    throw std::length_error(Quoted(file_.path) + ": " + std::to_string(count.lines) + " lines, more than " +
                            std::to_string(kMax));
  }
  if (count.lineWidth > kMax) {
    throw std::length_error(Quoted(file_.path) + ": " + std::to_string(count.lineWidth) +
                            " values on a line, more than " + std::to_string(kMax));
  }
  int32_t w = 0;
  int32_t h = 0;
  count.Size(w, h);
  const int64_t pixels = int64_t{w} * h;
  if (text.firstOversized >= 0 && text.firstOversized < pixels) {
    throw std::range_error(Quoted(file_.path) + ": " + SamplePosition(text.firstOversized, w) + " (byte offset " +
                           std::to_string(text.oversizedOffset) + ") is above 2147483647");
  }
  // Losses among the runs of a last line without its line feed (or cut by a
  // NUL) are not the image's: that line is ignored as a whole. Without an
  // image none are.
  report.clamped = Within(text.clamped, pixels > 0 ? text.clamped.inOpenLine : text.clamped.count);
  report.marked = Within(text.marked, pixels > 0 ? text.marked.inOpenLine : text.marked.count);
  width = w;
  height = h;
  return true;
}

}  // namespace edgeseg::textimage
