#include "textimage/parse_form.h"

#include "base/simd.h"

namespace edgeseg::textimage {

namespace {

#if EDGESEG_SSE2
// __builtin_cpu_supports also tells whether the system saves the AVX-512
// registers. It may be asked before the runtime's own constructor has run
// (from another constructor), hence the explicit initialisation.
bool CpuHasAvx512ShortRuns() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
         __builtin_cpu_supports("popcnt");
}
#endif

}  // namespace

bool CanRun(ParseForm form) {
#if EDGESEG_SSE2
  static const bool avx512 = CpuHasAvx512ShortRuns();
#else
  constexpr bool avx512 = false;
#endif
  return form == ParseForm::kBaseline || (form == ParseForm::kAvx512 && avx512);
}

ParseForm FastestParseForm() { return CanRun(ParseForm::kAvx512) ? ParseForm::kAvx512 : ParseForm::kBaseline; }

std::vector<ParseForm> RunnableParseForms() {
  std::vector<ParseForm> forms;
  for (ParseForm form : kParseForms) {
    if (CanRun(form)) forms.push_back(form);
  }
  return forms;
}

const char* ParseFormName(ParseForm form) { return form == ParseForm::kAvx512 ? "avx512" : "baseline"; }

}  // namespace edgeseg::textimage
