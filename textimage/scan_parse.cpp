#include "textimage/Unittextimagelib.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Unittextimagelib {
namespace {

inline unsigned IsDigit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10u; }

// Bit i of each mask describes byte i of a 64-byte block.
struct BlockMasks {
  uint64_t digits;
  uint64_t lineFeeds;
  uint64_t nuls;
};

inline BlockMasks ClassifyBlock(const unsigned char* p) {
  BlockMasks m{0, 0, 0};
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i digit0 = _mm_set1_epi8('0');
  const __m128i lineFeed = _mm_set1_epi8('\n');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // c - '0' (wrapping) at most 9 exactly for the ten digits.
    const __m128i offset = _mm_sub_epi8(v, digit0);
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(offset, nine), offset);
    const int shift = 16 * k;
    m.digits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(digit))) << shift;
    m.lineFeeds |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lineFeed)))) << shift;
    m.nuls |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) << shift;
  }
#else
  for (unsigned k = 0; k < 64; ++k) {
    m.digits |= uint64_t{IsDigit(p[k])} << k;
    m.lineFeeds |= uint64_t{p[k] == '\n'} << k;
    m.nuls |= uint64_t{p[k] == 0} << k;
  }
#endif
  return m;
}

inline int64_t CountBits(uint64_t bits) { return __builtin_popcountll(bits); }

// The lines and runs of the text seen so far. A run starts at every digit
// whose predecessor is not a digit; a line feed ends a line, whose run count
// must match the first line's. A NUL ends the text, and the line it
// interrupts does not count; so does a last line without its line feed.
struct LineCount {
  int64_t lines = 0;
  int64_t lineWidth = 0;
  int64_t runs = 0;  // in the line not yet ended
  bool mismatch = false;
  bool ended = false;  // a NUL was met
  bool previousDigit = false;

  void EndLine() {
    if (lines > 0 && runs != lineWidth) mismatch = true;
    lineWidth = runs;
    ++lines;
    runs = 0;
  }

  // One 64-byte block from its masks (bits past the text's end clear):
  // returns its run starts before any NUL. Each line feed bit closes the
  // runs below it.
  uint64_t AddBlock(uint64_t digits, uint64_t lineFeeds, uint64_t nuls) {
    uint64_t starts = digits & ~((digits << 1) | uint64_t{previousDigit});
    previousDigit = (digits >> 63) != 0;
    if (nuls != 0) {
      const uint64_t before = (nuls & (~nuls + 1)) - 1;
      starts &= before;
      lineFeeds &= before;
      ended = true;
    }
    const uint64_t blockStarts = starts;
    while (lineFeeds != 0) {
      const uint64_t below = (lineFeeds & (~lineFeeds + 1)) - 1;
      runs += CountBits(starts & below);
      starts &= ~below;
      EndLine();
      lineFeeds &= lineFeeds - 1;
    }
    runs += CountBits(starts);
    return blockStarts;
  }

  // The size found: false (width and height untouched) when the lines
  // disagree; raises std::length_error when a count does not fit int32.
  bool Size(int32_t& width, int32_t& height) const {
    if (mismatch) return false;
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (lines > kMax || lineWidth > kMax) throw std::length_error("image too large");
    width = static_cast<int32_t>(lineWidth);
    height = static_cast<int32_t>(lines);
    return true;
  }
};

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
void* MappedBlock(std::size_t bytes, int extraFlags) {
  if (bytes > SIZE_MAX - 2 * kHugePage - kPage) throw std::bad_alloc();
  const std::size_t rounded = (bytes + kPage - 1) & ~(kPage - 1);
  const std::size_t span = rounded + kHugePage + kPage;
  void* base = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extraFlags, -1, 0);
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
  return bytes < kMappedFrom ? HeapBlock(bytes, false) : MappedBlock(bytes, 0);
}

void* AllocateLargeZeroed(std::size_t bytes) {
  return bytes < kMappedFrom ? HeapBlock(bytes, true) : MappedBlock(bytes, 0);
}

void* ReserveLarge(std::size_t bytes) { return MappedBlock(bytes, MAP_NORESERVE); }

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
  LineCount count;
  std::size_t pos = 0;
  for (; pos + 64 <= size && !count.mismatch && !count.ended; pos += 64) {
    const BlockMasks m = ClassifyBlock(p + pos);
    count.AddBlock(m.digits, m.lineFeeds, m.nuls);
  }
  for (; pos < size && !count.ended && !count.mismatch; ++pos) {
    const unsigned char c = p[pos];
    if (c == 0) break;
    const bool digit = IsDigit(c) != 0;
    count.runs += digit && !count.previousDigit;
    count.previousDigit = digit;
    if (c == '\n') count.EndLine();
  }
  return count.Size(width, height);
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

