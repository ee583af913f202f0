// Measurements for long recordings and for the runtime's settings, one JSON object per
// subcommand for bench/perf/run_long.py to tabulate:
//
//   kt_long gen PATH SECONDS RATE
//       writes SECONDS of speech-like audio as a 16-bit WAV (in a process of its own, so that
//       the measuring process never held it)
//   kt_long convert MODELS IN OUT INIT_JSON OPTIONS_JSON REPEAT
//       kaltrane_init_ex, then REPEAT x kaltrane_convert_file_ex: wall time, segments and the
//       peak resident memory of each run (the kernel's high-water mark is reset before each)
//   kt_long samples MODELS SECONDS OPTIONS_A OPTIONS_B
//       kaltrane_convert_samples on the same audio with two option sets: SNR of B against A,
//       largest difference, whether they are equal to the bit, and both times
//   kt_long field MODELS SECONDS
//       the converter's receptive field: one spectrogram frame in the middle is changed, and
//       the output samples that change are found (first and last, and the reach of differences
//       above 1e-7 and 1e-5 of the output's peak)
//   kt_long speaker MODELS SECONDS
//       peak resident memory and time of the speaker encoder alone on SECONDS of audio
//   kt_long chunks MODELS INIT_JSON SECONDS
//       for the runtime settings of INIT_JSON (run under taskset by the driver): the two model
//       runs of one 200 ms neural chunk back to back, a neural stream written at the pace of a
//       microphone for SECONDS, and the real-time factor of a 10 s file
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "fft.h"
#include "heap_ptr.h"
#include "kaltrane.h"
#include "ort_timing.h"
#include "pipeline.h"
#include "resample.h"
#include "sizes.h"
#include "speech.h"
#include "state.h"
#include "voices.h"
#include "wav.h"

using namespace kt;

namespace {

using kt_bench::current_rss_kb;
using kt_bench::median;
using kt_bench::peak_rss_kb;
using kt_bench::reset_peak;

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "kt_long: %s\n", what);
    exit(1);
}

void init_ex(const char *models, const char *options) {
    const char *info = nullptr;
    if (kaltrane_init_ex(models, options, &info) != 0) die(kaltrane_last_error());
}

int cmd_gen(const char *path, double seconds, int rate) {
    const std::vector<float> audio = kt_bench::speech_like(seconds, rate, 5);
    char err[256];
    if (qx_wav_write(path, audio.data(), static_cast<int>(audio.size()), rate, err, sizeof err) != 0) die(err);
    printf("{\"path\":\"%s\",\"seconds\":%g,\"rate\":%d}\n", path, seconds, rate);
    return 0;
}

int cmd_convert(const char *models, const char *in, const char *out, const char *init_json, const char *options,
                int repeat) {
    const long rss_start = current_rss_kb();
    init_ex(models, init_json);
    const long rss_init = current_rss_kb();
    std::string runs = "[";
    for (int r = 0; r < repeat; ++r) {
        reset_peak();
        const double t0 = monotonic_ms();
        const char *report = nullptr;
        if (kaltrane_convert_file_ex(in, out, "female", options, nullptr, nullptr, &report) != 0) die(kaltrane_last_error());
        const double ms = monotonic_ms() - t0;
        const char *seg = strstr(report, "\"segments\":");
        char buf[256];
        snprintf(buf, sizeof buf, "%s{\"ms\":%.1f,\"peak_rss_kb\":%ld,\"rss_after_kb\":%ld,\"segments\":%d}", r ? "," : "",
                 ms, peak_rss_kb(), current_rss_kb(), seg ? atoi(seg + 11) : -1);
        runs += buf;
    }
    runs += "]";
    kaltrane_cleanup();
    printf("{\"options\":%s,\"init\":%s,\"rss_start_kb\":%ld,\"rss_after_init_kb\":%ld,\"runs\":%s}\n",
           options[0] ? options : "{}", init_json[0] ? init_json : "{}", rss_start, rss_init, runs.c_str());
    return 0;
}

