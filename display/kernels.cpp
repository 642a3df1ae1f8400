#include "display/kernels.h"

#include "base/simd.h"

namespace edgeseg::display::detail {

namespace {

constexpr DisplayKernels kBaselineSet{RegionWordsBaseline, JetGradientRowBaseline, JetGreyRowBaseline, false};
#if EDGESEG_SSE2
constexpr KernelTable<DisplayKernels> kKernels(kBaselineSet,
                                               {RegionWordsAvx512, JetGradientRowAvx512, JetGreyRowAvx512, true});
#else
constexpr KernelTable<DisplayKernels> kKernels(kBaselineSet);
#endif

}  // namespace

const DisplayKernels& KernelsOf(KernelForm form) { return kKernels.Of(form); }

const DisplayKernels& ChosenKernels() { return kKernels.Chosen(); }

}  // namespace edgeseg::display::detail
