// `kaltrane live`: a microphone through the library's live stream to a speaker.
//
// run_live is five steps: open the devices, start the stream, watch it (status line and keys),
// stop everything in order, and one report, printed as text or JSON. The audio itself moves in
// live_engine.cpp; the keys are live_keys.cpp.
#include "live.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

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
#include <string>
#include <thread>
#include <vector>

#include "audio_device.h"
#include "json.h"
#include "kaltrane.h"
#include "live_engine.h"
#include "live_keys.h"
#include "pulse_devices.h"
#include "stream_feed.h"
#include "stream_stages_flags.h"
#include "tool_common.h"
#include "virtual_mic.h"
#include "wav_io.h"

namespace kt_tool {

namespace {

// What a preset sets; each flag of its own overrides its part. Measured on the paced PulseAudio
// rig on two cores of a 15-core EPYC shared with other builds (bench/LIVE_RESULTS.md): with low's
// windows the full-size network's seamless stream took 48.8 ms (fp32) and 28.8 ms (int8) p50 per
// 80 ms chunk, 73 and 43 ms p95, and ran 60 s without an underrun at 210 and 178 ms mouth to
// ear; balanced's 200 ms chunks took 76 and 46 ms, safe's 400 ms 145 and 66 ms. The spreads
// (p95 - p50) are between those of the reference models and the full-size network's fp32; each
// run then follows its own.
struct preset {
    const char *name;
    int chunk_ms;            // neural; DSP keeps its 20 ms
    double context_ms;       // seamless neural: earlier input in each window
    double crossfade_ms;     // seamless neural: overlap of consecutive windows
    double sola_ms;          // seamless neural: alignment search before the crossfade
    double device_latency_ms;
    // Late chunks come this much after a typical one (p95 - p50 of chunk times): the jitter
    // buffer's start, until the run has measured its own.
    double spread_ms;
};
constexpr preset PRESETS[] = {
    // 10 ms devices ran through PulseAudio without an underrun even with two busy threads per
    // core (DSP mode); the short crossfade and search keep the joins as smooth as at 20 and 5.
    {"low", 80, 100.0, 10.0, 3.0, 10.0, 10.0},
    // The stream's own defaults; 30 ms devices leave room on a busy machine.
    {"balanced", 200, 100.0, 20.0, 5.0, 30.0, 25.0},
    // Long chunks for a slow or crowded machine: time to spare per chunk, wide buffers.
    {"safe", 400, 100.0, 20.0, 5.0, 60.0, 80.0},
};
// On top of the device's buffer (the callback takes a whole one at a time) and the spread.
constexpr double JITTER_MARGIN_MS = 10.0;

// A device that delivers this much more audio than the wall clock allows is not paced.
constexpr double UNPACED_FACTOR = 2.0;
constexpr double UNPACED_SLACK_S = 0.5;
constexpr double STALL_SECONDS = 2.0;
constexpr int MAX_RESTARTS = 3;
constexpr double RESTART_AFTER_S = 1.0;  // without a single captured frame
constexpr auto STATUS_PERIOD = std::chrono::milliseconds(100);
constexpr auto POLL_PERIOD = std::chrono::milliseconds(20);
constexpr double PEAK_HOLD_S = 1.5;
constexpr int METER_WIDTH = 12;        // characters
constexpr double METER_FLOOR_DB = -60.0;
constexpr double CLIP_DB = -0.1;        // a peak this close to full scale lights the clip mark

using steady = std::chrono::steady_clock;

double ms_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::atomic<int> g_interrupts{0};

extern "C" void on_interrupt(int) {
    // The first Ctrl-C stops cleanly; a second one leaves at once.
    if (g_interrupts.fetch_add(1) >= 1) {
        restore_terminal_in_handler();
        _exit(130);
    }
}

const preset &find_preset(const std::string &name) {
    for (const preset &p : PRESETS)
        if (name == p.name) return p;
    return PRESETS[1];
}

std::string format_db(double db) {
    if (!std::isfinite(db) || db < -99.0) return "  -inf";
    char buf[32];
    snprintf(buf, sizeof buf, "%6.1f", db);
    return buf;
}

// --- 1. the devices ------------------------------------------------------------------------------

struct live_devices {
    device_info in, out;
    virtual_mic vmic;  // removed when this goes
    double latency_s = 0.0;
    stream_format format;
    duplex_stream stream;
    std::unique_ptr<engine> eng;

    engine_slot slot;

