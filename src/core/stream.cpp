// The live stream: the exported functions over the one rt_stream object, its worker, and the
// replies of its start and stop.
#include "stream.h"

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "heap_ptr.h"
#include "kaltrane.h"
#include "reply.h"
#include "sizes.h"
#include "state.h"
#include "voices.h"

namespace kt {

namespace {

// Where the stream's buffers come from (see rt_alloc): malloc, or a test's failing allocator.
std::atomic<void *(*)(size_t)> g_rt_alloc{malloc};

constexpr size_t RING_BYTES = sizeof(int16_t) * RING_CAPACITY;
constexpr long NS_PER_S = 1000000000;
constexpr long NS_PER_MS = 1000000;
// The worker's timed wait: 20 ms, the length of a DSP chunk. It bounds how late the worker sees
// a stop whose signal it missed. A read waits as long by default.
constexpr int WORKER_WAIT_MS = 20;
// The default reply's "realtime" verdict: the mean conversion time per chunk below this, in ms,
// whatever the chunk (DSP streams always pass). The figure was set for the default 200 ms neural
// chunk and is kept fixed so that the verdict means the same for every stream, as kaltrane.h
// publishes it; "keeps_up" of the extended statistics compares with the chunk's own length.
constexpr double REALTIME_LIMIT_MS = 80.0;
// The last-chunk message of a chunk that was cut: no failure, so the last-error text stays.
constexpr const char *CAPPED_CHUNK_MESSAGE = "Converted chunk was longer than twice its input and was cut";

// An absolute deadline ms ahead (at most 999) on CLOCK_REALTIME, the clock of default condition
// variables.
timespec wait_deadline(int ms) {
    const long wait_ns = ms * NS_PER_MS;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_nsec + wait_ns >= NS_PER_S) {
        ts.tv_sec += 1;
        ts.tv_nsec -= NS_PER_S - wait_ns;  // + wait - 1 s
    } else {
        ts.tv_nsec += wait_ns;
    }
    return ts;
}

class stream_lock {
public:
    explicit stream_lock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~stream_lock() { pthread_mutex_unlock(&m_); }
    stream_lock(const stream_lock &) = delete;
    stream_lock &operator=(const stream_lock &) = delete;

private:
    pthread_mutex_t &m_;
};

rt_stream g_stream;

// A stream still running when the process leaves would have its worker run the networks while
// the runtime's own statics are torn down; stopping it first ends the worker cleanly.
void stop_at_exit() { live_stream().stop_for_cleanup(true); }

}  // namespace

void *rt_alloc(size_t bytes) { return g_rt_alloc.load()(bytes); }
void rt_set_allocator(void *(*alloc)(size_t bytes)) { g_rt_alloc.store(alloc); }

rt_stream &live_stream() { return g_stream; }

void rt_stop_for_cleanup() { g_stream.stop_for_cleanup(false); }

