// Side-by-side measurements of the library, printed as one JSON object per subcommand for
// bench/perf/run_bench.py to tabulate:
//
//   kt_perf convert MODELS WORK SECONDS RATE REPEAT
//       kaltrane_convert_file on SECONDS of speech-like audio at RATE Hz: wall time, time inside
//       the two model runs, the rest, and the peak resident memory of this process
//   kt_perf stream MODELS CHUNKS
//       neural 200 ms chunks as the worker converts them (per-chunk times, model share), a paced
//       neural stream through kaltrane_rt_* (its "realtime" verdict), a DSP stream's write-to-
//       readable time and a DSP chunk's processing time
//   kt_perf dsp WORK
//       the resampler against libsamplerate, soxr and speexdsp on one core; the spectrogram
//       against FFTW; reading a 10-minute 48 kHz stereo WAV against libsndfile
//
// The machine is shared and noisy: every figure is a median of several runs, and competitors are
// run interleaved with the library in the same process.
#include <fftw3.h>
#include <samplerate.h>
#include <sched.h>
#include <sndfile.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <onnxruntime_c_api.h>

#include "bench_common.h"
#include "effects.h"
#include "fft.h"
#include "kaltrane.h"
#include "ort_timing.h"
#include "resample.h"
#include "sizes.h"
#include "speech.h"
#include "state.h"
#include "stream.h"
#include "voices.h"
#include "wav.h"

using namespace kt;

namespace {

using kt_bench::current_rss_kb;
using kt_bench::median;
using kt_bench::peak_rss_kb;

// Each subcommand prints its JSON in one printf at its end, so a run that stops here leaves stdout
// empty rather than holding half an object.
[[noreturn]] void die(const char *what) {
    fprintf(stderr, "kt_perf: %s\n", what);
    exit(1);
}

// Nearest-rank percentile: the result is a measured value, not an interpolation. For 300 values
// and q = 0.95 the rank is 285, so index 284, with 15 values above it. The vector is taken by
// value because it gets sorted, while callers still print theirs in run order.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(k, v.size() - 1)];
}