// Value of a run of length digits (1 to 4) starting at the first of the
// four bytes of word, in 32-bit steps: the digits are moved to the top bytes
// and combined pairwise.
inline uint16_t ShortRunValue(uint32_t word, unsigned length) {
  uint32_t v = (word - 0x30303030u) << (8 * (4 - length));
  v = ((v * 10) + (v >> 8)) & 0x00FF00FFu;
  return static_cast<uint16_t>((v & 0xFFu) * 100 + (v >> 16));
}

// Stores the value of the run starting at d[p] (a digit), clamped to 65535,
// and returns the position after it, or kOversized when the value is above
// 2147483647 (then 65535 is stored and the run's end is not looked for).
// Runs of up to seven digits, far the most common, take one step when eight
// bytes can be read; their values cannot exceed the 32-bit bound.
constexpr std::size_t kOversized = SIZE_MAX;

inline std::size_t ParseRun(uint16_t* out, const unsigned char* d, std::size_t p, std::size_t size) {
  if (size - p >= 8) {
    uint64_t word;
    std::memcpy(&word, d + p, sizeof word);
    const unsigned digits = LeadingDigits(word);
    if (digits <= 4) {
      *out = ShortRunValue(static_cast<uint32_t>(word), digits);  // every 12-bit sample
      return p + digits;
    }
    if (digits < 8) {
      *out = static_cast<uint16_t>(std::min<uint32_t>(DigitsValue(word, digits), 65535));
      return p + digits;
    }
  }
  // Checked after every digit: further digits only make a non-zero value
  // larger, and the bound keeps v * 10 + 9 far inside 64 bits.
  uint64_t v = 0;
  do {
    v = v * 10 + static_cast<uint64_t>(d[p] - '0');
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      *out = 65535;
      return kOversized;
    }
    ++p;
  } while (p < size && IsDigit(d[p]));
  *out = static_cast<uint16_t>(std::min<uint64_t>(v, 65535));
  return p;
}

inline std::size_t ParseRunOrThrow(uint16_t* out, const unsigned char* d, std::size_t p, std::size_t size) {
  p = ParseRun(out, d, p, size);
  if (p == kOversized) throw std::range_error("number too large");
  return p;
}

}  // namespace

int ParseTextImage(uint16_t* buffer, int32_t width, int32_t height, const char* data, std::size_t size) {
  const int64_t count = static_cast<int64_t>(width) * height;
  if (count <= 0) return 1;
  const auto* d = reinterpret_cast<const unsigned char*>(data);
  int64_t stored = 0;
  // Position after the last run read; everything before it is consumed.
  std::size_t p = 0;
  // The run starts of each 64-byte block come from its digit mask, so each
  // run's position is known without walking the bytes before it: the runs of
  // a block are read independently of each other. Blocks are taken while a
  // run starting in them can still be read eight bytes at a time.
  bool previousDigit = false;
  for (std::size_t pos = 0; pos + 64 + 8 <= size; pos += 64) {
    const uint64_t digits = ClassifyBlock(d + pos).digits;
    uint64_t starts = digits & ~((digits << 1) | uint64_t{previousDigit});
    previousDigit = (digits >> 63) != 0;
    while (starts != 0) {
      const std::size_t start = pos + static_cast<std::size_t>(__builtin_ctzll(starts));
      starts &= starts - 1;
      p = ParseRunOrThrow(buffer + stored, d, start, size);
      if (++stored == count) return 1;
      if (p == size) return 0;  // a long run reached the end of the data
    }
  }
  while (stored < count) {
    while (p < size && !IsDigit(d[p])) ++p;
    if (p == size) throw std::range_error("missing number");
    p = ParseRunOrThrow(buffer + stored, d, p, size);
    ++stored;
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
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd;
  std::size_t size = 0;
};

// Reads bytes from offset on into `into`, all of them: raises std::system_error
// when a read fails and std::runtime_error when the file ends first.
void ReadExactly(int fd, unsigned char* into, std::size_t bytes, std::size_t offset) {
  std::size_t got = 0;
  while (got < bytes) {
    // read() moves at most about 2 GiB per call on Linux.
    const std::size_t want = std::min<std::size_t>(bytes - got, std::size_t{1} << 30);
    const ssize_t r = ::pread(fd, into + got, want, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("read");
    }
    if (r == 0) throw std::runtime_error("file shorter than its size");
    got += static_cast<std::size_t>(r);
  }
}

FileBlock ReadAll(const OpenFile& file) {
  FileBlock block(file.size);
  ReadExactly(file.fd, reinterpret_cast<unsigned char*>(block.data()), block.size(), 0);
  return block;
}

}  // namespace

FileBlock ReadWholeFile(const std::string& path) { return ReadAll(OpenFile(path)); }

