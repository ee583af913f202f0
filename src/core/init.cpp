// Initialisation and teardown: the runtime environment, the CPU memory description and the two
// model sessions, the voices, and the information reply.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "convert.h"
#include "fft.h"
#include "kaltrane.h"
#include "options.h"
#include "regular_file.h"
#include "reply.h"
#include "runtime.h"
#include "sizes.h"
#include "state.h"
#include "stream.h"
#include "voice_files.h"
#include "voices.h"

namespace kt {

static const char CONVERTER_FILE[] = "openvoice_converter.onnx";
// The converter with its decoder's residual-block convolutions in static int8, written beside
// the fp32 one by bench/network/make_bench_network.py export --int8 (which records its measured
// SNR against fp32 in models.json). Full-size network, one 300 ms window: 2.4 times faster at 1
// thread and 1.8 to 2.2 at 2 on an AVX-512 VNNI EPYC (bench/NETWORK_SPEED.md); 1.1 on a machine
// described as an AVX2 EPYC without VNNI at load average 36 to 50, whose int8 convolutions
// (QLinearConv, all 72 fused) took 467 ms against 488 ms for the same convolutions in fp32.
static const char CONVERTER_INT8_FILE[] = "openvoice_converter.int8.onnx";
static const char SPEAKER_FILE[] = "openvoice_speaker.onnx";

OrtSession *create_session(const char *path, OrtSessionOptions *options) {
    // The runtime opens the file itself and would wait for ever on a FIFO: refuse anything that
    // exists but is not a regular file before the path goes there. A missing or unreadable file
    // is left to the runtime, whose message names the problem.
    if (qx_check_regular(path) == QX_OPEN_NOT_REGULAR) {
        set_error(KALTRANE_ERR_MODEL_FAILURE, "CreateSession: Not a regular file: %s", path);
        return nullptr;
    }
    OrtSession *session = nullptr;
    OrtStatus *status = ort_api()->CreateSession(g_env, path, options, &session);
    if (status) {
        // A models folder that is not there is the caller's missing file; a folder without the
        // model, or with a broken one, is a models folder that does not work.
        struct stat st;
        const bool no_folder = stat(g_models_dir, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
        ort_fail(no_folder ? KALTRANE_ERR_NOT_FOUND : KALTRANE_ERR_MODEL_FAILURE, "CreateSession", status);
        return nullptr;
    }
    return session;
}

// Releases the sessions, the memory description and the environment, in that order, each only
// when it exists. Used by cleanup and by a failing initialisation, so that repeated failures
// leak nothing.
static void release_runtime() {
    const OrtApi *api = ort_api();
    if (g_sess_converter) { api->ReleaseSession(g_sess_converter); g_sess_converter = nullptr; }
    if (g_sess_speaker) { api->ReleaseSession(g_sess_speaker); g_sess_speaker = nullptr; }
    if (g_mem) { api->ReleaseMemoryInfo(g_mem); g_mem = nullptr; }
    if (g_run_options) { api->ReleaseRunOptions(g_run_options); g_run_options = nullptr; }
    if (g_release_run_options) { api->ReleaseRunOptions(g_release_run_options); g_release_run_options = nullptr; }
    if (g_env) { api->ReleaseEnv(g_env); g_env = nullptr; }
}

// The longest models folder whose file paths ("<folder>/openvoice_converter.onnx", the longest
// of them) fit their 1024-byte buffers; a longer one would be cut and then name another file.
static constexpr size_t MAX_MODELS_DIR_BYTES = 1023 - 1 - (sizeof CONVERTER_FILE - 1);
static_assert(sizeof CONVERTER_FILE >= sizeof SPEAKER_FILE && sizeof CONVERTER_FILE > sizeof "female.bin");

static bool is_trailing_separator(char c) { return c == '/' || c == '\\' || c == ' ' || c == '\t'; }

int g_intra_threads = DEFAULT_THREADS;
OrtRunOptions *g_run_options = nullptr;
OrtRunOptions *g_release_run_options = nullptr;

static int init_runtime(const init_options &settings) {
    const OrtApi *api = ort_api();
    if (!api) {
        set_error(KALTRANE_ERR_INTERNAL, "Failed to get OrtApi");
        return -1;
    }
    OrtStatus *status = nullptr;
    if (settings.shared_pool) {
        // One pool of intra-op threads for both sessions instead of one each: the speaker
        // encoder's idle threads, spinning after its run, no longer hold the cores the
        // converter's run needs right after it.
        OrtThreadingOptions *raw_threading = nullptr;
        status = api->CreateThreadingOptions(&raw_threading);
        if (status) {
            ort_fail("CreateThreadingOptions", status);
            return -1;
        }
        ort_ignore(api->SetGlobalIntraOpNumThreads(raw_threading, settings.threads));
        ort_ignore(api->SetGlobalInterOpNumThreads(raw_threading, 1));
        ort_ignore(api->SetGlobalSpinControl(raw_threading, settings.spinning ? 1 : 0));
        status = api->CreateEnvWithGlobalThreadPools(ORT_LOGGING_LEVEL_WARNING, "ostrevan-kaltrane", raw_threading, &g_env);
        api->ReleaseThreadingOptions(raw_threading);
    } else {
        status = api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "ostrevan-kaltrane", &g_env);
    }
    if (status) {
        ort_fail("CreateEnv", status);
        return -1;
    }
    status = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &g_mem);
    if (status) {
        ort_fail("CreateCpuMemoryInfo", status);
        return -1;
    }
    OrtSessionOptions *raw_options = nullptr;
    status = api->CreateSessionOptions(&raw_options);
    if (status) {
        ort_fail("CreateSessionOptions", status);
        return -1;
    }
    ort_ptr<OrtSessionOptions> options(raw_options);
    // A setter that fails leaves the runtime's default in force; the models still load.
    //
    // Intra-op threads: DEFAULT_THREADS (4) unless "threads" asks otherwise. The two runs of a
    // 200 ms chunk on the full-size network took about 170 ms on 1 thread, 110 to 130 ms on 2,
    // 85 ms on 4 and 60 to 125 ms on 8 (a shared 15-core machine): past 4 the gain is small and
    // unsteady, and every further thread is taken from the stream's worker, a second conversion
    // and the host. The count is also part of the output to the bit: 1, 4 and 8 threads gave
    // three different converter outputs for one input.
    ort_ignore(api->SetIntraOpNumThreads(options.get(), settings.threads));
    if (settings.shared_pool) {
        status = api->DisablePerSessionThreads(options.get());
        if (status) {
            ort_fail("DisablePerSessionThreads", status);
            return -1;
        }
    }
    // Sequential: the parallel executor gave the same output, was no faster on a 200 ms chunk
    // (within the machine's noise) and 5 to 40 % slower on 10 s of audio, and it would start an
    // inter-op pool of its own beside the intra-op threads.
    ort_ignore(api->SetSessionExecutionMode(options.get(), ORT_SEQUENTIAL));
    // Every graph optimisation, the runtime's own default, set here so that a runtime release
    // with another default cannot change what the sessions run. On these networks no level from
    // none to all was measurably faster than another, and all gave the same output to the bit.
    ort_ignore(api->SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL));
    // Idle intra-op threads that spin hold their cores: on a machine with few cores they starve
    // the other session's runs and the stream's worker.
    if (!settings.spinning) ort_ignore(api->AddSessionConfigEntry(options.get(), "session.intra_op.allow_spinning", "0"));
    if (settings.lean) {
        // No memory plan kept per input shape, and the arena gives its free regions back to the
        // system after every run: repeated long conversions stay at the size of one.
        ort_ignore(api->DisableMemPattern(options.get()));
        status = api->CreateRunOptions(&g_run_options);
        if (status) {
            ort_fail("CreateRunOptions", status);
            return -1;
        }
        ort_ignore(api->AddRunConfigEntry(g_run_options, "memory.enable_memory_arena_shrinkage", "cpu:0"));
    }
    if (api->CreateRunOptions(&g_release_run_options) == nullptr) {
        ort_ignore(api->AddRunConfigEntry(g_release_run_options, "memory.enable_memory_arena_shrinkage", "cpu:0"));
    } else {
        g_release_run_options = nullptr;
    }
    g_intra_threads = settings.threads;

    char converter_path[1024];
    char speaker_path[1024];
    format_bounded(converter_path, sizeof converter_path, "%s/%s", g_models_dir,
                   settings.int8 ? CONVERTER_INT8_FILE : CONVERTER_FILE);
    if (settings.int8 && qx_check_regular(converter_path) != QX_OPEN_OK) {
        set_error(KALTRANE_ERR_MODEL_FAILURE, "precision \"int8\": no int8 converter in the models folder (%s; "
                  "make_bench_network.py export --int8 writes one)", converter_path);
        return -1;
    }
    format_bounded(speaker_path, sizeof speaker_path, "%s/%s", g_models_dir, SPEAKER_FILE);

    g_sess_converter = create_session(converter_path, options.get());
    if (!g_sess_converter) return -1;
    g_sess_speaker = create_session(speaker_path, options.get());
    if (!g_sess_speaker) return -1;
    return 0;
}

