#include "imagefile/png.h"

#include <libdeflate.h>
#include <spng.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "imagefile/sample_layout.h"

#include "base/large_block.h"
#include "base/parallel.h"
#include "imagefile/png_unfilter.h"

#if EDGESEG_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace edgeseg::imagefile {
namespace {

// libspng's limits for the chunks it is given: the critical ones other than
// the image data (IDAT), which is not subject to them.
constexpr std::size_t kChunkBytes = std::size_t{16} << 20;
constexpr std::size_t kChunkCacheBytes = std::size_t{64} << 20;
// libspng keeps a few rows in buffers of its own: a 16-bit row of this
// width is 32 MiB.
constexpr uint32_t kMaxWidth = uint32_t{1} << 24;
// Deflate gives at most 258 bytes from 2 bits.
constexpr uint64_t kDeflateRatio = 1033;
// The signature, then chunks of a length, a type, the data and a CRC.
constexpr uint64_t kSignatureBytes = 8;
constexpr uint64_t kChunkHeaderBytes = 8;
constexpr uint64_t kChunkFrameBytes = 12;

// A chunk of the file: where it starts and what its header says.
struct Chunk {
  uint64_t offset = 0;
  uint64_t length = 0;
  char type[5] = {};
  unsigned char header[kChunkHeaderBytes] = {};  // as read, given from here rather than read twice
  bool whole = true;                             // false: the file ends inside its header
};

// The file as libspng's stream: positioned reads on the descriptor, giving
// libspng the signature and the critical chunks only. Ancillary chunks are
// stepped over unread, whatever their size: the samples are taken as
// stored, so no gamma, transparency, significant bits, text or profile is
// used, and a large, highly compressed or damaged one then costs neither
// memory nor time, nor refuses the image. The stream knows the chunk each
// byte it gives belongs to, so that a failure names it. A failed read keeps
// its errno so that it is reported as the system's failure, not as a
// damaged file.
struct Stream {
  const InputFile* file = nullptr;
  uint64_t position = 0;                // the next byte of the file to give
  uint64_t chunkEnd = kSignatureBytes;  // the end of the current chunk, its CRC included
  Chunk chunk;                          // the last chunk given or stepped over; no type: the signature
  int error = 0;
};

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Reads the header of the chunk at s.position into s.chunk. False when the
// file ends inside it (or a read fails: s.error).
bool ReadChunkHeader(Stream& s) {
  s.chunk = Chunk{};
  unsigned char* header = s.chunk.header;
  std::size_t got = 0;
  while (got < kChunkHeaderBytes) {
    const ssize_t r =
        ::pread(s.file->fd.get(), header + got, kChunkHeaderBytes - got, static_cast<off_t>(s.position + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) s.error = errno;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  s.chunk.offset = s.position;
  s.chunk.whole = got == kChunkHeaderBytes;
  if (!s.chunk.whole) return false;
  s.chunk.length = uint64_t{header[0]} << 24 | uint64_t{header[1]} << 16 | uint64_t{header[2]} << 8 | header[3];
  std::memcpy(s.chunk.type, header + 4, 4);
  return true;
}

// Ancillary: bit 5 of the first letter (lower case); a type that is not
// four letters is left to libspng to refuse.
bool IsAncillary(const Chunk& chunk) {
  return std::all_of(chunk.type, chunk.type + 4, IsLetter) && (chunk.type[0] & 0x20) != 0;
}

// Moves to the next chunk that libspng is given, past any ancillary ones.
// False at the end of the file (or a failed read).
bool NextChunk(Stream& s) {
  for (;;) {
    if (!ReadChunkHeader(s)) return false;
    const uint64_t end = s.position + kChunkFrameBytes + s.chunk.length;
    if (!IsAncillary(s.chunk) || s.chunk.length > 0x7FFFFFFF) {
      s.chunkEnd = end;
      return true;
    }
    if (end > s.file->size) return false;  // it ends beyond the file
    s.position = end;
  }
}

int ReadStream(spng_ctx*, void* user, void* into, std::size_t length) {
  auto* s = static_cast<Stream*>(user);
  auto* out = static_cast<unsigned char*>(into);
  std::size_t got = 0;
  while (got < length) {
    if (s->position == s->chunkEnd && !NextChunk(*s)) return s->error != 0 ? SPNG_IO_ERROR : SPNG_IO_EOF;
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(length - got, s->chunkEnd - s->position));
    const uint64_t inHeader = s->position - s->chunk.offset;
    if (s->chunk.type[0] != '\0' && inHeader < kChunkHeaderBytes) {
      const std::size_t n = std::min<std::size_t>(want, kChunkHeaderBytes - inHeader);
      std::memcpy(out + got, s->chunk.header + inHeader, n);
      got += n;
      s->position += n;
      continue;
    }
    const ssize_t r = ::pread(s->file->fd.get(), out + got, want, static_cast<off_t>(s->position));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      s->error = errno;
      return SPNG_IO_ERROR;
    }
    if (r == 0) return SPNG_IO_EOF;
    got += static_cast<std::size_t>(r);
    s->position += static_cast<uint64_t>(r);
  }
  return 0;
}

struct FreeContext {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// What went wrong, named by the chunk it concerns; the image data's own
// failures concern all its IDAT chunks as one stream.
[[noreturn]] void ThrowDecodeFailure(const Stream& stream, int code) {
  if (stream.error != 0) ThrowFileError(stream.error, "cannot read", stream.file->path);
  const Chunk& chunk = stream.chunk;
  const std::string file = FileLabel(stream.file->path);
  const std::string at = " at byte " + std::to_string(chunk.offset);
  const std::string name = chunk.type[0] == '\0' ? std::string("signature") : std::string(chunk.type) + " chunk";
  if (code == SPNG_IO_EOF || code == SPNG_EOF) {
    const std::string end = "the PNG file ends after " + std::to_string(stream.file->size) + " bytes";
    if (!chunk.whole && chunk.offset == stream.file->size) {
      throw FormatError(file + end + ", before its IEND chunk (truncated?)");
    }
    if (!chunk.whole) throw FormatError(file + end + ", inside the header of a chunk" + at + " (truncated?)");
    throw FormatError(file + end + ", inside its " + name + at + " (of " +
                      std::to_string(kChunkFrameBytes + chunk.length) + " bytes; truncated?)");
  }
  if (code == SPNG_ECHUNK_CRC) {
    throw FormatError(file + "the PNG file's " + name + at + " has a wrong checksum (CRC): the file is damaged");
  }
  if (code == SPNG_EZLIB || code == SPNG_EIDAT_TOO_SHORT || code == SPNG_EIDAT_STREAM || code == SPNG_EFILTER) {
    throw FormatError(file + "the PNG image data (IDAT) cannot be decoded (" + spng_strerror(code) + ")");
  }
  throw FormatError(file + "the PNG file's " + name + at + " cannot be read (" + spng_strerror(code) + ")");
}

const char* ColourTypeName(uint8_t colourType) {
  switch (colourType) {
    case SPNG_COLOR_TYPE_TRUECOLOR: return "colour (RGB)";
    case SPNG_COLOR_TYPE_INDEXED: return "a palette image";
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return "greyscale with alpha";
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return "colour with alpha (RGBA)";
    default: return "of an unknown colour type";
  }
}

// The whole-buffer route of a non-interlaced 8- or 16-bit image: the IDAT
// chunks' data gathered into one block (each chunk's checksum checked), then
// inflated by libdeflate in one call, then unfiltered row after row. It
// checks at least what libspng does and gives up (false) on anything it
// does not take, before or after touching the samples, so that the caller
// decodes the file through libspng, which then gives today's result and
// refusal: a damaged file costs a second decode, a sound one is decoded
// once (docs/performance.md, "PNG").
namespace fast {

constexpr std::size_t kReadBytes = std::size_t{1} << 20;
// The chunks that may follow the image data: IEND, empty.
constexpr char kEnd[5] = "IEND";

uint32_t BigEndian32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Reads bytes [offset, offset + length) of the file into out, in reads of
// at most a mebibyte; false when the file ends first or a read fails.
bool ReadAt(unsigned char* out, uint64_t offset, std::size_t length, const InputFile& file) {
  std::size_t got = 0;
  while (got < length) {
    const std::size_t want = std::min(length - got, kReadBytes);
    const ssize_t r = ::pread(file.fd.get(), out + got, want, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool CrcMatches(const char* type, const unsigned char* data, std::size_t length, const unsigned char* stored) {
  const uint32_t crc = libdeflate_crc32(libdeflate_crc32(0, type, 4), data, length);
  return crc == BigEndian32(stored);
}

// The IDAT chunks from the one at s.position on, skipping ancillary chunks
// between them as the libspng stream does, their data one after the other
// in data (room for the file's size); s ends at the first other chunk, whose
// header s.chunk holds; length is the data's. False for a chunk that cannot
// be read whole or has a wrong checksum.
bool GatherImageData(unsigned char* data, std::size_t& length, Stream& s) {
  length = 0;
  for (;;) {
    if (!NextChunk(s)) return false;
    if (std::memcmp(s.chunk.type, "IDAT", 4) != 0) return true;
    const uint64_t bytes = s.chunk.length;
    if (bytes > 0x7FFFFFFF || s.chunkEnd > s.file->size) return false;
    // The data and its checksum in one read, the checksum landing where the
    // next chunk's data will go; the block holds the file, so it fits.
    unsigned char* at = data + length;
    if (!ReadAt(at, s.chunk.offset + kChunkHeaderBytes, static_cast<std::size_t>(bytes) + 4, *s.file)) return false;
    if (!CrcMatches(s.chunk.type, at, static_cast<std::size_t>(bytes), at + bytes)) return false;
    length += static_cast<std::size_t>(bytes);
    s.position = s.chunkEnd;
  }
}

// The chunk after the image data is IEND, empty, with its checksum right.
bool EndsWell(const Stream& s) {
  if (std::memcmp(s.chunk.type, kEnd, 4) != 0 || s.chunk.length != 0) return false;
  unsigned char crc[4];
  return ReadAt(crc, s.chunk.offset + kChunkHeaderBytes, 4, *s.file) &&
         CrcMatches(kEnd, crc, 0, crc);  // (a null buffer would make libdeflate_crc32 give 0)
}

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Inflates the zlib stream of in into exactly outBytes bytes of out, the
// stream taking all of in and its Adler-32 checksum right.
bool Inflate(unsigned char* out, std::size_t outBytes, const unsigned char* in, std::size_t inBytes) {
  const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(libdeflate_alloc_decompressor());
  if (!d) throw std::bad_alloc();
  std::size_t used = 0;
  std::size_t made = 0;
  const libdeflate_result r = libdeflate_zlib_decompress_ex(d.get(), in, inBytes, out, outBytes, &used, &made);
  return r == LIBDEFLATE_SUCCESS && used == inBytes && made == outBytes;
}

// Hands the pages of [begin, end) of a block of AllocateLarge's back to the
// system: rows already unfiltered and copied out are not read again.
void Release(unsigned char* begin, unsigned char* end) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  const uintptr_t to = reinterpret_cast<uintptr_t>(end) / page * page;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// Pages made ready for writing in steps of this many bytes, so that a stop
// asked for is seen soon.
constexpr std::size_t kPrepareStepBytes = std::size_t{2} << 20;

// Has the system back with pages every page of [begin, begin + bytes) that
// is not yet, as a write would (MADV_POPULATE_WRITE: contents unchanged),
// until stop is set: the fresh pages the inflate and the unfiltering write
// are then cleared on this thread instead of theirs. A system without the
// request leaves the pages to the writes.
void PrepareForWrites(void* begin, std::size_t bytes, const std::atomic<bool>& stop) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t at = reinterpret_cast<uintptr_t>(begin) / page * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(begin) + bytes;
  while (at < end && !stop.load(std::memory_order_relaxed)) {
    const std::size_t step = std::min<std::size_t>(kPrepareStepBytes, end - at);
    if (::madvise(reinterpret_cast<void*>(at), step, MADV_POPULATE_WRITE) != 0) return;
    at += step;
  }
#else
  (void)begin, (void)bytes, (void)stop;
#endif
}

// Rows between two publications of the rows made final: about 512K samples.
// Each wakes the analysis's threads waiting for them, which costs the
// decoding thread more than their wait when it comes too often.
std::size_t PublishRows(std::size_t width) { return std::max<std::size_t>(1, (std::size_t{1} << 19) / width); }

// Every row's filter type is one the unfiltering knows, checked before any
// row is published: from then on the decoding cannot fail.
bool FiltersKnown(const unsigned char* rows, std::size_t stride, std::size_t height) {
  for (std::size_t y = 0; y < height; ++y) {
    if (rows[y * stride] > 4) return false;
  }
  return true;
}

// The peak of this route, the compressed data (at most the file) beside the
// inflated rows (or, for 8 bits, the samples), is kept within the bound the
// libspng stream keeps far below: otherwise the stream is used.
constexpr uint64_t kSpareBytes = uint64_t{32} << 20;

bool Fits(uint64_t fileBytes, uint64_t filteredBytes, uint64_t pixels) {
  return fileBytes + std::max(filteredBytes, 2 * pixels) <= pixels * 5 / 2 + kSpareBytes;
}

// Row of samples from its unfiltered bytes: 16-bit samples are stored
// big-endian, 8-bit ones widened.
void StoreRow(uint16_t* out, const unsigned char* row, std::size_t width, std::size_t pixelBytes) {
  if (pixelBytes == 1) {
    for (std::size_t x = 0; x < width; ++x) out[x] = row[x];
    return;
  }
  for (std::size_t x = 0; x < width; ++x) out[x] = static_cast<uint16_t>(row[2 * x] << 8 | row[2 * x + 1]);
}

#if EDGESEG_HAVE_ISAL
// The route with bands inflates about this many bytes of rows at a time,
// into one of kSlots slots: small enough to stay in the second-level cache
// between the inflate and the unfiltering, enough of them that neither
// waits for the other. Rows longer than a band take the whole-buffer route.
constexpr std::size_t kBandBytes = std::size_t{256} << 10;
constexpr std::size_t kSlots = 4;
#endif

// The whole-buffer route: the image data inflated in one call, then
// unfiltered row by row. 8-bit rows are inflated into the samples
// themselves (they take at most their room) and moved into place as they
// are unfiltered; 16-bit rows into a block of their own, released as they
// are copied out. Every filter type is checked before the first row is
// published, so that the rows published are final.
bool DecodeWhole(uint16_t* samples, std::size_t width, std::size_t height, std::size_t pixelBytes,
                 LargeArray<unsigned char> compressed, std::size_t compressedBytes, int32_t threads, RowsReady* ready) {
  const std::size_t rowBytes = width * pixelBytes;
  const std::size_t stride = rowBytes + 1;
  const std::size_t filteredBytes = stride * height;
  const std::size_t count = width * height;
  LargeArray<unsigned char> wideRows;
  unsigned char* rows = reinterpret_cast<unsigned char*>(samples);
  if (pixelBytes == 2) {
    wideRows = LargeArray<unsigned char>(filteredBytes);
    rows = wideRows.data();
  }
  {
    // The inflate runs on one thread: a second one meanwhile gets the pages
    // it will write, then the samples' (for 16 bits), from the system.
    std::atomic<bool> stop{false};
    SideTask prepare(threads > 1, [&] {
      PrepareForWrites(rows, filteredBytes, stop);
      if (pixelBytes == 2) PrepareForWrites(samples, count * sizeof(uint16_t), stop);
    });
    const bool inflated = Inflate(rows, filteredBytes, compressed.data(), compressedBytes);
    stop.store(true, std::memory_order_relaxed);
    if (threads > 1) prepare.Wait();
    if (!inflated) return false;
  }
  compressed = LargeArray<unsigned char>();
  if (!FiltersKnown(rows, stride, height)) return false;
  const std::size_t publishRows = PublishRows(width);

  const unsigned char* previous = nullptr;
  std::size_t released = 0;
  for (std::size_t y = 0; y < height; ++y) {
    unsigned char* row = rows + y * stride + 1;
    if (!UnfilterRow(row, previous, rowBytes, pixelBytes, row[-1])) return false;
    if (pixelBytes == 1) {
      // Row y moves down by y + 1 bytes, below where row y + 1 starts and
      // beyond the end of row y - 1 that it is unfiltered from.
      unsigned char* to = rows + y * rowBytes;
      std::memmove(to, row, rowBytes);
      previous = to;
      continue;
    }
    StoreRow(samples + y * width, row, width, pixelBytes);
    previous = row;
    if (ready != nullptr && (y + 1) % publishRows == 0) ready->Publish(static_cast<int64_t>(y) + 1);
    // Every few mebibytes, the rows before the one above go.
    if (y * stride - released >= (std::size_t{8} << 20)) {
      Release(rows + released, rows + (y - 1) * stride);
      released = (y - 1) * stride;
    }
  }
  if (pixelBytes == 1) WidenBytes(samples, count);
  if (ready != nullptr) ready->Publish(static_cast<int64_t>(height));
  return true;
}

#if EDGESEG_HAVE_ISAL
// The zlib stream inflated a band of bytes at a time (ISA-L keeps the
// stream's state between calls), with the checks of Inflate: the stream
// gives exactly the bytes asked for, ends right there with its checksum
// right, and takes all of its input.
class BandInflater {
 public:
  BandInflater(const unsigned char* in, std::size_t inBytes) : next_(in), end_(in + inBytes) {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_ZLIB;
  }

  // The next `bytes` bytes of the stream into out; false when the stream
  // breaks or ends first.
  bool Next(unsigned char* out, std::size_t bytes) {
    std::size_t got = 0;
    while (got < bytes) {
      Feed();
      const auto asked = static_cast<uint32_t>(std::min<std::size_t>(bytes - got, kMostCallBytes));
      state_.next_out = out + got;
      state_.avail_out = asked;
      const uint32_t input = state_.avail_in;
      if (isal_inflate(&state_) != ISAL_DECOMP_OK) return false;
      const std::size_t made = asked - state_.avail_out;
      got += made;
      if (got < bytes && (state_.block_state == ISAL_BLOCK_FINISH || (made == 0 && state_.avail_in == input))) {
        return false;
      }
    }
    return true;
  }

  // After the last band: the stream holds nothing more, its checksum is
  // right and no input byte is left over.
  bool EndsHere() {
    unsigned char spare = 0;
    while (state_.block_state != ISAL_BLOCK_FINISH) {
      Feed();
      state_.next_out = &spare;
      state_.avail_out = 1;
      const uint32_t input = state_.avail_in;
      if (isal_inflate(&state_) != ISAL_DECOMP_OK || state_.avail_out == 0) return false;
      if (state_.block_state != ISAL_BLOCK_FINISH && state_.avail_in == input) return false;
    }
    // Bytes read ahead into the bit buffer are left over too.
    return state_.avail_in == 0 && next_ == end_ && state_.read_in_length < 8;
  }

 private:
  // ISA-L counts its input in 32 bits: a stream of 4 GiB or more is given
  // in parts.
  static constexpr std::size_t kMostCallBytes = std::size_t{1} << 30;

  void Feed() {
    if (state_.avail_in != 0 || next_ == end_) return;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end_ - next_), kMostCallBytes);
    state_.next_in = const_cast<uint8_t*>(next_);
    state_.avail_in = static_cast<uint32_t>(n);
    next_ += n;
  }

  inflate_state state_;
  const unsigned char* next_;
  const unsigned char* end_;
};

// The route with bands: the stream inflated kBandBytes of rows at a time
// into a ring of slots, by a thread of its own when there are threads to
// share, while the caller's unfilters each band and stores its samples, so
// that the unfiltering (and the analysis reading the rows published) hides
// behind the inflate, and the filtered image is never held whole. A stream
// found damaged after rows were published retracts them before the caller
// decodes the file another way.
bool DecodeInBands(uint16_t* samples, std::size_t width, std::size_t height, std::size_t pixelBytes,
                   const unsigned char* in, std::size_t inBytes, int32_t threads, RowsReady* ready) {
  const std::size_t rowBytes = width * pixelBytes;
  const std::size_t stride = rowBytes + 1;
  const std::size_t bandRows = std::max<std::size_t>(1, kBandBytes / stride);
  const std::size_t bands = (height + bandRows - 1) / bandRows;
  const bool pipelined = threads > 1 && bands > 1;
  const std::size_t slots = pipelined ? kSlots : 1;
  std::vector<unsigned char> ring(slots * bandRows * stride);
  std::vector<unsigned char> above(rowBytes);
  BandInflater inflater(in, inBytes);
  const auto band = [&](std::size_t k) { return ring.data() + k % slots * bandRows * stride; };
  const auto rowsOf = [&](std::size_t k) { return std::min(bandRows, height - k * bandRows); };
  // Bands inflated and bands unfiltered, counted as rows of bands.
  RowsReady inflated;
  RowsReady unfiltered;
  bool streamEnds = false;
  const auto inflateAll = [&] {
    for (std::size_t k = 0; k < bands; ++k) {
      if (k >= slots) unfiltered.WaitFor(static_cast<int64_t>(k - slots + 1));
      if (!inflater.Next(band(k), rowsOf(k) * stride)) {
        inflated.Abandon();
        return;
      }
      inflated.Publish(static_cast<int64_t>(k + 1));
    }
    streamEnds = inflater.EndsHere();
  };
  std::optional<SideTask> inflating;
  if (pipelined) inflating.emplace(true, inflateAll);
  bool unfilteredAll = true;
  std::size_t published = 0;
  {
    // However the unfiltering ends, the inflating thread stops waiting for
    // slots.
    const AbandonOnExit freeSlots(unfiltered);
    const std::size_t publishRows = PublishRows(width);
    const unsigned char* previous = nullptr;
    for (std::size_t k = 0; k < bands && unfilteredAll; ++k) {
      if (pipelined) {
        try {
          inflated.WaitFor(static_cast<int64_t>(k + 1));
        } catch (const RowsAbandoned&) {
          unfilteredAll = false;
          break;
        }
      } else if (!inflater.Next(band(k), rowsOf(k) * stride)) {
        unfilteredAll = false;
        break;
      }
      const std::size_t first = k * bandRows;
      for (std::size_t r = 0; r < rowsOf(k); ++r) {
        unsigned char* row = band(k) + r * stride + 1;
        if (!UnfilterRow(row, previous, rowBytes, pixelBytes, row[-1])) {
          unfilteredAll = false;
          break;
        }
        StoreRow(samples + (first + r) * width, row, width, pixelBytes);
        previous = row;
      }
      if (!unfilteredAll) break;
      // The slot goes back to the inflate: its last row, the one above the
      // next band, is kept apart.
      std::memcpy(above.data(), previous, rowBytes);
      previous = above.data();
      unfiltered.Publish(static_cast<int64_t>(k + 1));
      const std::size_t done = first + rowsOf(k);
      if (ready != nullptr && done < height && done - published >= publishRows) {
        ready->Publish(static_cast<int64_t>(done));
        published = done;
      }
    }
  }
  if (inflating) {
    try {
      inflating->Wait();
    } catch (const RowsAbandoned&) {
      // It stopped because the unfiltering did.
    }
  } else if (unfilteredAll) {
    streamEnds = inflater.EndsHere();
  }
  if (!unfilteredAll || !streamEnds) {
    if (ready != nullptr && published > 0) ready->Retract();
    return false;
  }
  if (ready != nullptr) ready->Publish(static_cast<int64_t>(height));
  return true;
}
#endif

// Decodes the image data of a non-interlaced 8- or 16-bit image whose first
// IDAT chunk starts at s.chunk.offset into the samples that into gives, in
// bands where ISA-L is there and the rows fit a band, else whole. False
// when the file is not one these routes take; samples may then hold
// anything, and rows published to ready (may be null) were retracted.
bool Decode(uint16_t*& samples, const SampleBuffer& into, uint32_t width, uint32_t height, int bits, Stream s,
            int32_t threads, RowsReady* ready) {
  const std::size_t pixelBytes = bits == 16 ? 2 : 1;
  const std::size_t rowBytes = std::size_t{width} * pixelBytes;
  const std::size_t stride = rowBytes + 1;
  const std::size_t filteredBytes = stride * height;
  const std::size_t count = std::size_t{width} * height;
  if (!Fits(s.file->size, filteredBytes, count)) return false;

  LargeArray<unsigned char> compressed =
      LargeArray<unsigned char>::Reserved(static_cast<std::size_t>(s.file->size) + 4);
  std::size_t compressedBytes = 0;
  s.position = s.chunk.offset;
  if (!GatherImageData(compressed.data(), compressedBytes, s) || !EndsWell(s)) return false;

  if (samples == nullptr) samples = into(static_cast<int32_t>(width), static_cast<int32_t>(height));
#if EDGESEG_HAVE_ISAL
  if (stride <= kBandBytes) {
    return DecodeInBands(samples, width, height, pixelBytes, compressed.data(), compressedBytes, threads, ready);
  }
#endif
  return DecodeWhole(samples, width, height, pixelBytes, std::move(compressed), compressedBytes, threads, ready);
}

}  // namespace fast

// Refuses a colour type the reader does not take: colour, with or without
// alpha. Grey, grey with alpha and palettes (grey ones, seen once their
// indices are decoded) pass.
void CheckColourType(uint8_t colourType, const std::string& path) {
  if (colourType == SPNG_COLOR_TYPE_GRAYSCALE || colourType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
      colourType == SPNG_COLOR_TYPE_INDEXED) {
    return;
  }
  throw FormatError(ColourReason(path, "PNG", ColourTypeName(colourType)));
}

// Bits a pixel takes in the image data.
int PixelBits(const spng_ihdr& header) {
  return header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2 * header.bit_depth : header.bit_depth;
}

// A palette image whose pixels use grey entries only, as those grey values;
// any other is refused. The pixels are decoded as RGB apart (libspng
// expands and deinterlaces the indices, at any depth), so that only the
// entries used count.
void ReadPaletteImage(uint16_t* samples, spng_ctx* ctx, const spng_ihdr& header, const Stream& stream) {
  const std::size_t count = std::size_t{header.width} * header.height;
  std::vector<unsigned char> rgb(count * 3);
  if (const int r = spng_decode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_RGB8, 0); r != 0) {
    ThrowDecodeFailure(stream, r);
  }
  if (!TakeGreyOfRgb(samples, rgb.data(), count)) {
    throw FormatError(ColourReason(stream.file->path, "PNG", "a palette image with colours (not only grey)"));
  }
}

// Grey with alpha: 8-bit pairs fill the samples' room exactly and are
// narrowed to their grey byte in place; 16-bit pairs need twice the room,
// so they are decoded apart.
void ReadGreyAlphaImage(uint16_t* samples, spng_ctx* ctx, const spng_ihdr& header, const Stream& stream) {
  const std::size_t count = std::size_t{header.width} * header.height;
  if (header.bit_depth == 16) {
    std::vector<uint16_t> pairs(count * 2);
    if (const int r = spng_decode_image(ctx, pairs.data(), count * 4, SPNG_FMT_PNG, 0); r != 0) {
      ThrowDecodeFailure(stream, r);
    }
    for (std::size_t i = 0; i < count; ++i) samples[i] = pairs[2 * i];
    return;
  }
  if (const int r = spng_decode_image(ctx, samples, count * 2, SPNG_FMT_PNG, 0); r != 0) ThrowDecodeFailure(stream, r);
  // Pixel i's grey byte is byte 2i, which its own sample covers and no
  // earlier sample does.
  const auto* bytes = reinterpret_cast<const unsigned char*>(samples);
  for (std::size_t i = 0; i < count; ++i) samples[i] = bytes[2 * i];
}

}  // namespace

