#include "display/Unitdisplib.h"

#include <cstddef>
#include <memory>

namespace Unitdisplib {

namespace {

// One channel of the ramp: 255 within 32 steps of its centre, then 4 less per
// step, 0 from 96 steps away. The centres 191, 127 and 63 make red, green and
// blue; rising ramps that start inside the table therefore begin at 3.
constexpr uint8_t Jet(int centre, int i) {
  const int distance = i < centre ? centre - i : i - centre;
  const int value = 383 - 4 * distance;
  return static_cast<uint8_t>(value > 255 ? 255 : (value < 0 ? 0 : value));
}

}  // namespace

#define EDGESEG_JET4(c, i) Jet(c, i), Jet(c, i + 1), Jet(c, i + 2), Jet(c, i + 3)
#define EDGESEG_JET16(c, i) \
  EDGESEG_JET4(c, i), EDGESEG_JET4(c, i + 4), EDGESEG_JET4(c, i + 8), EDGESEG_JET4(c, i + 12)
#define EDGESEG_JET64(c, i) \
  EDGESEG_JET16(c, i), EDGESEG_JET16(c, i + 16), EDGESEG_JET16(c, i + 32), EDGESEG_JET16(c, i + 48)
#define EDGESEG_JET256(c) \
  EDGESEG_JET64(c, 0), EDGESEG_JET64(c, 64), EDGESEG_JET64(c, 128), EDGESEG_JET64(c, 192)

const uint8_t JetTable[3][256] = {{EDGESEG_JET256(191)}, {EDGESEG_JET256(127)}, {EDGESEG_JET256(63)}};

#undef EDGESEG_JET256
#undef EDGESEG_JET64
#undef EDGESEG_JET16
#undef EDGESEG_JET4

// Pixel byte order: blue, green, red, 0.
const uint8_t RegionPalette[16][4] = {
    {0xC4, 0xFF, 0x00, 0}, {0x00, 0x00, 0xFF, 0}, {0x00, 0xFF, 0x00, 0}, {0xFF, 0x00, 0x00, 0},
    {0xFF, 0xFF, 0x00, 0}, {0xFF, 0x00, 0xFF, 0}, {0x00, 0xFF, 0xFF, 0}, {0x00, 0x80, 0xFF, 0},
    {0x80, 0x00, 0xFF, 0}, {0x00, 0xFF, 0x80, 0}, {0x80, 0xFF, 0x00, 0}, {0xFF, 0x00, 0x80, 0},
    {0xFF, 0x80, 0x00, 0}, {0x00, 0xC4, 0xFF, 0}, {0x00, 0xFF, 0xC4, 0}, {0xFF, 0x00, 0xC4, 0},
};

namespace {

// Height first, then width, then format, each only when it differs, so a
// bitmap that already fits keeps its store and its fourth bytes.
void PrepareBitmap(Bitmap::Picture& bitmap, int32_t width, int32_t height) {
  if (bitmap.Height() != height) bitmap.SetHeight(height);
  if (bitmap.Width() != width) bitmap.SetWidth(width);
  if (bitmap.Format() != Bitmap::PixelFormat::pf32bit) bitmap.SetFormat(Bitmap::PixelFormat::pf32bit);
}

// The linear map of a display range onto the 256 entries of JetTable.
struct JetMap {
  float scale;
  float offset;
};

// range 0 becomes 1; scale and offset are worked out in extended precision
// and each stored as single, exactly as the per-sample step expects them.
// lo comes in exact (a 32-bit integer or a single), so lo * scale is exact.
JetMap MakeJetMap(float range, long double lo) {
  if (range == 0.0f) range = 1.0f;
  const float scale = static_cast<float>(255.0L / static_cast<long double>(range));
  const float offset = static_cast<float>(lo * static_cast<long double>(scale));
  return {scale, offset};
}

// s * scale - offset in extended precision (the product is exact, the
// difference rounded to 64 bits), stored as single before clamping: a sample
// at the top of the range can so land just below 255. The clamp order makes
// NaN 0. x is then in [0, 255], where truncation is the floor.
inline uint32_t JetIndex(long double s, JetMap map) {
  float x = static_cast<float>(s * static_cast<long double>(map.scale) - static_cast<long double>(map.offset));
  if (x > 255.0f) x = 255.0f;
  if (!(x >= 0.0f)) x = 0.0f;
  return static_cast<uint32_t>(x);
}

inline void PutJet(uint8_t* pixel, uint32_t index) {
  pixel[0] = JetTable[2][index];
  pixel[1] = JetTable[1][index];
  pixel[2] = JetTable[0][index];
}

// Below this many samples DrawGrey maps each sample directly; from here on
// the 65536 extended-precision evaluations of a full index table cost less
// than one per sample. Both paths give the same bytes.
constexpr int64_t kGreyTableMinSamples = 65536;

}  // namespace

void DrawGrey(const uint16_t* samples, Bitmap::Picture& bitmap, int32_t width, int32_t height, int32_t lo,
              int32_t hi) {
  PrepareBitmap(bitmap, width, height);
  if (width <= 0 || height <= 0) return;
  // The range is the 32-bit difference (wrapping as 32-bit arithmetic does)
  // converted to single.
  const auto range = static_cast<int32_t>(static_cast<int64_t>(hi) - static_cast<int64_t>(lo));
  const JetMap map = MakeJetMap(static_cast<float>(range), lo);
  const size_t w = static_cast<size_t>(width);

  if (static_cast<int64_t>(width) * height < kGreyTableMinSamples) {
    for (int32_t r = 0; r < height; ++r) {
      uint8_t* row = bitmap.ScanLine(r);
      const uint16_t* in = samples + static_cast<size_t>(r) * w;
      for (size_t c = 0; c < w; ++c) PutJet(row + 4 * c, JetIndex(in[c], map));
    }
    return;
  }

  const std::unique_ptr<uint8_t[]> index(new uint8_t[65536]);
  for (uint32_t s = 0; s < 65536; ++s) index[s] = static_cast<uint8_t>(JetIndex(s, map));
  for (int32_t r = 0; r < height; ++r) {
    uint8_t* row = bitmap.ScanLine(r);
    const uint16_t* in = samples + static_cast<size_t>(r) * w;
    for (size_t c = 0; c < w; ++c) PutJet(row + 4 * c, index[in[c]]);
  }
}

void DrawRegions(const uint32_t* labels, Bitmap::Picture& bitmap, int32_t width, int32_t height) {
  PrepareBitmap(bitmap, width, height);
  if (width <= 0 || height <= 0) return;
  const size_t w = static_cast<size_t>(width);
  for (int32_t r = 0; r < height; ++r) {
    uint8_t* row = bitmap.ScanLine(r);
    const uint32_t* in = labels + static_cast<size_t>(r) * w;
    for (size_t c = 0; c < w; ++c) {
      uint8_t* pixel = row + 4 * c;
      const uint32_t label = in[c];
      if (label == 0) {
        pixel[0] = 0;
        pixel[1] = 0;
        pixel[2] = 0;
      } else {
        const uint8_t* colour = RegionPalette[label & 15];
        pixel[0] = colour[0];
        pixel[1] = colour[1];
        pixel[2] = colour[2];
      }
    }
  }
}

void DrawFloat(const float* samples, Bitmap::Picture& bitmap, int32_t width, int32_t height, float lo, float hi) {
  PrepareBitmap(bitmap, width, height);
  if (width <= 0 || height <= 0) return;
  // The difference of the two singles in extended precision, stored as single.
  const auto range = static_cast<float>(static_cast<long double>(hi) - static_cast<long double>(lo));
  const JetMap map = MakeJetMap(range, lo);
  const size_t w = static_cast<size_t>(width);
  for (int32_t r = 0; r < height; ++r) {
    uint8_t* row = bitmap.ScanLine(r);
    const float* in = samples + static_cast<size_t>(r) * w;
    for (size_t c = 0; c < w; ++c) PutJet(row + 4 * c, JetIndex(in[c], map));
  }
}

}  // namespace Unitdisplib