// kaltrane_init and kaltrane_init_ex. The options are parsed after the models folder is
// recorded, so that a refused option fails like any other step, with the library uninitialised.
static int init_library(const char *models_dir, const char *options_json, bool extended, const char **out_json) {
    if (in_progress_callback()) {
        set_error(KALTRANE_ERR_BUSY, "%s called from a progress callback", extended ? "kaltrane_init_ex" : "kaltrane_init");
        return -1;
    }
    if (g_initialized) kaltrane_cleanup();
    if (!models_dir || !models_dir[0]) {
        set_error(KALTRANE_ERR_BAD_ARGUMENT, "models_dir is NULL or empty");
        return -1;
    }
    format_bounded(g_models_dir, sizeof g_models_dir, "%s", models_dir);
    for (size_t n = strlen(g_models_dir); n > 0 && is_trailing_separator(g_models_dir[n - 1]); --n)
        g_models_dir[n - 1] = '\0';
    if (strlen(models_dir) >= sizeof g_models_dir || strlen(g_models_dir) > MAX_MODELS_DIR_BYTES) {
        set_error(KALTRANE_ERR_BAD_ARGUMENT, "models_dir is too long (at most %zu bytes)", MAX_MODELS_DIR_BYTES);
        return -1;
    }

    init_options settings;
    if (extended && parse_init_options(options_json, &settings) != 0) return -1;
    qx_fft_init();
    if (init_runtime(settings) != 0) {
        release_runtime();
        return -1;
    }
    register_voices();
    user_voice_report user_voices;
    if (settings.voices_dir[0]) register_user_voices(settings.voices_dir, &user_voices);
    // The stream lock and its signals are ready from process start; see stream.cpp.
    g_initialized = 1;

    const char *names[MAX_VOICES];
    for (int i = 0; i < g_voice_count; ++i) names[i] = g_voices[i].name;
    reply_builder reply;
    reply.add_str_array("voices", names, g_voice_count);
    reply.add_bool("custom_available", true);
    reply.add_bool("realtime", true);
    reply.add_str("engine", "openvoice_v2");
    reply.add_str("version", "1.0.0");
    if (extended) {
        reply.add_int("threads", settings.threads);
        reply.add_bool("spinning", settings.spinning);
        reply.add_str("memory", settings.lean ? "lean" : "default");
        reply.add_str("precision", settings.int8 ? "int8" : "fp32");
        reply.add_str("thread_pool", settings.shared_pool ? "shared" : "per_model");
        if (settings.voices_dir[0]) {
            const char *skipped[MAX_SKIPPED_LISTED];
            for (int i = 0; i < user_voices.listed; ++i) skipped[i] = user_voices.skipped[i];
            reply.add_str("voices_dir", settings.voices_dir);
            reply.add_str_array("skipped_voices", skipped, user_voices.listed);
            reply.add_int("skipped_count", user_voices.skipped_count);
        }
    }
    return reply.hand_out(out_json);
}

}  // namespace kt

extern "C" KALTRANE_API int kaltrane_init(const char *models_dir, const char **out_json) {
    return kt::init_library(models_dir, nullptr, false, out_json);
}

extern "C" KALTRANE_API int kaltrane_init_ex(const char *models_dir, const char *options_json, const char **out_json) {
    return kt::init_library(models_dir, options_json, true, out_json);
}

extern "C" KALTRANE_API void kaltrane_cleanup(void) {
    using namespace kt;
    if (!g_initialized) return;
    if (in_progress_callback()) {
        set_error(KALTRANE_ERR_BUSY, "kaltrane_cleanup called from a progress callback");
        return;
    }
    rt_stop_for_cleanup();
    // New conversions and clonings refuse from here on; those in progress finish first.
    wait_for_calls_in_flight();
    release_runtime();
    g_initialized = 0;
    g_voice_count = 0;
    g_custom_loaded = 0;
    end_closing();
}
