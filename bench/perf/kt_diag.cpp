// Where a neural chunk's time goes, in one process and interleaved round by round so that the
// machine's load drifts over every variant alike:
//
//   kt_diag runs MODELS THREADS WINDOW_MS ROUNDS
//       one window of speech-like audio (the same window 80 dB quieter, and zeros) through
//         - the library (kaltrane_init_ex with THREADS and spinning off, then the pipeline's
//           convert_voice), split into time inside the runtime's Run and time outside it
//           (spectrogram, tensors, copies);
//         - bare runtime sessions on the same model files and the same input tensors: the
//           runtime's defaults with THREADS intra-op threads, the library's settings, and the
//           library's settings with denormals flushed to zero ("session.set_denormal_as_zero");
//       prints JSON: medians per variant, and ratios against the library's run
//
//   kt_diag pools MODELS ROUNDS INIT_JSON...
//       a 200 ms chunk's two runs under each init options object (e.g. per-model thread pools
//       against one shared pool), interleaved, and whether their outputs are equal to the bit
//
// Run it under taskset (e.g. -c 0,1) for a figure on given cores.
#include <dirent.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "fft.h"
#include "heap_ptr.h"
#include "options.h"
#include "kaltrane.h"
#include "ort_timing.h"
#include "pipeline.h"
#include "runtime.h"
#include "sizes.h"
#include "speech.h"
#include "state.h"
#include "voices.h"

using namespace kt;

namespace {

using kt_bench::median;

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "kt_diag: %s\n", what);
    exit(1);
}

void check(OrtStatus *status, const char *what) {
    if (!status) return;
    fprintf(stderr, "kt_diag: %s: %s\n", what, ort_api()->GetErrorMessage(status));
    exit(1);
}

struct bare_session {
    std::string name;
    OrtSession *speaker = nullptr, *converter = nullptr;
};

enum class settings { runtime_defaults, library, library_ftz };

bare_session open_bare(const char *models, int threads, settings s, const char *name) {
    const OrtApi *api = ort_api();
    OrtSessionOptions *o = nullptr;
    check(api->CreateSessionOptions(&o), "CreateSessionOptions");
    check(api->SetIntraOpNumThreads(o, threads), "SetIntraOpNumThreads");
    if (s != settings::runtime_defaults) {
        check(api->SetSessionExecutionMode(o, ORT_SEQUENTIAL), "SetSessionExecutionMode");
        check(api->SetSessionGraphOptimizationLevel(o, ORT_ENABLE_ALL), "SetSessionGraphOptimizationLevel");
        check(api->AddSessionConfigEntry(o, "session.intra_op.allow_spinning", "0"), "allow_spinning");
    }
    if (s == settings::library_ftz) check(api->AddSessionConfigEntry(o, "session.set_denormal_as_zero", "1"), "ftz");
    bare_session b;
    b.name = name;
    const std::string speaker = std::string(models) + "/openvoice_speaker.onnx";
    const std::string converter = std::string(models) + "/openvoice_converter.onnx";
    check(api->CreateSession(g_env, speaker.c_str(), o, &b.speaker), "CreateSession speaker");
    check(api->CreateSession(g_env, converter.c_str(), o, &b.converter), "CreateSession converter");
    api->ReleaseSessionOptions(o);
    return b;
}

// The library's inputs for one window, as run_converter builds them.
struct window_inputs {
    std::vector<float> spec, noise;
    int frames = 0;
    float src[EMBEDDING_DIM] = {}, tgt[EMBEDDING_DIM] = {};
};

window_inputs make_inputs(const std::vector<float> &audio) {
    window_inputs w;
    float *raw = nullptr;
    if (qx_compute_spectrogram(audio.data(), static_cast<int>(audio.size()), &raw, &w.frames) != 0) die("spectrogram");
    w.spec.assign(raw, raw + static_cast<size_t>(N_BINS) * w.frames);
    free(raw);
    w.noise.assign(static_cast<size_t>(NOISE_CHANNELS) * w.frames, 0.0f);
    memcpy(w.tgt, get_voice_embedding("female"), sizeof w.tgt);
    if (measure_speaker(w.spec.data(), w.frames, w.src) != 0) die(kaltrane_last_error());
    return w;
}

OrtValue *tensor(void *data, size_t bytes, const int64_t *shape, size_t rank, ONNXTensorElementDataType type) {
    OrtValue *v = nullptr;
    check(ort_api()->CreateTensorWithDataAsOrtValue(g_mem, data, bytes, shape, rank, type, &v), "CreateTensor");
    return v;
}

