// Time spent inside the runtime's Run, per thread, without touching the library: this program
// defines OrtGetApiBase itself, so the library's ort_api() receives a copy of the runtime's
// table whose Run measures every call before passing it on. Everything else in the table is
// the runtime's own.
#pragma once

#include <cstdint>

namespace kt_bench {

// Milliseconds spent in Run on the calling thread since the thread started, and number of calls.
double run_ms_this_thread();
int64_t run_calls_this_thread();

// The same, summed over all threads (the streaming worker included).
double run_ms_all_threads();

}  // namespace kt_bench
