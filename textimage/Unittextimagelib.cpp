#include "textimage/Unittextimagelib.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Unittextimagelib {
namespace {

inline unsigned IsDigit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10u; }

// Number runs in one line: a run starts at every digit whose predecessor is
// not a digit. The line starts after a line feed (or at the start of the data),
// so its first byte starts a run when it is a digit. -1 when the line holds a
// NUL byte, which ends the image text. Written branch-free so the compiler
// can vectorise it.
int64_t CountRuns(const unsigned char* p, std::size_t n) {
  if (n == 0) return 0;
  int64_t runs = IsDigit(p[0]);
  unsigned nul = p[0] == 0;
  for (std::size_t i = 1; i < n; ++i) {
    runs += IsDigit(p[i]) & (IsDigit(p[i - 1]) ^ 1u);
    nul |= p[i] == 0;
  }
  return nul != 0 ? -1 : runs;
}


[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

namespace {

// Every block carries this record in the 16 bytes before it, so FreeLarge
// knows how the block was obtained without being told its size.
struct BlockHeader {
  uint64_t tag;
  uint64_t mappedBytes;  // mapped blocks: the whole mapping, header page included
};
constexpr std::size_t kHeaderBytes = 16;
static_assert(sizeof(BlockHeader) == kHeaderBytes);
constexpr uint64_t kHeapTag = 0x68656170626c6b31u;
constexpr uint64_t kMappedTag = 0x6d6170706564626bu;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

BlockHeader* HeaderOf(void* block) {
  return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - kHeaderBytes);
}

// Small blocks: the C heap, header first; 16-byte alignment is kept.
void* HeapBlock(std::size_t bytes, bool zeroed) {
  if (bytes > SIZE_MAX - kHeaderBytes) throw std::bad_alloc();
  void* raw = zeroed ? std::calloc(1, bytes + kHeaderBytes) : std::malloc(bytes + kHeaderBytes);
  if (raw == nullptr) throw std::bad_alloc();
  auto* header = static_cast<BlockHeader*>(raw);
  header->tag = kHeapTag;
  header->mappedBytes = 0;
  return static_cast<unsigned char*>(raw) + kHeaderBytes;
}

// Large blocks: a private anonymous mapping whose block starts on a 2 MiB
// boundary (the page before it holds the header). Its whole 2 MiB chunks are
// marked for huge pages; the rest keeps 4 KiB pages, so a block never holds
// more memory than it spans. Fresh mappings read as zero and cost nothing
// until touched.
void* MappedBlock(std::size_t bytes) {
  if (bytes > SIZE_MAX - 2 * kHugePage - kPage) throw std::bad_alloc();
  const std::size_t rounded = (bytes + kPage - 1) & ~(kPage - 1);
  const std::size_t span = rounded + kHugePage + kPage;
  void* base = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  const auto first = reinterpret_cast<uintptr_t>(base);
  const uintptr_t block = (first + kPage + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  const uintptr_t start = block - kPage;
  const uintptr_t end = block + rounded;
  // Hand back what the alignment did not need.
  if (start > first) ::munmap(base, start - first);
  if (first + span > end) ::munmap(reinterpret_cast<void*>(end), first + span - end);
  // Advice only: without huge pages the block still works, just slower.
  if (const std::size_t whole = bytes & ~(kHugePage - 1); whole > 0) {
    ::madvise(reinterpret_cast<void*>(block), whole, MADV_HUGEPAGE);
  }
  auto* header = reinterpret_cast<BlockHeader*>(block - kHeaderBytes);
  header->tag = kMappedTag;
  header->mappedBytes = end - start;
  return reinterpret_cast<void*>(block);
}

}  // namespace

void* AllocateLarge(std::size_t bytes) {
  return bytes < kMappedFrom ? HeapBlock(bytes, false) : MappedBlock(bytes);
}

void* AllocateLargeZeroed(std::size_t bytes) {
  return bytes < kMappedFrom ? HeapBlock(bytes, true) : MappedBlock(bytes);
}

void FreeLarge(void* block) noexcept {
  if (block == nullptr) return;
  BlockHeader* header = HeaderOf(block);
  if (header->tag == kMappedTag) {
    ::munmap(static_cast<unsigned char*>(block) - kPage, header->mappedBytes);
  } else {
    std::free(header);
  }
}

bool ScanTextImageSize(const char* data, std::size_t size, int32_t& width, int32_t& height) {
  width = 0;
  height = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  // An empty block may come as a null pointer, which memchr must not be given.
  if (size == 0) return true;

  int64_t lines = 0;
  int64_t lineWidth = 0;
  std::size_t pos = 0;
  while (pos < size) {
    const void* lf = std::memchr(p + pos, '\n', size - pos);
    if (lf == nullptr) break;  // a last line without its line feed is not part of the image
    const auto end = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - p);
    const int64_t runs = CountRuns(p + pos, end - pos);
    // A NUL ends the text: the line it interrupts has no line feed before it
    // and does not count.
    if (runs < 0) break;
    if (lines > 0 && runs != lineWidth) return false;
    lineWidth = runs;
    ++lines;
    pos = end + 1;
  }
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (lines > kMax || lineWidth > kMax) throw std::length_error("image too large");
  width = static_cast<int32_t>(lineWidth);
  height = static_cast<int32_t>(lines);
  return true;
}

