#include "base/kernel_form.h"

#include <stdexcept>
#include <string>

#include "base/simd.h"

namespace edgeseg {

namespace {

#if EDGESEG_SSE2
// __builtin_cpu_supports also tells whether the system saves the AVX-512
// registers. It may be asked before the runtime's own constructor has run
// (from another constructor), hence the explicit initialisation.
bool CpuHasAvx512Forms() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
         __builtin_cpu_supports("popcnt");
}
#endif

}  // namespace

bool CanRun(KernelForm form) {
#if EDGESEG_SSE2
  static const bool avx512 = CpuHasAvx512Forms();
#else
  constexpr bool avx512 = false;
#endif
  return form == KernelForm::kBaseline || (form == KernelForm::kAvx512 && avx512);
}

KernelForm FastestKernelForm() { return CanRun(KernelForm::kAvx512) ? KernelForm::kAvx512 : KernelForm::kBaseline; }

size_t RunnableFormIndex(KernelForm form) {
  if (!CanRun(form))
    throw std::invalid_argument(std::string("kernel form ") + KernelFormName(form) + " cannot run here");
  return static_cast<size_t>(form);
}

std::vector<KernelForm> RunnableKernelForms() {
  std::vector<KernelForm> forms;
  for (KernelForm form : kKernelForms) {
    if (CanRun(form)) forms.push_back(form);
  }
  return forms;
}

const char* KernelFormName(KernelForm form) { return form == KernelForm::kAvx512 ? "avx512" : "baseline"; }

}  // namespace edgeseg
