// Seam measures of the live stream, chunked against seamless, printed as one JSON object per
// subcommand for bench/perf/run_bench.py:
//
//   kt_seam seam MODELS SPEECH.wav OUT_DIR
//       every voice of {female, deep} in neural and DSP mode, chunked and seamless: samples out
//       per sample in, the median peak sample step at the joins over that at mid-chunk control
//       points, joins that click (a step over twice the whole-file conversion's at the same
//       place), the spectral flux across a join over the whole-file conversion's, and the
//       log-spectral distance to the whole-file conversion. OUT_DIR/join_<mode>.csv holds
//       40 ms around one join of each for the plot.
//   kt_seam nettime MODELS
//       the networks' time for a chunked 200 ms chunk and for seamless windows of several
//       context lengths, and what the seamless chain adds around the networks
//   kt_seam alias
//       stopband and passband of the direct-evaluation resampler, of soxr (HQ) and of the
//       seamless stream's resampler: the alias of a tone above the output's Nyquist frequency,
//       the image of an upsampled tone; and the seamless stream's reported start-up delay
//       against the smallest at which no output comes late
//
// The whole-file reference is the same input converted in one piece (kaltrane_convert_file for
// neural mode, the pitch shifter over the whole buffer for the DSP effects), brought to 16 kHz.
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "fft.h"
#include "kaltrane.h"
#include "pipeline.h"
#include "pitch_shift.h"
#include "resample.h"
#include "sample_queue.h"
#include "seamless.h"
#include "sizes.h"
#include "state.h"
#include "stream_options.h"
#include "stream_resampler.h"
#include "stream.h"
#include "voices.h"
#include "wav.h"

using namespace kt;

namespace {

using kt_bench::median;
using signal = std::vector<float>;
constexpr double PI = 3.14159265358979323846;
constexpr int RATE = STREAM_SAMPLE_RATE;

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "kt_seam: %s (%s)\n", what, kaltrane_last_error());
    exit(1);
}

signal read_wav(const char *path) {
    qx_wav_t wav{};
    char err[256];
    if (qx_wav_read(path, &wav, err, sizeof err) != 0) die(err);
    signal x(wav.samples, wav.samples + wav.num_frames);
    const int rate = wav.sample_rate;
    qx_wav_free(&wav);
    if (rate == RATE) return x;
    signal y(static_cast<size_t>(std::ceil(static_cast<double>(x.size()) * RATE / rate)) + 16);
    size_t done = 0;
    if (soxr_oneshot(rate, RATE, 1, x.data(), x.size(), nullptr, y.data(), y.size(), &done, nullptr, nullptr, nullptr))
        die("soxr_oneshot");
    y.resize(done);
    return y;
}

// HQ soxr of a whole signal, the reference resampling of the figures.
signal soxr_whole(const signal &x, int from, int to) {
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    signal y(static_cast<size_t>(std::ceil(static_cast<double>(x.size()) * to / from)) + 16);
    size_t used = 0, done = 0;
    if (soxr_oneshot(from, to, 1, x.data(), x.size(), &used, y.data(), y.size(), &done, nullptr, &q, nullptr))
        die("soxr_oneshot");
    y.resize(done);
    return y;
}

// --- streams ----------------------------------------------------------------------------------------

struct stream_run {
    signal out;      // 16 kHz, [-1, 1]
    std::vector<double> joins;  // output positions of the joins
    double fade = 0; // samples a join spans (0: a hard cut)
};

signal drain() {
    signal out;
    int16_t buf[4096];
    for (int count = 1; count > 0;) {
        kaltrane_rt_read(buf, 4096, &count);
        for (int i = 0; i < count; ++i) out.push_back(buf[i] / 32768.0f);
    }
    return out;
}

// The input written as a capture loop would, in chunks, never more than half the input ring
// ahead of the worker, and everything read as it comes; chunked streams get their input padded
// to whole chunks and are stopped once every chunk is converted, seamless ones stop with flush.
// KT_SEAM_NEURAL_MS sets the neural streams' chunk (default 200 ms), for trying short chunks.
int neural_chunk() {
    const char *ms = getenv("KT_SEAM_NEURAL_MS");
    const int v = ms ? atoi(ms) : 0;
    return v >= 20 && v <= 1000 ? 16 * v : 3200;
}

