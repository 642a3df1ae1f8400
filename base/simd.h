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
