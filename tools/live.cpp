// `kaltrane live`: a microphone through the library's live stream to a speaker.
//
// Three threads and PortAudio's callback:
//   - the callback (the device's real-time thread) only moves samples: captured frames into one
//     lock-free FIFO, frames for the speaker out of another, a copy of what it played into a
//     third. It never waits, allocates, locks or calls the library;
//   - the input feeder takes the captured frames, brings them to 16 kHz mono and hands them to
//     kaltrane_rt_write;
//   - the output feeder waits in kaltrane_rt_read (up to 20 ms at a time), brings what comes out
//     to the device's format and fills the speaker's FIFO: the jitter buffer. Once the first
//     converted samples arrive it puts a fixed stretch of silence ahead of them, so the speaker
//     has that much in hand whenever a chunk comes late; a callback that still finds too little
//     plays silence for the rest and counts an underrun;
//   - the main thread starts and stops everything, watches the device's pace and draws the status.
//
// Mouth-to-ear latency is measured in the callback from PortAudio's time stamps: the output
// frame it is about to play left the microphone a known number of frames ago (the frames
// captured so far minus the converted frames played so far, plus the stream's own delay), and
// PortAudio says when this buffer's first input frame was captured and when its first output
// frame will reach the speaker.
#include "live.h"

#include <signal.h>
#include <unistd.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_device.h"
#include "json.h"
#include "kaltrane.h"
#include "pulse_devices.h"
#include "rate_converter.h"
#include "spsc_fifo.h"
#include "stream_feed.h"
#include "tool_common.h"
#include "virtual_mic.h"
#include "wav_io.h"

namespace kt_tool {

namespace {

constexpr int SAMPLES_PER_MS = STREAM_RATE / 1000;
// Suggested device latency of both directions. Through PulseAudio, 10 ms ran without an
// underrun in the DSP mode even on a machine with two busy threads per core; 30 ms leaves room
// (README, "Live").
constexpr double DEFAULT_DEVICE_LATENCY_MS = 30.0;
constexpr double FIFO_SECONDS = 4.0;      // each FIFO: far more than any buffer in the chain
constexpr size_t CALLBACK_PIECE = 512;    // frames the callback converts at a time
constexpr int MAX_CHANNELS = 2;
constexpr int CHUNK_SLOTS = 256;          // input times of the most recent chunks
// A device that delivers this much more audio than the wall clock allows is not paced.
constexpr double UNPACED_FACTOR = 2.0;
constexpr double UNPACED_SLACK_S = 0.5;
constexpr double STALL_SECONDS = 2.0;
constexpr int MAX_RESTARTS = 3;
constexpr double RESTART_AFTER_S = 1.0;  // without a single captured frame
constexpr auto STATUS_PERIOD = std::chrono::milliseconds(250);
constexpr auto POLL_PERIOD = std::chrono::milliseconds(20);

using steady = std::chrono::steady_clock;

double ms_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(steady::now().time_since_epoch()).count();
}

std::atomic<int> g_interrupts{0};

extern "C" void on_interrupt(int) {
    // The first Ctrl-C stops cleanly; a second one leaves at once.
    if (g_interrupts.fetch_add(1) >= 1) _exit(130);
}

// Running RMS level of what passed, read and reset by the status line (int16 units squared).
struct level_meter {
    std::atomic<int64_t> sum_squares{0};
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> total_squares{0};  // over the whole run, for the report (scaled down)
    std::atomic<int64_t> total_count{0};

    void add(const int16_t *s, size_t n) {
        int64_t acc = 0;
        for (size_t i = 0; i < n; ++i) acc += static_cast<int64_t>(s[i]) * s[i];
        sum_squares.fetch_add(acc, std::memory_order_relaxed);
        count.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
        total_squares.fetch_add(acc >> 8, std::memory_order_relaxed);
        total_count.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    }
    static double dbfs(double mean_square) {
        return mean_square > 0 ? 10.0 * std::log10(mean_square / (32768.0 * 32768.0)) : -INFINITY;
    }
    double take_dbfs() {
        const auto s = static_cast<double>(sum_squares.exchange(0));
        const auto n = static_cast<double>(count.exchange(0));
        return n > 0 ? dbfs(s / n) : -INFINITY;
    }
    double total_dbfs() const {
        const auto n = static_cast<double>(total_count.load());
        return n > 0 ? dbfs(static_cast<double>(total_squares.load()) * 256.0 / n) : -INFINITY;
    }
};

// Everything the callback touches: made before the stream opens, never resized afterwards.
struct engine {
    engine(const stream_format &f, bool record)
        : format(f),
          captured(fifo_size(f.rate, f.input_channels)),
          playback(fifo_size(f.rate, f.output_channels)),
          recorded(record ? fifo_size(f.rate, 1) : 1),
          recording(record) {}

    static size_t fifo_size(int rate, int channels) {
        return static_cast<size_t>(FIFO_SECONDS * rate) * static_cast<size_t>(channels);
    }

    stream_format format;
    spsc_fifo<float> captured;  // interleaved device frames, callback -> input feeder
    spsc_fifo<float> playback;  // interleaved device frames, output feeder -> callback
    spsc_fifo<float> recorded;  // what was played, mono, callback -> main thread
    bool recording;