int rt_stream::start(const char *voice, const char *options_json, const char **reply) {
    if (!g_initialized) {
        set_error(KALTRANE_ERR_NOT_INITIALISED, "kaltrane is not initialized");
        return -1;
    }
    // One exchange claims the stream: of two starts at once exactly one goes on, so no second
    // worker is ever created. Every refusal below hands the claim back.
    int idle = RT_IDLE;
    if (!state_.compare_exchange_strong(idle, RT_STARTING)) {
        // The stop's worker may still be converting what it flushes: a new one must not start
        // under it.
        set_error(KALTRANE_ERR_BUSY, idle == RT_STOPPING ? "Real-time streaming is stopping" : "Real-time streaming is already running");
        return -1;
    }
    const char *name = (voice && voice[0]) ? voice : "female";
    if (strcasecmp(name, "custom") == 0 && !g_custom_loaded) {
        state_ = RT_IDLE;
        set_error(KALTRANE_ERR_UNKNOWN_VOICE, "Custom voice selected but no reference audio loaded (kaltrane_load_voice)");
        return -1;
    }
    format_bounded(voice_name_, sizeof voice_name_, "%s", name);
    // The stream works on its own copy: a clone during the stream does not reach it.
    snapshot_voice_embedding(voice_name_, target_emb_);
    // Options of an earlier stream never carry over: absent keys are the defaults.
    rt_option_report report;
    parse_rt_options(options_json, &options_, &report);
    // The read that never waits is an option of kaltrane_rt_start_ex alone.
    if (!reply) options_.read_wait_ms = DEFAULT_READ_WAIT_MS;

    // Ring stores are allocated once and kept; processor and scratch are the next worker's.
    // Nothing is published before everything is there, so a refusal leaves the rings as they were.
    const int n = options_.chunk_samples;
    heap_ptr<int16_t> new_in(in_.allocated() ? nullptr : static_cast<int16_t *>(rt_alloc(RING_BYTES)));
    heap_ptr<int16_t> new_out(out_.allocated() ? nullptr : static_cast<int16_t *>(rt_alloc(RING_BYTES)));
    heap_ptr<int16_t> scratch_in(static_cast<int16_t *>(rt_alloc(sizeof(int16_t) * static_cast<size_t>(n))));
    std::unique_ptr<chunk_processor> processor = make_chunk_processor(options_, voice_name_, target_emb_);
    const size_t out_room = processor ? static_cast<size_t>(processor->out_capacity()) : 2 * static_cast<size_t>(n);
    heap_ptr<int16_t> scratch_out(static_cast<int16_t *>(rt_alloc(sizeof(int16_t) * out_room)));
    if ((!in_.allocated() && !new_in) || (!out_.allocated() && !new_out) || !scratch_in || !scratch_out ||
        !processor) {
        state_ = RT_IDLE;
        set_error(KALTRANE_ERR_OUT_OF_MEMORY, "Failed to allocate real-time buffers");
        return -1;
    }
    // The stages around the converter: their buffers are there from the start, so that a
    // change while the stream runs never allocates in the worker.
    std::unique_ptr<denoiser> dn;
    if (options_.live.denoise) {
        dn.reset(new (std::nothrow) denoiser);
        if (dn && dn->open(n) != 0) dn.reset();
    }
    const chunk_processor &converter = *processor;
    std::unique_ptr<stream_chain> chain(new (std::nothrow) stream_chain);
    const denoiser *dn_seen = dn.get();
    const bool denoise_failed = options_.live.denoise && !dn;
    if (denoise_failed || !chain || chain->open(options_, std::move(processor), std::move(dn)) != 0) {
        state_ = RT_IDLE;
        set_error(KALTRANE_ERR_OUT_OF_MEMORY, "Failed to allocate real-time buffers");
        return -1;
    }
    requested_ = options_;
    format_bounded(requested_voice_, sizeof requested_voice_, "%s", voice_name_);
    denoiser_made_ = dn_seen != nullptr;
    out_room_ = static_cast<int>(out_room);

    pending_change old_pending;  // a change the last stream's worker never took: freed here
    {
        stream_lock lock(mutex_);
        // Published under the lock: kaltrane_rt_read looks at the output ring from any thread.
        if (new_in) in_.adopt(std::move(new_in));
        if (new_out) out_.adopt(std::move(new_out));
        in_.clear();
        out_.clear();
        stats_.reset(options_.stats_extended);
        read_wait_ms_ = options_.read_wait_ms;
        old_pending = std::move(pending_);
        pending_ = pending_change{};
    }

    start_time_ = monotonic_ms();
    scratch_in_ = std::move(scratch_in);
    scratch_out_ = std::move(scratch_out);
    chain_ = std::move(chain);
    abandon_ = false;
    static std::once_flag exit_hook;
    std::call_once(exit_hook, [] { atexit(stop_at_exit); });
    state_ = RT_RUNNING;
    if (pthread_create(&thread_, nullptr, worker_main, this) != 0) {
        state_ = RT_IDLE;
        scratch_in_.reset();
        scratch_out_.reset();
        chain_.reset();
        set_error(KALTRANE_ERR_INTERNAL, "Failed to create real-time worker thread");
        return -1;
    }
    if (reply) reply_start(reply, report, converter, dn_seen);
    return 0;
}