namespace {

// What one pass over the text has found so far.
struct ReadState {
  LineCount count;
  int64_t stored = 0;  // runs stored, in text order
  int64_t firstOversized = -1;
};

// Scans and parses d[0, cut) into state and samples. Every run that starts
// there also ends there: d[cut - 1] is not a digit, or cut is the end of the
// text and d[cut] is a zero byte. 72 bytes from every position below cut are
// readable (the block masks and the eight-byte run reads).
void ReadSegment(uint16_t* samples, const unsigned char* d, std::size_t cut, ReadState& state) {
  // Each segment starts at a run start or after a non-digit.
  state.count.previousDigit = false;
  for (std::size_t pos = 0; pos < cut && !state.count.mismatch && !state.count.ended; pos += 64) {
    const BlockMasks m = ClassifyBlock(d + pos);
    const std::size_t valid = cut - pos;
    const uint64_t inside = valid >= 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1;
    const uint64_t digits = m.digits & inside;
    const uint64_t starts = state.count.AddBlock(digits, m.lineFeeds & inside, m.nuls & inside);
    // A run of up to four digits that ends inside the block (every 12-bit
    // sample, nearly always) takes its length from the mask; any other is
    // read as ParseTextImage reads it.
    const uint64_t others = ~digits;
    for (uint64_t s = starts; s != 0; s &= s - 1) {
      const auto bit = static_cast<unsigned>(__builtin_ctzll(s));
      const uint64_t after = others >> bit;
      const std::size_t start = pos + bit;
      // The top bit stands in for a run that goes on past the block: length 63.
      const auto length = static_cast<unsigned>(__builtin_ctzll(after | (uint64_t{1} << 63)));
      if (length <= 4) {
        uint32_t word;
        std::memcpy(&word, d + start, sizeof word);
        samples[state.stored] = ShortRunValue(word, length);
      } else if (ParseRun(samples + state.stored, d, start, SIZE_MAX) == kOversized && state.firstOversized < 0) {
        state.firstOversized = state.stored;
      }
      ++state.stored;
    }
  }
}

// A run cut by the end of a chunk is carried to the next one. Leading zeros
// do not change its value and eleven significant digits already exceed
// 2147483647, so a long run is carried as at most eleven digits.
std::size_t ShortenCarriedRun(unsigned char* run, std::size_t length) {
  constexpr std::size_t kSignificant = 11;
  if (length <= kSignificant) return length;
  std::size_t zeros = 0;
  while (zeros < length && run[zeros] == '0') ++zeros;
  const std::size_t significant = length - zeros;
  if (significant == 0) {
    run[0] = '0';
    return 1;
  }
  if (significant >= kSignificant) {
    std::memset(run, '9', kSignificant);
    return kSignificant;
  }
  std::memmove(run, run + zeros, significant);
  return significant;
}

}  // namespace

TextImageReader::TextImageReader(const std::string& path, std::size_t chunkBytes)
    : chunk_(std::clamp<std::size_t>(chunkBytes, 1, std::size_t{1} << 30)) {
  OpenFile file(path);
  fd_ = file.fd;
  size_ = file.size;
  file.fd = -1;  // kept open by the reader
}

TextImageReader::~TextImageReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool TextImageReader::Read(uint16_t* samples, int32_t& width, int32_t& height) {
  width = 0;
  height = 0;
  // A carried run, then a chunk, then room for the block masks and run
  // reads past the last byte.
  constexpr std::size_t kCarry = 16;
  constexpr std::size_t kSlack = 64 + 8;
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCarry + chunk_ + kSlack]);
  unsigned char* d = buffer.get();

  ReadState state;
  std::size_t carried = 0;
  std::size_t offset = 0;
  while (!state.count.mismatch && !state.count.ended) {
    const std::size_t want = std::min(chunk_, size_ - offset);
    ReadExactly(fd_, d + carried, want, offset);
    offset += want;
    const std::size_t length = carried + want;
    const bool last = offset == size_;
    std::memset(d + length, 0, kSlack);
    // Up to the last non-digit: a run reaching the chunk's end may go on in
    // the next chunk. At the end of the file every run is complete.
    std::size_t cut = length;
    if (!last) {
      while (cut > 0 && IsDigit(d[cut - 1])) --cut;
    }
    ReadSegment(samples, d, cut, state);
    if (last) break;
    carried = ShortenCarriedRun(d + cut, length - cut);
    std::memmove(d, d + cut, carried);
  }

  int32_t w = 0;
  int32_t h = 0;
  if (!state.count.Size(w, h)) return false;
  if (state.firstOversized >= 0 && state.firstOversized < int64_t{w} * h) throw std::range_error("number too large");
  width = w;
  height = h;
  return true;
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