stream_run run_stream(const char *voice, bool dsp, bool seamless, const signal &x) {
    const int chunk = dsp ? 320 : neural_chunk();
    std::vector<int16_t> in(x.size());
    for (size_t i = 0; i < x.size(); ++i) in[i] = static_cast<int16_t>(std::clamp(x[i] * 32768.0f, -32768.0f, 32767.0f));
    if (!seamless) in.resize((in.size() + chunk - 1) / chunk * chunk, 0);
    // KT_SEAM_OPTIONS adds members to the seamless streams' options (for trying other settings).
    const char *extra = seamless ? getenv("KT_SEAM_OPTIONS") : nullptr;
    std::string options = std::string("{") + (dsp ? "\"mode\":\"dsp\"," : "") +
                          (dsp ? "" : "\"latency_ms\":" + std::to_string(chunk / 16) + ",") + "\"seamless\":" +
                          (seamless ? "true" : "false") + (extra && extra[0] ? std::string(",") + extra : "") + "}";
    if (kaltrane_rt_start(voice, options.c_str()) != 0) die("kaltrane_rt_start");
    signal collected;
    auto collect = [&collected] {
        const signal got = drain();
        collected.insert(collected.end(), got.begin(), got.end());
    };
    for (size_t at = 0; at < in.size(); at += chunk) {
        while (static_cast<int64_t>(at) - static_cast<int64_t>(live_stream().snapshot().chunks_converted) * chunk >
               RING_CAPACITY / 2)
            collect();
        kaltrane_rt_write(in.data() + at, static_cast<int>(std::min<size_t>(chunk, in.size() - at)));
        collect();
    }
    if (!seamless)
        while (live_stream().snapshot().chunks_converted < static_cast<int>(in.size()) / chunk)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kaltrane_rt_stop(nullptr);
    collect();
    stream_run run;
    run.out = std::move(collected);
    const int chunks = static_cast<int>(in.size()) / chunk;
    if (!seamless) {
        // Every chunk's output follows the previous one's; a neural chunk gives M samples.
        const double m = dsp ? chunk : static_cast<double>(run.out.size()) / chunks;
        for (int k = 1; k < chunks; ++k) run.joins.push_back(k * m);
    } else if (dsp) {
        for (int k = 1; k < chunks; ++k) run.joins.push_back(k * chunk);  // chunk boundaries
    } else {
        // Where the seamless chain joins: the upsampler run over the same chunks gives the
        // committed position after each one (crossfade + sola short of what it released).
        const rt_options o;
        const int x_fade = static_cast<int>(std::lround(o.crossfade_ms * MODEL_SAMPLE_RATE / 1000.0));
        const int s_sola = static_cast<int>(std::lround(o.sola_ms * MODEL_SAMPLE_RATE / 1000.0));
        stream_resampler up;
        up.open(RATE, MODEL_SAMPLE_RATE);
        sample_queue q;
        int64_t committed = 0;
        for (size_t at = 0; at + chunk <= x.size(); at += chunk) {
            up.process(x.data() + at, chunk, &q);
            const int64_t e = q.size() - x_fade - s_sola;
            if (e > committed) {
                if (committed > 0) run.joins.push_back(static_cast<double>(committed) * RATE / MODEL_SAMPLE_RATE);
                committed = e;
            }
        }
        run.fade = static_cast<double>(x_fade) * RATE / MODEL_SAMPLE_RATE;
    }
    return run;
}

// --- measures ---------------------------------------------------------------------------------------

constexpr double ACTIVE_RMS = 0.01;  // -40 dBFS: quieter places are not judged