// The speaker encoder and the converter on w, as the library runs them; returns ms. The audio
// is left in out (for the count of subnormal samples).
double run_bare(const bare_session &b, window_inputs &w, std::vector<float> *out) {
    const OrtApi *api = ort_api();
    const double t0 = monotonic_ms();
    const int64_t spec_shape[] = {1, N_BINS, w.frames}, len_shape[] = {1}, emb_shape[] = {1, EMBEDDING_DIM, 1},
                  noise_shape[] = {1, NOISE_CHANNELS, w.frames};
    int64_t len = w.frames;
    float tau = DEFAULT_TAU;
    const auto F = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    OrtValue *spec = tensor(w.spec.data(), sizeof(float) * w.spec.size(), spec_shape, 3, F);
    OrtValue *speaker = nullptr;
    const char *sp_in[] = {"spec"}, *sp_out[] = {"speaker"};
    check(api->Run(b.speaker, nullptr, sp_in, &spec, 1, sp_out, 1, &speaker), "Run speaker");
    api->ReleaseValue(speaker);
    OrtValue *in[6] = {spec,
                       tensor(&len, sizeof len, len_shape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64),
                       tensor(w.src, sizeof w.src, emb_shape, 3, F),
                       tensor(w.tgt, sizeof w.tgt, emb_shape, 3, F),
                       tensor(w.noise.data(), sizeof(float) * w.noise.size(), noise_shape, 3, F),
                       tensor(&tau, sizeof tau, nullptr, 0, F)};
    const char *names[] = {"spec", "spec_lengths", "g_src", "g_tgt", "noise", "tau"}, *audio_name[] = {"audio"};
    OrtValue *audio = nullptr;
    check(api->Run(b.converter, nullptr, names, in, 6, audio_name, 1, &audio), "Run converter");
    const double ms = monotonic_ms() - t0;
    float *data = nullptr;
    size_t count = 0;
    OrtTensorTypeAndShapeInfo *info = nullptr;
    check(api->GetTensorTypeAndShape(audio, &info), "shape");
    check(api->GetTensorShapeElementCount(info, &count), "count");
    api->ReleaseTensorTypeAndShapeInfo(info);
    check(api->GetTensorMutableData(audio, reinterpret_cast<void **>(&data)), "data");
    out->assign(data, data + count);
    api->ReleaseValue(audio);
    for (OrtValue *v : in) api->ReleaseValue(v);
    return ms;
}

// Threads of this process (entries of /proc/self/task).
int process_threads() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The CPU's model and the flags that decide which runtime kernels can run: AVX-512 for the fp32
// convolutions, VNNI for the int8 ones. A figure means little without them.
// (Plain C strings: g++ 12 at -O3 warns falsely on std::string concatenation.)
std::string cpu_json() {
    FILE *f = fopen("/proc/cpuinfo", "r");
    char model[256] = "", line[8192], flags[8192] = "";
    while (f && fgets(line, sizeof line, f) && (!model[0] || !flags[0])) {
        line[strcspn(line, "\n")] = '\0';
        const char *colon = strstr(line, ": ");
        if (!colon) continue;
        if (!model[0] && strncmp(line, "model name", 10) == 0) snprintf(model, sizeof model, "%s", colon + 2);
        if (!flags[0] && strncmp(line, "flags", 5) == 0) snprintf(flags, sizeof flags, " %s ", colon + 2);
    }
    if (f) fclose(f);
    char out[1024];
    int len = snprintf(out, sizeof out, "{\"model\":\"%s\",\"flags\":[", model);
    const char *wanted[] = {"avx2", "fma", "avx512f", "avx512bw", "avx512_vnni", "avx_vnni", "amx_int8"};
    bool first = true;
    for (const char *w : wanted) {
        char padded[64];
        snprintf(padded, sizeof padded, " %s ", w);
        if (!strstr(flags, padded)) continue;
        len += snprintf(out + len, sizeof out - static_cast<size_t>(len), "%s\"%s\"", first ? "" : ",", w);
        first = false;
    }
    snprintf(out + len, sizeof out - static_cast<size_t>(len), "]}");
    return out;
}

int subnormals(const std::vector<float> &v) {
    int n = 0;
    for (float x : v) n += std::fpclassify(x) == FP_SUBNORMAL;
    return n;
}

