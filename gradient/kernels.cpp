#include "gradient/kernels.h"

#include "base/simd.h"

namespace edgeseg::gradient::detail {

namespace {

constexpr GradientKernels kBaselineSet{BitWordsBaseline, SummaryRowBaseline};
#if EDGESEG_SSE2
constexpr KernelTable<GradientKernels> kKernels(kBaselineSet, {BitWordsAvx512, SummaryRowAvx512});
#else
constexpr KernelTable<GradientKernels> kKernels(kBaselineSet);
#endif

}  // namespace

const GradientKernels& KernelsOf(KernelForm form) { return kKernels.Of(form); }

const GradientKernels& ChosenKernels() { return kKernels.Chosen(); }

}  // namespace edgeseg::gradient::detail