// The empty case is split off because max_element then returns the end iterator, which must not be
// dereferenced.
double max_of(const std::vector<double> &v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

double mean_of(const std::vector<double> &v) {
    double s = 0.0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

// Joins the values with four decimals, the comma going before each value but the first, as JSON
// allows no trailing one: {1.5, 2} gives [1.5000,2.0000]. An empty vector gives [].
std::string json_array(const std::vector<double> &v) {
    std::string s = "[";
    char buf[32];
    for (size_t i = 0; i < v.size(); ++i) {
        snprintf(buf, sizeof buf, "%s%.4f", i ? "," : "", v[i]);
        s += buf;
    }
    return s + "]";
}

void write_wav(const std::string &path, const std::vector<float> &samples, int rate) {
    char err[256];
    if (qx_wav_write(path.c_str(), samples.data(), static_cast<int>(samples.size()), rate, err, sizeof err) != 0)
        die(err);
}

// Every failure ends the process, so the subcommands can use the library after this call without
// testing it again.
void init_library(const char *models) {
    const char *info = nullptr;
    if (kaltrane_init(models, &info) != 0) die(kaltrane_last_error());
}

// Repeats fn and returns the median of its wall times in ms.
double time_median(int repeat, const std::function<void()> &fn) {
    // The first call counts like the others, so a slow start is held back only by the median. What
    // fn leaves in variables it captured by reference is still there afterwards; both callers that
    // resample rely on that to pass the last buffer to the next step.
    std::vector<double> times;
    for (int r = 0; r < repeat; ++r) {
        const double t0 = monotonic_ms();
        fn();
        times.push_back(monotonic_ms() - t0);
    }
    return median(times);
}

// ---- convert ----------------------------------------------------------------------------------

int cmd_convert(const char *models, const std::string &work, double seconds, int rate, int repeat) {
    // The two resident-memory readings must stand directly around init_library: the signal
    // generated further down would otherwise be counted as part of the library's start.
    const long rss_start = current_rss_kb();
    init_library(models);
    const long rss_init = current_rss_kb();
    char name[256];
    // %g drops trailing zeros, so 10 seconds at 48000 Hz is named speech_10s_48000.wav and 0.5
    // seconds speech_0.5s_48000.wav.
    snprintf(name, sizeof name, "%s/speech_%gs_%d.wav", work.c_str(), seconds, rate);
    const std::string in = name, out = work + "/converted.wav";
    const std::vector<float> audio = kt_bench::speech_like(seconds, rate);
    write_wav(in, audio, rate);
    {  // warm-up on one second: the runtime's first run plans its kernels and grows its arena
        // The warm-up uses the same rate as the measured input, so that it goes through the same
        // resampling case. It writes to the same output path, which the measured runs then
        // overwrite.
        const std::string warm = work + "/warm.wav";
        write_wav(warm, kt_bench::speech_like(1.0, rate, 9), rate);
        if (kaltrane_convert_file(warm.c_str(), out.c_str(), "female", nullptr) != 0) die(kaltrane_last_error());
    }
    std::vector<double> total, model, outside, rtf;
    for (int r = 0; r < repeat; ++r) {
        // The model time is the growth of this thread's counter across the call. Both readings
        // therefore have to be taken on the thread that makes the conversion, as close around it
        // as possible.
        const double run0 = kt_bench::run_ms_this_thread();
        const double t0 = monotonic_ms();
        const char *report = nullptr;
        if (kaltrane_convert_file(in.c_str(), out.c_str(), "female", &report) != 0) die(kaltrane_last_error());
        const double t = monotonic_ms() - t0;
        const double m = kt_bench::run_ms_this_thread() - run0;
        total.push_back(t);
        model.push_back(m);
        // Whatever the counter did not record as model time lands here: file reading and writing,
        // resampling, spectrogram and the library's own overhead.
        outside.push_back(t - m);
        // Real-time factor, processing time over audio time: 2500 ms for 10 s of audio gives 0.25,
        // and values below 1 are faster than real time.
        rtf.push_back(t / 1000.0 / seconds);
    }
    // The library's own steps, timed alone on the same input, to explain the rest.
    float *resampled = nullptr;
    int resampled_count = 0;
    // At the model's own rate nothing is resampled: the time is reported as 0 and the pointer
    // stays null, which the selection of model_in below depends on.
    const double resample_ms = rate == MODEL_SAMPLE_RATE ? 0.0 : time_median(repeat, [&] {
        // Releases the buffer of the previous repetition; on the first one the pointer is null and
        // free does nothing. The last buffer survives the timing and becomes the spectrogram's
        // input.
        free(resampled);
        if (qx_resample(audio.data(), static_cast<int>(audio.size()), rate, &resampled, &resampled_count,
                        MODEL_SAMPLE_RATE) != 0)
            die("resample");
    });
    // Picks the samples at the model's rate, either the resampled copy or the original audio.
    // Pointer and count are chosen by the same test, so they stay a matching pair.
    const float *model_in = resampled ? resampled : audio.data();
    const int model_count = resampled ? resampled_count : static_cast<int>(audio.size());
    const double spec_ms = time_median(repeat, [&] {
        float *spec = nullptr;
        int frames = 0;
        if (qx_compute_spectrogram(model_in, model_count, &spec, &frames) != 0) die("spectrogram");
        // The release is inside the timed function, so the figure covers allocation and release as
        // well as the computation.
        free(spec);
    });
    const double read_ms = time_median(repeat, [&] {
        qx_wav_t rec{};
        char err[256];
        if (qx_wav_read(in.c_str(), &rec, err, sizeof err) != 0) die(err);
        qx_wav_free(&rec);
    });
    // Only now may the buffer go, because model_in can point into it and the spectrogram timing
    // above reads through that pointer.
    free(resampled);
    kaltrane_cleanup();
    std::vector<double> share;
    // The share is formed per run and the median taken afterwards, so that numerator and
    // denominator come from the same run: 5 ms outside of 100 ms in total gives 0.05.
    for (size_t i = 0; i < total.size(); ++i) share.push_back(outside[i] / total[i]);
    // The peak is read last and is not reset in this subcommand, so it includes the generated
    // signal and the separately timed steps, not just the conversions.
    printf("{\"ort_version\":\"%s\",\"kaltrane_version\":\"%s\",\"seconds\":%g,\"rate\":%d,\"runs\":%d,\"total_ms\":%.3f,\"model_ms\":%.3f,\"outside_ms\":%.3f,"
           "\"outside_share\":%.6f,\"rtf\":%.4f,\"resample_ms\":%.3f,\"spectrogram_ms\":%.3f,\"wav_read_ms\":%.3f,"
           "\"rss_start_kb\":%ld,\"rss_after_init_kb\":%ld,\"peak_rss_kb\":%ld}\n",
           OrtGetApiBase()->GetVersionString(), KALTRANE_VERSION_STRING, seconds, rate, repeat, median(total), median(model), median(outside), median(share), median(rtf),
           resample_ms, spec_ms, read_ms, rss_start, rss_init, peak_rss_kb());
    return 0;
}

// ---- stream -----------------------------------------------------------------------------------

// One neural chunk through the worker's own conversion, called here on this thread so that
// each chunk's time and its model time can be taken apart.
int neural_chunk(const int16_t *in, int n, int16_t *out) {
    // The frame counter starts at 0 for each call and its new value is dropped, so successive
    // chunks are converted independently of each other here.
    int64_t noise_frame = 0;
    chunk_fault fault = chunk_fault::none;
    const int m = convert_neural_chunk(in, n, g_voices[0].embedding, sampling_noise{}, &noise_frame, out, &fault);
    // An empty_return fault stops the program just as a negative count does, so that the time of
    // such a chunk cannot enter the figures.
    if (m < 0 || fault == chunk_fault::empty_return) die(kaltrane_last_error());
    return m;
}

// Scales and truncates toward zero: 0.5 becomes 16383. Nothing is clamped, so the input has to lie
// within -1 to 1.
std::vector<int16_t> to_int16(const std::vector<float> &x) {
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<int16_t>(x[i] * 32767.0f);
    return out;
}

int cmd_stream(const char *models, int chunks) {
    init_library(models);
    const int n = NEURAL_CHUNK_SAMPLES;
    // Each chunk is 0.2 s long, and two more than requested are generated. Parts (a) to (d) all
    // take their input from this one signal.
    const std::vector<int16_t> pcm = to_int16(kt_bench::speech_like((chunks + 2) * 0.2, STREAM_SAMPLE_RATE, 3));
    std::vector<int16_t> out(2 * n);
    neural_chunk(pcm.data(), n, out.data());  // warm-up

    // (a) back to back, as the worker converts a chunk
    std::vector<double> chunk_ms, model_ms, other_ms;
    for (int c = 0; c < chunks; ++c) {
        const double run0 = kt_bench::run_ms_this_thread();
        const double t0 = monotonic_ms();
        // Chunks are taken one after another, chunk c starting at sample c * n, so each
        // measurement sees a different piece of the signal. The output is overwritten each time,
        // as only the time matters.
        neural_chunk(pcm.data() + static_cast<size_t>(c) * n, n, out.data());
        const double t = monotonic_ms() - t0;
        const double m = kt_bench::run_ms_this_thread() - run0;
        chunk_ms.push_back(t);
        model_ms.push_back(m);
        other_ms.push_back(t - m);
    }
    // The library's own steps of a chunk alone: both resamplings and the spectrogram.
    std::vector<float> x(n);
    // Dividing by 32768 brings the 16-bit range to -1 up to just under 1, the float form in which
    // the resampler gets its input here.
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = pcm[static_cast<size_t>(i)] / 32768.0f;
    float *up = nullptr;
    int up_count = 0;
    const double up_ms = time_median(50, [&] {
        // Frees the previous repetition's result and keeps the last one: both the spectrogram and
        // the downward resampling below read up, so their order after this step is fixed.
        free(up);
        qx_resample(x.data(), n, STREAM_SAMPLE_RATE, &up, &up_count, MODEL_SAMPLE_RATE);
    });
    const double spec_ms = time_median(50, [&] {
        float *spec = nullptr;
        int frames = 0;
        qx_compute_spectrogram(up, up_count, &spec, &frames);
        free(spec);
    });
    // The downward step is timed on the leading samples of up instead of real converter output.
    // The count passed is the length of a converted chunk, so the amount of work matches that of
    // the worker.
    const double down_ms = time_median(50, [&] {
        float *d = nullptr;
        int dc = 0;
        qx_resample(up, kt_bench::NEURAL_CHUNK_CONVERTED_SAMPLES, MODEL_SAMPLE_RATE, &d, &dc, STREAM_SAMPLE_RATE);
        free(d);
    });
    free(up);

    // (b) a real neural stream, written at the pace of the microphone
    if (kaltrane_rt_start("female", nullptr) != 0) die(kaltrane_last_error());
    // Output of the streams is read into this buffer and thrown away.
    std::vector<int16_t> sink(4096);
    kt_bench::write_paced(pcm.data(), chunks, sink);
    while (live_stream().snapshot().chunks_converted < chunks) kt_bench::read_stream(sink);  // until every chunk is converted
    // The stream is stopped only once the loop above has seen all chunks converted, so the report
    // covers the complete run.
    const char *stats = nullptr;
    kaltrane_rt_stop(&stats);
    // The text is copied at once, so nothing below depends on how long the library keeps it. A
    // missing report becomes {}, since the string is inserted unquoted into the JSON and must be
    // an object itself.
    const std::string stream_stats = stats ? stats : "{}";

    // (c) DSP stream: from the write of one 20 ms chunk to its output being readable
    if (kaltrane_rt_start("robot", "{\"mode\":\"dsp\"}") != 0) die(kaltrane_last_error());
    std::vector<double> dsp_latency;
    // Each round waits for its whole output before the next write, so the figure is the delay of a
    // single chunk with no queue in front of it.
    for (int r = 0; r < 300; ++r) {
        const double t0 = monotonic_ms();
        kaltrane_rt_write(pcm.data() + static_cast<size_t>(r) * 320, 320);
        int total = 0;
        // Polls without sleeping, because a sleep would add its own granularity to the latency.
        // Reads may return fewer samples than wanted, hence the running total; asking for only 320
        // - total keeps a round from taking more than its own chunk.
        while (total < 320) {
            int got = 0;
            kaltrane_rt_read(sink.data(), 320 - total, &got);
            total += got;
        }
        dsp_latency.push_back(monotonic_ms() - t0);
    }
    const char *dsp_stats = nullptr;
    kaltrane_rt_stop(&dsp_stats);
    const std::string dsp_stream_stats = dsp_stats ? dsp_stats : "{}";

    // (d) one DSP chunk alone, per effect
    std::string effects = "{";
    for (const char *voice : {"female", "deep", "robot"}) {
        std::vector<double> t;
        // The input index wraps after 100 chunks, so the 2000 calls go over the first 32 000
        // samples twenty times. Five decimals are printed below, as one such call is short
        // compared with a millisecond.
        for (int r = 0; r < 2000; ++r) {
            const double t0 = monotonic_ms();
            rt_apply_effect(voice, pcm.data() + static_cast<size_t>(r % 100) * 320, out.data(), 320);
            t.push_back(monotonic_ms() - t0);
        }
        char buf[96];
        // A length above 1 means that something already follows the opening brace, which is when a
        // comma is needed.
        snprintf(buf, sizeof buf, "%s\"%s\":%.5f", effects.size() > 1 ? "," : "", voice, median(t));
        effects += buf;
    }
    effects += "}";
    kaltrane_cleanup();

    printf("{\"chunks\":%d,\"chunk_ms\":%s,\"model_ms\":%s,\"mean_ms\":%.3f,\"p95_ms\":%.3f,\"max_ms\":%.3f,"
           "\"median_ms\":%.3f,\"model_median_ms\":%.3f,\"other_median_ms\":%.3f,\"other_max_ms\":%.3f,"
           "\"resample_up_ms\":%.4f,\"spectrogram_ms\":%.4f,\"resample_down_ms\":%.4f,"
           "\"stream_stats\":%s,\"dsp_write_to_read_ms\":{\"median\":%.4f,\"p95\":%.4f,\"max\":%.4f},"
           "\"dsp_stream_stats\":%s,\"dsp_chunk_ms\":%s}\n",
           chunks, json_array(chunk_ms).c_str(), json_array(model_ms).c_str(), mean_of(chunk_ms),
           percentile(chunk_ms, 0.95), max_of(chunk_ms), median(chunk_ms), median(model_ms), median(other_ms),
           max_of(other_ms), up_ms, spec_ms, down_ms, stream_stats.c_str(), median(dsp_latency),
           percentile(dsp_latency, 0.95), max_of(dsp_latency), dsp_stream_stats.c_str(), effects.c_str());
    return 0;
}

// ---- dsp --------------------------------------------------------------------------------------

using resampler_fn = std::function<size_t(const std::vector<float> &, std::vector<float> &, int, int)>;

// Output room is the exact length rounded up plus 16 spare samples: 32 000 samples from 16 000 to
// 22 050 Hz give 44 100, so 44 116. The return value is the number actually produced, which the
// rate is computed from, not the buffer's size.
size_t run_kaltrane(const std::vector<float> &in, std::vector<float> &out, int from, int to) {
    int count = 0;
    out.resize(static_cast<size_t>(std::ceil(static_cast<double>(in.size()) * to / from)) + 16);
    if (qx_resample_buffer(in.data(), static_cast<int>(in.size()), from, out.data(), static_cast<int>(out.size()),
                           &count, to) != 0)
        die("qx_resample_buffer");
    return static_cast<size_t>(count);
}

// Same buffer rule as run_kaltrane, so the two entries differ only in the library function they
// time.
size_t run_direct(const std::vector<float> &in, std::vector<float> &out, int from, int to) {
    int count = 0;
    out.resize(static_cast<size_t>(std::ceil(static_cast<double>(in.size()) * to / from)) + 16);
    if (qx_resample_buffer_direct(in.data(), static_cast<int>(in.size()), from, out.data(),
                                  static_cast<int>(out.size()), &count, to) != 0)
        die("qx_resample_buffer_direct");
    return static_cast<size_t>(count);
}

// Builds a resampler for one libsamplerate converter type. The type is captured by value because
// the returned function outlives this call.
resampler_fn run_src(int converter) {
    return [converter](const std::vector<float> &in, std::vector<float> &out, int from, int to) {
        out.resize(static_cast<size_t>(std::ceil(static_cast<double>(in.size()) * to / from)) + 16);
        SRC_DATA d{};
        d.data_in = in.data();
        d.input_frames = static_cast<long>(in.size());
        d.data_out = out.data();
        d.output_frames = static_cast<long>(out.size());
        // libsamplerate wants output rate over input rate: 16 000 to 22 050 Hz is 1.378125.
        d.src_ratio = static_cast<double>(to) / from;
        if (src_simple(&d, converter, 1) != 0) die("src_simple");
        return static_cast<size_t>(d.output_frames_gen);
    };
}

size_t run_soxr(const std::vector<float> &in, std::vector<float> &out, int from, int to) {
    out.resize(static_cast<size_t>(std::ceil(static_cast<double>(in.size()) * to / from)) + 16);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    // One thread, to match the single-core comparison. With one channel the interleaved format
    // named above is plain mono.
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    // soxr returns an error string, and null on success, so a non-null result is the failure case.
    if (soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, &q, &rt))
        die("soxr_oneshot");
    return done;
}

size_t run_speex(const std::vector<float> &in, std::vector<float> &out, int from, int to) {
    out.resize(static_cast<size_t>(std::ceil(static_cast<double>(in.size()) * to / from)) + 16);
    int err = 0;
    // The state is created and destroyed within the call, so its setup is part of the measured
    // time, as it is for the one-shot functions of the other libraries. The 5 is the quality level
    // that the label speex_q5 refers to.
    SpeexResamplerState *st =
        speex_resampler_init(1, static_cast<spx_uint32_t>(from), static_cast<spx_uint32_t>(to), 5, &err);
    if (!st) die("speex_resampler_init");
    // Both lengths are in-out values: they go in as the available input and room, and come back as
    // samples consumed and produced.
    spx_uint32_t in_len = static_cast<spx_uint32_t>(in.size()), out_len = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_float(st, 0, in.data(), &in_len, out.data(), &out_len);
    speex_resampler_destroy(st);
    return out_len;
}

// Output samples per second of each resampler, median of `repeat` interleaved rounds.
std::string bench_resamplers(const char *label, const std::vector<std::pair<const char *, resampler_fn>> &fns,
                             int from, int to, double seconds, int repeat) {
    // All resamplers get the same input and share one output vector. Every wrapper resizes it to
    // the same length for a given pair, so only the very first call pays for its allocation, which
    // the median over several rounds absorbs.
    const std::vector<float> in = kt_bench::speech_like(seconds, from, 5);
    std::vector<std::vector<double>> rates(fns.size());
    std::vector<float> out;
    for (int r = 0; r < repeat; ++r) {
        // The libraries take turns within each round, so a spell of load on the machine falls on
        // all of them rather than on one library's whole series.
        for (size_t k = 0; k < fns.size(); ++k) {
            const double t0 = monotonic_ms();
            const size_t produced = fns[k].second(in, out, from, to);
            const double t = monotonic_ms() - t0;
            // Converts milliseconds to seconds first: 44 100 samples in 2 ms are 22 050 000
            // samples per second. Higher is better here, unlike in the other figures.
            rates[k].push_back(static_cast<double>(produced) / (t / 1000.0));
        }
    }
    std::string s = std::string("{\"pair\":\"") + label + "\"";
    char buf[128];
    for (size_t k = 0; k < fns.size(); ++k) {
        snprintf(buf, sizeof buf, ",\"%s\":%.0f", fns[k].first, median(rates[k]));
        s += buf;
    }
    return s + "}";
}

// Picks the lowest core the process is allowed to use, not simply core 0, which may be outside its
// mask under taskset or in a container. If the mask cannot be read it returns without pinning, and
// the measurement goes on.
void pin_to_one_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    int first = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) {
            first = c;
            break;
        }
    if (first < 0) return;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    // The 0 means the calling thread. Threads it starts later inherit the mask; those already
    // running keep their own.
    sched_setaffinity(0, sizeof set, &set);
}

