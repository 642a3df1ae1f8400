// The forms of the kernels that have a wider vector form than the build's
// own, and which of them the running CPU can take: the text reader's block
// parse, the previews' rows and the gradient's bits and summary (whose
// kernels are tabled by form in gradient/kernels.h). Every form gives the
// same bits; they differ only in the instructions.
//   kBaseline  the build's own form: SSE2 on x86-64, the portable form
//              elsewhere or with EDGESEG_PORTABLE.
//   kAvx512    AVX-512 (F, BW, VBMI, VBMI2): compiled only into x86-64 builds
//              with SSE2 forms, runnable only on CPUs that have all four
//              (each kernel uses some of them; one set keeps the choice one).
// The callers take the fastest runnable form unless told one; the tests run
// each runnable form.
#pragma once

#include <cstddef>
#include <vector>

namespace edgeseg {

enum class KernelForm { kBaseline, kAvx512 };

inline constexpr KernelForm kKernelForms[] = {KernelForm::kBaseline, KernelForm::kAvx512};

// Whether this build holds form and this CPU has its instructions. Asks the
// CPU once per process.
bool CanRun(KernelForm form);

// The fastest form CanRun accepts.
KernelForm FastestKernelForm();

// The position of form in kKernelForms, for a table of kernels with one set
// per form in that order; std::invalid_argument when CanRun(form) is false,
// so that no table hands out a form this CPU cannot run.
size_t RunnableFormIndex(KernelForm form);

// The forms CanRun accepts, kBaseline first.
std::vector<KernelForm> RunnableKernelForms();

// "baseline" or "avx512", for test and benchmark names.
const char* KernelFormName(KernelForm form);

}  // namespace edgeseg
