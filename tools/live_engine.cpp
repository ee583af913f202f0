// The callback and the feeders of `kaltrane live` (live_engine.h says who does what).
#include "live_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "kaltrane.h"
#include "rate_converter.h"
#include "wav_io.h"

namespace kt_tool {

namespace {

constexpr double FIFO_SECONDS = 4.0;  // each FIFO: far more than any buffer in the chain
constexpr size_t RECENT_CHUNKS = 50;  // chunk times the status line and the jitter target follow
// The spread of chunk times is trusted once this many have been measured; before that the
// jitter buffer keeps the size it started with.
constexpr size_t SPREAD_AFTER = 8;
// The library may hold this many chunks of input, and at least this long, beyond the jitter
// buffer before the input feeder skips captured audio: a stream that far behind is not catching
// up on its own. Shorter backlogs (a chunk or a reader that came late once) clear by themselves
// and the jitter buffer's drop deals with their latency; skipping input as well would leave the
// speaker short afterwards.
constexpr int BACKLOG_CHUNKS = 3;
constexpr int64_t BACKLOG_MIN_SAMPLES = STREAM_RATE;

int64_t now_us() {
    using steady = std::chrono::steady_clock;
    return std::chrono::duration_cast<std::chrono::microseconds>(steady::now().time_since_epoch()).count();
}

size_t fifo_size(int rate, int channels) {
    return static_cast<size_t>(FIFO_SECONDS * rate) * static_cast<size_t>(channels);
}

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

// The frames dropped before the stream position popped: entries the callback has reached.
int64_t skipped_before(engine &e, int64_t popped) {
    const int64_t posted = e.skips.posted.load(std::memory_order_acquire);
    while (e.skips_seen < posted) {
        const int slot = static_cast<int>(e.skips_seen % SKIP_SLOTS);
        if (e.skips.at[slot].load(std::memory_order_relaxed) > popped) break;
        e.skipped_total = e.skips.total[slot].load(std::memory_order_relaxed);
        ++e.skips_seen;
    }
    return e.skipped_total;
}

void record_latency(engine &e, const PaStreamCallbackTimeInfo *time, int64_t in_before, int64_t popped_before) {
    if (!time) return;
    double adc = time->inputBufferAdcTime, dac = time->outputBufferDacTime;
    if (adc <= 0.0 || dac <= 0.0) {
        // Host APIs that leave the stamps empty: now, less and plus the devices' latencies.
        adc = time->currentTime - e.format.input_latency_s;
        dac = time->currentTime + e.format.output_latency_s;
    }
    const auto speech_before = static_cast<double>(popped_before - e.prefill_frames.load(std::memory_order_relaxed) +
                                                   skipped_before(e, popped_before));
    const double delay_frames = static_cast<double>(e.stream_delay_samples.load(std::memory_order_relaxed)) *
                                e.format.rate / STREAM_RATE;
    const double latency_s = dac - adc + (static_cast<double>(in_before) - speech_before + delay_frames) / e.format.rate;
    const auto us = static_cast<int64_t>(latency_s * 1e6);
    e.latency_us.store(us, std::memory_order_relaxed);
    e.latency_sum_us.fetch_add(us, std::memory_order_relaxed);
    e.latency_count.fetch_add(1, std::memory_order_relaxed);
    store_max(e.latency_max_us, us);
}

// A drop at stream position at (pushed frames), total the frames dropped up to it, for the
// callback's reckoning. The ring holds more drops than the FIFO's 4 s can be ahead of the
// callback: at most one drop a chunk of 20 ms or more, and one input skip as often.
void post_skip(engine &e, int64_t at, int64_t total) {
    const int64_t n = e.skips.posted.load(std::memory_order_relaxed);
    // In order of position, so that the callback can stop at the first it has not reached.
    if (n > 0) at = std::max(at, e.skips.at[(n - 1) % SKIP_SLOTS].load(std::memory_order_relaxed));
    e.skips.at[n % SKIP_SLOTS].store(at, std::memory_order_relaxed);
    e.skips.total[n % SKIP_SLOTS].store(total, std::memory_order_relaxed);
    e.skips.posted.store(n + 1, std::memory_order_release);
}

}  // namespace

// --- levels ----------------------------------------------------------------------------------

void level_meter::add(const int16_t *s, size_t n) {
    int64_t acc = 0;
    int top = 0;
    for (size_t i = 0; i < n; ++i) {
        acc += static_cast<int64_t>(s[i]) * s[i];
        top = std::max(top, std::abs(static_cast<int>(s[i])));
    }
    sum_squares.fetch_add(acc, std::memory_order_relaxed);
    count.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    for (int seen = peak.load(std::memory_order_relaxed);
         top > seen && !peak.compare_exchange_weak(seen, top, std::memory_order_relaxed);) {
    }
    total_squares.fetch_add(acc >> 8, std::memory_order_relaxed);
    total_count.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
}

double level_meter::dbfs(double mean_square) {
    return mean_square > 0 ? 10.0 * std::log10(mean_square / (32768.0 * 32768.0)) : -INFINITY;
}

double level_meter::take_dbfs() {
    const auto s = static_cast<double>(sum_squares.exchange(0));
    const auto n = static_cast<double>(count.exchange(0));
    return n > 0 ? dbfs(s / n) : -INFINITY;
}

double level_meter::take_peak_dbfs() {
    const int p = peak.exchange(0);
    return p > 0 ? 20.0 * std::log10(p / 32768.0) : -INFINITY;
}

double level_meter::total_dbfs() const {
    const auto n = static_cast<double>(total_count.load());
    return n > 0 ? dbfs(static_cast<double>(total_squares.load()) * 256.0 / n) : -INFINITY;
}

// --- the callback --------------------------------------------------------------------------------

engine::engine(const stream_format &f, bool record)
    : format(f),
      captured(fifo_size(f.rate, f.input_channels)),
      playback(fifo_size(f.rate, f.output_channels)),
      recorded(record ? fifo_size(f.rate, 1) : 1),
      recording(record) {}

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

// --- the feeders ---------------------------------------------------------------------------------

feed_state::feed_state(const feed_settings &s) : settings(s) {}

void feed_input(engine &e, feed_state &f) {
    const int ci = e.format.input_channels;
    const int chunk = f.settings.chunk_samples;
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
        size_t skip = 0;
        if (f.settings.overload_drop && !finishing) {
            // What the library holds beyond its own delay: the chunk it gathers and the one it
            // converts on pace; far more means it fell behind, and the rest would only wait.
            const int64_t held = f.written.load() - f.read_samples.load() -
                                 e.stream_delay_samples.load(std::memory_order_relaxed);
            const int64_t jitter = f.jitter_target_frames.load() * STREAM_RATE / e.format.rate;
            if (held > std::max(BACKLOG_CHUNKS * static_cast<int64_t>(chunk), BACKLOG_MIN_SAMPLES) + jitter) {
                skip = static_cast<size_t>(std::min<int64_t>(held - chunk, static_cast<int64_t>(samples.size())));
                const int64_t k = f.input_skips_posted.load(std::memory_order_relaxed);
                f.input_skip_at[k % SKIP_SLOTS].store(f.written.load(), std::memory_order_relaxed);
                f.input_skip_n[k % SKIP_SLOTS].store(static_cast<int64_t>(skip), std::memory_order_relaxed);
                f.input_skips_posted.store(k + 1, std::memory_order_release);
                f.overloads.fetch_add(1);
                f.overload_input_samples.fetch_add(static_cast<int64_t>(skip));
            }
        }
        const size_t kept = samples.size() - skip;
        if (kept == 0) continue;
        kaltrane_rt_write(samples.data() + skip, static_cast<int>(kept));
        const int64_t total = f.written.fetch_add(static_cast<int64_t>(kept)) + static_cast<int64_t>(kept);
        const int64_t t = now_us();
        for (; (chunks_due + 1) * chunk <= total; ++chunks_due)
            f.chunk_written_us[chunks_due % CHUNK_SLOTS].store(t, std::memory_order_release);
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    const auto k = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(k, v.size() - 1)), v.end());
    return v[std::min(k, v.size() - 1)];
}

