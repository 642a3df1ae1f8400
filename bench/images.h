// The synthetic images of the benchmarks and their text form: deterministic
// (bench/Lcg.h), so that every run and every machine sees the same data.
// Samples are 12-bit, row after row.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/Lcg.h"

namespace benchimages {

using Image = std::vector<uint16_t>;

inline uint16_t Clamp12(int32_t v) { return static_cast<uint16_t>(std::clamp(v, 0, 4095)); }

// Low-frequency lighting, 150..950, separable so it costs two table reads.
inline Image Background(int32_t w, int32_t h) {
  std::vector<int32_t> sx(static_cast<size_t>(w)), sy(static_cast<size_t>(h));
  for (int32_t x = 0; x < w; ++x)
    sx[static_cast<size_t>(x)] = static_cast<int32_t>(250.0 * std::sin(x / 347.0) + 150.0 * x / w);
  for (int32_t y = 0; y < h; ++y)
    sy[static_cast<size_t>(y)] = static_cast<int32_t>(200.0 * std::cos(y / 411.0) + 100.0 * y / h);
  Image img(static_cast<size_t>(int64_t{w} * h));
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      img[static_cast<size_t>(int64_t{y} * w + x)] =
          Clamp12(450 + sx[static_cast<size_t>(x)] + sy[static_cast<size_t>(y)]);
  return img;
}

// Filled discs and rings of random level; about one shape per 12000 pixels.
inline void Shapes(Image& img, int32_t w, int32_t h, Lcg& rng) {
  const int64_t shapes = int64_t{w} * h / 12000;
  for (int64_t s = 0; s < shapes; ++s) {
    const int32_t cx = rng.Range(0, w - 1);
    const int32_t cy = rng.Range(0, h - 1);
    const bool ring = rng.Next() % 3 == 0;
    const int32_t r = rng.Range(4, 60);
    const int32_t thick = ring ? rng.Range(2, 5) : r + 1;
    const int32_t level = rng.Range(1200, 3900);
    const int64_t outer = int64_t{r} * r;
    const int64_t inner = r > thick ? int64_t{r - thick} * (r - thick) : -1;
    for (int32_t y = std::max(0, cy - r); y <= std::min(h - 1, cy + r); ++y) {
      for (int32_t x = std::max(0, cx - r); x <= std::min(w - 1, cx + r); ++x) {
        const int64_t d = int64_t{x - cx} * (x - cx) + int64_t{y - cy} * (y - cy);
        if (d <= outer && d > inner) img[static_cast<size_t>(int64_t{y} * w + x)] = static_cast<uint16_t>(level);
      }
    }
  }
}

// Sensor noise of +-amp on every sample.
inline void Noise(Image& img, int32_t amp, Lcg& rng) {
  for (uint16_t& v : img)
    v = Clamp12(int32_t{v} + static_cast<int32_t>(rng.Next() % static_cast<uint32_t>(2 * amp + 1)) - amp);
}

inline Image Realistic(int32_t w, int32_t h) {
  Lcg rng{20240611u};
  Image img = Background(w, h);
  Shapes(img, w, h, rng);
  Noise(img, 3, rng);
  return img;
}

// Bands of four pixel rows: two rows of a quiet corridor, two rows of a wall
// of 0 / 4000 vertical stripes, whose every gradient block is strong. The walls
// open at alternate ends, so the one corridor winds from the bottom frame up
// to the top, leftward on every other band. The right and left image columns
// are wall too, except for the entrance at the bottom left.
inline Image Corridor(int32_t w, int32_t h) {
  Lcg rng{77u};
  Image img(static_cast<size_t>(int64_t{w} * h));
  auto wallAt = [](int32_t x) { return static_cast<uint16_t>((x & 1) ? 4000 : 0); };
  for (int32_t y = 0; y < h; ++y) {
    const int32_t band = y / 4;
    const bool wallRow = (y % 4) >= 2 || y == 0;
    const bool openRight = band % 2 == 0;
    for (int32_t x = 0; x < w; ++x) {
      bool wall = wallRow || x < 3 || x >= w - 3;
      // Openings: two columns through the wall rows at one end.
      if (wallRow && y > 0 && (openRight ? (x >= w - 6 && x < w - 3) : (x >= 3 && x < 6))) wall = false;
      if (y >= h - 4 && x < 6) wall = false;  // the entrance from the bottom frame
      img[static_cast<size_t>(int64_t{y} * w + x)] = wall ? wallAt(x) : static_cast<uint16_t>(500 + rng.Next() % 2);
    }
  }
  return img;
}

// Arms six pixels wide every ten columns from row 8 down, joined by a bar
// along the bottom, on the realistic background and sensor noise.
inline Image Comb(int32_t w, int32_t h) {
  Lcg rng{99u};
  Image img = Background(w, h);
  for (int32_t y = 8; y < h - 8; ++y) {
    for (int32_t x = 8; x < w - 8; ++x) {
      if ((x - 8) % 10 < 6 || y >= h - 24) img[static_cast<size_t>(int64_t{y} * w + x)] = 3000;
    }
  }
  // Faint single-pixel specks: weak gradients that put the histogram's valley
  // below the arms' corners, as the shapes of the realistic image do.
  for (int64_t i = 0; i < int64_t{w} * h / 400; ++i) {
    uint16_t& v = img[static_cast<size_t>(int64_t{rng.Range(0, h - 1)} * w + rng.Range(0, w - 1))];
    v = Clamp12(v + rng.Range(15, 60));
  }
  Noise(img, 3, rng);
  return img;
}

// Squares of 2 x 2 pixels alternating between 1000 and 3000, with sensor
// noise of +-1 that leaves every square's inside weak and every side strong.
inline Image Checker(int32_t w, int32_t h) {
  Lcg rng{4242u};
  Image img(static_cast<size_t>(int64_t{w} * h));
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      img[static_cast<size_t>(int64_t{y} * w + x)] = (((x >> 1) + (y >> 1)) & 1) != 0 ? 3000 : 1000;
  Noise(img, 1, rng);
  return img;
}

inline Image UniformNoise(int32_t w, int32_t h) {
  Lcg rng{31337u};
  Image img(static_cast<size_t>(int64_t{w} * h));
  for (uint16_t& v : img) v = static_cast<uint16_t>(rng.Next() % 4096);
  return img;
}

inline char* PutDecimal(char* out, uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

inline int WriteText(const Image& img, int32_t w, int32_t h, const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return 1;
  std::vector<char> line(static_cast<size_t>(w) * 6 + 1);
  for (int32_t y = 0; y < h; ++y) {
    char* out = line.data();
    for (int32_t x = 0; x < w; ++x) {
      out = PutDecimal(out, img[static_cast<size_t>(int64_t{y} * w + x)]);
      *out++ = x + 1 < w ? ' ' : '\n';
    }
    std::fwrite(line.data(), 1, static_cast<size_t>(out - line.data()), f);
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace benchimages