    std::atomic<bool> capturing{true};
    std::atomic<bool> playing{false};       // the jitter buffer has been filled once
    std::atomic<int64_t> prefill_frames{0};  // silence ahead of the first converted frame
    // Output sample n of the stream is input sample n minus this (16 kHz samples): 0 when every
    // chunk comes back as long as it went in (or is made up to it), more when chunks come back
    // longer.
    std::atomic<int64_t> stream_delay_samples{0};

    std::atomic<int64_t> frames_in{0};      // captured, device frames
    std::atomic<int64_t> frames_popped{0};  // taken from the jitter buffer, its silence included
    std::atomic<int64_t> frames_out{0};     // handed to the device, silence included
    std::atomic<int64_t> callbacks{0};
    std::atomic<int64_t> max_callback_frames{0};
    std::atomic<int64_t> underruns{0};
    std::atomic<int64_t> underrun_frames{0};
    std::atomic<int64_t> input_drops{0};   // frames: the input feeder fell behind
    std::atomic<int64_t> record_drops{0};

    std::atomic<int64_t> latency_us{-1};   // of the latest buffer that played speech
    std::atomic<int64_t> latency_sum_us{0};
    std::atomic<int64_t> latency_count{0};
    std::atomic<int64_t> latency_max_us{0};

    float in_scratch[CALLBACK_PIECE * MAX_CHANNELS];
    float out_scratch[CALLBACK_PIECE * MAX_CHANNELS];
    float record_scratch[CALLBACK_PIECE];
};

// Pushes whole frames only, so that the channels never slip; returns the frames that fitted.
size_t push_frames(spsc_fifo<float> &fifo, const float *data, size_t frames, int channels) {
    const size_t room = fifo.writable() / static_cast<size_t>(channels);
    const size_t n = std::min(frames, room);
    fifo.push(data, n * static_cast<size_t>(channels));
    return n;
}

size_t pop_frames(spsc_fifo<float> &fifo, float *out, size_t frames, int channels) {
    const size_t ready = fifo.readable() / static_cast<size_t>(channels);
    const size_t n = std::min(frames, ready);
    fifo.pop(out, n * static_cast<size_t>(channels));
    return n;
}

void store_max(std::atomic<int64_t> &a, int64_t v) {
    int64_t seen = a.load(std::memory_order_relaxed);
    while (v > seen && !a.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
    }
}

void record_latency(engine &e, const PaStreamCallbackTimeInfo *time, int64_t in_before, int64_t popped_before) {
    if (!time) return;
    double adc = time->inputBufferAdcTime, dac = time->outputBufferDacTime;
    if (adc <= 0.0 || dac <= 0.0) {
        // Host APIs that leave the stamps empty: now, less and plus the devices' latencies.
        adc = time->currentTime - e.format.input_latency_s;
        dac = time->currentTime + e.format.output_latency_s;
    }
    const auto speech_before = static_cast<double>(popped_before - e.prefill_frames.load(std::memory_order_relaxed));
    const double delay_frames = static_cast<double>(e.stream_delay_samples.load(std::memory_order_relaxed)) *
                                e.format.rate / STREAM_RATE;
    const double latency_s = dac - adc + (static_cast<double>(in_before) - speech_before + delay_frames) / e.format.rate;
    const auto us = static_cast<int64_t>(latency_s * 1e6);
    e.latency_us.store(us, std::memory_order_relaxed);
    e.latency_sum_us.fetch_add(us, std::memory_order_relaxed);
    e.latency_count.fetch_add(1, std::memory_order_relaxed);
    store_max(e.latency_max_us, us);
}

struct engine_slot {
    engine *e = nullptr;
};

int audio_callback(const void *input, void *output, unsigned long frame_count, const PaStreamCallbackTimeInfo *time,
                   PaStreamCallbackFlags, void *user) {
    engine &e = *static_cast<engine_slot *>(user)->e;
    const int ci = e.format.input_channels, co = e.format.output_channels;
    const bool int16 = e.format.int16;
    const auto frames = static_cast<size_t>(frame_count);
    const int64_t in_before = e.frames_in.load(std::memory_order_relaxed);
    const int64_t popped_before = e.frames_popped.load(std::memory_order_relaxed);
    e.callbacks.fetch_add(1, std::memory_order_relaxed);
    store_max(e.max_callback_frames, static_cast<int64_t>(frames));

    const bool capturing = e.capturing.load(std::memory_order_acquire);
    if (input && capturing) {
        size_t dropped = 0;
        for (size_t done = 0; done < frames;) {
            const size_t n = std::min(CALLBACK_PIECE, frames - done);
            const float *src;
            if (int16) {
                const int16_t *s = static_cast<const int16_t *>(input) + done * static_cast<size_t>(ci);
                for (size_t i = 0; i < n * static_cast<size_t>(ci); ++i) e.in_scratch[i] = s[i] * (1.0f / 32768.0f);
                src = e.in_scratch;
            } else {
                src = static_cast<const float *>(input) + done * static_cast<size_t>(ci);
            }
            dropped += n - push_frames(e.captured, src, n, ci);
            done += n;
        }
        if (dropped) e.input_drops.fetch_add(static_cast<int64_t>(dropped), std::memory_order_relaxed);
        e.frames_in.store(in_before + static_cast<int64_t>(frames), std::memory_order_release);
    }

    const bool playing = e.playing.load(std::memory_order_acquire);
    size_t taken = 0;
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min(CALLBACK_PIECE, frames - done);
        const size_t got = playing ? pop_frames(e.playback, e.out_scratch, n, co) : 0;
        std::fill(e.out_scratch + got * static_cast<size_t>(co), e.out_scratch + n * static_cast<size_t>(co), 0.0f);
        taken += got;
        if (int16) {
            int16_t *d = static_cast<int16_t *>(output) + done * static_cast<size_t>(co);
            for (size_t i = 0; i < n * static_cast<size_t>(co); ++i) d[i] = sample_to_int16(e.out_scratch[i]);
        } else {
            std::copy(e.out_scratch, e.out_scratch + n * static_cast<size_t>(co),
                      static_cast<float *>(output) + done * static_cast<size_t>(co));
        }
        // Once the microphone is off, only what is left of the speech is recorded, not the
        // silence the device plays until it is closed.
        const size_t recorded = capturing ? n : got;
        if (e.recording && recorded > 0) {
            for (size_t i = 0; i < recorded; ++i) e.record_scratch[i] = e.out_scratch[i * static_cast<size_t>(co)];
            const size_t kept = e.recorded.push(e.record_scratch, recorded);
            if (kept < recorded)
                e.record_drops.fetch_add(static_cast<int64_t>(recorded - kept), std::memory_order_relaxed);
        }
        done += n;
    }
    // Once the microphone is off, the jitter buffer running dry is the end, not a dropout.
    if (playing && capturing && taken < frames) {
        e.underruns.fetch_add(1, std::memory_order_relaxed);
        e.underrun_frames.fetch_add(static_cast<int64_t>(frames - taken), std::memory_order_relaxed);
    }
    e.frames_popped.store(popped_before + static_cast<int64_t>(taken), std::memory_order_relaxed);
    e.frames_out.fetch_add(static_cast<int64_t>(frames), std::memory_order_relaxed);
    // Only while the microphone still counts frames, and only for buffers that start with speech.
    if (capturing && taken > 0 && popped_before + static_cast<int64_t>(taken) > e.prefill_frames.load())
        record_latency(e, time, in_before, popped_before);
    return paContinue;
}