// Expects the mask saved before the first pinning; a mask read while pinned would contain just the
// one core.
void unpin(const cpu_set_t &all) { sched_setaffinity(0, sizeof all, &all); }

// Magnitude spectrogram through FFTW's real transform, laid out as the library's.
struct fftw_spectrogram {
    // Members are initialized in the order they are declared, and the plan needs both arrays, so
    // they must stay in front of it. A real transform of 1024 points has 1024 / 2 + 1 = 513
    // distinct bins.
    float *in = fftwf_alloc_real(1024);
    fftwf_complex *out = fftwf_alloc_complex(513);
    // FFTW_MEASURE tries out transforms and overwrites both arrays while planning, so this has to
    // come before any data is put in. It is slow, but is done once per object and not in run.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(1024, in, out, FFTW_MEASURE);
    float window[1024];
    fftw_spectrogram() {
        // A periodic Hann window, dividing by 1024 and not 1023: it is 0 at index 0 and 1 at index
        // 512.
        for (int i = 0; i < 1024; ++i) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / 1024.0));
    }
    // The plan refers to both arrays and goes first. The struct owns all three through raw
    // handles, so an instance must not be copied.
    ~fftw_spectrogram() {
        fftwf_destroy_plan(plan);
        fftwf_free(in);
        fftwf_free(out);
    }
    std::vector<float> run(const std::vector<float> &audio) {
        const int n = static_cast<int>(audio.size());
        // One frame per full 256 samples: 220 500 samples, 10 s at 22 050 Hz, give 861 frames.
        const int frames = ((n - 256) >> 8) + 1;
        std::vector<float> spec(static_cast<size_t>(513) * frames);
        for (int t = 0; t < frames; ++t) {
            // Frames are centred on their 256-sample hop, with (1024 - 256) / 2 = 384 samples of
            // context on each side, so frame 0 starts at -384.
            const int s = 256 * t - 384;
            for (int i = 0; i < 1024; ++i) {
                int l = s + i;
                // Positions outside the signal are mirrored without repeating the edge sample: -1
                // reads sample 1, and n reads n - 2. One reflection per side is enough from 385
                // samples on.
                if (l < 0) l = -l;
                if (l >= n) l = 2 * n - 2 - l;
                in[i] = audio[static_cast<size_t>(l)] * window[i];
            }
            fftwf_execute(plan);
            // Bins are the outer index, so all frames of one bin lie next to each other. The 1e-6
            // under the root keeps silence at 0.001 instead of 0.
            for (int k = 0; k < 513; ++k)
                spec[static_cast<size_t>(k) * frames + t] = sqrtf(out[k][0] * out[k][0] + out[k][1] * out[k][1] + 1e-6f);
        }
        return spec;
    }
};

