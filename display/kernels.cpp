#include "display/kernels.h"

#include <iterator>

#include "base/simd.h"

namespace edgeseg::display::detail {

namespace {

// One kernel set per form, in the order of kKernelForms. A build without the
// SSE2 forms has no AVX-512 ones either (CanRun refuses them there): its
// second set is the baseline's.
constexpr DisplayKernels kKernels[] = {
    {RegionWordsBaseline, JetGradientRowBaseline, JetGreyRowBaseline, false},
#if EDGESEG_SSE2
    {RegionWordsAvx512, JetGradientRowAvx512, JetGreyRowAvx512, true},
#else
    {RegionWordsBaseline, JetGradientRowBaseline, JetGreyRowBaseline, false},
#endif
};
static_assert(std::size(kKernels) == std::size(kKernelForms));

}  // namespace

const DisplayKernels& KernelsOf(KernelForm form) { return kKernels[RunnableFormIndex(form)]; }

const DisplayKernels& ChosenKernels() {
  static const DisplayKernels& chosen = KernelsOf(FastestKernelForm());
  return chosen;
}

}  // namespace edgeseg::display::detail