// What the feeders measure, for the status line and the report.
struct feed_state {
    feed_state(int chunk, int delay) : chunk_samples(chunk), assumed_delay(delay) {}
    const int chunk_samples;
    const int assumed_delay;  // the stream's own delay, as far as it is known before the stop
    level_meter input_level, output_level;
    std::atomic<int64_t> written{0};        // 16 kHz samples handed to the library
    std::atomic<int64_t> read_samples{0};   // 16 kHz samples it gave back
    std::atomic<int64_t> output_drops{0};   // frames: the jitter buffer was full
    std::atomic<bool> library_stopped{false};
    // When the last sample of each recent chunk was written (monotonic us), for chunk times.
    std::atomic<int64_t> chunk_written_us[CHUNK_SLOTS] = {};
    std::atomic<int64_t> chunk_mean_us{0}, chunk_p95_us{0};  // over the recent chunks
    std::vector<double> chunk_ms;  // every chunk; the output feeder's alone until it ends
};

void feed_input(engine &e, feed_state &f) {
    const int ci = e.format.input_channels;
    rate_converter to_stream(e.format.rate, STREAM_RATE);
    std::vector<float> frames(4096 * static_cast<size_t>(ci)), mono, converted;
    std::vector<int16_t> samples;
    int64_t chunks_due = 0;
    for (;;) {
        // Read before draining: whatever was captured before the stop is still fed.
        const bool finishing = !e.capturing.load(std::memory_order_acquire);
        const size_t n = pop_frames(e.captured, frames.data(), frames.size() / static_cast<size_t>(ci), ci);
        if (n == 0) {
            if (finishing) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        mono.resize(n);
        for (size_t i = 0; i < n; ++i) {
            float s = 0.0f;
            for (int c = 0; c < ci; ++c) s += frames[i * static_cast<size_t>(ci) + static_cast<size_t>(c)];
            mono[i] = s / static_cast<float>(ci);
        }
        converted.clear();
        to_stream.process(mono.data(), mono.size(), converted);
        if (converted.empty()) continue;
        samples.resize(converted.size());
        std::transform(converted.begin(), converted.end(), samples.begin(), sample_to_int16);
        f.input_level.add(samples.data(), samples.size());
        kaltrane_rt_write(samples.data(), static_cast<int>(samples.size()));
        const int64_t total = f.written.fetch_add(static_cast<int64_t>(samples.size())) +
                              static_cast<int64_t>(samples.size());
        const int64_t t = now_us();
        for (; (chunks_due + 1) * f.chunk_samples <= total; ++chunks_due)
            f.chunk_written_us[chunks_due % CHUNK_SLOTS].store(t, std::memory_order_release);
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    const auto k = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(k, v.size() - 1)), v.end());
    return v[std::min(k, v.size() - 1)];
}

