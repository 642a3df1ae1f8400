// The length of an unsigned value written in decimal, for writers that size
// their text before they write it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace edgeseg {

// Decimal digits of v (1 for 0).
inline std::size_t DecimalDigits(uint32_t v) {
  if (v < 10) return 1;
  if (v < 100) return 2;
  if (v < 1000) return 3;
  if (v < 10000) return 4;
  std::size_t digits = 5;
  for (v /= 100000; v != 0; v /= 10) ++digits;
  return digits;
}

}  // namespace edgeseg
