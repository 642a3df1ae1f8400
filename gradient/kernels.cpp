#include "gradient/kernels.h"

#include <iterator>

#include "base/simd.h"

namespace edgeseg::gradient::detail {

namespace {

// One kernel set per form, in the order of kKernelForms. A build without the
// SSE2 forms has no AVX-512 ones either (CanRun refuses them there): its
// second set is the baseline's.
constexpr GradientKernels kKernels[] = {
    {BitWordsBaseline, SummaryRowBaseline},
#if EDGESEG_SSE2
    {BitWordsAvx512, SummaryRowAvx512},
#else
    {BitWordsBaseline, SummaryRowBaseline},
#endif
};
static_assert(std::size(kKernels) == std::size(kKernelForms));

}  // namespace

const GradientKernels& KernelsOf(KernelForm form) { return kKernels[RunnableFormIndex(form)]; }

const GradientKernels& ChosenKernels() {
  static const GradientKernels& chosen = KernelsOf(FastestKernelForm());
  return chosen;
}

}  // namespace edgeseg::gradient::detail