int cmd_samples(const char *models, double seconds, const char *options_a, const char *options_b) {
    init_ex(models, "");
    const std::vector<float> audio = kt_bench::speech_like(seconds, MODEL_SAMPLE_RATE, 7);
    // Both runs once to warm up the runtime, then alternately, for a fair time.
    std::vector<double> time_a, time_b;
    float *a = nullptr, *b = nullptr;
    int na = 0, nb = 0;
    for (int r = 0; r < 3; ++r) {
        for (int which = 0; which < 2; ++which) {
            float **out = which ? &b : &a;
            int *n = which ? &nb : &na;
            free(*out);
            *out = nullptr;
            const double t0 = monotonic_ms();
            if (kaltrane_convert_samples(audio.data(), static_cast<int>(audio.size()), MODEL_SAMPLE_RATE, "female",
                                         which ? options_b : options_a, out, n, nullptr) != 0)
                die(kaltrane_last_error());
            if (r > 0) (which ? time_b : time_a).push_back(monotonic_ms() - t0);
        }
    }
    if (na != nb) die("the two conversions differ in length");
    double signal = 0.0, noise = 0.0, largest = 0.0;
    bool equal = true;
    for (int i = 0; i < na; ++i) {
        const double d = static_cast<double>(b[i]) - a[i];
        signal += static_cast<double>(a[i]) * a[i];
        noise += d * d;
        largest = std::max(largest, std::fabs(d));
        equal = equal && memcmp(&a[i], &b[i], sizeof(float)) == 0;
    }
    free(a);
    free(b);
    kaltrane_cleanup();
    const double snr = noise > 0.0 ? 10.0 * std::log10(signal / noise) : INFINITY;
    printf("{\"seconds\":%g,\"a\":%s,\"b\":%s,\"samples\":%d,\"snr_db\":%.2f,\"max_abs_diff\":%.3g,\"bit_equal\":%s,"
           "\"a_ms\":%.1f,\"b_ms\":%.1f}\n",
           seconds, options_a, options_b, na, std::isinf(snr) ? 999.0 : snr, largest, equal ? "true" : "false",
           median(time_a), median(time_b));
    return 0;
}

// One converter run on a copy of a spectrogram; the output.
std::vector<float> convert_spec(const std::vector<float> &spec, int frames, const float *src, const float *tgt) {
    heap_ptr<float> copy(static_cast<float *>(malloc(spec.size() * sizeof(float))));
    memcpy(copy.get(), spec.data(), spec.size() * sizeof(float));
    float *raw = nullptr;
    int n = 0;
    if (run_converter(copy, frames, src, tgt, &raw, &n) != 0) die(kaltrane_last_error());
    std::vector<float> out(raw, raw + n);
    free(raw);
    return out;
}

int cmd_field(const char *models, double seconds) {
    init_ex(models, "");
    const std::vector<float> audio = kt_bench::speech_like(seconds, MODEL_SAMPLE_RATE, 11);
    float *raw = nullptr;
    int frames = 0;
    if (qx_compute_spectrogram(audio.data(), static_cast<int>(audio.size()), &raw, &frames) != 0) die("spectrogram");
    std::vector<float> spec(raw, raw + static_cast<size_t>(N_BINS) * frames);
    free(raw);
    float src[EMBEDDING_DIM];
    if (measure_speaker(spec.data(), frames, src) != 0) die(kaltrane_last_error());
    const float *tgt = get_voice_embedding("deep");
    const std::vector<float> a = convert_spec(spec, frames, src, tgt);
    const int t0 = frames / 2;
    for (int k = 0; k < N_BINS; ++k) spec[static_cast<size_t>(k) * frames + t0] *= 2.0f;
    const std::vector<float> b = convert_spec(spec, frames, src, tgt);
    if (a.size() != b.size()) die("outputs differ in length");
    double peak = 0.0;
    for (float x : a) peak = std::max(peak, static_cast<double>(std::fabs(x)));
    // Reach (in frames from the changed one) of any change and of changes above two levels.
    const double levels[] = {0.0, 1e-7 * peak, 1e-5 * peak};
    long first[3] = {-1, -1, -1}, last[3] = {-1, -1, -1};
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = std::fabs(static_cast<double>(a[i]) - b[i]);
        for (int l = 0; l < 3; ++l) {
            if (d > levels[l]) {
                if (first[l] < 0) first[l] = static_cast<long>(i);
                last[l] = static_cast<long>(i);
            }
        }
    }
    const long centre = static_cast<long>(t0) * HOP_LENGTH;
    auto frames_of = [&](long sample, bool before) {
        if (sample < 0) return 0.0;
        return static_cast<double>(before ? centre - sample : sample - (centre + HOP_LENGTH)) / HOP_LENGTH;
    };
    kaltrane_cleanup();
    printf("{\"seconds\":%g,\"frames\":%d,\"changed_frame\":%d,\"any\":{\"before\":%.1f,\"after\":%.1f},"
           "\"above_1e-7\":{\"before\":%.1f,\"after\":%.1f},\"above_1e-5\":{\"before\":%.1f,\"after\":%.1f}}\n",
           seconds, frames, t0, frames_of(first[0], true), frames_of(last[0], false), frames_of(first[1], true),
           frames_of(last[1], false), frames_of(first[2], true), frames_of(last[2], false));
    return 0;
}