void write_stereo_wav(const std::string &path, int rate, double seconds) {
    const std::vector<float> l = kt_bench::speech_like(seconds, rate, 11);
    const uint32_t frames = static_cast<uint32_t>(l.size());
    // Two channels of two bytes make 4 bytes per frame; 600 s at 48 kHz come to 115 200 000, well
    // within the header's 32-bit fields.
    const uint32_t data_bytes = frames * 4;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) die("cannot write the stereo WAV");
    // Writes the value's bytes as they lie in memory. WAV fields are little-endian, so this relies
    // on a little-endian host, as does the sample data below.
    auto u32 = [f](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto u16 = [f](uint16_t v) { fwrite(&v, 2, 1, f); };
    fwrite("RIFF", 1, 4, f);
    // The RIFF size counts what follows it: 36 more header bytes and the samples.
    u32(36 + data_bytes);
    fwrite("WAVEfmt ", 1, 8, f);
    // The format chunk: 16 bytes long, type 1 for PCM, 2 channels, sample rate, bytes per second,
    // bytes per frame and bits per sample. The bytes per second and per frame must agree with the
    // 4 used for data_bytes.
    u32(16);
    u16(1);
    u16(2);
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate) * 4);
    u16(4);
    u16(16);
    fwrite("data", 1, 4, f);
    u32(data_bytes);
    std::vector<int16_t> pcm(2 * l.size());
    for (size_t i = 0; i < l.size(); ++i) {
        pcm[2 * i] = static_cast<int16_t>(l[i] * 32767.0f);
        // The right channel is the left one played backwards, so the two differ and mixing them to
        // mono is real work.
        pcm[2 * i + 1] = static_cast<int16_t>(l[l.size() - 1 - i] * 32767.0f);
    }
    fwrite(pcm.data(), 2, pcm.size(), f);
    fclose(f);
}