void rt_stream::reply_start(const char **out_json, const rt_option_report &report, const chunk_processor &processor,
                            const denoiser *dn) {
    const int delay = processor.delay();
    // Read while the worker runs: options and voice name are only read from here on.
    const rt_options &o = options_;
    reply_builder reply;
    reply.add_str("mode", o.mode_dsp ? "dsp" : "neural");
    reply.add_bool("seamless", o.seamless);
    reply.add_int("chunk_samples", o.chunk_samples);
    reply.add_int("delay_samples", delay);
    reply.add_str("voice", voice_name_);
    reply.begin_object("options");
    reply.add_str("mode", o.mode_dsp ? "dsp" : "neural");
    reply.add_int("latency_ms", o.chunk_samples / STREAM_SAMPLES_PER_MS);
    reply.add_bool("seamless", o.seamless);
    reply.add_bool("flush", o.flush);
    if (o.seamless && !o.mode_dsp) {
        reply.add_real("context_ms", o.context_ms);
        reply.add_real("crossfade_ms", o.crossfade_ms);
        reply.add_real("sola_ms", o.sola_ms);
    }
    if (o.has_pitch) reply.add_real("pitch_semitones", o.pitch_semitones);
    if (o.sampling.draw) {
        reply.add_real("tau", o.sampling.tau);
        reply.add_uint("noise_seed", o.sampling.seed);
    }
    reply.add_str("stats", o.stats_extended ? "extended" : "default");
    reply.add_int("read_wait_ms", o.read_wait_ms);
    if (o.live.input_gain_db != 0) reply.add_real("input_gain_db", o.live.input_gain_db);
    if (o.live.output_gain_db != 0) reply.add_real("output_gain_db", o.live.output_gain_db);
    if (o.live.denoise) reply.add_bool("denoise", true);
    if (o.live.gate) reply.add_real("gate_db", o.live.gate_db);
    if (o.live.bypass) reply.add_bool("bypass", true);
    reply.end_object();
    // What each stage adds between a sample's arrival and its converted sound: the chunk it
    // waits to fill, then the delays of the stages, in the order the sound goes through them.
    const auto ms = [](int samples) { return static_cast<double>(samples) / STREAM_SAMPLES_PER_MS; };
    const int denoise_delay = dn ? dn->delay() : 0;
    const int resampler = processor.resampler_delay();
    const int overlap = delay - resampler;
    reply.begin_object("latency");
    reply.add_real("chunk_ms", ms(o.chunk_samples));
    reply.add_real("denoiser_ms", ms(denoise_delay));
    reply.add_real("gate_ms", 0.0);  // it looks at no sample ahead
    reply.add_real("pitch_shifter_ms", ms(processor.pitch_delay()));
    reply.add_real("resampler_ms", ms(resampler));
    reply.add_real("overlap_ms", ms(overlap));
    reply.add_int("delay_samples", denoise_delay + processor.pitch_delay() + delay);
    reply.add_real("total_ms", ms(o.chunk_samples + denoise_delay + processor.pitch_delay() + delay));
    reply.end_object();
    reply.add_bool("options_parsed", report.parsed);
    std::vector<const char *> keys;
    for (const std::string &k : report.unknown_keys) keys.push_back(k.c_str());
    reply.add_str_array("unknown_keys", keys.data(), static_cast<int>(keys.size()));
    keys.clear();
    for (const std::string &k : report.ignored_keys) keys.push_back(k.c_str());
    reply.add_str_array("ignored_keys", keys.data(), static_cast<int>(keys.size()));
    reply.hand_out(out_json);
}

