#include "base/large_block.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

namespace edgeseg {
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

// A block's last, partial 2 MiB chunk is still given a huge page when the
// block fills at least this much of it: a bit mask of 4096 x 4095 samples
// is 512 bytes short of 2 MiB, and 4 KiB pages would cost it 511 more faults.
constexpr std::size_t kHugeTailFrom = kHugePage / 8 * 7;

// Large blocks: a private anonymous mapping whose block starts on a 2 MiB
// boundary (the page before it holds the header). Its whole 2 MiB chunks,
// and a last chunk it nearly fills, are marked for huge pages; the rest keeps
// 4 KiB pages, so a block never holds more than an eighth of a huge page
// beyond what it spans. Fresh mappings read as zero and cost nothing until
// touched.
void* MappedBlock(std::size_t bytes, int extraFlags) {
  if (bytes > SIZE_MAX - 2 * kHugePage - kPage) throw std::bad_alloc();
  std::size_t huge = bytes & ~(kHugePage - 1);
  if (bytes - huge >= kHugeTailFrom) huge += kHugePage;
  const std::size_t rounded = std::max(huge, (bytes + kPage - 1) & ~(kPage - 1));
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
  if (huge > 0) ::madvise(reinterpret_cast<void*>(block), huge, MADV_HUGEPAGE);
  auto* header = reinterpret_cast<BlockHeader*>(block - kHeaderBytes);
  header->tag = kMappedTag;
  header->mappedBytes = end - start;
  return reinterpret_cast<void*>(block);
}

}  // namespace

void* AllocateLarge(std::size_t bytes) { return bytes < kMappedFrom ? HeapBlock(bytes, false) : MappedBlock(bytes, 0); }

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

}  // namespace edgeseg