void feed_output(engine &e, feed_state &f, int jitter_frames) {
    const int co = e.format.output_channels;
    rate_converter to_device(STREAM_RATE, e.format.rate);
    std::vector<int16_t> buffer(32768);
    std::vector<float> f16, converted, frames;
    int64_t chunks_out = 0, credited = 0, total_read = 0;
    std::vector<double> recent;
    for (;;) {
        const bool stopped = f.library_stopped.load(std::memory_order_acquire);
        int got = 0;
        if (kaltrane_rt_read(buffer.data(), static_cast<int>(buffer.size()), &got) != 0) got = 0;
        if (got <= 0) {
            if (stopped) break;
            continue;  // the read itself waited for the next chunk
        }
        const int64_t t = now_us();
        // Chunks come out whole; a read that takes two at once credits both.
        const int64_t whole = std::max<int64_t>(1, (got + f.chunk_samples / 2) / f.chunk_samples);
        // Plain neural chunks come back a little shorter than they went in (the networks give
        // whole frames, 3157 samples for 3200). Played back to back they would run ahead of the
        // microphone and eat the jitter buffer, chunk by chunk, until every chunk ended in an
        // underrun; so each is made up to its length with silence, where its missing end would
        // have been. Longer output (at most twice the chunk) is all played: the latency
        // reckoning then counts its surplus.
        credited += whole;
        total_read += got;
        const int64_t pad = std::max<int64_t>(0, credited * f.chunk_samples - total_read);
        total_read += pad;
        e.stream_delay_samples.store(f.assumed_delay + total_read - credited * f.chunk_samples,
                                     std::memory_order_relaxed);
        for (int64_t k = 0; k < whole && !stopped; ++k, ++chunks_out) {
            const int64_t written_at = f.chunk_written_us[chunks_out % CHUNK_SLOTS].load(std::memory_order_acquire);
            if (written_at <= 0 || written_at > t) continue;
            const double ms = static_cast<double>(t - written_at) / 1000.0;
            f.chunk_ms.push_back(ms);
            recent.push_back(ms);
        }
        if (recent.size() > 50) recent.erase(recent.begin(), recent.end() - 50);
        if (!recent.empty()) {
            double sum = 0.0;
            for (const double v : recent) sum += v;
            f.chunk_mean_us.store(static_cast<int64_t>(sum / static_cast<double>(recent.size()) * 1000.0));
            f.chunk_p95_us.store(static_cast<int64_t>(percentile(recent, 0.95) * 1000.0));
        }
        f.output_level.add(buffer.data(), static_cast<size_t>(got));
        f.read_samples.fetch_add(got);
        f16.assign(static_cast<size_t>(got + pad), 0.0f);
        for (int i = 0; i < got; ++i) f16[static_cast<size_t>(i)] = buffer[static_cast<size_t>(i)] * (1.0f / 32768.0f);
        converted.clear();
        to_device.process(f16.data(), f16.size(), converted);
        frames.resize(converted.size() * static_cast<size_t>(co));
        for (size_t i = 0; i < converted.size(); ++i)
            for (int c = 0; c < co; ++c) frames[i * static_cast<size_t>(co) + static_cast<size_t>(c)] = converted[i];
        if (!e.playing.load(std::memory_order_relaxed)) {
            const std::vector<float> silence(static_cast<size_t>(jitter_frames) * static_cast<size_t>(co), 0.0f);
            push_frames(e.playback, silence.data(), static_cast<size_t>(jitter_frames), co);
            e.prefill_frames.store(jitter_frames);
            e.playing.store(true, std::memory_order_release);
        }
        const size_t fitted = push_frames(e.playback, frames.data(), converted.size(), co);
        if (fitted < converted.size()) f.output_drops.fetch_add(static_cast<int64_t>(converted.size() - fitted));
    }
}

// --- text ----------------------------------------------------------------------------------------

std::string format_db(double db) {
    if (!std::isfinite(db) || db < -99.0) return "  -inf";
    char buf[32];
    snprintf(buf, sizeof buf, "%6.1f", db);
    return buf;
}

}  // namespace