int cmd_runs(const char *models, int threads, double window_ms, int rounds) {
    char init[128];
    snprintf(init, sizeof init, "{\"threads\":%d,\"spinning\":false}", threads);
    const char *reply = nullptr;
    const int threads_before = process_threads();
    if (kaltrane_init_ex(models, init, &reply) != 0) die(kaltrane_last_error());
    const int threads_library = process_threads() - threads_before;
    const int n = static_cast<int>(window_ms * MODEL_SAMPLE_RATE / 1000.0);
    const std::vector<float> loud = kt_bench::speech_like(window_ms / 1000.0 + 0.1, MODEL_SAMPLE_RATE, 3);
    constexpr int NI = 3;
    std::vector<float> inputs[NI] = {std::vector<float>(loud.begin(), loud.begin() + n), {},
                                     std::vector<float>(static_cast<size_t>(n), 0.0f)};
    for (float x : inputs[0]) inputs[1].push_back(x * 1e-4f);  // 80 dB down: near silence
    const char *input_names[NI] = {"speech", "speech_80dB_down", "digital_silence"};
    window_inputs w[NI] = {make_inputs(inputs[0]), make_inputs(inputs[1]), make_inputs(inputs[2])};

    std::vector<bare_session> bare;
    bare.push_back(open_bare(models, threads, settings::runtime_defaults, "bare: runtime defaults (spinning on)"));
    const int threads_one_bare = process_threads() - threads_before - threads_library;
    bare.push_back(open_bare(models, threads, settings::library, "bare: library settings"));
    bare.push_back(open_bare(models, threads, settings::library_ftz, "bare: library settings + denormals as zero"));
    // Whether the library's output, the bare session's with the library's settings and the one
    // with denormals flushed are equal to the bit, per input: flushing that changes nothing
    // means no subnormal value reached the result.
    bool equal_lib_bare[NI] = {}, equal_ftz[NI] = {};

    // [input][variant]: variant 0 is the library, 1.. the bare sessions.
    const size_t variants = 1 + bare.size();
    std::vector<std::vector<std::vector<double>>> ms(NI, std::vector<std::vector<double>>(variants));
    std::vector<double> inside_run[NI], outside_run[NI];
    int subnormal_out[NI][8] = {};
    std::vector<float> out;
    for (int r = -2; r < rounds; ++r) {  // two rounds of warm-up
        for (int i = 0; i < NI; ++i) {
            const double run0 = kt_bench::run_ms_this_thread();
            const double t0 = monotonic_ms();
            float *audio = nullptr;
            int count = 0;
            if (convert_voice(inputs[i].data(), n, get_voice_embedding("female"), &audio, &count) != 0)
                die(kaltrane_last_error());
            const double total = monotonic_ms() - t0, in_run = kt_bench::run_ms_this_thread() - run0;
            const std::vector<float> lib_out(audio, audio + count);
            subnormal_out[i][0] = subnormals(lib_out);
            free(audio);
            std::vector<float> lib_settings_out;
            for (size_t v = 1; v < variants; ++v) {
                const double t = run_bare(bare[v - 1], w[i], &out);
                subnormal_out[i][v] = subnormals(out);
                if (v == 2) {
                    lib_settings_out = out;
                    equal_lib_bare[i] = out == lib_out;
                }
                if (v == 3) equal_ftz[i] = out == lib_settings_out;
                if (r >= 0) ms[i][v].push_back(t);
            }
            if (r >= 0) {
                ms[i][0].push_back(total);
                inside_run[i].push_back(in_run);
                outside_run[i].push_back(total - in_run);
            }
        }
    }
    printf("{\"cpu\":%s,\"usable_cores\":%d,\"threads\":%d,\"window_ms\":%g,\"frames\":%d,\"rounds\":%d,"
           "\"threads_started_by_library\":%d,\"threads_started_by_one_bare_pair\":%d,\"inputs\":[",
           cpu_json().c_str(), usable_cores(), threads, window_ms, w[0].frames, rounds, threads_library, threads_one_bare);
    for (int i = 0; i < NI; ++i) {
        const double lib = median(ms[i][0]);
        printf("%s{\"input\":\"%s\",\"library_ms\":%.1f,\"library_in_run_ms\":%.1f,\"library_outside_run_ms\":%.2f,"
               "\"library_subnormal_output_samples\":%d,\"library_equals_bare_library_settings\":%s,"
               "\"denormals_as_zero_changes_output\":%s,\"bare\":[",
               i ? "," : "", input_names[i], lib, median(inside_run[i]), median(outside_run[i]), subnormal_out[i][0],
               equal_lib_bare[i] ? "true" : "false", equal_ftz[i] ? "false" : "true");
        for (size_t v = 1; v < variants; ++v) {
            std::vector<double> ratio;
            for (size_t k = 0; k < ms[i][v].size(); ++k) ratio.push_back(ms[i][v][k] / ms[i][0][k]);
            printf("%s{\"variant\":\"%s\",\"ms\":%.1f,\"ratio_to_library\":%.3f,\"subnormal_output_samples\":%d}",
                   v > 1 ? "," : "", bare[v - 1].name.c_str(), median(ms[i][v]), median(ratio), subnormal_out[i][v]);
        }
        printf("]}");
    }
    std::vector<double> quiet_ratio, silence_ratio;
    for (size_t k = 0; k < ms[0][0].size(); ++k) {
        quiet_ratio.push_back(ms[1][0][k] / ms[0][0][k]);
        silence_ratio.push_back(ms[2][0][k] / ms[0][0][k]);
    }
    printf("],\"library_quiet_over_speech\":%.3f,\"library_silence_over_speech\":%.3f}\n", median(quiet_ratio),
           median(silence_ratio));
    for (auto &b : bare) {
        ort_api()->ReleaseSession(b.speaker);
        ort_api()->ReleaseSession(b.converter);
    }
    kaltrane_cleanup();
    return 0;
}