int rt_stream::write(const int16_t *samples, int count) {
    if (state_ != RT_RUNNING || !samples || count < 1) return -1;
    stream_lock lock(mutex_);
    // Never waits and never overwrites: the newest samples of the call are the ones dropped.
    const int stored = std::min(count, in_.room());
    stats_.counts.dropped_samples += count - stored;
    // A running stream always has its store: start publishes it before it sets the state.
    in_.put(samples, stored);
    stats_.counts.in_samples += stored;
    pthread_cond_signal(&cond_in_);
    return 0;
}

int rt_stream::read(int16_t *out, int max_samples, int *out_count) {
    if (!out_count || max_samples < 1) return -1;
    if (!out) return -1;
    *out_count = 0;
    // The lock lives for the whole process, so this works before kaltrane_init and after
    // kaltrane_cleanup alike; before the first stream the output ring has no store and holds nothing.
    stream_lock lock(mutex_);
    if (out_.count() < max_samples && state_ == RT_RUNNING && read_wait_ms_ > 0) {
        // One wait only: a read blocks the host's audio thread for at most about read_wait_ms.
        const timespec deadline = wait_deadline(read_wait_ms_);
        pthread_cond_timedwait(&cond_out_, &mutex_, &deadline);
    }
    const int n = std::min(max_samples, out_.count());
    if (n < max_samples && state_ == RT_RUNNING) stats_.counts.short_reads += 1;
    out_.take(out, n);
    *out_count = n;
    return 0;
}

void *rt_stream::worker_main(void *self) {
    static_cast<rt_stream *>(self)->worker();
    return nullptr;
}

void rt_stream::worker() {
    const int n = options_.chunk_samples;
    heap_ptr<int16_t> in = std::move(scratch_in_);
    heap_ptr<int16_t> out = std::move(scratch_out_);
    std::unique_ptr<stream_chain> processor = std::move(chain_);
    const bool flush = options_.flush;
    const auto stopped = [this] { return state_ != RT_RUNNING; };
    const auto flushing = [this, flush] { return flush && !abandon_; };
    // A stream stopped before its worker ran still converts its input when it flushes.
    if (stopped() && !flushing()) return;
    const double chunk_ms = static_cast<double>(n) / STREAM_SAMPLES_PER_MS;

    for (;;) {
        int take = n;
        bool last = false;
        // What it replaces is freed at the end of the round, outside the lock.
        pending_change change;
        {
            stream_lock lock(mutex_);
            // Timed, so that a stop is seen within 20 ms even when its signal is missed.
            while (!stopped() && in_.count() < n) {
                const timespec deadline = wait_deadline(WORKER_WAIT_MS);
                pthread_cond_timedwait(&cond_in_, &mutex_, &deadline);
            }
            if (stopped()) {
                // Without flush, whatever is still in the input ring stays there unconverted.
                // With it, whole chunks go first and the rest goes last, padded with silence.
                if (!flushing() || (in_.count() == 0 && !processor->holds_output())) break;
                take = std::min(n, in_.count());
                last = in_.count() <= n;
            }
            in_.take(in.get(), take);
            if (pending_.ready) {
                change = std::move(pending_);
                pending_ = pending_change{};
            }
        }
        if (change.ready) processor->change(change.live, change.processor, change.voice, change.dn);
        if (take < n) memset(in.get() + take, 0, sizeof(int16_t) * static_cast<size_t>(n - take));

        // Converted outside the lock: writers and readers never wait for the networks.
        const double t0 = monotonic_ms();
        chunk_fault fault = chunk_fault::none;
        stage_counts stage;
        const int m = processor->convert(in.get(), n, take, last, out.get(), &fault, &stage);
        const double t1 = monotonic_ms();
        char fault_message[sizeof stats_.counts.last_fault] = "";
        if (fault == chunk_fault::capped) format_bounded(fault_message, sizeof fault_message, "%s", CAPPED_CHUNK_MESSAGE);
        else if (fault != chunk_fault::none) copy_last_error(fault_message, sizeof fault_message);

        {
            stream_lock lock(mutex_);
            // Output the host has no room for is lost (counted for the extended statistics).
            const int k = std::min(m, out_.room());
            out_.put(out.get(), k);
            stats_.counts.out_samples += k;
            stats_.chunk(t1 - t0, chunk_ms, m - k, fault, fault_message);
            stats_.counts.gated_samples += stage.gated;
            stats_.counts.clipped_samples += stage.clipped;
            pthread_cond_signal(&cond_out_);
        }
        if (last || (stopped() && !flushing())) break;
    }
    stream_lock lock(mutex_);
    // Reported by the stop: the seamless start-up delay and the output the chain was late for.
    stats_.counts.delay = processor->delay();
    stats_.counts.padded = processor->padded();
}

