/*
 * Puts a measuring layer between callers of OrtGetApiBase and the runtime. The first call loads
 * the runtime and keeps its base; GetApi then hands out a table copy whose Run goes through
 * timed_run. That wrapper feeds two thread-local counters and one atomic total, which the kt_bench
 * getters read.
 */
#include "ort_timing.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <onnxruntime_c_api.h>

#include "state.h"

using namespace kt;

namespace {

thread_local double t_run_ms = 0.0;
thread_local int64_t t_run_calls = 0;
// Whole nanoseconds, so threads can add with an integer fetch_add: a 1.5 ms call adds 1500000.
std::atomic<int64_t> g_run_ns_total{0};

OrtApi g_patched;                 // the runtime's table with Run measured
const OrtApi *g_real = nullptr;   // the runtime's own table
OrtApiBase g_base;
const OrtApiBase *g_real_base = nullptr;

OrtStatus *ORT_API_CALL timed_run(OrtSession *session, const OrtRunOptions *options, const char *const *input_names,
                                  const OrtValue *const *inputs, size_t input_len, const char *const *output_names,
                                  size_t output_names_len, OrtValue **outputs) NO_EXCEPTION {
    const double t0 = monotonic_ms();
    OrtStatus *status =
        g_real->Run(session, options, input_names, inputs, input_len, output_names, output_names_len, outputs);
    const double dt = monotonic_ms() - t0;
    // The status is not looked at, so failed runs count as well.
    t_run_ms += dt;
    ++t_run_calls;
    g_run_ns_total.fetch_add(static_cast<int64_t>(dt * 1e6));
    return status;
}

const OrtApi *ORT_API_CALL patched_get_api(uint32_t version) NO_EXCEPTION {
    const OrtApi *real = g_real_base->GetApi(version);
    // g_patched has the layout of ORT_API_VERSION, so other versions get the runtime's table,
    // unmeasured.
    if (version != ORT_API_VERSION || !real) return real;
    if (!g_real) {
        g_real = real;
        memcpy(&g_patched, real, sizeof g_patched);
        // Must follow the memcpy, which would overwrite it.
        g_patched.Run = timed_run;
    }
    return &g_patched;
}

}  // namespace

extern "C" const OrtApiBase *ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
    if (!g_real_base) {
        using get_base_fn = const OrtApiBase *(*)();
        // The runtime library named at build time: this definition satisfies every reference to
        // the symbol, so the linker may not have kept the runtime as a dependency.
        void *ort = dlopen(KT_ORT_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
        // Looked up through the handle, because the plain name would resolve to this very function
        // and recurse.
        auto real = ort ? reinterpret_cast<get_base_fn>(dlsym(ort, "OrtGetApiBase")) : nullptr;
        if (!real) {
            fprintf(stderr, "kt_perf: the runtime's OrtGetApiBase not found\n");
            abort();
        }
        g_real_base = real();
        g_base.GetApi = patched_get_api;
        g_base.GetVersionString = g_real_base->GetVersionString;
    }
    return &g_base;
}

namespace kt_bench {

double run_ms_this_thread() { return t_run_ms; }
int64_t run_calls_this_thread() { return t_run_calls; }
// A Run still in progress is missing until it returns.
double run_ms_all_threads() { return static_cast<double>(g_run_ns_total.load()) / 1e6; }

}  // namespace kt_bench