    bool open(std::string &error) { return stream.open(in, out, latency_s, 0, audio_callback, &slot, format, error); }
};

// The sound server's virtual microphone or the named devices, then the duplex stream; the
// callback's state is made once the stream has said its format (PortAudio calls nothing until
// the start).
bool open_devices(const live_options &o, bool json, double latency_ms, live_devices &d, std::string &error) {
    if (o.virtual_mic_option && o.virtual_mic_option->count() > 0) {
        if (!o.output.empty()) {
            error = "--virtual-mic plays into its own sink: leave out --output";
            return false;
        }
        if (!d.vmic.create(o.virtual_mic.empty() ? "kaltrane" : o.virtual_mic, error) ||
            !route_output_to_sink(d.vmic.sink_name(), d.out, error))
            return false;
        if (!json)
            fprintf(stderr, "kaltrane: virtual microphone \"%s\": pick it as the microphone in the other program\n",
                    d.vmic.source_name().c_str());
    } else if (!resolve_device(o.output, false, d.out, error)) {
        return false;
    }
    if (!resolve_device(o.input, true, d.in, error)) return false;
    d.latency_s = latency_ms / 1000.0;
    if (!d.open(error)) return false;
    d.eng = std::make_unique<engine>(d.format, !o.record.empty());
    d.slot.e = d.eng.get();
    return true;
}

// --- 2. the stream -------------------------------------------------------------------------------

struct stream_facts {
    std::string options;  // what the stream was started with
    std::string reply;    // its start reply, kept for the report (the library reuses its buffer)
    int chunk = 0;        // samples
    // Output sample n is input sample n minus this: every stage's delay (the denoiser's and the
    // pitch shifter's included) on top of the seamless start-up delay.
    int delay = 0;
    int stage_delay = 0;  // the denoiser's and the pitch shifter's part, which the stop statistics leave out
};

bool start_stream(const live_options &o, const preset &p, bool dsp, const std::string &voice, stream_facts &facts,
                  std::string &error) {
    json_object options;
    options.add_text("mode", dsp ? "dsp" : "neural");
    if (o.latency_ms > 0) options.add_int("latency_ms", o.latency_ms);
    else if (!dsp) options.add_int("latency_ms", p.chunk_ms);
    if (!o.chunked) {
        options.add_bool("seamless", true);
        if (!dsp) {
            options.add_number("context_ms", o.context_ms >= 0 ? o.context_ms : p.context_ms);
            options.add_number("crossfade_ms", o.crossfade_ms >= 0 ? o.crossfade_ms : p.crossfade_ms);
            options.add_number("sola_ms", o.sola_ms >= 0 ? o.sola_ms : p.sola_ms);
        }
    }
    if (o.pitch != 0.0) options.add_number("pitch_semitones", o.pitch);
    add_stage_options(options, o.stages);
    // The extended statistics count the chunks that failed or were cut.
    facts.options = options.add_text("stats", "extended").text();

    // The stream says how long its chunks are and how far it delays its output.
    const char *reply = nullptr;
    if (kaltrane_rt_start_ex(voice.empty() ? nullptr : voice.c_str(), facts.options.c_str(), &reply) != 0) {
        error = kaltrane_last_error();
        return false;
    }
    // A copy before anything else: the stop below would overwrite the reply with its statistics.
    facts.reply = reply ? reply : "";
    const json_doc doc(facts.reply);
    yyjson_val *r = doc.root();
    facts.chunk = static_cast<int>(reply_number(r, "chunk_samples"));
    const int converter_delay = static_cast<int>(reply_number(r, "delay_samples"));
    facts.delay = static_cast<int>(reply_number(yyjson_obj_get(r, "latency"), "delay_samples", converter_delay));
    facts.stage_delay = std::max(0, facts.delay - converter_delay);
    if (facts.chunk <= 0 || !reply_bool(r, "options_parsed") || !reply_texts(r, "unknown_keys").empty() ||
        !reply_texts(r, "ignored_keys").empty()) {
        error = "the stream did not take the options " + facts.options + ": " +
                (facts.reply.empty() ? std::string("no reply") : facts.reply);
        kaltrane_rt_stop(nullptr);
        return false;
    }
    if (const std::string differ = stage_mismatch(r, o.stages); !differ.empty()) {
        error = differ + ": " + facts.reply;
        kaltrane_rt_stop(nullptr);
        return false;
    }
    return true;
}

// --- 3. watching it ------------------------------------------------------------------------------

// A level bar: '#' up to the RMS level, '|' at the held peak, '!' there when it is at full scale.
std::string meter(double rms_db, double peak_db) {
    const auto cells = [](double db) {
        if (!std::isfinite(db)) return 0;
        const double f = std::clamp((db - METER_FLOOR_DB) / -METER_FLOOR_DB, 0.0, 1.0);
        return static_cast<int>(std::lround(f * METER_WIDTH));
    };
    std::string bar(METER_WIDTH, ' ');
    std::fill(bar.begin(), bar.begin() + cells(rms_db), '#');
    const int at = cells(peak_db);
    if (at > 0) bar[static_cast<size_t>(at - 1)] = peak_db >= CLIP_DB ? '!' : '|';
    return "[" + bar + "]";
}

// The highest peak of the last PEAK_HOLD_S, as a meter shows it.
struct peak_hold {
    double db = -INFINITY;
    steady::time_point at{};
    double update(double peak_db, steady::time_point now) {
        if (peak_db >= db || std::chrono::duration<double>(now - at).count() > PEAK_HOLD_S) {
            db = peak_db;
            at = now;
        }
        return db;
    }
};

struct run_state {
    std::string device_failure;
    steady::time_point started;
    int key_changes = 0, key_refusals = 0;
    bool quit_by_key = false;
    std::string last_change;  // shown on the status line
};

struct live_run {
    const live_options &o;
    live_devices &dev;
    feed_state &feed;
    live_controls controls;
    bool status = false;  // a status line and keys: a terminal, not --json
    std::vector<int16_t> recording;
    std::vector<float> record_piece = std::vector<float>(8192);