namespace {

// Number of digit bytes at the start of the eight bytes of word (first byte
// lowest). Byte b is a digit when b < 0x80 and 0x30 <= b < 0x3A; adding to
// the low seven bits cannot carry into the next byte, so the bytes are
// tested independently.
inline unsigned LeadingDigits(uint64_t word) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  const uint64_t low = word & kLow7;
  const uint64_t atLeast30 = low + 0x5050505050505050u;
  const uint64_t atLeast3A = low + 0x4646464646464646u;
  const uint64_t digits = atLeast30 & ~atLeast3A & ~word & kHigh;
  const uint64_t others = ~digits & kHigh;
  return others == 0 ? 8u : static_cast<unsigned>(__builtin_ctzll(others)) / 8u;
}

// Value of the first `digits` bytes (1 to 7) of word: the digits are moved to
// the top bytes, the zero bytes below act as leading zeros, and the eight
// digits are combined pairwise in three multiply steps.
inline uint32_t DigitsValue(uint64_t word, unsigned digits) {
  uint64_t v = (word - 0x3030303030303030u) << (8 * (8 - digits));
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
      32;
  return static_cast<uint32_t>(v);
}

}  // namespace

int ParseTextImage(uint16_t* buffer, int32_t width, int32_t height, const char* data, std::size_t size) {
  const int64_t count = static_cast<int64_t>(width) * height;
  const auto* d = reinterpret_cast<const unsigned char*>(data);
  std::size_t p = 0;
  int64_t stored = 0;
  while (stored < count) {
    while (p < size && !IsDigit(d[p])) ++p;
    if (p == size) throw std::range_error("missing number");
    uint64_t v = 0;
    unsigned digits = 8;
    if (size - p >= 8) {
      // Runs of up to seven digits, far the most common, in one step; their
      // values cannot exceed the 32-bit bound.
      uint64_t word;
      std::memcpy(&word, d + p, sizeof word);
      digits = LeadingDigits(word);
      if (digits < 8) {
        v = DigitsValue(word, digits);
        p += digits;
      }
    }
    if (digits == 8) {
      // Checked after every digit: further digits only make a non-zero value
      // larger, and the bound keeps v * 10 + 9 far inside 64 bits.
      do {
        v = v * 10 + static_cast<uint64_t>(d[p] - '0');
        if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) throw std::range_error("number too large");
        ++p;
      } while (p < size && IsDigit(d[p]));
    }
    buffer[stored++] = static_cast<uint16_t>(std::min<uint64_t>(v, 65535));
    if (p == size) break;
  }
  return stored >= count ? 1 : 0;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

// A file opened for reading, with its size. Only regular files qualify: a
// FIFO, a socket or a device has no size to read up to. O_NONBLOCK keeps the
// open of a FIFO from waiting for a writer; it has no effect on regular files.
struct OpenFile {
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
    if (fd < 0) ThrowErrno("open");
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "fstat");
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file");
    }
    size = static_cast<std::size_t>(st.st_size);
  }
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd;
  std::size_t size = 0;
};