ImageSize ReadPng(const SampleBuffer& into, const InputFile& file, int32_t threads, RowsReady* ready) {
  Stream stream;
  stream.file = &file;
  const std::unique_ptr<spng_ctx, FreeContext> ctx(spng_ctx_new(0));
  if (!ctx) throw std::bad_alloc();
  spng_set_image_limits(ctx.get(), kMaxWidth, static_cast<uint32_t>(std::numeric_limits<int32_t>::max()));
  spng_set_chunk_limits(ctx.get(), kChunkBytes, kChunkCacheBytes);
  spng_set_png_stream(ctx.get(), ReadStream, &stream);

  spng_ihdr header{};
  if (const int r = spng_get_ihdr(ctx.get(), &header); r != 0) {
    ThrowDecodeFailure(stream, r);
  }
  CheckColourType(header.color_type, file.path);
  CheckClaimedSize(header.width, header.height, PixelBits(header), file.size, kDeflateRatio, "the PNG", file.path);

  // The chunks up to the image data, the header's checksum among them,
  // before any sample buffer exists.
  if (const int r = spng_decode_chunks(ctx.get()); r != 0) ThrowDecodeFailure(stream, r);

  const auto w = static_cast<int32_t>(header.width);
  const auto h = static_cast<int32_t>(header.height);
  ImageSize size{w, h, {}, header.bit_depth == 16 ? 16 : 8};
  // Grey alone takes the whole-buffer route; palettes and grey with alpha
  // are decoded by libspng.
  uint16_t* samples = nullptr;
  if (header.color_type == SPNG_COLOR_TYPE_GRAYSCALE && header.interlace_method == 0 && header.bit_depth >= 8 &&
      std::memcmp(stream.chunk.type, "IDAT", 4) == 0 &&
      fast::Decode(samples, into, header.width, header.height, header.bit_depth, stream, threads, ready)) {
    return size;
  }
  if (samples == nullptr) samples = into(w, h);
  const std::size_t count = std::size_t{header.width} * header.height;
  if (header.color_type != SPNG_COLOR_TYPE_GRAYSCALE) {
    if (header.color_type == SPNG_COLOR_TYPE_INDEXED) {
      ReadPaletteImage(samples, ctx.get(), header, stream);
    } else {
      ReadGreyAlphaImage(samples, ctx.get(), header, stream);
      size.warnings.push_back(AlphaDroppedWarning("PNG"));
    }
    if (const int end = spng_decode_chunks(ctx.get()); end != 0) ThrowDecodeFailure(stream, end);
    return size;
  }
  // 16-bit samples come in host order straight into place; the others as
  // bytes in the first half of it, widened there.
  const bool wide = header.bit_depth == 16;
  const int r = wide ? spng_decode_image(ctx.get(), samples, count * 2, SPNG_FMT_PNG, 0)
                     : spng_decode_image(ctx.get(), samples, count, SPNG_FMT_G8, 0);
  if (r != 0) ThrowDecodeFailure(stream, r);
  // The rest of the file up to IEND: the last image chunk's checksum is
  // only checked once it has been read, and a file cut after its image data
  // is truncated all the same.
  if (const int end = spng_decode_chunks(ctx.get()); end != 0) {
    ThrowDecodeFailure(stream, end);
  }
  if (!wide) WidenBytes(samples, count);
  return size;
}

}  // namespace edgeseg::imagefile
