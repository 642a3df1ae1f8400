// Any bytes through the size scan and the value parse of the text image
// reader, checked against the byte-at-a-time reading: the same size or the
// same refusal, and the same samples, the same result or the same failure.
// The parse also runs with sample counts that do not match the scan, to reach
// its two ways of running out of data. The one-pass file reader, through
// chunks of a size taken from the data and in each parse form the CPU has,
// must give the plain reading of the whole text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "reference/textimage.h"
#include "textimage/scan_parse.h"
#include "textimage/reader.h"
#include "base/large_block.h"
#include "base/file_io.h"

namespace {

namespace reference = edgeseg::reference;

// Sample buffers beyond this are not worth the time of one input.
constexpr int64_t kMaxSamples = int64_t{1} << 20;
// Left in the samples the parse must not store.
constexpr uint16_t kUntouched = 0xA5A5;

// One parse of count samples into a buffer of exactly that size (so that a
// store past its end is caught), compared with the reference.
void CheckParse(const unsigned char* data, size_t size, int32_t width, int32_t height) {
  const int64_t count = int64_t{width} * height;
  if (count < 0 || count > kMaxSamples) return;
  const reference::ParsedRuns want = reference::ParseTextImage(data, size, count);
  const auto n = static_cast<size_t>(count);
  std::unique_ptr<uint16_t[]> buffer(new uint16_t[n > 0 ? n : 1]);
  for (size_t i = 0; i < n; ++i) buffer[i] = kUntouched;

  int result = -1;
  bool threw = false;
  try {
    result = edgeseg::textimage::ParseTextImage(buffer.get(), width, height, reinterpret_cast<const char*>(data), size);
  } catch (const std::range_error&) {
    threw = true;
  }
  switch (want.outcome) {
    case reference::ParseOutcome::kComplete:
      FUZZ_CHECK(!threw && result == 1, "every sample stored: result 1");
      break;
    case reference::ParseOutcome::kDataEnded:
      FUZZ_CHECK(!threw && result == 0, "data ended after a run: result 0");
      break;
    case reference::ParseOutcome::kTooLarge:
    case reference::ParseOutcome::kMissingRun:
      FUZZ_CHECK(threw, "run above 2147483647 or no run left: std::range_error");
      break;
  }
  if (threw) return;  // what a failed parse stored is not part of the contract
  for (size_t i = 0; i < want.samples.size(); ++i) FUZZ_CHECK(buffer[i] == want.samples[i], "sample value");
  for (size_t i = want.samples.size(); i < n; ++i) FUZZ_CHECK(buffer[i] == kUntouched, "sample beyond the data");
}

// The bytes as a file (in memory, through /proc/self/fd) read by the one-pass
// reader in each parse form the CPU has, against the plain reading of the
// whole text.
void CheckOnePass(const unsigned char* data, size_t size) {
  const int fd = ::memfd_create("text", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memory file");
  size_t put = 0;
  while (put < size) {
    const ssize_t w = ::write(fd, data + put, size - put);
    FUZZ_CHECK(w > 0, "memory file write");
    put += static_cast<size_t>(w);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const size_t chunk = size == 0 ? 1 : 1 + data[size - 1] % 97;
  // Chunks parsed on up to three threads, joined in file order.
  const auto threads = static_cast<int32_t>(size == 0 ? 1 : 1 + data[0] % 3);
  const reference::TextImage want = reference::ReadTextImage(data, size);
  for (edgeseg::KernelForm form : edgeseg::RunnableKernelForms()) {
    edgeseg::textimage::TextImageReader reader(path, chunk, form);
    std::vector<uint16_t> samples(reader.Capacity() + 1, kUntouched);
    int32_t width = -1;
    int32_t height = -1;
    bool threw = false;
    bool ok = false;
    try {
      ok = reader.Read(samples.data(), width, height, threads);
    } catch (const std::range_error&) {
      threw = true;
    }
    FUZZ_CHECK(threw == want.tooLarge, "one pass: raises exactly for a run above 2147483647 in the image");
    if (threw) continue;
    FUZZ_CHECK(ok == want.size.ok, "one pass: accepts exactly the consistent texts");
    FUZZ_CHECK(width == want.size.width && height == want.size.height, "one pass: size");
    FUZZ_CHECK(static_cast<int64_t>(want.samples.size()) == int64_t{width} * height, "plain reading: every sample");
    for (size_t i = 0; i < want.samples.size(); ++i) FUZZ_CHECK(samples[i] == want.samples[i], "one pass: sample value");
    FUZZ_CHECK(samples[reader.Capacity()] == kUntouched, "one pass: nothing stored beyond the capacity");
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy: the replay program's buffers are no tighter than this.
  const std::vector<unsigned char> bytes(data, data + size);
  const unsigned char* d = bytes.data();
  const char* text = reinterpret_cast<const char*>(d);

  const reference::TextImageSize want = reference::ScanTextImageSize(d, size);
  int32_t width = -1;
  int32_t height = -1;
  const bool ok = edgeseg::textimage::ScanTextImageSize(text, size, width, height);
  FUZZ_CHECK(ok == want.ok, "scan accepts exactly the consistent texts");
  FUZZ_CHECK(width == want.width && height == want.height, "scan size (0 x 0 when refused)");

  if (ok && int64_t{width} * height > 0) {
    // The scan and the parse count runs the same way: every sample is there,
    // and a run above 2147483647 among them is the only way to fail.
    const reference::ParsedRuns full = reference::ParseTextImage(d, size, int64_t{width} * height);
    FUZZ_CHECK(full.outcome == reference::ParseOutcome::kComplete ||
                   full.outcome == reference::ParseOutcome::kTooLarge,
               "scan and parse agree");
    CheckParse(d, size, width, height);
  }

  CheckOnePass(d, size);

  // Counts around the number of runs in the data, as a width x 1 image.
  int64_t runs = 0;
  for (size_t i = 0; i < size; ++i) runs += reference::IsDigit(d[i]) && (i == 0 || !reference::IsDigit(d[i - 1]));
  for (int64_t count : {int64_t{0}, runs - 1, runs, runs + 1}) {
    if (count >= 0 && count <= kMaxSamples) CheckParse(d, size, static_cast<int32_t>(count), 1);
  }
  return 0;
}