int cmd_dsp(const std::string &work, int repeat) {
    cpu_set_t all;
    CPU_ZERO(&all);
    // Saved before the first pinning, as both calls of unpin restore the process's cores from it.
    sched_getaffinity(0, sizeof all, &all);
    std::string resamplers = "[";
    pin_to_one_core();
    // The names become keys of the JSON object for each rate pair, so whatever reads the output
    // depends on them.
    const std::vector<std::pair<const char *, resampler_fn>> fns = {
        {"kaltrane", run_kaltrane},
        {"direct", run_direct},
        {"src_sinc_fastest", run_src(SRC_SINC_FASTEST)},
        {"src_sinc_medium", run_src(SRC_SINC_MEDIUM_QUALITY)},
        {"soxr_hq", run_soxr},
        {"speex_q5", run_speex},
    };
    const int pairs[][2] = {{16000, 22050}, {22050, 16000}, {48000, 22050}};
    for (const auto &p : pairs) {
        char label[32];
        snprintf(label, sizeof label, "%d->%d", p[0], p[1]);
        resamplers += std::string(resamplers.size() > 1 ? "," : "") + bench_resamplers(label, fns, p[0], p[1], 2.0, repeat);
    }
    // The library on all cores of the process, 10 s at 48 kHz (a file conversion's input).
    unpin(all);
    // This has to run after unpin, or the library would be confined to the single core used for
    // the comparison.
    const std::vector<float> file_in = kt_bench::speech_like(10.0, 48000, 6);
    std::vector<float> out;
    const double all_cores_ms = time_median(repeat, [&] { run_kaltrane(file_in, out, 48000, 22050); });
    resamplers += "]";

    // Spectrogram of 10 s at 22 050 Hz, ms per second of audio, on one core.
    pin_to_one_core();
    const std::vector<float> audio = kt_bench::speech_like(10.0, 22050, 7);
    // Constructed outside the loop, so that FFTW's planning is not counted in its times.
    fftw_spectrogram fftw;
    std::vector<double> lib_ms, fftw_ms;
    for (int r = 0; r < repeat; ++r) {
        double t0 = monotonic_ms();
        float *spec = nullptr;
        int frames = 0;
        qx_compute_spectrogram(audio.data(), static_cast<int>(audio.size()), &spec, &frames);
        // Divided by the 10 s of audio to give ms per second. Both sides stop the clock before
        // their result is released.
        lib_ms.push_back((monotonic_ms() - t0) / 10.0);
        free(spec);
        t0 = monotonic_ms();
        const std::vector<float> s = fftw.run(audio);
        fftw_ms.push_back((monotonic_ms() - t0) / 10.0);
    }
    unpin(all);
    const double spec_all_ms = time_median(repeat, [&] {
        float *spec = nullptr;
        int frames = 0;
        qx_compute_spectrogram(audio.data(), static_cast<int>(audio.size()), &spec, &frames);
        // Here the release is timed too, unlike in the one-core loop above.
        free(spec);
    }) / 10.0;

    // A 10-minute 48 kHz stereo 16-bit WAV (115 MB), read whole into mono float.
    const std::string wav = work + "/stereo_10min_48k.wav";
    write_stereo_wav(wav, 48000, 600.0);
    std::vector<double> lib_read, sf_read;
    for (int r = 0; r < repeat; ++r) {
        double t0 = monotonic_ms();
        qx_wav_t rec{};
        char err[256];
        if (qx_wav_read(wav.c_str(), &rec, err, sizeof err) != 0) die(err);
        lib_read.push_back(monotonic_ms() - t0);
        qx_wav_free(&rec);
        t0 = monotonic_ms();
        // libsndfile expects the format field to be zero when a file is opened for reading, which
        // the empty braces ensure.
        SF_INFO info{};
        SNDFILE *sf = sf_open(wav.c_str(), SFM_READ, &info);
        if (!sf) die("sf_open");
        std::vector<float> inter(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
        sf_readf_float(sf, inter.data(), info.frames);
        sf_close(sf);
        std::vector<float> mono(static_cast<size_t>(info.frames));
        // The fixed step of two relies on the stereo file written above. The mix is inside the
        // timing because the library's reader also ends with mono samples.
        for (size_t i = 0; i < mono.size(); ++i) mono[i] = (inter[2 * i] + inter[2 * i + 1]) * 0.5f;
        sf_read.push_back(monotonic_ms() - t0);
    }
    remove(wav.c_str());

    printf("{\"resamplers\":%s,\"resample_48k_10s_all_cores_ms\":%.3f,"
           "\"spectrogram_ms_per_s\":{\"kaltrane\":%.4f,\"fftw\":%.4f,\"kaltrane_all_cores\":%.4f},"
           "\"wav_read_ms\":{\"kaltrane\":%.2f,\"libsndfile\":%.2f},\"cores\":%u}\n",
           resamplers.c_str(), all_cores_ms, median(lib_ms), median(fftw_ms), spec_all_ms, median(lib_read),
           median(sf_read), std::thread::hardware_concurrency());
    return 0;
}

}  // namespace

// argc includes the program name and the subcommand, so dsp with WORK and REPEAT is 4. An unknown
// name or a wrong count falls through to the usage text and status 2, which a caller can tell from
// the 1 of a failed measurement.
int main(int argc, char **argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "convert" && argc == 7) return cmd_convert(argv[2], argv[3], atof(argv[4]), atoi(argv[5]), atoi(argv[6]));
    if (cmd == "stream" && argc == 4) return cmd_stream(argv[2], atoi(argv[3]));
    if (cmd == "dsp" && argc == 4) return cmd_dsp(argv[2], atoi(argv[3]));
    fprintf(stderr,
            "usage: kt_perf convert MODELS WORK SECONDS RATE REPEAT\n"
            "       kt_perf stream MODELS CHUNKS\n"
            "       kt_perf dsp WORK REPEAT\n");
    return 2;
}