    void drain_record() {
        for (size_t n; (n = dev.eng->recorded.pop(record_piece.data(), record_piece.size())) > 0;)
            for (size_t i = 0; i < n; ++i) recording.push_back(sample_to_int16(record_piece[i]));
    }
};

void apply_key(live_run &run, run_state &st, int key) {
    const key_action a = on_key(run.controls, key);
    if (a.quit) {
        st.quit_by_key = true;
        return;
    }
    if (a.options.empty()) return;
    const set_function set = stream_setter();
    if (!set) {
        ++st.key_refusals;
        st.last_change = a.shown + ": not in this library";
    } else if (set(a.options.c_str()) != 0) {
        ++st.key_refusals;
        st.last_change = a.shown + ": " + kaltrane_last_error();
    } else {
        ++st.key_changes;
        run.controls = a.after;
        st.last_change = a.shown;
    }
}

void draw_status(live_run &run, run_state &st, double audio_s, peak_hold &in_hold, peak_hold &out_hold,
                 steady::time_point now) {
    engine &e = *run.dev.eng;
    feed_state &f = run.feed;
    const double in_rms = f.input_level.take_dbfs(), out_rms = f.output_level.take_dbfs();
    const double in_peak = in_hold.update(f.input_level.take_peak_dbfs(), now);
    const double out_peak = out_hold.update(f.output_level.take_peak_dbfs(), now);
    const int64_t lat = e.latency_us.load();
    char latency[32] = "  -- ms";
    if (lat >= 0) snprintf(latency, sizeof latency, "%4.0f ms", static_cast<double>(lat) / 1000.0);
    const double dropped_ms = 1000.0 * static_cast<double>(f.overload_output_frames.load()) / e.format.rate +
                              static_cast<double>(f.overload_input_samples.load()) / SAMPLES_PER_MS;
    fprintf(stderr, "\r%6.1f s in %s%s out %s%s clip %lld  %s  underruns %lld  dropped %.0f ms%s%s\033[K", audio_s,
            meter(in_rms, in_peak).c_str(), format_db(in_rms).c_str(), meter(out_rms, out_peak).c_str(),
            format_db(out_rms).c_str(), static_cast<long long>(f.clipped.load()), latency,
            static_cast<long long>(e.underruns.load()), dropped_ms, st.last_change.empty() ? "" : "  ",
            st.last_change.c_str());
    fflush(stderr);
}

// Until --seconds of input, Ctrl-C, q, or a device that fails; restarts a stream that never
// started (PortAudio's ALSA stream through PulseAudio now and then fails at its very start: a
// latency query before the server has answered ends its thread; opening it again helps).
void monitor(live_run &run, run_state &st, terminal_keys &keys) {
    live_devices &d = run.dev;
    engine &e = *d.eng;
    std::string error;
    st.started = steady::now();
    if (!d.stream.start(error)) {
        st.device_failure = error;
        return;
    }
    int restarts = 0;
    auto last_status = st.started, last_progress = st.started;
    int64_t last_frames = 0;
    peak_hold in_hold, out_hold;
    for (;;) {
        std::this_thread::sleep_for(POLL_PERIOD);
        run.drain_record();
        const auto now = steady::now();
        const double wall_s = ms_between(st.started, now) / 1000.0;
        const int64_t frames = e.frames_in.load();
        const double audio_s = static_cast<double>(frames) / d.format.rate;
        if (frames == 0 && restarts < MAX_RESTARTS &&
            (!d.stream.active() || wall_s > RESTART_AFTER_S + 4.0 * d.latency_s)) {
            ++restarts;
            const stream_format before = d.format;
            d.stream.close();
            e.callbacks = 0;
            e.frames_out = 0;
            e.max_callback_frames = 0;
            if (!d.open(error) || d.format.rate != before.rate || d.format.input_channels != before.input_channels ||
                d.format.output_channels != before.output_channels || d.format.int16 != before.int16 ||
                !d.stream.start(error)) {
                st.device_failure = error.empty() ? "the audio devices could not be opened again" : error;
                return;
            }
            st.started = last_status = last_progress = steady::now();
            continue;
        }
        if (frames != last_frames) {
            last_frames = frames;
            last_progress = now;
        }
        // Pace first: an unpaced device delivers any --seconds at once.
        const double played_s = static_cast<double>(e.frames_out.load()) / d.format.rate;
        const bool input_fast = audio_s > UNPACED_FACTOR * wall_s + UNPACED_SLACK_S;
        if (input_fast || played_s > UNPACED_FACTOR * wall_s + UNPACED_SLACK_S) {
            char buf[320];
            snprintf(buf, sizeof buf,
                     "\"%s\" %s audio faster than real time (%.1f s of audio in %.1f s): not a paced sound device, "
                     "so nothing can be heard or timed through it",
                     (input_fast ? d.in : d.out).name.c_str(), input_fast ? "delivers" : "takes",
                     input_fast ? audio_s : played_s, wall_s);
            st.device_failure = buf;
            return;
        }
        if (g_interrupts.load() > 0) return;
        if (run.o.seconds > 0 && audio_s >= run.o.seconds) return;
        if (ms_between(last_progress, now) / 1000.0 > STALL_SECONDS + 4.0 * d.latency_s) {
            char buf[256];
            snprintf(buf, sizeof buf,
                     "\"%s\" stopped delivering audio (nothing for %.1f s after %.2f s); a larger --device-latency "
                     "may help",
                     d.in.name.c_str(), ms_between(last_progress, now) / 1000.0, audio_s);
            st.device_failure = buf;
            return;
        }
        for (int key; (key = keys.read_key()) >= 0;) apply_key(run, st, key);
        if (st.quit_by_key) return;
        if (run.status && now - last_status >= STATUS_PERIOD) {
            last_status = now;
            draw_status(run, st, audio_s, in_hold, out_hold, now);
        }
    }
}

// --- 4. the stop ---------------------------------------------------------------------------------

// The microphone first, then the library (what it still holds comes out), then the speaker once
// the jitter buffer has played out. Returns the library's statistics.
std::string stop_all(live_run &run, run_state &st, std::thread &input_thread, std::thread &output_thread) {
    live_devices &d = run.dev;
    engine &e = *d.eng;
    e.capturing.store(false, std::memory_order_release);
    input_thread.join();
    const char *stats_text = nullptr;
    kaltrane_rt_stop(&stats_text);
    std::string stats = stats_text ? stats_text : "";
    run.feed.library_stopped.store(true, std::memory_order_release);
    output_thread.join();
    if (st.device_failure.empty()) {
        const double left_s = static_cast<double>(e.playback.readable()) / d.format.output_channels / d.format.rate;
        const auto drain_deadline =
            steady::now() + std::chrono::milliseconds(static_cast<int64_t>(1000.0 * (left_s + 2.0 * d.latency_s + 1.0)));
        while (e.playback.readable() > 0 && steady::now() < drain_deadline && g_interrupts.load() < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            run.drain_record();
        }
        // What the device holds: its own latency, then one more buffer.
        std::this_thread::sleep_for(std::chrono::duration<double>(d.format.output_latency_s + 0.05));
    }
    d.stream.close();
    run.drain_record();
    return stats;
}

// --- 5. the report -------------------------------------------------------------------------------

struct live_report {
    std::string input_device, output_device, host_api, voice, preset, record;
    stream_format format;
    bool dsp = false, seamless = true;
    double chunk_ms = 0, captured_s = 0, total_s = 0, latency_ms = NAN, latency_max_ms = NAN, expected_ms = 0;
    double in_ms = 0, out_ms = 0, jitter_ms = 0, jitter_final_ms = 0, stream_delay_ms = 0;
    double stage_delay_ms = 0;  // denoiser and pitch shifter, a part of stream_delay_ms
    double chunk_mean = 0, chunk_median = 0, chunk_p95 = 0, underrun_ms = 0, record_s = 0;
    double input_dbfs = 0, output_dbfs = 0, input_gain_db = 0, output_gain_db = 0;
    double library_avg_ms = 0;
    bool library_realtime = false;
    int64_t underruns = 0, input_drops = 0, output_drops = 0, library_drops = 0, callbacks = 0, max_callback_frames = 0;
    int64_t overloads = 0, clipped = 0;
    double overload_output_ms = 0, overload_input_ms = 0;
    long long passed = 0, empty = 0, capped = 0, lost = 0;
    std::string last_chunk_error;
    int key_changes = 0, key_refusals = 0;
    bool quit_by_key = false;
    std::string stats_json, start_json;