CLI::App *add_live_command(CLI::App &app, live_options &o) {
    CLI::App *live = app.add_subcommand("live", "Convert the microphone live and play it on the speaker (Ctrl-C stops)");
    live->add_option("--voice", o.voice, "Target voice (default: female, or custom with --clone)")->type_name("NAME");
    live->add_option("--clone", o.clone, "First learn the custom voice from this clip, then speak with it")
        ->type_name("REF.wav");
    add_chunk_options(live, o.mode, o.latency_ms);
    live->add_option("--input", o.input,
                     "Microphone: index or part of the name, or a sound server source's name (default: the system's)")
        ->type_name("DEV");
    live->add_option("--output", o.output,
                     "Speaker: index or part of the name, or a sound server sink's name (default: the system's)")
        ->type_name("DEV");
    o.virtual_mic_option =
        live->add_option("--virtual-mic", o.virtual_mic,
                         "Play into a virtual microphone NAME (default: kaltrane) that other programs can pick, made on "
                         "the sound server for this run")
            ->expected(0, 1)
            ->type_name("[NAME]");
    live->add_flag("--list-devices", o.list_devices, "List the audio devices and stop");
    live->add_option("--seconds", o.seconds, "Stop after this much input (default: at Ctrl-C)")
        ->check(finite_number)
        ->check(CLI::Validator(
            [](std::string &text) {
                return std::strtod(text.c_str(), nullptr) > 0.0 ? std::string() : "must be above 0, not " + text;
            },
            "above 0"))
        ->type_name("S");
    live->add_option("--record", o.record, "Also write what was played to this WAV file (16-bit mono)")
        ->check(CLI::Validator(
            [](std::string &path) {
                const std::string ext = std::filesystem::path(path).extension().string();
                return strcasecmp(ext.c_str(), ".wav") == 0
                           ? std::string()
                           : "writes a WAV file: give it a name ending in .wav, not " + path;
            },
            ""))
        ->type_name("OUT.wav");
    live->add_option("--pitch,--pitch-semitones", o.pitch, "Shift the pitch by N semitones")
        ->check(finite_number)
        ->check(pitch_range)
        ->type_name("N");
    live->add_flag("--chunked", o.chunked, "Plain chunks, converted one by one, instead of the seamless stream");
    live->add_flag("--int8", o.int8, "Run the int8 converter (openvoice_converter.int8.onnx, from make_bench_network.py export --int8): faster where the CPU has fast int8 arithmetic");
    live->add_option("--device-latency", o.device_latency_ms,
                     "Suggested latency of the sound devices in ms (default: " +
                         std::to_string(static_cast<int>(DEFAULT_DEVICE_LATENCY_MS)) + "; lower risks dropouts)")
        ->check(finite_number)
        ->check(CLI::Range(1.0, 2000.0))
        ->type_name("MS");
    live->add_option("--jitter-ms", o.jitter_ms,
                     "Silence held in hand for late chunks, in ms (default: from the device's buffer size)")
        ->check(finite_number)
        ->check(CLI::Range(0.0, 2000.0))
        ->type_name("MS");
    return live;
}

