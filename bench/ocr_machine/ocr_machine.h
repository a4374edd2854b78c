#pragma once

// The machine an OCR figure was measured on, added to the benchmark's context so that it is
// printed beside every figure: the CPU model, its vector extensions, and the kernels ONNX Runtime
// runs a reading with on it (from a profiled reading of one row).

#include <string>
#include <string_view>

namespace ocr_machine {

// "model name" of /proc/cpuinfo.
std::string cpu_model();
// The SIMD extensions among the CPU's flags that the runtime's kernels choose between.
std::string vector_extensions();
// The operators of one reading by kernel, with their count and share of the reading's time, from
// the runtime's own profile of a session built like the readers' ones; or the error.
std::string runtime_kernels();

// Adds the three to the benchmark's context ("cpu_model", "cpu_vector_extensions",
// "ocr_kernels"). Call after the OCR runtime's folder is set and before the benchmarks run.
void describe();

// A benchmark program's main once the OCR runtime's folder is set: reads the arguments, describes
// the machine and runs the benchmarks. Answers the exit status.
int run_benchmarks(int argc, char** argv);

}