int rt_stream::stop(const char **out_json) {
    // One exchange rather than a test and a store: of several threads stopping at once, exactly
    // one joins the worker and builds the reply; the others find no stream. A stream still being
    // started has no worker to join yet, so it counts as none. Until the join has ended (a
    // flushing worker can convert for a while) the stream is stopping, and no start can begin.
    int running = RT_RUNNING;
    if (!state_.compare_exchange_strong(running, RT_STOPPING)) return 0;
    {
        stream_lock lock(mutex_);
        pthread_cond_signal(&cond_in_);
    }
    pthread_join(thread_, nullptr);
    const double now = monotonic_ms();

    rt_counts counts;
    pending_change untaken;  // a change the worker never came to: freed outside the lock
    {
        stream_lock lock(mutex_);
        counts = stats_.counts;
        untaken = std::move(pending_);
        pending_ = pending_change{};
    }
    const double processed_ms = static_cast<double>(counts.in_samples) / STREAM_SAMPLE_RATE * 1000.0;
    const double avg_latency_ms = counts.chunks > 0 ? counts.latency_sum_ms / counts.chunks : 0.0;
    const double total_time_ms = now - start_time_;

    reply_builder reply;
    reply.add_real("processed_ms", processed_ms);
    reply.add_real("total_time_ms", total_time_ms);
    reply.add_real("avg_latency_ms", avg_latency_ms);
    reply.add_int("dropped_frames", counts.dropped_samples);
    reply.add_int("total_in_frames", counts.in_samples);
    reply.add_int("total_out_frames", counts.out_samples);
    reply.add_bool("realtime", avg_latency_ms < REALTIME_LIMIT_MS || options_.mode_dsp);
    if (options_.stats_extended) {
        reply.add_bool("seamless", options_.seamless);
        stats_.add_extended(reply, static_cast<double>(options_.chunk_samples) / STREAM_SAMPLES_PER_MS, counts);
    }
    const int rc = reply.hand_out(out_json);
    state_ = RT_IDLE;
    state_.notify_all();
    return rc;
}

namespace {

// A name kaltrane_rt_set may switch to: one of the table's, or "custom" once one is learnt.
bool voice_known(const char *name) {
    if (strcasecmp(name, "custom") == 0) return g_custom_loaded != 0;
    for (int i = 0; i < g_voice_count; ++i)
        if (strcasecmp(name, g_voices[i].name) == 0) return true;
    return false;
}

}  // namespace

