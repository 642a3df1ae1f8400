// Decoding one TIFF strip or tile from its raw bytes, as libtiff decodes it:
// uncompressed, PackBits, LZW (the current form, most significant bit
// first, with the code width growing one code early) and deflate (through
// libdeflate; a stream holding more than its strip gives its first bytes,
// through zlib), then the byte swap of 16-bit samples and the undoing of
// horizontal differencing.
//
// A decoder either fills every byte of its output exactly as libtiff would
// or says it did not: it never guesses at damaged data. Its caller then has
// libtiff decode that strip, which gives the same bytes or the reason it
// refuses them, so that the fast path never changes what a file reads as.
// Buffers are the caller's; a decoder keeps no state between calls but the
// deflate decompressor it owns.
#pragma once

#include <cstddef>
#include <cstdint>

struct libdeflate_decompressor;

namespace edgeseg::imagefile::detail {

enum class StripCodec { kNone, kPackBits, kLzw, kDeflate };

class StripDecoder {
 public:
  explicit StripDecoder(StripCodec codec);
  StripDecoder(const StripDecoder&) = delete;
  StripDecoder& operator=(const StripDecoder&) = delete;
  ~StripDecoder();

  // Decodes in (inBytes) into the outBytes of out; true only when all of
  // them were decoded (data beyond them is ignored, as libtiff ignores it).
  bool Decode(unsigned char* out, std::size_t outBytes, const unsigned char* in, std::size_t inBytes);

  // After a Decode that gave false: whether the data were found damaged
  // where libtiff would not see it. libtiff takes a deflate stream that
  // ends short of its strip, breaks, or holds more than the strip without
  // writing the samples it lacks, so such a strip must be refused here.
  bool Damaged() const { return damaged_; }

  // After the last Decode: whether the deflate stream held more than
  // outBytes (a strip's first rows were taken from it). A tile always holds
  // its whole size, so for a tile that is damage too.
  bool HeldMore() const { return heldMore_; }
  // Clears both, for a strip that is not given to Decode.
  void Forget() { damaged_ = heldMore_ = false; }

 private:
  StripCodec codec_;
  libdeflate_decompressor* deflate_ = nullptr;
  bool damaged_ = false;
  bool heldMore_ = false;
};

// The three codecs with their own decoder here, each true only when all of
// out was decoded.
bool DecodePackBits(unsigned char* out, std::size_t outBytes, const unsigned char* in, std::size_t inBytes);
bool DecodeLzw(unsigned char* out, std::size_t outBytes, const unsigned char* in, std::size_t inBytes);

// Reverses the two bytes of each of count 16-bit samples.
void SwapBytes16(unsigned char* samples, std::size_t count);

// Undoes horizontal differencing (TIFF predictor 2) in rows of rowSamples
// samples each, 8-bit or (wide) 16-bit in host order: each sample becomes
// the sum of itself and those before it in its row, modulo 2^bits.
void UndoDifferencing(unsigned char* samples, std::size_t rows, std::size_t rowSamples, bool wide);

}  // namespace edgeseg::imagefile::detail