// One neural chunk's two runs (a 200 ms chunk at 22 050 Hz, as the stream converts it) for each
// init options object, rounds interleaved (each round initialises every configuration afresh),
// and whether a 3 s conversion gives the same samples as under the first configuration of the
// same thread count.
int cmd_pools(const char *models, int rounds, int argc, char **configs) {
    const std::vector<float> speech = kt_bench::speech_like(3.0, MODEL_SAMPLE_RATE, 11);
    const int chunk = 4410;
    std::vector<std::vector<double>> ms(static_cast<size_t>(argc));
    std::vector<std::vector<float>> outputs(static_cast<size_t>(argc));
    std::vector<int> threads(static_cast<size_t>(argc)), pool_threads(static_cast<size_t>(argc));
    for (int r = 0; r < rounds; ++r) {
        for (int c = 0; c < argc; ++c) {
            const int before = process_threads();
            const char *reply = nullptr;
            if (kaltrane_init_ex(models, configs[c], &reply) != 0) die(kaltrane_last_error());
            pool_threads[c] = process_threads() - before;
            threads[c] = g_intra_threads;
            const float *target = get_voice_embedding("female");
            for (int k = -2; k < 10; ++k) {
                float *audio = nullptr;
                int count = 0;
                const double t0 = monotonic_ms();
                if (convert_voice(speech.data() + (k + 2) * 1000, chunk, target, &audio, &count) != 0)
                    die(kaltrane_last_error());
                if (k >= 0) ms[c].push_back(monotonic_ms() - t0);
                free(audio);
            }
            if (r == 0) {
                float *audio = nullptr;
                int count = 0;
                if (convert_voice(speech.data(), static_cast<int>(speech.size()), target, &audio, &count) != 0)
                    die(kaltrane_last_error());
                outputs[c].assign(audio, audio + count);
                free(audio);
            }
            kaltrane_cleanup();
        }
    }
    printf("{\"cpu\":%s,\"usable_cores\":%d,\"chunk_samples\":%d,\"rounds\":%d,\"configs\":[", cpu_json().c_str(),
           usable_cores(), chunk, rounds);
    for (int c = 0; c < argc; ++c) {
        int same = -1;
        for (int e = 0; e < c && same < 0; ++e)
            if (threads[e] == threads[c]) same = e;
        std::vector<double> ratio;
        for (size_t k = 0; k < ms[c].size(); ++k) ratio.push_back(ms[c][k] / ms[0][k]);
        printf("%s{\"init\":%s,\"threads\":%d,\"threads_started\":%d,\"chunk_ms\":%.1f,\"ratio_to_first\":%.3f,"
               "\"output_equal_to\":%s}",
               c ? "," : "", configs[c][0] ? configs[c] : "{}", threads[c], pool_threads[c], median(ms[c]), median(ratio),
               same < 0 ? "null" : (outputs[same] == outputs[c] ? "\"first of its thread count: yes\"" : "\"first of its thread count: NO\""));
    }
    printf("]}\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "runs" && argc == 6) return cmd_runs(argv[2], atoi(argv[3]), atof(argv[4]), atoi(argv[5]));
    if (cmd == "pools" && argc >= 5) return cmd_pools(argv[2], atoi(argv[3]), argc - 4, argv + 4);
    fprintf(stderr, "usage: kt_diag runs MODELS THREADS WINDOW_MS ROUNDS | pools MODELS ROUNDS INIT_JSON...\n");
    return 2;
}
