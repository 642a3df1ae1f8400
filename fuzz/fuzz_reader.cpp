// Any bytes through the text image reader, checked against the
// byte-at-a-time reading: through chunks of a size taken from the data, on
// up to three threads and in each parse form the CPU has, the reader must
// give the plain reading of the whole text (the same size or the same
// refusal, the same samples or the same failure).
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
#include "base/file_io.h"
#include "base/large_block.h"
#include "reference/textimage.h"
#include "textimage/reader.h"

namespace {

namespace reference = edgeseg::reference;

// Left beyond the samples the reader may store.
constexpr uint16_t kUntouched = 0xA5A5;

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
    edgeseg::textimage::TextImageReader reader = edgeseg::textimage::detail::ReaderInForm(path, chunk, form);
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
    for (size_t i = 0; i < want.samples.size(); ++i)
      FUZZ_CHECK(samples[i] == want.samples[i], "one pass: sample value");
    FUZZ_CHECK(samples[reader.Capacity()] == kUntouched, "one pass: nothing stored beyond the capacity");
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy: the replay program's buffers are no tighter than this.
  const std::vector<unsigned char> bytes(data, data + size);

  CheckOnePass(bytes.data(), size);
  return 0;
}