FileBlock ReadAll(const OpenFile& file) {
  FileBlock block(file.size);
  std::size_t got = 0;
  while (got < block.size()) {
    // read() moves at most about 2 GiB per call on Linux.
    const std::size_t want = std::min<std::size_t>(block.size() - got, std::size_t{1} << 30);
    const ssize_t r = ::read(file.fd, block.data() + got, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("read");
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got != block.size()) throw std::runtime_error("file shorter than its size");
  return block;
}

}  // namespace

FileBlock ReadWholeFile(const std::string& path) { return ReadAll(OpenFile(path)); }

MappedFile::MappedFile(const std::string& path) {
  const OpenFile file(path);
  if (file.size == 0) return;
  // MAP_POPULATE maps every page up front: a cached file costs page-table
  // entries only, an uncached one is read in as read() would.
  void* view = ::mmap(nullptr, file.size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd, 0);
  if (view != MAP_FAILED) {
    data_ = static_cast<const char*>(view);
    size_ = file.size;
    mapped_ = true;
    return;
  }
  copy_ = ReadAll(file);
  data_ = copy_.data();
  size_ = copy_.size();
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(other.data_), size_(other.size_), mapped_(other.mapped_), copy_(std::move(other.copy_)) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.mapped_ = false;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (mapped_) ::munmap(const_cast<char*>(data_), size_);
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    copy_ = std::move(other.copy_);
    other.data_ = nullptr;
    other.size_ = 0;
    other.mapped_ = false;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (mapped_) ::munmap(const_cast<char*>(data_), size_);
}

namespace {

// Where a bus error on a mapped file goes. Signal handlers reach the code
// that installed them only through static storage; it is per thread and set
// only while a guarded read runs.
thread_local sigjmp_buf* tBusErrorJump = nullptr;

void OnBusError(int signal) {
  if (tBusErrorJump != nullptr) siglongjmp(*tBusErrorJump, 1);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Installs the handler for its lifetime and puts the previous one back.
class BusErrorHandler {
 public:
  BusErrorHandler() {
    struct sigaction action {};
    action.sa_handler = OnBusError;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous_);
  }
  ~BusErrorHandler() {
    tBusErrorJump = nullptr;
    ::sigaction(SIGBUS, &previous_, nullptr);
  }
  BusErrorHandler(const BusErrorHandler&) = delete;
  BusErrorHandler& operator=(const BusErrorHandler&) = delete;

 private:
  struct sigaction previous_ {};
};

// Runs read(), which must leave only trivially destructible objects behind on
// the stack it unwinds, with a bus error turned into std::runtime_error.
template <typename Result, typename Read>
Result GuardedRead(Read read) {
  BusErrorHandler handler;
  sigjmp_buf jump;
  if (sigsetjmp(jump, 1) != 0) throw std::runtime_error("input file cut short while it was read");
  tBusErrorJump = &jump;
  return read();
}

}  // namespace

bool ScanTextImageSize(const MappedFile& file, int32_t& width, int32_t& height) {
  return GuardedRead<bool>([&] { return ScanTextImageSize(file.data(), file.size(), width, height); });
}

int ParseTextImage(uint16_t* buffer, int32_t width, int32_t height, const MappedFile& file) {
  return GuardedRead<int>([&] { return ParseTextImage(buffer, width, height, file.data(), file.size()); });
}

bool ReadTextImageSize(const std::string& path, int32_t& width, int32_t& height) {
  width = 0;
  height = 0;
  if (!FileExists(path)) return false;
  const FileBlock block = ReadWholeFile(path);
  return ScanTextImageSize(block.data(), block.size(), width, height);
}

int ReadTextImage(const std::string& path, uint16_t* buffer, int32_t width, int32_t height) {
  if (!FileExists(path)) return 0;
  const FileBlock block = ReadWholeFile(path);
  return ParseTextImage(buffer, width, height, block.data(), block.size());
}

}  // namespace Unittextimagelib
