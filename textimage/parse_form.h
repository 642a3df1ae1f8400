// The forms of the text reader's block parse, and which of them the running
// CPU can take. Every form stores the same samples; they differ only in the
// instructions that form the values of a block's short runs.
//   kBaseline  the build's own form: SSE2 on x86-64, the portable form
//              elsewhere or with EDGESEG_PORTABLE.
//   kAvx512    AVX-512 (BW, VBMI, VBMI2) for the short runs: compiled only into
//              x86-64 builds with SSE2 forms, runnable only on CPUs that have
//              the instructions.
// The reader takes the fastest runnable form unless told one; the tests run
// each runnable form.
#pragma once

#include <vector>

namespace edgeseg::textimage {

enum class ParseForm { kBaseline, kAvx512 };

inline constexpr ParseForm kParseForms[] = {ParseForm::kBaseline, ParseForm::kAvx512};

// Whether this build holds form and this CPU has its instructions. Asks the
// CPU once per process.
bool CanRun(ParseForm form);

// The fastest form CanRun accepts.
ParseForm FastestParseForm();

// The forms CanRun accepts, kBaseline first.
std::vector<ParseForm> RunnableParseForms();

// "baseline" or "avx512", for test and benchmark names.
const char* ParseFormName(ParseForm form);

}  // namespace edgeseg::textimage
