// Deterministic random numbers for the benchmark inputs: a 32-bit linear
// congruential generator, so every run and every machine sees the same data.
#pragma once

#include <cstdint>

struct Lcg {
  uint32_t state;
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  // Uniform in [lo, hi].
  int32_t Range(int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(Next() % static_cast<uint32_t>(hi - lo + 1));
  }
};
