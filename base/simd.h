// Whether the SSE2 forms of the kernels are compiled. Every kernel with an
// SSE2 form has a portable form that gives the same bits; a build with
// EDGESEG_PORTABLE defined (the "portable" preset) compiles only those, so
// that the portable forms are tested on x86-64 too. Use `#if EDGESEG_SSE2`
// around whole functions only.
#pragma once

#if defined(__SSE2__) && !defined(EDGESEG_PORTABLE)
#define EDGESEG_SSE2 1
#include <emmintrin.h>
#else
#define EDGESEG_SSE2 0
#endif

#if EDGESEG_SSE2
#include <cstdint>

namespace edgeseg {

// The four 32-bit lanes of v (lane 0 the low half of `low`, lane 1 its high
// half, lanes 2 and 3 likewise in `high`), taken through two general
// registers: storing v and loading the lanes back one by one waits on the
// store.
struct LanePairs {
  uint64_t low;
  uint64_t high;
};
inline LanePairs TakeLanes(__m128i v) {
  return {static_cast<uint64_t>(_mm_cvtsi128_si64(v)),
          static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)))};
}

}  // namespace edgeseg
#endif