void feed_output(engine &e, feed_state &f) {
    const feed_settings &s = f.settings;
    const int co = e.format.output_channels;
    const double device_per_stream = static_cast<double>(e.format.rate) / STREAM_RATE;
    const auto ms_frames = [&](double ms) { return static_cast<int64_t>(std::lround(ms * e.format.rate / 1000.0)); };
    rate_converter to_device(STREAM_RATE, e.format.rate);
    std::vector<int16_t> buffer(32768);
    std::vector<float> f16, converted, frames;
    int64_t chunks_out = 0, credited = 0, total_read = 0, pushed = 0, input_skips_seen = 0, skipped_frames = 0;
    bool stalled = false;
    std::vector<double> recent;
    const int64_t chunk_frames = ms_frames(static_cast<double>(s.chunk_samples) / SAMPLES_PER_MS);
    const int64_t device_buffers = ms_frames(1000.0 * (e.format.input_latency_s + e.format.output_latency_s));
    f.jitter_target_frames.store(ms_frames(s.jitter_ms));
    const double spread_cap_ms =
        std::max(static_cast<double>(s.chunk_samples) / SAMPLES_PER_MS, s.jitter_ms - s.jitter_base_ms);
    for (;;) {
        const bool stopped = f.library_stopped.load(std::memory_order_acquire);
        if (!stalled && s.stall_chunk >= 0 && chunks_out == s.stall_chunk && !stopped) {
            stalled = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(s.stall_ms));
        }
        int got = 0;
        if (kaltrane_rt_read(buffer.data(), static_cast<int>(buffer.size()), &got) != 0) got = 0;
        if (got <= 0) {
            if (stopped) break;
            continue;  // the read itself waited for the next chunk
        }
        const int64_t t = now_us();
        // Chunks come out whole; a read that takes two at once credits both.
        const int64_t whole = std::max<int64_t>(1, (got + s.chunk_samples / 2) / s.chunk_samples);
        // Plain neural chunks come back a little shorter than they went in (the networks give
        // whole frames, 3157 samples for 3200). Played back to back they would run ahead of the
        // microphone and eat the jitter buffer, chunk by chunk, until every chunk ended in an
        // underrun; so each is made up to its length with silence, where its missing end would
        // have been. Longer output (at most twice the chunk) is all played: the latency
        // reckoning then counts its surplus.
        credited += whole;
        const int64_t read_before = total_read;
        total_read += got;
        const int64_t pad = std::max<int64_t>(0, credited * s.chunk_samples - total_read);
        total_read += pad;
        const int64_t delay = s.assumed_delay + total_read - credited * s.chunk_samples;
        e.stream_delay_samples.store(delay, std::memory_order_relaxed);
        for (int64_t k = 0; k < whole && !stopped; ++k, ++chunks_out) {
            const int64_t written_at = f.chunk_written_us[chunks_out % CHUNK_SLOTS].load(std::memory_order_acquire);
            if (written_at <= 0 || written_at > t) continue;
            const double ms = static_cast<double>(t - written_at) / 1000.0;
            f.chunk_ms.push_back(ms);
            recent.push_back(ms);
        }
        if (recent.size() > RECENT_CHUNKS)
            recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(RECENT_CHUNKS));
        if (!recent.empty()) {
            double sum = 0.0;
            for (const double v : recent) sum += v;
            const double p95 = percentile(recent, 0.95);
            f.chunk_mean_us.store(static_cast<int64_t>(sum / static_cast<double>(recent.size()) * 1000.0));
            f.chunk_p95_us.store(static_cast<int64_t>(p95 * 1000.0));
            // The jitter buffer follows how far late chunks come after a typical one, up to a
            // chunk (or the preset's own figure when that is more): a chunk later than that is an
            // overload, whose backlog is dropped, not jitter to wait for ever after.
            if (!s.jitter_fixed && recent.size() >= SPREAD_AFTER) {
                const double spread = std::min(p95 - percentile(recent, 0.5), spread_cap_ms);
                f.jitter_target_frames.store(ms_frames(s.jitter_base_ms + spread));
            }
        }
        f.output_level.add(buffer.data(), static_cast<size_t>(got));
        int64_t clipped = 0;
        for (int i = 0; i < got; ++i) clipped += buffer[static_cast<size_t>(i)] >= 32767 || buffer[static_cast<size_t>(i)] <= -32768;
        if (clipped) f.clipped.fetch_add(clipped);
        f.read_samples.fetch_add(got + pad);
        f16.assign(static_cast<size_t>(got + pad), 0.0f);
        for (int i = 0; i < got; ++i) f16[static_cast<size_t>(i)] = buffer[static_cast<size_t>(i)] * (1.0f / 32768.0f);
        converted.clear();
        to_device.process(f16.data(), f16.size(), converted);
        frames.resize(converted.size() * static_cast<size_t>(co));
        for (size_t i = 0; i < converted.size(); ++i)
            for (int c = 0; c < co; ++c) frames[i * static_cast<size_t>(co) + static_cast<size_t>(c)] = converted[i];
        const auto fresh = static_cast<int64_t>(converted.size());
        // Input the input feeder skipped: the output from its place on comes from later input.
        for (const int64_t posted = f.input_skips_posted.load(std::memory_order_acquire); input_skips_seen < posted;
             ++input_skips_seen) {
            const int slot = static_cast<int>(input_skips_seen % SKIP_SLOTS);
            const int64_t at = f.input_skip_at[slot].load(std::memory_order_relaxed) + delay;
            if (at >= total_read) break;
            const int64_t into = std::max<int64_t>(0, at - read_before);
            skipped_frames += static_cast<int64_t>(std::lround(static_cast<double>(f.input_skip_n[slot].load()) *
                                                               device_per_stream));
            post_skip(e, pushed + static_cast<int64_t>(std::lround(static_cast<double>(into) * device_per_stream)),
                      skipped_frames);
        }
        if (!e.playing.load(std::memory_order_relaxed)) {
            const int64_t jitter_frames = ms_frames(s.jitter_ms);
            const std::vector<float> silence(static_cast<size_t>(jitter_frames) * static_cast<size_t>(co), 0.0f);
            pushed += static_cast<int64_t>(push_frames(e.playback, silence.data(), static_cast<size_t>(jitter_frames), co));
            e.prefill_frames.store(jitter_frames);
            e.playing.store(true, std::memory_order_release);
        } else if (s.overload_drop && !stopped && e.capturing.load(std::memory_order_acquire)) {
            // On time, a chunk finds the jitter buffer's target in hand and adds itself. What is
            // there beyond that (after an underrun, a stall, chunks queued up) is latency that
            // would stay; the oldest of the new frames go, down to the target. Input comes in
            // whole capture buffers (several chunks at once when they are long) and the callback
            // takes a whole playback buffer at a time, each as long as its device's latency or
            // longer, so the FIFO's fill is that uncertain. Once the microphone is off, what the
            // stop flushes out comes all at once and is no backlog.
            const int64_t fill = static_cast<int64_t>(e.playback.readable()) / co;
            const int64_t target = f.jitter_target_frames.load();
            const int64_t slack = std::max({target / 2, 2 * e.max_callback_frames.load(), device_buffers}) + ms_frames(10.0);
            const int64_t excess = fill + fresh - target - chunk_frames;
            if (excess > slack) {
                const int64_t drop = std::min(excess, fresh);
                skipped_frames += drop;
                post_skip(e, pushed, skipped_frames);
                f.overloads.fetch_add(1);
                f.overload_output_frames.fetch_add(drop);
                const size_t fitted = push_frames(e.playback, frames.data() + static_cast<size_t>(drop * co),
                                                  static_cast<size_t>(fresh - drop), co);
                pushed += static_cast<int64_t>(fitted);
                if (fitted < static_cast<size_t>(fresh - drop))
                    f.output_drops.fetch_add(fresh - drop - static_cast<int64_t>(fitted));
                continue;
            }
        }
        const size_t fitted = push_frames(e.playback, frames.data(), converted.size(), co);
        pushed += static_cast<int64_t>(fitted);
        if (fitted < converted.size()) f.output_drops.fetch_add(static_cast<int64_t>(converted.size() - fitted));
    }
}

}  // namespace kt_tool