double rms(const signal &x, long from, long to) {
    from = std::max(0L, from);
    to = std::min(static_cast<long>(x.size()), to);
    if (to <= from) return 0.0;
    double s = 0.0;
    for (long i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

double peak_step(const signal &x, long from, long to) {
    from = std::max(1L, from);
    to = std::min(static_cast<long>(x.size()), to);
    double p = 0.0;
    for (long i = from; i < to; ++i) p = std::max(p, static_cast<double>(std::fabs(x[i] - x[i - 1])));
    return p;
}

// In-place iterative radix-2 FFT of a power-of-two length.
void fft_in_place(std::vector<std::complex<double>> &a) {
    const int N = static_cast<int>(a.size());
    for (int i = 1, j = 0; i < N; ++i) {
        int bit = N >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (int len = 2; len <= N; len <<= 1) {
        const std::complex<double> w(std::cos(-2.0 * PI / len), std::sin(-2.0 * PI / len));
        for (int i = 0; i < N; i += len) {
            std::complex<double> wk(1.0, 0.0);
            for (int j = 0; j < len / 2; ++j) {
                const std::complex<double> u = a[i + j], v = a[i + j + len / 2] * wk;
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
                wk *= w;
            }
        }
    }
}

// Magnitude spectrum of the 512 samples from `from` under a Hann window.
std::vector<double> log_spectrum(const signal &x, long from) {
    constexpr int N = 512;
    std::vector<std::complex<double>> a(N);
    for (int i = 0; i < N; ++i) {
        const long k = from + i;
        const double v = k >= 0 && k < static_cast<long>(x.size()) ? x[k] : 0.0;
        a[i] = v * (0.5 - 0.5 * std::cos(2.0 * PI * i / N));
    }
    fft_in_place(a);
    std::vector<double> magnitude(N / 2 + 1);
    for (int k = 0; k <= N / 2; ++k) magnitude[k] = std::abs(a[k]);
    return magnitude;
}

// RMS over the bins of the difference of two magnitude spectra in dB, both floored 60 dB below
// the peak of `floor_from`: bins far below what the frame holds do not count at full weight.
double log_distance(const std::vector<double> &a, const std::vector<double> &b, const std::vector<double> &floor_from) {
    const double floor = *std::max_element(floor_from.begin(), floor_from.end()) * 1e-3 + 1e-9;
    double s = 0.0;
    for (size_t k = 0; k < a.size(); ++k) {
        const double d = 20.0 * std::log10(std::max(a[k], floor) / std::max(b[k], floor));
        s += d * d;
    }
    return std::sqrt(s / static_cast<double>(a.size()));
}

// Spectral flux across position p: the 512 samples after it against the 512 before, in dB.
double flux(const signal &x, long p) {
    const std::vector<double> before = log_spectrum(x, p - 512), after = log_spectrum(x, p);
    const bool louder_before = *std::max_element(before.begin(), before.end()) > *std::max_element(after.begin(), after.end());
    return log_distance(before, after, louder_before ? before : after);
}


struct seam_figures {
    double length_ratio, step_ratio, flux_excess_db, lsd_db;
    int joins, clicks, zero_runs;
};

// Runs of 16 or more zero samples where the reference holds sound (silence that the effect put
// in); map(p) is the reference position of output position p.
template <class Map>
int zero_runs(const signal &out, const signal &ref, Map map) {
    int runs = 0;
    long run = 0;
    for (long i = 0; i < static_cast<long>(out.size()); ++i) {
        run = out[i] == 0.0f ? run + 1 : 0;
        const long r = static_cast<long>(map(static_cast<double>(i - 8)));
        if (run == 16 && rms(ref, r - 8, r + 8) >= ACTIVE_RMS) ++runs;
    }
    return runs;
}

// map(p): the reference position of stream position p (the chunked neural stream runs short).
template <class Map>
seam_figures measure(const stream_run &run, const signal &ref, double chunk_out, Map map) {
    std::vector<double> join_steps, control_steps, flux_excess;
    int joins = 0, clicks = 0;
    const long half = 32;  // 2 ms either side
    const long span = static_cast<long>(run.fade);
    for (const double j : run.joins) {
        const long p = static_cast<long>(j), q = static_cast<long>(j + chunk_out / 2);
        if (q + span + half >= static_cast<long>(run.out.size())) break;
        const long rp = static_cast<long>(map(j)), rq = static_cast<long>(map(j + chunk_out / 2));
        if (rms(ref, rp - 160, rp + span + 160) < ACTIVE_RMS || rms(ref, rq - 160, rq + span + 160) < ACTIVE_RMS) continue;
        ++joins;
        const double s = peak_step(run.out, p - half, p + span + half);
        join_steps.push_back(s);
        control_steps.push_back(peak_step(run.out, q - half, q + span + half));
        if (s > 2.0 * peak_step(ref, rp - half, rp + span + half)) ++clicks;
        const long c = p + span / 2, rc = rp + span / 2;
        flux_excess.push_back(flux(run.out, c) - flux(ref, rc));
    }
    // Log-spectral distance over the active frames, on the stream as heard, its positions mapped.
    std::vector<double> lsd;
    for (long p = 0; p + 512 < static_cast<long>(run.out.size()); p += 256) {
        const long r = static_cast<long>(map(static_cast<double>(p)));
        if (r + 512 >= static_cast<long>(ref.size()) || rms(ref, r, r + 512) < ACTIVE_RMS) continue;
        const std::vector<double> reference = log_spectrum(ref, r);
        lsd.push_back(log_distance(log_spectrum(run.out, p), reference, reference));
    }
    seam_figures f{};
    f.length_ratio = 0;
    f.step_ratio = median(join_steps) / std::max(1e-9, median(control_steps));
    f.flux_excess_db = median(flux_excess);
    f.lsd_db = median(lsd);
    f.joins = joins;
    f.clicks = clicks;
    f.zero_runs = zero_runs(run.out, ref, map);
    return f;
}

void write_join_csv(const std::string &path, const signal &ref, const stream_run &chunked, const stream_run &seamless,
                    double chunk_in, double seamless_lag) {
    // The first active chunked join after 0.5 s, and the seamless output at the same input time.
    for (size_t k = 0; k < chunked.joins.size(); ++k) {
        const double j = chunked.joins[k];
        const double r = chunk_in * static_cast<double>(k + 1);
        if (r < 0.5 * RATE || rms(ref, static_cast<long>(r) - 320, static_cast<long>(r) + 320) < 4 * ACTIVE_RMS) continue;
        FILE *f = fopen(path.c_str(), "w");
        if (!f) return;
        fprintf(f, "ms,reference,chunked,seamless\n");
        for (long i = -320; i < 320; ++i) {
            auto at = [](const signal &x, double p) {
                const long n = static_cast<long>(p);
                return n >= 0 && n < static_cast<long>(x.size()) ? x[n] : 0.0f;
            };
            const double d = static_cast<double>(i);
            fprintf(f, "%.4f,%.6f,%.6f,%.6f\n", d / 16.0, at(ref, r + d), at(chunked.out, j + d), at(seamless.out, r + seamless_lag + d));
        }
        fclose(f);
        return;
    }
}

void print_figures(const char *name, const seam_figures &f, bool last) {
    printf("\"%s\":{\"length_ratio\":%.5f,\"step_ratio\":%.3f,\"flux_excess_db\":%.2f,\"lsd_db\":%.2f,\"joins\":%d,"
           "\"clicks\":%d,\"zero_runs\":%d}%s",
           name, f.length_ratio, f.step_ratio, f.flux_excess_db, f.lsd_db, f.joins, f.clicks, f.zero_runs, last ? "" : ",");
}

int cmd_seam(const char *models, const char *speech, const std::string &out_dir) {
    if (kaltrane_init(models, nullptr) != 0) die("kaltrane_init");
    const signal x = read_wav(speech);
    const std::string in16 = out_dir + "/seam_in16.wav", ref22 = out_dir + "/seam_ref22.wav";
    {
        char err[256];
        if (qx_wav_write(in16.c_str(), x.data(), static_cast<int>(x.size()), RATE, err, sizeof err) != 0) die(err);
    }
    printf("{\"seconds\":%.2f", static_cast<double>(x.size()) / RATE);
    for (const char *voice : {"female", "deep"}) {
        for (const bool dsp : {false, true}) {
            signal ref;
            if (!dsp) {
                if (kaltrane_convert_file(in16.c_str(), ref22.c_str(), voice, nullptr) != 0) die("kaltrane_convert_file");
                ref = read_wav(ref22.c_str());  // brought to 16 kHz by soxr (HQ), as the file is at 22 050 Hz
            } else {
                float *shifted = nullptr;
                const double semitones = 12.0 * std::log2(strcmp(voice, "female") == 0 ? 1.35 : 0.75);
                if (pitch_shift_buffer(x.data(), static_cast<int>(x.size()), RATE, semitones, &shifted) != 0) die("shift");
                ref.assign(shifted, shifted + x.size());
                free(shifted);
            }
            const double chunk = dsp ? 320 : neural_chunk();
            const stream_run chunked = run_stream(voice, dsp, false, x);
            const stream_run seamless = run_stream(voice, dsp, true, x);
            char err[256];
            const std::string stem = out_dir + "/" + voice + "_" + (dsp ? "dsp" : "neural");
            qx_wav_write((stem + "_reference.wav").c_str(), ref.data(), static_cast<int>(ref.size()), RATE, err, sizeof err);
            qx_wav_write((stem + "_chunked.wav").c_str(), chunked.out.data(), static_cast<int>(chunked.out.size()), RATE, err,
                         sizeof err);
            qx_wav_write((stem + "_seamless.wav").c_str(), seamless.out.data(), static_cast<int>(seamless.out.size()), RATE,
                         err, sizeof err);
            const double m = chunked.joins.empty() ? chunk : chunked.joins[0];
            // A chunked neural chunk k starts at output k x M and input k x N.
            seam_figures fc = measure(chunked, ref, m, [&](double p) { return std::floor(p / m) * chunk + std::fmod(p, m); });
            // The continuous shifter's content runs its mean delay behind (taken out of the
            // whole-buffer reference); the seamless neural output is aligned with its input.
            pitch_shifter shifter;
            shifter.open(strcmp(voice, "female") == 0 ? 1.35 : 0.75, RATE);
            const double lag = dsp ? shifter.delay() : 0.0;
            seam_figures fs = measure(seamless, ref, chunk, [lag](double p) { return p - lag; });
            const double fed = std::ceil(static_cast<double>(x.size()) / chunk) * chunk;
            fc.length_ratio = static_cast<double>(chunked.out.size()) / fed;
            fs.length_ratio = static_cast<double>(seamless.out.size()) / static_cast<double>(x.size());
            printf(",\"%s_%s\":{", voice, dsp ? "dsp" : "neural");
            print_figures("chunked", fc, false);
            print_figures("seamless", fs, true);
            printf("}");
            if (strcmp(voice, "female") == 0)
                write_join_csv(out_dir + "/join_" + (dsp ? "dsp" : "neural") + ".csv", ref, chunked, seamless, chunk, lag);
        }
    }
    printf("}\n");
    kaltrane_cleanup();
    return 0;
}

// --- network time per chunk ------------------------------------------------------------------------

double time_window(int samples, int repeat) {
    signal x(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) x[i] = static_cast<float>(0.3 * std::sin(2.0 * PI * 150.0 * i / MODEL_SAMPLE_RATE));
    std::vector<double> t;
    for (int r = 0; r < repeat; ++r) {
        float *out = nullptr;
        int n = 0;
        const double t0 = monotonic_ms();
        if (convert_voice(x.data(), samples, g_voices[0].embedding, &out, &n) != 0) die("inference");
        t.push_back(monotonic_ms() - t0);
        free(out);
    }
    return median(t);
}

// The window a seamless 200 ms chunk converts in a steady stream, in 22 050 Hz samples.
int seamless_window(double context_ms) {
    rt_options o;
    const int chunk22 = 4410, x = static_cast<int>(std::lround(o.crossfade_ms * 22.05)),
              s = static_cast<int>(std::lround(o.sola_ms * 22.05)), c = static_cast<int>(std::lround(context_ms * 22.05));
    const int span = chunk22 + x + s;
    int length = (span + c) / HOP_LENGTH * HOP_LENGTH;
    if (length < span + s) length = (span + s + HOP_LENGTH - 1) / HOP_LENGTH * HOP_LENGTH;
    return std::max(length, 1024);
}

int cmd_nettime(const char *models, const char *const_models, int repeat) {
    if (kaltrane_init(models, nullptr) != 0) die("kaltrane_init");
    time_window(4410, 2);  // warm-up
    // Interleaved, so that the machine's load drifts over all sizes alike; each ratio is the
    // median of the per-round ratios.
    const double contexts[] = {0, 50, 100, 200};
    std::vector<double> chunked_t, window_t[4], ratio[4];
    for (int r = 0; r < repeat; ++r) {
        const double c = time_window(4410, 1);
        chunked_t.push_back(c);
        for (int k = 0; k < 4; ++k) {
            window_t[k].push_back(time_window(seamless_window(contexts[k]), 1));
            ratio[k].push_back(window_t[k].back() / c);
        }
    }
    printf("{\"chunked_samples\":4410,\"chunked_ms\":%.3f,\"seamless\":[", median(chunked_t));
    for (int k = 0; k < 4; ++k)
        printf("%s{\"context_ms\":%.0f,\"samples\":%d,\"ms\":%.3f,\"ratio\":%.3f}", k ? "," : "", contexts[k],
               seamless_window(contexts[k]), median(window_t[k]), median(ratio[k]));
    kaltrane_cleanup();
    // What the chain adds around the networks: a seamless chunk on the constant converter against
    // the networks alone on the same window.
    if (kaltrane_init(const_models, nullptr) != 0) die("kaltrane_init const");
    rt_options o;
    o.seamless = true;
    seamless_neural chain;
    if (chain.open(o, g_voices[0].embedding) != 0) die("seamless open");
    signal chunk(3200);
    std::vector<int16_t> out(static_cast<size_t>(chain.max_output()));
    std::vector<double> t;
    for (int r = 0; r < 20 + repeat; ++r) {
        for (int i = 0; i < 3200; ++i) chunk[i] = static_cast<float>(0.3 * std::sin(2.0 * PI * 150.0 * (r * 3200 + i) / RATE));
        const double t0 = monotonic_ms();
        chain.process(chunk.data(), 3200, out.data());
        if (r >= 20) t.push_back(monotonic_ms() - t0);
    }
    const double chain_ms = median(t);
    const double net_ms = time_window(seamless_window(100), repeat);
    // The join alone: the SOLA search and the crossfade of the default 20 ms / 5 ms.
    const int fade = static_cast<int>(std::lround(o.crossfade_ms * 22.05)), sola = static_cast<int>(std::lround(o.sola_ms * 22.05));
    signal y(static_cast<size_t>(fade + 2 * sola + 4096)), joined(static_cast<size_t>(fade));
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(0.3 * std::sin(0.07 * static_cast<double>(i)) + 0.01 * std::sin(1.3 * static_cast<double>(i)));
    std::vector<double> join_t;
    volatile int sink = 0;
    for (int r = 0; r < 200; ++r) {
        const double t0 = monotonic_ms();
        const int d = sola_offset(y.data() + 1000, fade, y.data() + 2000 + sola, sola, 0);
        crossfade(y.data() + 1000, y.data() + 2000 + sola + d, fade, joined.data());
        join_t.push_back(monotonic_ms() - t0);
        sink = sink + d;
    }
    printf("],\"chain_const_ms\":%.3f,\"networks_const_ms\":%.3f,\"chain_overhead_ms\":%.3f,\"sola_fade_ms\":%.4f}\n",
           chain_ms, net_ms, chain_ms - net_ms, median(join_t));
    kaltrane_cleanup();
    return 0;
}

// --- stopband and passband -------------------------------------------------------------------------

// Strongest component (dBFS of a sine's amplitude) of x between lo and hi Hz, skipping +-skip Hz
// around `except`, on the middle 8192 samples under a Blackman-Harris window.
double strongest_dbfs(const signal &x, int rate, double lo, double hi, double except, double skip) {
    constexpr int N = 8192;
    const size_t from = x.size() / 2 - N / 2;
    std::vector<std::complex<double>> a(N);
    double wsum = 0.0;
    for (int i = 0; i < N; ++i) {
        const double t = 2.0 * PI * i / N;
        const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        wsum += w;
        a[i] = x[from + i] * w;
    }
    fft_in_place(a);
    double best = 0.0;
    for (int k = 1; k < N / 2; ++k) {
        const double f = static_cast<double>(k) * rate / N;
        if (f < lo || f > hi || std::fabs(f - except) < skip) continue;
        best = std::max(best, 2.0 * std::abs(a[k]) / wsum);
    }
    return 20.0 * std::log10(best + 1e-12);
}

signal tone(int rate, double hz, double amplitude) {
    signal x(static_cast<size_t>(rate));
    for (int i = 0; i < rate; ++i) x[i] = static_cast<float>(amplitude * std::sin(2.0 * PI * hz * i / rate));
    return x;
}

signal via_direct(const signal &x, int from, int to) {
    float *y = nullptr;
    int n = 0;
    if (qx_resample(x.data(), static_cast<int>(x.size()), from, &y, &n, to) != 0) die("qx_resample");
    signal out(y, y + n);
    free(y);
    return out;
}

signal via_stream(const signal &x, int from, int to) {
    stream_resampler r;
    if (r.open(from, to) != 0) die("stream_resampler open");
    sample_queue q;
    for (size_t at = 0; at < x.size(); at += 3200)
        r.process(x.data() + at, static_cast<int>(std::min<size_t>(3200, x.size() - at)), &q);
    return signal(q.front(), q.front() + q.size());
}

// The smallest start-up delay at which no output sample of the seamless chain comes late, for
// chunks of chunk samples: the largest shortfall of what the chain has ready (upsampler, the
// part held for the next join, downsampler) behind what came in, after every chunk.
int64_t needed_delay(int chunk) {
    const rt_options o;
    const int hold = static_cast<int>(std::lround(o.crossfade_ms * MODEL_SAMPLE_RATE / 1000.0)) +
                     static_cast<int>(std::lround(o.sola_ms * MODEL_SAMPLE_RATE / 1000.0));
    stream_resampler up, down;
    up.open(RATE, MODEL_SAMPLE_RATE);
    down.open(MODEL_SAMPLE_RATE, RATE);
    sample_queue history, ready;
    const signal zeros(static_cast<size_t>(chunk) * 2, 0.0f);
    int64_t in = 0, committed = 0, worst = 0;
    for (int k = 0; k < 5 * RATE / chunk + 3; ++k) {
        up.process(zeros.data(), chunk, &history);
        in += chunk;
        const int64_t e = history.size() - hold;
        if (e > committed) {
            down.process(zeros.data(), static_cast<int>(e - committed), &ready);
            committed = e;
        }
        worst = std::max<int64_t>(worst, in - ready.size());
    }
    return worst;
}

int cmd_alias() {
    struct row { int from, to; double hz; };
    // Tones above the output's Nyquist frequency alias into its band; an upsampled tone leaves
    // an image above the input's Nyquist frequency; in-band tones show the passband.
    const row rows[] = {{22050, 16000, 8500}, {22050, 16000, 9500}, {22050, 16000, 10500}, {48000, 22050, 11500},
                        {48000, 22050, 13000}, {48000, 22050, 16000}, {16000, 22050, 7500}, {16000, 22050, 6000},
                        {22050, 16000, 1000},  {22050, 16000, 7000}};
    printf("{\"rows\":[");
    bool first = true;
    for (const row &r : rows) {
        const signal x = tone(r.from, r.hz, 0.5);  // -6 dBFS
        const double out_nyquist = r.to / 2.0, in_nyquist = r.from / 2.0;
        const bool passband = r.hz < std::min(out_nyquist, in_nyquist) * 0.9;
        for (const char *name : {"qx_resample", "soxr_hq", "stream"}) {
            const signal y = strcmp(name, "soxr_hq") == 0  ? soxr_whole(x, r.from, r.to)
                             : strcmp(name, "stream") == 0 ? via_stream(x, r.from, r.to)
                                                           : via_direct(x, r.from, r.to);
            double level;
            if (passband) level = strongest_dbfs(y, r.to, r.hz - 20, r.hz + 20, -1, 0);          // the tone itself
            else if (r.hz > out_nyquist) level = strongest_dbfs(y, r.to, 0, out_nyquist, -1, 0);  // its alias
            else level = strongest_dbfs(y, r.to, 0, out_nyquist, r.hz, 50);                      // the image
            printf("%s{\"from\":%d,\"to\":%d,\"tone_hz\":%.0f,\"kind\":\"%s\",\"resampler\":\"%s\",\"level_dbfs\":%.1f}",
                   first ? "" : ",", r.from, r.to, r.hz, passband ? "passband" : r.hz > out_nyquist ? "alias" : "image",
                   name, level);
            first = false;
        }
    }
    // The seamless stream's delay as it reports it against the smallest that works.
    printf("],\"delay\":[");
    first = true;
    static const float no_embedding[EMBEDDING_DIM] = {};
    for (int ms : {40, 80, 200, 1000}) {
        rt_options o;
        o.seamless = true;
        o.chunk_samples = ms * RATE / 1000;
        seamless_neural chain;
        if (chain.open(o, no_embedding) != 0) die("seamless open");
        printf("%s{\"chunk_ms\":%d,\"reported\":%d,\"needed\":%lld}", first ? "" : ",", ms, chain.delay(),
               static_cast<long long>(needed_delay(o.chunk_samples)));
        first = false;
    }
    printf("]}\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "seam" && argc == 5) return cmd_seam(argv[2], argv[3], argv[4]);
    if (cmd == "nettime" && argc == 5) return cmd_nettime(argv[2], argv[3], atoi(argv[4]));
    if (cmd == "alias" && argc == 2) return cmd_alias();
    fprintf(stderr, "usage: kt_seam seam MODELS SPEECH.wav OUT_DIR | nettime MODELS CONST_MODELS REPEAT | alias\n");
    return 2;
}