int cmd_speaker(const char *models, double seconds) {
    init_ex(models, "");
    const std::vector<float> audio = kt_bench::speech_like(seconds, MODEL_SAMPLE_RATE, 13);
    const long before = current_rss_kb();
    reset_peak();
    const double t0 = monotonic_ms();
    float *raw = nullptr;
    int frames = 0;
    if (qx_compute_spectrogram(audio.data(), static_cast<int>(audio.size()), &raw, &frames) != 0) die("spectrogram");
    heap_ptr<float> spec(raw);
    float src[EMBEDDING_DIM];
    if (measure_speaker(spec.get(), frames, src) != 0) die(kaltrane_last_error());
    const double ms = monotonic_ms() - t0;
    const long peak = peak_rss_kb();
    kaltrane_cleanup();
    printf("{\"seconds\":%g,\"ms\":%.1f,\"rss_before_kb\":%ld,\"peak_rss_kb\":%ld,\"added_kb\":%ld}\n", seconds, ms,
           before, peak, peak - before);
    return 0;
}

int cmd_chunks(const char *models, const char *init_json, double seconds) {
    init_ex(models, init_json);
    const int n = NEURAL_CHUNK_SAMPLES;
    const int chunks = static_cast<int>(seconds / (kt_bench::NEURAL_CHUNK_MS / 1000.0));
    const std::vector<float> speech16 = kt_bench::speech_like(seconds + 0.4, STREAM_SAMPLE_RATE, 3);
    std::vector<int16_t> pcm(speech16.size());
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(std::lround(std::clamp(speech16[i], -1.0f, 1.0f) * 32767.0f));
    // (a) one chunk's two model runs, back to back
    std::vector<float> up;
    {
        float *raw = nullptr;
        int count = 0;
        if (qx_resample(speech16.data(), n, STREAM_SAMPLE_RATE, &raw, &count, MODEL_SAMPLE_RATE) != 0) die("resample");
        up.assign(raw, raw + count);
        free(raw);
    }
    std::vector<double> chunk_ms;
    for (int r = 0; r < 25; ++r) {
        float *out = nullptr;
        int count = 0;
        const double t0 = monotonic_ms();
        if (convert_voice(up.data(), static_cast<int>(up.size()), get_voice_embedding("female"), &out, &count) != 0)
            die(kaltrane_last_error());
        if (r >= 5) chunk_ms.push_back(monotonic_ms() - t0);
        free(out);
    }
    // (b) a neural stream written at the pace of a microphone
    if (kaltrane_rt_start("female", nullptr) != 0) die(kaltrane_last_error());
    std::vector<int16_t> sink(8192);
    const double start = kt_bench::write_paced(pcm.data(), chunks, sink);
    while (monotonic_ms() < start + kt_bench::NEURAL_CHUNK_MS * chunks + 1000.0)  // a second to catch up
        kt_bench::read_stream(sink);
    const char *stats = nullptr;
    kaltrane_rt_stop(&stats);
    const std::string stream_stats = stats ? stats : "{}";
    // (c) a 10 s file
    const std::vector<float> file_audio = kt_bench::speech_like(10.0, MODEL_SAMPLE_RATE, 9);
    std::vector<double> rtf;
    for (int r = 0; r < 3; ++r) {
        float *out = nullptr;
        int count = 0;
        const char *report = nullptr;
        const double t0 = monotonic_ms();
        if (kaltrane_convert_samples(file_audio.data(), static_cast<int>(file_audio.size()), MODEL_SAMPLE_RATE, "female",
                                     nullptr, &out, &count, &report) != 0)
            die(kaltrane_last_error());
        rtf.push_back((monotonic_ms() - t0) / 10000.0);
        free(out);
    }
    kaltrane_cleanup();
    printf("{\"init\":%s,\"chunk_two_runs_ms\":%.1f,\"stream\":%s,\"file_10s_rtf\":%.3f}\n",
           init_json[0] ? init_json : "{}", median(chunk_ms), stream_stats.c_str(), median(rtf));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "gen" && argc == 5) return cmd_gen(argv[2], atof(argv[3]), atoi(argv[4]));
    if (cmd == "convert" && argc == 8) return cmd_convert(argv[2], argv[3], argv[4], argv[5], argv[6], atoi(argv[7]));
    if (cmd == "samples" && argc == 6) return cmd_samples(argv[2], atof(argv[3]), argv[4], argv[5]);
    if (cmd == "field" && argc == 4) return cmd_field(argv[2], atof(argv[3]));
    if (cmd == "speaker" && argc == 4) return cmd_speaker(argv[2], atof(argv[3]));
    if (cmd == "chunks" && argc == 5) return cmd_chunks(argv[2], argv[3], atof(argv[4]));
    fprintf(stderr,
            "usage: kt_long gen PATH SECONDS RATE\n"
            "       kt_long convert MODELS IN OUT INIT_JSON OPTIONS_JSON REPEAT\n"
            "       kt_long samples MODELS SECONDS OPTIONS_A OPTIONS_B\n"
            "       kt_long field MODELS SECONDS\n"
            "       kt_long speaker MODELS SECONDS\n"
            "       kt_long chunks MODELS INIT_JSON SECONDS\n");
    return 2;
}