    void print_json() const;
    void print_text() const;
};

live_report make_report(const live_run &run, const run_state &st, const stream_facts &facts, const std::string &voice,
                        bool dsp, std::string stats_json) {
    const live_devices &d = run.dev;
    const engine &e = *d.eng;
    const feed_state &f = run.feed;
    live_report r;
    r.input_device = d.in.name;
    r.output_device = d.out.name;
    r.host_api = d.in.host_api;
    r.format = d.format;
    r.dsp = dsp;
    r.seamless = !run.o.chunked;
    r.voice = voice;
    r.preset = run.o.preset;
    r.record = run.o.record;
    r.captured_s = static_cast<double>(e.frames_in.load()) / d.format.rate;
    r.total_s = ms_between(st.started, steady::now()) / 1000.0;

    const json_doc stats_doc(stats_json);
    yyjson_val *stats = stats_doc.root();
    // The stream counts its faulty chunks by cause; the latest one's message says why.
    const auto count = [&stats](const char *key) { return static_cast<long long>(reply_number(stats, key)); };
    r.passed = count("passed_through_chunks");
    r.empty = count("empty_chunks");
    r.capped = count("capped_chunks");
    r.lost = count("lost_output_frames");
    r.last_chunk_error = reply_text(stats, "last_chunk_error", "");
    r.library_drops = static_cast<int64_t>(reply_number(stats, "dropped_frames"));
    r.library_avg_ms = reply_number(stats, "avg_latency_ms");
    r.library_realtime = reply_bool(stats, "realtime");
    // The stream's own delay as its statistics give it, in place of the one assumed so far.
    // Its statistics count the converter's delay alone; the denoiser and pitch shifter add theirs.
    r.stream_delay_ms =
        (reply_number(stats, "delay_frames", facts.delay - facts.stage_delay) + facts.stage_delay) / SAMPLES_PER_MS;
    r.stage_delay_ms = facts.stage_delay / SAMPLES_PER_MS;
    const double delay_fix_ms = r.stream_delay_ms - static_cast<double>(facts.delay) / SAMPLES_PER_MS;
    const int64_t lat_n = e.latency_count.load();
    if (lat_n > 0) {
        r.latency_ms = static_cast<double>(e.latency_sum_us.load()) / static_cast<double>(lat_n) / 1000.0 + delay_fix_ms;
        r.latency_max_ms = static_cast<double>(e.latency_max_us.load()) / 1000.0 + delay_fix_ms;
    }
    for (const double v : f.chunk_ms) r.chunk_mean += v;
    if (!f.chunk_ms.empty()) r.chunk_mean /= static_cast<double>(f.chunk_ms.size());
    r.chunk_p95 = percentile(f.chunk_ms, 0.95);
    r.chunk_median = percentile(f.chunk_ms, 0.5);
    r.chunk_ms = static_cast<double>(facts.chunk) / SAMPLES_PER_MS;
    r.in_ms = d.format.input_latency_s * 1000.0;
    r.out_ms = d.format.output_latency_s * 1000.0;
    r.jitter_ms = 1000.0 * static_cast<double>(e.prefill_frames.load()) / d.format.rate;
    if (e.prefill_frames.load() == 0) r.jitter_ms = f.settings.jitter_ms;
    r.jitter_final_ms = 1000.0 * static_cast<double>(f.jitter_target_frames.load()) / d.format.rate;
    // Where the time goes: the devices as PortAudio reports them, a whole chunk gathered, the
    // silence held in hand and the time a chunk takes to come back.
    r.expected_ms = r.in_ms + r.out_ms + r.chunk_ms + r.jitter_final_ms + r.chunk_median + r.stream_delay_ms;
    r.underruns = e.underruns.load();
    r.underrun_ms = 1000.0 * static_cast<double>(e.underrun_frames.load()) / d.format.rate;
    r.input_drops = e.input_drops.load();
    r.output_drops = f.output_drops.load();
    r.overloads = f.overloads.load();
    r.overload_output_ms = 1000.0 * static_cast<double>(f.overload_output_frames.load()) / d.format.rate;
    r.overload_input_ms = static_cast<double>(f.overload_input_samples.load()) / SAMPLES_PER_MS;
    r.clipped = f.clipped.load();
    r.input_dbfs = f.input_level.total_dbfs();
    r.output_dbfs = f.output_level.total_dbfs();
    // The gains the stream took, as its start reply says.
    const json_doc started(facts.reply);
    yyjson_val *applied = yyjson_obj_get(started.root(), "options");
    r.input_gain_db = reply_number(applied, "input_gain_db");
    r.output_gain_db = reply_number(applied, "output_gain_db");
    r.start_json = facts.reply;
    r.callbacks = e.callbacks.load();
    r.max_callback_frames = e.max_callback_frames.load();
    r.record_s = static_cast<double>(run.recording.size()) / d.format.rate;
    r.key_changes = st.key_changes;
    r.key_refusals = st.key_refusals;
    r.quit_by_key = st.quit_by_key;
    r.stats_json = std::move(stats_json);
    return r;
}

void live_report::print_json() const {
    json_object out;
    out.add_text("input_device", input_device).add_text("output_device", output_device);
    out.add_text("host_api", host_api).add_int("device_rate", format.rate);
    out.add_int("input_channels", format.input_channels).add_int("output_channels", format.output_channels);
    out.add_text("sample_format", format.int16 ? "int16" : "float32").add_text("mode", dsp ? "dsp" : "neural");
    out.add_bool("seamless", seamless).add_text("voice", voice.empty() ? "female" : voice);
    out.add_text("preset", preset);
    out.add_fixed("chunk_ms", chunk_ms, 3).add_fixed("captured_s", captured_s, 3).add_fixed("total_s", total_s, 3);
    out.add_fixed("latency_ms", latency_ms, 3).add_fixed("latency_max_ms", latency_max_ms, 3);
    out.add_fixed("expected_latency_ms", expected_ms, 3).add_fixed("device_input_latency_ms", in_ms, 3);
    out.add_fixed("device_output_latency_ms", out_ms, 3).add_fixed("jitter_buffer_ms", jitter_ms, 3);
    out.add_fixed("jitter_target_ms", jitter_final_ms, 3);
    out.add_fixed("stream_delay_ms", stream_delay_ms, 3).add_fixed("chunk_time_ms", chunk_mean, 3);
    out.add_fixed("chunk_time_median_ms", chunk_median, 3).add_fixed("chunk_time_p95_ms", chunk_p95, 3);
    out.add_int("underruns", underruns).add_fixed("underrun_ms", underrun_ms, 3);
    out.add_int("input_drops", input_drops).add_int("output_drops", output_drops);
    out.add_int("overloads", overloads).add_fixed("overload_dropped_output_ms", overload_output_ms, 3);
    out.add_fixed("overload_skipped_input_ms", overload_input_ms, 3);
    out.add_fixed("input_dbfs", input_dbfs, 3).add_fixed("output_dbfs", output_dbfs, 3);
    out.add_number("input_gain_db", input_gain_db).add_number("output_gain_db", output_gain_db);
    out.add_int("clipped_samples", clipped);
    out.add_int("key_changes", key_changes).add_int("key_refusals", key_refusals).add_bool("quit_by_key", quit_by_key);
    out.add_int("callbacks", callbacks).add_int("max_callback_frames", max_callback_frames);
    if (!record.empty()) out.add_text("record", record).add_fixed("record_s", record_s, 3);
    // What ran and the delay of each stage, from the start reply.
    const json_doc started(start_json);
    out.add_object("stages", stages_report(started.root()));
    out.add_value("latency", yyjson_obj_get(started.root(), "latency"));
    out.add_fixed("stage_delay_ms", stage_delay_ms, 3);
    printf("%s\n", out.add_json("stream", stats_json).text().c_str());
}

void live_report::print_text() const {
    char buf[512];
    printf("live %s -> %s (%s)\n", input_device.c_str(), output_device.c_str(), host_api.c_str());
    snprintf(buf, sizeof buf, "%s, %s mode, %.0f ms chunks%s, preset %s",
             voice.empty() ? "female (the default)" : voice.c_str(), dsp ? "DSP" : "neural", chunk_ms,
             seamless ? "" : ", chunked", preset.c_str());
    row("voice", buf);
    snprintf(buf, sizeof buf, "%d Hz %s / %s, %s%s", format.rate, channels_text(format.input_channels).c_str(),
             channels_text(format.output_channels).c_str(), format.int16 ? "16-bit" : "float",
             format.rate == STREAM_RATE && format.input_channels == 1 && format.output_channels == 1
                 ? ""
                 : ", converted to and from 16000 Hz mono");
    row("devices", buf);
    snprintf(buf, sizeof buf, "%.2f s of microphone input (%.2f s in all)%s", captured_s, total_s,
             quit_by_key ? ", ended with q" : "");
    row("ran", buf);
    if (std::isfinite(latency_ms))
        snprintf(buf, sizeof buf,
                 "%.0f ms mouth to ear, measured (at most %.0f ms); made of devices %.0f + %.0f ms, chunk %.0f ms, "
                 "jitter buffer %.0f ms (at the end %.0f ms), processing %.1f ms, stream delay %.0f ms (stages %.0f ms)",
                 latency_ms, latency_max_ms, in_ms, out_ms, chunk_ms, jitter_ms, jitter_final_ms, chunk_median,
                 stream_delay_ms, stage_delay_ms);
    else snprintf(buf, sizeof buf, "not measured (nothing converted reached the speaker)");
    row("latency", buf);
    snprintf(buf, sizeof buf, "%.1f ms mean, %.1f ms p95 from a chunk's last sample to its output; library: %.2f ms, real-time: %s",
             chunk_mean, chunk_p95, library_avg_ms, library_realtime ? "yes" : "no");
    row("chunk time", buf);
    // The gains and the clipped samples follow in the stage rows, which stream prints too.
    snprintf(buf, sizeof buf, "input %s dBFS, output %s dBFS (RMS)", format_db(input_dbfs).c_str(),
             format_db(output_dbfs).c_str());
    row("levels", buf);
    {
        const json_doc started(start_json), stats(stats_json);
        print_stage_rows(started.root(), stats.root());
    }
    snprintf(buf, sizeof buf, "%lld (%.0f ms of silence played)", static_cast<long long>(underruns), underrun_ms);
    row("underruns", buf);
    snprintf(buf, sizeof buf, "%lld times back to the target latency: %.0f ms of converted voice dropped, %.0f ms of input skipped",
             static_cast<long long>(overloads), overload_output_ms, overload_input_ms);
    row("overload", buf);
    snprintf(buf, sizeof buf, "%lld samples (microphone %lld, speaker %lld, stream %lld)",
             static_cast<long long>(input_drops + output_drops + library_drops), static_cast<long long>(input_drops),
             static_cast<long long>(output_drops), static_cast<long long>(library_drops));
    row("dropped", buf);
    snprintf(buf, sizeof buf, "%lld passed through, %lld empty, %lld cut to 2 x chunk; %lld output samples lost",
             passed, empty, capped, lost);
    row("faults", buf);
    if (key_changes + key_refusals > 0) {
        snprintf(buf, sizeof buf, "%d changes applied, %d refused", key_changes, key_refusals);
        row("keys", buf);
    }
    if (!record.empty()) {
        snprintf(buf, sizeof buf, "%s (%.2f s, %d Hz mono)", record.c_str(), record_s, format.rate);
        row("recorded", buf);
    }
}

// KALTRANE_LIVE_TEST_STALL=N:MS, for the tests of the overload handling.
void read_stall_hook(feed_settings &s) {
    const char *hook = getenv("KALTRANE_LIVE_TEST_STALL");
    long long chunk = -1;
    int ms = 0;
    if (hook && sscanf(hook, "%lld:%d", &chunk, &ms) == 2 && chunk >= 0 && ms > 0) {
        s.stall_chunk = chunk;
        s.stall_ms = ms;
    }
}

}  // namespace

CLI::App *add_live_command(CLI::App &app, live_options &o) {
    CLI::App *live = app.add_subcommand("live", "Convert the microphone live and play it on the speaker (Ctrl-C stops)");
    live->add_option("--voice", o.voice, "Target voice (default: female, or custom with --clone)")->type_name("NAME");
    live->add_option("--clone", o.clone, "First learn the custom voice from this clip, then speak with it")
        ->type_name("REF.wav");
    live->add_option("--mode", o.mode, "neural: the networks; dsp: cheap effects, 20 ms chunks")
        ->check(CLI::IsMember({"neural", "dsp"}))
        ->capture_default_str();
    live->add_option("--preset", o.preset,
                     "low: 80 ms chunks, 10 ms devices; balanced: 200 ms, 30 ms; safe: 400 ms, 60 ms (each sets chunk, "
                     "context, crossfade, SOLA, device latency and jitter buffer; their own flags override)")
        ->check(CLI::IsMember({"low", "balanced", "safe"}))
        ->capture_default_str();
    live->add_option("--latency-ms", o.latency_ms, "Chunk length in ms (default: the preset's; DSP 20)")
        ->check(CLI::Range(KALTRANE_MIN_CHUNK_MS, KALTRANE_MAX_CHUNK_MS))
        ->type_name("N");
    live->add_option("--context-ms", o.context_ms, "Seamless neural: earlier input in each window, ms (default: the preset's)")
        ->check(number_range(0.0, 1000.0))
        ->type_name("MS");
    live->add_option("--crossfade-ms", o.crossfade_ms, "Seamless neural: crossfade of the joins, ms (default: the preset's)")
        ->check(number_range(0.0, 50.0))
        ->type_name("MS");
    live->add_option("--sola-ms", o.sola_ms, "Seamless neural: alignment search at the joins, ms (default: the preset's)")
        ->check(number_range(0.0, 20.0))
        ->type_name("MS");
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
    live->add_option("--seconds", o.seconds, "Stop after this much input (default: at Ctrl-C or q)")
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
    add_stage_flags(live, o.stages);
    live->add_flag("--chunked", o.chunked, "Plain chunks, converted one by one, instead of the seamless stream");
    live->add_flag("--int8", o.int8, "Run the int8 converter (openvoice_converter.int8.onnx, from make_bench_network.py export --int8): faster where the CPU has fast int8 arithmetic");
    live->add_option("--device-latency", o.device_latency_ms,
                     "Suggested latency of the sound devices in ms (default: the preset's; lower risks dropouts)")
        ->check(finite_number)
        ->check(number_range(1.0, 2000.0))
        ->type_name("MS");
    live->add_option("--jitter-ms", o.jitter_ms,
                     "Silence held in hand for late chunks, in ms, fixed (default: the device's buffer and the spread "
                     "of chunk times, measured as it runs)")
        ->check(finite_number)
        ->check(number_range(0.0, 2000.0))
        ->type_name("MS");
    live->add_flag("--keep-latency", o.keep_latency,
                   "After an overload keep the extra latency instead of dropping back to the target");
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
    const preset &p = find_preset(o.preset);

    // From here on a Ctrl-C stops the run at its first look (a stop before any audio when it
    // comes during the set-up), so that what the run made on the sound server is removed.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    struct sigaction old_int {}, old_term {};
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    struct restore_signals {
        struct sigaction i, t;
        ~restore_signals() {
            sigaction(SIGINT, &i, nullptr);
            sigaction(SIGTERM, &t, nullptr);
        }
    } restore{old_int, old_term};

    // 1. The devices first: a wrong name should not wait for the models.
    std::string error;
    live_devices dev;
    if (!open_devices(o, json, o.device_latency_ms > 0 ? o.device_latency_ms : p.device_latency_ms, dev, error))
        return fail(error);

    library lib(global, stream_init_options(o.int8));
    if (!lib.ok()) return lib.fail_init();
    // "none" in DSP mode plays the microphone unchanged, which is worth having (to hear the
    // devices alone); any other unknown name is a typo, which the library would take quietly.
    const bool passthrough = dsp && strcasecmp(voice.c_str(), "none") == 0;
    if (!voice.empty() && !passthrough && strcasecmp(voice.c_str(), "custom") != 0 && !lib.has_voice(voice))
        return fail("no voice named \"" + voice + "\" (voices: " + join(reply_texts(lib.info(), "voices")) +
                    "; custom with --clone; none in DSP mode passes the audio through)");
    if (!o.clone.empty() && !clone_and_report(o.clone, json))
        return fail(about(o.clone, kaltrane_last_error(), kaltrane_last_error_code()));

    // 2. The stream.
    stream_facts facts;
    if (!start_stream(o, p, dsp, voice, facts, error)) return fail(error);
    feed_settings settings;
    settings.chunk_samples = facts.chunk;
    settings.assumed_delay = facts.delay;
    // Silence in hand for late chunks: a device buffer (the callback takes a whole one at a
    // time) and a margin, plus how much later than a typical chunk a late one comes: the preset's
    // measured figure at first, then this run's own.
    const stream_format &format = dev.format;
    settings.jitter_base_ms = std::max(format.input_latency_s, format.output_latency_s) * 1000.0 + JITTER_MARGIN_MS;
    settings.jitter_fixed = o.jitter_ms >= 0;
    settings.jitter_ms = settings.jitter_fixed ? o.jitter_ms : settings.jitter_base_ms + (dsp ? 0.0 : p.spread_ms);
    settings.overload_drop = !o.keep_latency;
    read_stall_hook(settings);
    dev.eng->stream_delay_samples.store(facts.delay);
    feed_state feed(settings);

    live_run run{o, dev, feed, {}, !json && isatty(STDERR_FILENO), {}};
    for (const std::string &v : reply_texts(lib.info(), "voices")) run.controls.voices.push_back(v);
    if (!o.clone.empty()) run.controls.voices.push_back("custom");
    const std::string current = voice.empty() ? "female" : voice;
    for (size_t i = 0; i < run.controls.voices.size(); ++i)
        if (strcasecmp(run.controls.voices[i].c_str(), current.c_str()) == 0) run.controls.voice = i;
    run.controls.pitch = o.pitch;
    run.controls.bypass = o.stages.bypass;
    run.controls.gate = o.stages.gate;
    run.controls.gate_db = o.stages.gate_db;
    // Keys with the status line only: a --json run is read by a program.
    terminal_keys keys(!json);
    if (keys.active()) fprintf(stderr, "kaltrane: %s\n", keys_help());

    std::thread input_thread(feed_input, std::ref(*dev.eng), std::ref(feed));
    std::thread output_thread(feed_output, std::ref(*dev.eng), std::ref(feed));

    // 3. Watching it, 4. the stop.
    run_state st;
    monitor(run, st, keys);
    if (run.status) fprintf(stderr, "\r\033[K");
    const std::string stats = stop_all(run, st, input_thread, output_thread);
    if (!st.device_failure.empty()) return fail(st.device_failure);
    if (!o.record.empty() && !write_wav16(o.record, run.recording, format.rate, error)) return fail(error);

    // 5. The report.
    const live_report report = make_report(run, st, facts, voice, dsp, stats);
    if (report.passed + report.empty + report.capped > 0)
        fprintf(stderr,
                "kaltrane: warning: chunks passed through unconverted: %lld, gave no output: %lld, cut to twice "
                "their length: %lld (latest: %s)\n",
                report.passed, report.empty, report.capped, report.last_chunk_error.c_str());
    if (json) report.print_json();
    else report.print_text();
    return EXIT_SUCCESS;
}

}  // namespace kt_tool