int run_live(const global_options &global, const live_options &o) {
    const bool json = global.json;
    audio_session audio;
    if (!audio.ok()) return fail("cannot start PortAudio: " + audio.error());
    if (o.list_devices) return print_devices(json);

    std::string voice = o.voice;
    if (voice.empty() && !o.clone.empty()) voice = "custom";
    if (strcasecmp(voice.c_str(), "custom") == 0 && o.clone.empty())
        return fail("the custom voice is learnt in the same run: add --clone REF.wav");
    const bool dsp = o.mode == "dsp";

    // The devices first: a wrong name should not wait for the models.
    std::string error;
    device_info in_dev, out_dev;
    // From here on a Ctrl-C stops the run at its first look (a stop before any audio when it
    // comes during the set-up), so that what the run made on the sound server is removed.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    struct sigaction old_int {}, old_term {};
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    // Removed at every return from here on.
    virtual_mic vmic;
    if (o.virtual_mic_option && o.virtual_mic_option->count() > 0) {
        if (!o.output.empty()) return fail("--virtual-mic plays into its own sink: leave out --output");
        if (!vmic.create(o.virtual_mic.empty() ? "kaltrane" : o.virtual_mic, error) ||
            !route_output_to_sink(vmic.sink_name(), out_dev, error))
            return fail(error);
        if (!json)
            fprintf(stderr, "kaltrane: virtual microphone \"%s\": pick it as the microphone in the other program\n",
                    vmic.source_name().c_str());
    } else if (!resolve_device(o.output, false, out_dev, error)) {
        return fail(error);
    }
    if (!resolve_device(o.input, true, in_dev, error)) return fail(error);
    const double device_latency_s = (o.device_latency_ms > 0 ? o.device_latency_ms : DEFAULT_DEVICE_LATENCY_MS) / 1000.0;
    // The callback's state depends on the format the devices accept: it is made once the stream
    // is open, before the stream starts (PortAudio calls nothing until then).
    engine_slot slot;
    stream_format format;
    duplex_stream stream;
    auto open_stream = [&] { return stream.open(in_dev, out_dev, device_latency_s, 0, audio_callback, &slot, format, error); };
    if (!open_stream()) return fail(error);
    auto eng = std::make_unique<engine>(format, !o.record.empty());
    slot.e = eng.get();

    library lib(global, stream_init_options(o.int8));
    if (!lib.ok()) return lib.fail_init();
    // "none" in DSP mode plays the microphone unchanged, which is worth having (to hear the
    // devices alone); any other unknown name is a typo, which the library would take quietly.
    const bool passthrough = dsp && strcasecmp(voice.c_str(), "none") == 0;
    if (!voice.empty() && !passthrough && strcasecmp(voice.c_str(), "custom") != 0 && !lib.has_voice(voice))
        return fail("no voice named \"" + voice + "\" (voices: " + join(reply_texts(lib.info(), "voices")) +
                    "; custom with --clone; none in DSP mode passes the audio through)");
    if (!o.clone.empty() && !clone_and_report(o.clone, json)) return fail(about(o.clone, kaltrane_last_error()));

    json_object stream_options;
    stream_options.add_text("mode", dsp ? "dsp" : "neural");
    if (o.latency_ms > 0) stream_options.add_int("latency_ms", o.latency_ms);
    if (!o.chunked) stream_options.add_bool("seamless", true);
    if (o.pitch != 0.0) stream_options.add_number("pitch_semitones", o.pitch);
    // The extended statistics count the chunks that failed or were cut.
    const std::string options = stream_options.add_text("stats", "extended").text();

    // The stream says how long its chunks are and how far it delays its output.
    const char *facts_text = nullptr;
    if (kaltrane_rt_start_ex(voice.empty() ? nullptr : voice.c_str(), options.c_str(), &facts_text) != 0)
        return fail(kaltrane_last_error());
    const json_doc facts_doc(facts_text);
    yyjson_val *facts = facts_doc.root();
    const int chunk = static_cast<int>(reply_number(facts, "chunk_samples"));
    if (chunk <= 0 || !reply_bool(facts, "options_parsed") || !reply_texts(facts, "unknown_keys").empty() ||
        !reply_texts(facts, "ignored_keys").empty()) {
        kaltrane_rt_stop(nullptr);
        return fail("the stream did not take the options " + options + ": " + (facts_text ? facts_text : "no reply"));
    }
    // Output sample n is input sample n minus this (the seamless neural stream's start-up delay).
    const int assumed_delay = static_cast<int>(reply_number(facts, "delay_samples"));

    // Silence in hand for late chunks: two device buffers (the callback takes a whole one at a
    // time) and the reads' own 20 ms wait, plus room for a slow neural chunk.
    const double buffer_ms = std::max(format.input_latency_s, format.output_latency_s) * 1000.0;
    const double jitter_ms = o.jitter_ms >= 0 ? o.jitter_ms : buffer_ms + 20.0 + (dsp ? 0.0 : 0.25 * chunk / SAMPLES_PER_MS);
    const int jitter_frames = static_cast<int>(std::lround(jitter_ms * format.rate / 1000.0));

    eng->stream_delay_samples.store(assumed_delay);
    feed_state feed(chunk, assumed_delay);

    std::thread input_thread(feed_input, std::ref(*eng), std::ref(feed));
    std::thread output_thread(feed_output, std::ref(*eng), std::ref(feed), jitter_frames);
    std::vector<int16_t> recording;
    std::vector<float> record_piece(8192);
    auto drain_record = [&] {
        for (size_t n; (n = eng->recorded.pop(record_piece.data(), record_piece.size())) > 0;)
            for (size_t i = 0; i < n; ++i) recording.push_back(sample_to_int16(record_piece[i]));
    };

    const bool status = !json && isatty(STDERR_FILENO);
    auto started = steady::now();
    int restarts = 0;
    std::string device_failure;
    bool started_ok = stream.start(error);
    if (!started_ok) device_failure = error;
    auto last_status = started;
    auto last_progress = started;
    int64_t last_frames = 0;
    while (started_ok) {
        std::this_thread::sleep_for(POLL_PERIOD);
        drain_record();
        const auto now = steady::now();
        const double wall_s = ms_between(started, now) / 1000.0;
        const int64_t frames = eng->frames_in.load();
        const double audio_s = static_cast<double>(frames) / format.rate;
        // PortAudio's ALSA stream through PulseAudio now and then fails at its very start (a
        // latency query before the server has answered ends its thread); opening it again helps.
        if (frames == 0 && restarts < MAX_RESTARTS &&
            (!stream.active() || wall_s > RESTART_AFTER_S + 4.0 * device_latency_s)) {
            ++restarts;
            const stream_format before = format;
            stream.close();
            eng->callbacks = 0;
            eng->frames_out = 0;
            eng->max_callback_frames = 0;
            if (!open_stream() || format.rate != before.rate || format.input_channels != before.input_channels ||
                format.output_channels != before.output_channels || format.int16 != before.int16 ||
                !stream.start(error)) {
                device_failure = error.empty() ? "the audio devices could not be opened again" : error;
                break;
            }
            started = last_status = last_progress = steady::now();
            continue;
        }
        if (frames != last_frames) {
            last_frames = frames;
            last_progress = now;
        }
        // Pace first: an unpaced device delivers any --seconds at once.
        const double played_s = static_cast<double>(eng->frames_out.load()) / format.rate;
        const bool input_fast = audio_s > UNPACED_FACTOR * wall_s + UNPACED_SLACK_S;
        if (input_fast || played_s > UNPACED_FACTOR * wall_s + UNPACED_SLACK_S) {
            char buf[320];
            snprintf(buf, sizeof buf,
                     "\"%s\" %s audio faster than real time (%.1f s of audio in %.1f s): not a paced sound device, "
                     "so nothing can be heard or timed through it",
                     (input_fast ? in_dev : out_dev).name.c_str(), input_fast ? "delivers" : "takes",
                     input_fast ? audio_s : played_s, wall_s);
            device_failure = buf;
            break;
        }
        if (g_interrupts.load() > 0) break;
        if (o.seconds > 0 && audio_s >= o.seconds) break;
        if (ms_between(last_progress, now) / 1000.0 > STALL_SECONDS + 4.0 * device_latency_s) {
            char buf[256];
            snprintf(buf, sizeof buf,
                     "\"%s\" stopped delivering audio (nothing for %.1f s after %.2f s); a larger --device-latency "
                     "may help",
                     in_dev.name.c_str(), ms_between(last_progress, now) / 1000.0, audio_s);
            device_failure = buf;
            break;
        }
        if (status && now - last_status >= STATUS_PERIOD) {
            last_status = now;
            const int64_t lat = eng->latency_us.load();
            char latency[32] = "   -- ms";
            if (lat >= 0) snprintf(latency, sizeof latency, "%5.0f ms", static_cast<double>(lat) / 1000.0);
            fprintf(stderr,
                    "\r%6.1f s  in %s dBFS  out %s dBFS  chunk %5.1f / %5.1f ms  latency %s  underruns %lld  drops %lld\033[K",
                    audio_s, format_db(feed.input_level.take_dbfs()).c_str(),
                    format_db(feed.output_level.take_dbfs()).c_str(),
                    static_cast<double>(feed.chunk_mean_us.load()) / 1000.0,
                    static_cast<double>(feed.chunk_p95_us.load()) / 1000.0, latency,
                    static_cast<long long>(eng->underruns.load()),
                    static_cast<long long>(eng->input_drops.load() + feed.output_drops.load()));
            fflush(stderr);
        }
    }
    if (status) fprintf(stderr, "\r\033[K");
    const double captured_s = static_cast<double>(eng->frames_in.load()) / format.rate;

    // Stop: the microphone first, then the library (what it still holds comes out), then the
    // speaker once the jitter buffer has played out.
    eng->capturing.store(false, std::memory_order_release);
    input_thread.join();
    const char *stats_text = nullptr;
    kaltrane_rt_stop(&stats_text);
    const std::string stats_json = stats_text ? stats_text : "";
    feed.library_stopped.store(true, std::memory_order_release);
    output_thread.join();
    if (device_failure.empty()) {
        const auto drain_deadline =
            steady::now() + std::chrono::milliseconds(static_cast<int64_t>(
                                1000.0 * (static_cast<double>(eng->playback.readable()) / format.output_channels /
                                              format.rate +
                                          2.0 * device_latency_s + 1.0)));
        while (eng->playback.readable() > 0 && steady::now() < drain_deadline && g_interrupts.load() < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            drain_record();
        }
        // What the device holds: its own latency, then one more buffer.
        std::this_thread::sleep_for(std::chrono::duration<double>(format.output_latency_s + 0.05));
    }
    stream.close();
    drain_record();
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    const double total_s = ms_between(started, steady::now()) / 1000.0;
    if (!device_failure.empty()) return fail(device_failure);

    if (!o.record.empty() && !write_wav16(o.record, recording, format.rate, error)) return fail(error);
    // --- report ---
    const json_doc stats_doc(stats_json);
    yyjson_val *stats = stats_doc.root();
    // The stream counts its faulty chunks by cause; the latest one's message says why.
    const auto count = [&stats](const char *key) { return static_cast<long long>(reply_number(stats, key)); };
    const long long passed = count("passed_through_chunks"), empty = count("empty_chunks"),
                    capped = count("capped_chunks"), lost = count("lost_output_frames");
    if (passed + empty + capped > 0)
        fprintf(stderr,
                "kaltrane: warning: chunks passed through unconverted: %lld, gave no output: %lld, cut to twice "
                "their length: %lld (latest: %s)\n",
                passed, empty, capped, reply_text(stats, "last_chunk_error", "").c_str());
    // The stream's own delay as its statistics give it, in place of the one assumed so far.
    const double stream_delay_ms = reply_number(stats, "delay_frames", assumed_delay) / SAMPLES_PER_MS;
    const double delay_fix_ms = stream_delay_ms - static_cast<double>(assumed_delay) / SAMPLES_PER_MS;
    const int64_t lat_n = eng->latency_count.load();
    const double latency_ms =
        lat_n > 0 ? static_cast<double>(eng->latency_sum_us.load()) / static_cast<double>(lat_n) / 1000.0 + delay_fix_ms
                  : NAN;
    const double latency_max_ms =
        lat_n > 0 ? static_cast<double>(eng->latency_max_us.load()) / 1000.0 + delay_fix_ms : NAN;
    double chunk_mean = 0.0;
    for (const double v : feed.chunk_ms) chunk_mean += v;
    if (!feed.chunk_ms.empty()) chunk_mean /= static_cast<double>(feed.chunk_ms.size());
    const double chunk_p95 = percentile(feed.chunk_ms, 0.95);
    const double chunk_ms_len = static_cast<double>(chunk) / SAMPLES_PER_MS;
    const double in_ms = format.input_latency_s * 1000.0, out_ms = format.output_latency_s * 1000.0;
    const double jitter_ms_real = 1000.0 * jitter_frames / format.rate;
    // Where the time goes: the devices as PortAudio reports them, a whole chunk gathered, the
    // silence held in hand and the time a chunk takes to come back.
    const double chunk_median = percentile(feed.chunk_ms, 0.5);
    const double expected_ms = in_ms + out_ms + chunk_ms_len + jitter_ms_real + chunk_median + stream_delay_ms;
    const double underrun_ms = 1000.0 * static_cast<double>(eng->underrun_frames.load()) / format.rate;
    const auto library_drops = static_cast<int64_t>(reply_number(stats, "dropped_frames"));
    const int64_t input_drops = eng->input_drops.load(), output_drops = feed.output_drops.load();
    const double record_s = static_cast<double>(recording.size()) / format.rate;

    if (json) {
        json_object out;
        out.add_text("input_device", in_dev.name).add_text("output_device", out_dev.name);
        out.add_text("host_api", in_dev.host_api).add_int("device_rate", format.rate);
        out.add_int("input_channels", format.input_channels).add_int("output_channels", format.output_channels);
        out.add_text("sample_format", format.int16 ? "int16" : "float32").add_text("mode", dsp ? "dsp" : "neural");
        out.add_bool("seamless", !o.chunked).add_text("voice", voice.empty() ? "female" : voice);
        out.add_fixed("chunk_ms", chunk_ms_len, 3).add_fixed("captured_s", captured_s, 3).add_fixed("total_s", total_s, 3);
        out.add_fixed("latency_ms", latency_ms, 3).add_fixed("latency_max_ms", latency_max_ms, 3);
        out.add_fixed("expected_latency_ms", expected_ms, 3).add_fixed("device_input_latency_ms", in_ms, 3);
        out.add_fixed("device_output_latency_ms", out_ms, 3).add_fixed("jitter_buffer_ms", jitter_ms_real, 3);
        out.add_fixed("stream_delay_ms", stream_delay_ms, 3).add_fixed("chunk_time_ms", chunk_mean, 3);
        out.add_fixed("chunk_time_median_ms", chunk_median, 3).add_fixed("chunk_time_p95_ms", chunk_p95, 3);
        out.add_int("underruns", eng->underruns.load()).add_fixed("underrun_ms", underrun_ms, 3);
        out.add_int("input_drops", input_drops).add_int("output_drops", output_drops);
        out.add_fixed("input_dbfs", feed.input_level.total_dbfs(), 3);
        out.add_fixed("output_dbfs", feed.output_level.total_dbfs(), 3).add_int("callbacks", eng->callbacks.load());
        out.add_int("max_callback_frames", eng->max_callback_frames.load());
        if (!o.record.empty()) out.add_text("record", o.record).add_fixed("record_s", record_s, 3);
        printf("%s\n", out.add_json("stream", stats_json).text().c_str());
        return EXIT_SUCCESS;
    }
    char buf[512];
    printf("live %s -> %s (%s)\n", in_dev.name.c_str(), out_dev.name.c_str(), in_dev.host_api.c_str());
    snprintf(buf, sizeof buf, "%s, %s mode, %.0f ms chunks%s", voice.empty() ? "female (the default)" : voice.c_str(),
             dsp ? "DSP" : "neural", chunk_ms_len, o.chunked ? ", chunked" : "");
    row("voice", buf);
    snprintf(buf, sizeof buf, "%d Hz %s / %s, %s%s", format.rate, channels_text(format.input_channels).c_str(),
             channels_text(format.output_channels).c_str(), format.int16 ? "16-bit" : "float",
             format.rate == STREAM_RATE && format.input_channels == 1 && format.output_channels == 1
                 ? ""
                 : ", converted to and from 16000 Hz mono");
    row("devices", buf);
    snprintf(buf, sizeof buf, "%.2f s of microphone input (%.2f s in all)", captured_s, total_s);
    row("ran", buf);
    if (lat_n > 0)
        snprintf(buf, sizeof buf,
                 "%.0f ms mouth to ear, measured (at most %.0f ms); made of devices %.0f + %.0f ms, chunk %.0f ms, "
                 "jitter buffer %.0f ms, processing %.1f ms, stream delay %.0f ms",
                 latency_ms, latency_max_ms, in_ms, out_ms, chunk_ms_len, jitter_ms_real, chunk_median, stream_delay_ms);
    else snprintf(buf, sizeof buf, "not measured (nothing converted reached the speaker)");
    row("latency", buf);
    snprintf(buf, sizeof buf, "%.1f ms mean, %.1f ms p95 from a chunk's last sample to its output; library: %.2f ms, real-time: %s",
             chunk_mean, chunk_p95, reply_number(stats, "avg_latency_ms"), reply_bool(stats, "realtime") ? "yes" : "no");
    row("chunk time", buf);
    snprintf(buf, sizeof buf, "input %s dBFS, output %s dBFS (RMS)", format_db(feed.input_level.total_dbfs()).c_str(),
             format_db(feed.output_level.total_dbfs()).c_str());
    row("levels", buf);
    snprintf(buf, sizeof buf, "%lld (%.0f ms of silence played)", static_cast<long long>(eng->underruns.load()), underrun_ms);
    row("underruns", buf);
    snprintf(buf, sizeof buf, "%lld samples (microphone %lld, speaker %lld, stream %lld)",
             static_cast<long long>(input_drops + output_drops + library_drops), static_cast<long long>(input_drops),
             static_cast<long long>(output_drops), static_cast<long long>(library_drops));
    row("dropped", buf);
    snprintf(buf, sizeof buf, "%lld passed through, %lld empty, %lld cut to 2 x chunk; %lld output samples lost",
             passed, empty, capped, lost);
    row("faults", buf);
    if (!o.record.empty()) {
        snprintf(buf, sizeof buf, "%s (%.2f s, %d Hz mono)", o.record.c_str(), record_s, format.rate);
        row("recorded", buf);
    }
    return EXIT_SUCCESS;
}

}  // namespace kt_tool
