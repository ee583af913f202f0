// The ONNX Runtime of the library: its API table and handles (state.cpp), the sessions' creation
// and run options (init.cpp), the status helpers and RAII over runtime handles.
#pragma once

#include <memory>

#include <onnxruntime_c_api.h>

#include "kaltrane.h"

namespace kt {

inline constexpr int ORT_API_LEVEL = 27;      // the runtime table this library is written against

extern const OrtApi *g_ort;
extern OrtEnv *g_env;
extern OrtMemoryInfo *g_mem;
extern OrtSession *g_sess_converter;
extern OrtSession *g_sess_speaker;

const OrtApi *ort_api();
// Reports a failed runtime call as "label: message" and releases the status; null is success.
// The code is KALTRANE_ERR_MODEL_FAILURE unless given.
void ort_fail(const char *label, OrtStatus *status);
void ort_fail(kaltrane_error code, const char *label, OrtStatus *status);
// Releases a status whose failure the library tolerates, without a message.
void ort_ignore(OrtStatus *status);

// --- initialisation (init.cpp) -----------------------------------------------------------------
OrtSession *create_session(const char *path, OrtSessionOptions *options);
// The intra-op threads of the sessions of the current initialisation.
extern int g_intra_threads;
// Run options of every model run: null (the runtime's defaults) unless "memory": "lean".
extern OrtRunOptions *g_run_options;
// Run options that give the run's arena memory back to the system when it ends, for the runs of
// a segmented conversion: several segments converted at once otherwise leave the arena at the
// sum of their peaks and its growth slack (reference models, three at once: 380-400 MB peak
// against 290-350 MB with these, the same output to the bit). Null when the runtime refused them
// (g_run_options serves then).
extern OrtRunOptions *g_release_run_options;

// --- RAII over runtime handles -----------------------------------------------------------------
struct ort_deleter {
    void operator()(OrtStatus *p) const { ort_api()->ReleaseStatus(p); }
    void operator()(OrtValue *p) const { ort_api()->ReleaseValue(p); }
    void operator()(OrtTensorTypeAndShapeInfo *p) const { ort_api()->ReleaseTensorTypeAndShapeInfo(p); }
    void operator()(OrtSessionOptions *p) const { ort_api()->ReleaseSessionOptions(p); }
};
template <class T>
using ort_ptr = std::unique_ptr<T, ort_deleter>;

}  // namespace kt