int rt_stream::set(const char *changes_json) {
    if (!g_initialized) {
        set_error(KALTRANE_ERR_NOT_INITIALISED, "kaltrane is not initialized");
        return -1;
    }
    if (state_ != RT_RUNNING) {
        set_error(KALTRANE_ERR_NOT_RUNNING, "Real-time streaming is not running");
        return -1;
    }
    rt_options next = requested_;
    char voice[sizeof requested_voice_];
    format_bounded(voice, sizeof voice, "%s", requested_voice_);
    bool new_processor = false;
    char error[256];
    if (const int code = parse_rt_changes(changes_json, &next, voice, sizeof voice, voice_known, &new_processor,
                                          error, sizeof error)) {
        set_error(static_cast<kaltrane_error>(code), "%s", error);
        return -1;
    }
    pending_change change;
    change.ready = true;
    change.live = next.live;
    // The seamless converter takes another voice itself, and its windows' joins fade into it;
    // any other change of voice or pitch needs a converter of its own.
    const bool pitch_changed = next.has_pitch != requested_.has_pitch || next.pitch_semitones != requested_.pitch_semitones;
    const bool needs_converter = pitch_changed || !stream_chain::retargets(next);
    if (new_processor) {
        change.voice.reset(new (std::nothrow) rt_voice);
        if (change.voice) {
            format_bounded(change.voice->name, sizeof change.voice->name, "%s", voice);
            snapshot_voice_embedding(voice, change.voice->embedding);
            if (needs_converter)
                change.processor = make_chunk_processor(next, change.voice->name, change.voice->embedding);
        }
        const bool made = change.voice && (!needs_converter || change.processor);
        if (!made || (change.processor && change.processor->out_capacity() > out_room_)) {
            set_error(KALTRANE_ERR_OUT_OF_MEMORY, "Failed to allocate real-time buffers");
            return -1;
        }
    }
    if (next.live.denoise && !denoiser_made_) {
        change.dn.reset(new (std::nothrow) denoiser);
        if (!change.dn || change.dn->open(next.chunk_samples) != 0) {
            set_error(KALTRANE_ERR_OUT_OF_MEMORY, "Failed to allocate real-time buffers");
            return -1;
        }
    }
    {
        stream_lock lock(mutex_);
        // A change the worker has not taken yet is merged into this one: the settings are
        // complete in each, its converter and denoiser still count unless this one has its own.
        if (pending_.ready) {
            if (!change.voice) {
                change.processor = std::move(pending_.processor);
                change.voice = std::move(pending_.voice);
            } else if (!change.processor && pending_.processor) {
                // A new voice for a converter still waiting (made for a new pitch): the new
                // voice must go into one made for both.
                change.processor = make_chunk_processor(next, change.voice->name, change.voice->embedding);
                if (!change.processor) {
                    set_error(KALTRANE_ERR_OUT_OF_MEMORY, "Failed to allocate real-time buffers");
                    return -1;
                }
            }
            if (!change.dn) change.dn = std::move(pending_.dn);
        }
        std::swap(pending_, change);
    }
    requested_ = next;
    format_bounded(requested_voice_, sizeof requested_voice_, "%s", voice);
    denoiser_made_ = denoiser_made_ || next.live.denoise;
    return 0;
}

void rt_stream::stop_for_cleanup(bool at_exit) {
    if (at_exit) abandon_ = true;
    stop(nullptr);
    // A stop under way on another thread: its worker may still be running the networks.
    for (int s = state_.load(); s == RT_STOPPING; s = state_.load()) state_.wait(s);
}

rt_snapshot rt_stream::snapshot() {
    stream_lock lock(mutex_);
    const rt_counts &c = stats_.counts;
    return rt_snapshot{c.in_samples, c.out_samples,   c.dropped_samples,       c.chunks,
                       in_.count(),  out_.count(),    options_.chunk_samples};
}

}  // namespace kt

extern "C" KALTRANE_API int kaltrane_rt_start(const char *voice, const char *options_json) {
    return kt::g_stream.start(voice, options_json, nullptr);
}

extern "C" KALTRANE_API int kaltrane_rt_start_ex(const char *voice, const char *options_json, const char **out_json) {
    // The facts are the point of this call: a caller that wants none still gets the buffer's reply.
    const char *ignored = nullptr;
    return kt::g_stream.start(voice, options_json, out_json ? out_json : &ignored);
}

extern "C" KALTRANE_API int kaltrane_rt_write(const int16_t *samples, int count) { return kt::g_stream.write(samples, count); }

extern "C" KALTRANE_API int kaltrane_rt_read(int16_t *out, int max_samples, int *out_count) {
    return kt::g_stream.read(out, max_samples, out_count);
}

extern "C" KALTRANE_API int kaltrane_rt_stop(const char **out_json) { return kt::g_stream.stop(out_json); }

extern "C" KALTRANE_API int kaltrane_rt_set(const char *options_json) { return kt::g_stream.set(options_json); }
