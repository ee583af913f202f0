// The live stream: 16 kHz int16 samples go into one ring, a worker thread converts them chunk by
// chunk (through the networks, or through a voice effect in DSP mode) into a second ring, and
// the host reads them from there. One lock guards both rings and the statistics.
#include <pthread.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include <yyjson.h>

#include "fft.h"
#include "heap_ptr.h"
#include "kaltrane.h"
#include "pipeline.h"
#include "reply.h"
#include "resample.h"
#include "seamless.h"
#include "sizes.h"
#include "state.h"
#include "stream.h"
#include "stream_engine.h"
#include "stream_options.h"
#include "stream_stats.h"
#include "test_hooks.h"
#include "voices.h"

// The stream lock and its two signals live for the whole process (statically initialised and
// never destroyed): kaltrane_rt_read takes the lock before the first kaltrane_init and after
// kaltrane_cleanup, so it must never meet a destroyed mutex.
static pthread_mutex_t g_rt_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_rt_cond_in = PTHREAD_COND_INITIALIZER;
static pthread_cond_t g_rt_cond_out = PTHREAD_COND_INITIALIZER;
// RT_IDLE, RT_RUNNING or RT_STARTING (stream.h).
static std::atomic<int> g_rt_running{RT_IDLE};

// g_rt_mutex guards the rings (storage, heads, tails, counts) and the statistics. Voice name,
// options (mode and chunk size among them) and embedding are written by kaltrane_rt_start
// before the worker exists and only read while it runs. Both ring stores (RING_CAPACITY samples each) are
// allocated at the first start and kept for the life of the process.
static pthread_t g_rt_thread;
static int16_t *g_rt_in_buf = nullptr;
static int g_rt_in_head = 0;
static int g_rt_in_tail = 0;
static int g_rt_in_count = 0;
static int16_t *g_rt_out_buf = nullptr;
static int g_rt_out_head = 0;
static int g_rt_out_tail = 0;
static int g_rt_out_count = 0;
static char g_rt_voice_name[64];
static float g_rt_target_emb[EMBEDDING_DIM];
static rt_options g_rt_options;
static rt_stats g_rt_stats;
static double g_rt_start_time = 0.0;        // ms on the monotonic clock
// Where the stream's buffers come from (see rt_alloc): malloc, or a test's failing allocator.
static void *(*g_rt_alloc)(size_t bytes) = malloc;

void *rt_alloc(size_t bytes) { return g_rt_alloc(bytes); }

// The worker's scratch for the next stream: allocated by kaltrane_rt_start, so that a failure
// refuses the start, and taken over (and freed at its end) by the worker.
static int16_t *g_rt_scratch_in = nullptr;   // N samples
static int16_t *g_rt_scratch_out = nullptr;  // room for a chunk's output (2 x N for a neural one)
static rt_engine *g_rt_engine = nullptr;     // the state the worker carries from chunk to chunk

static constexpr size_t RING_BYTES = sizeof(int16_t) * RING_CAPACITY;
static constexpr long NS_PER_S = 1000000000;
// Every timed wait: 20 ms, the length of a DSP chunk. It bounds how long a read holds up the
// host's audio thread and how late the worker sees a stop whose signal it missed.
static constexpr long WAIT_NS = 20000000;
// The default reply's "realtime" verdict: the mean conversion time per chunk below this, in ms,
// whatever the chunk (DSP streams always pass). The figure was set for the default 200 ms neural
// chunk and is kept fixed so that the verdict means the same for every stream, as kaltrane.h
// publishes it; "keeps_up" of the extended statistics compares with the chunk's own length.
static constexpr double REALTIME_LIMIT_MS = 80.0;

// An absolute deadline WAIT_NS ahead on CLOCK_REALTIME, the clock of default condition variables.
static timespec wait_deadline() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_nsec + WAIT_NS >= NS_PER_S) {
        ts.tv_sec += 1;
        ts.tv_nsec -= NS_PER_S - WAIT_NS;  // + WAIT_NS - 1 s
    } else {
        ts.tv_nsec += WAIT_NS;
    }
    return ts;
}

// Appends count samples at *tail, wrapping at RING_CAPACITY. The caller holds the lock and has
// checked that count slots are free.
static void ring_put(int16_t *ring, int *tail, const int16_t *src, int count) {
    if (count <= 0) return;
    const int first = std::min(count, RING_CAPACITY - *tail);
    memcpy(ring + *tail, src, sizeof(int16_t) * static_cast<size_t>(first));
    memcpy(ring, src + first, sizeof(int16_t) * static_cast<size_t>(count - first));
    *tail = (*tail + count) % RING_CAPACITY;
}

// Takes count samples from *head; the caller holds the lock and has checked they are there.
static void ring_take(const int16_t *ring, int *head, int16_t *dst, int count) {
    if (count <= 0) return;
    const int first = std::min(count, RING_CAPACITY - *head);
    memcpy(dst, ring + *head, sizeof(int16_t) * static_cast<size_t>(first));
    memcpy(dst + first, ring, sizeof(int16_t) * static_cast<size_t>(count - first));
    *head = (*head + count) % RING_CAPACITY;
}

// Spectrogram frames (hops of HOP_LENGTH samples) converted so far by the chunked neural path:
// drawn noise goes on from there, so each chunk gets draws of its own. Reset by
// kaltrane_rt_start, then the worker's alone.
static int64_t g_rt_noise_frame = 0;

static void *rt_worker_thread(void *arg);

extern "C" KALTRANE_API int kaltrane_rt_start(const char *voice, const char *options_json) {
    if (!g_initialized) {
        set_error("kaltrane is not initialized");
        return -1;
    }
    // One exchange claims the stream: of two starts at once exactly one goes on, so no second
    // worker is ever created. Until the worker exists the flag says RT_STARTING, which writes
    // and stops treat as no stream; every refusal below hands the claim back.
    int idle = RT_IDLE;
    if (!g_rt_running.compare_exchange_strong(idle, RT_STARTING)) {
        set_error("Real-time streaming is already running");
        return -1;
    }
    const char *name = (voice && voice[0]) ? voice : "female";
    if (strcasecmp(name, "custom") == 0 && !g_custom_loaded) {
        g_rt_running = RT_IDLE;
        set_error("Custom voice selected but no reference audio loaded (kaltrane_load_voice)");
        return -1;
    }
    format_bounded(g_rt_voice_name, sizeof g_rt_voice_name, "%s", name);
    // The stream works on its own copy: a clone during the stream does not reach it.
    snapshot_voice_embedding(g_rt_voice_name, g_rt_target_emb);
    // Options of an earlier stream never carry over: absent keys are the defaults.
    parse_rt_options(options_json, &g_rt_options);
    g_rt_noise_frame = 0;

    // Ring stores are allocated once and kept; the scratch is the next worker's. Nothing is
    // published before everything is there, so a refusal leaves the rings as they were.
    const int n = g_rt_options.chunk_samples;
    heap_ptr<int16_t> new_in(g_rt_in_buf ? nullptr : static_cast<int16_t *>(g_rt_alloc(RING_BYTES)));
    heap_ptr<int16_t> new_out(g_rt_out_buf ? nullptr : static_cast<int16_t *>(g_rt_alloc(RING_BYTES)));
    heap_ptr<int16_t> scratch_in(static_cast<int16_t *>(g_rt_alloc(sizeof(int16_t) * static_cast<size_t>(n))));
    std::unique_ptr<rt_engine> engine(new (std::nothrow) rt_engine);
    if (engine && engine->open(g_rt_options, g_rt_voice_name, g_rt_target_emb) != 0) engine.reset();
    const size_t out_room = engine ? static_cast<size_t>(engine->out_capacity()) : 2 * static_cast<size_t>(n);
    heap_ptr<int16_t> scratch_out(static_cast<int16_t *>(g_rt_alloc(sizeof(int16_t) * out_room)));
    if ((!g_rt_in_buf && !new_in) || (!g_rt_out_buf && !new_out) || !scratch_in || !scratch_out || !engine) {
        g_rt_running = RT_IDLE;
        set_error("Failed to allocate real-time buffers");
        return -1;
    }

    pthread_mutex_lock(&g_rt_mutex);
    // Published under the lock: kaltrane_rt_read looks at the output store from any thread.
    if (new_in) g_rt_in_buf = new_in.release();
    if (new_out) g_rt_out_buf = new_out.release();
    g_rt_in_head = g_rt_in_tail = g_rt_in_count = 0;
    g_rt_out_head = g_rt_out_tail = g_rt_out_count = 0;
    g_rt_stats.reset(g_rt_options.stats_extended);
    pthread_mutex_unlock(&g_rt_mutex);

    g_rt_start_time = monotonic_ms();
    g_rt_scratch_in = scratch_in.release();
    g_rt_scratch_out = scratch_out.release();
    g_rt_engine = engine.release();
    g_rt_running = RT_RUNNING;
    if (pthread_create(&g_rt_thread, nullptr, rt_worker_thread, nullptr) != 0) {
        g_rt_running = RT_IDLE;
        free(g_rt_scratch_in);
        free(g_rt_scratch_out);
        g_rt_scratch_in = g_rt_scratch_out = nullptr;
        delete g_rt_engine;
        g_rt_engine = nullptr;
        set_error("Failed to create real-time worker thread");
        return -1;
    }
    return 0;
}

extern "C" KALTRANE_API int kaltrane_rt_write(const int16_t *samples, int count) {
    if (g_rt_running != RT_RUNNING || !samples || count < 1) return -1;
    pthread_mutex_lock(&g_rt_mutex);
    const int room = RING_CAPACITY - g_rt_in_count;
    // Never waits and never overwrites: the newest samples of the call are the ones dropped.
    const int stored = std::min(count, room);
    if (count > room) g_rt_stats.counts.dropped_samples += count - room;
    // A running stream always has its store: start publishes it before it sets the flag.
    ring_put(g_rt_in_buf, &g_rt_in_tail, samples, stored);
    g_rt_in_count += stored;
    g_rt_stats.counts.in_samples += stored;
    pthread_cond_signal(&g_rt_cond_in);
    pthread_mutex_unlock(&g_rt_mutex);
    return 0;
}

extern "C" KALTRANE_API int kaltrane_rt_read(int16_t *out, int max_samples, int *out_count) {
    if (!out_count || max_samples < 1) return -1;
    if (!out) return -1;
    *out_count = 0;
    // The lock lives for the whole process, so this works before kaltrane_init and after
    // kaltrane_cleanup alike; before the first stream the output store is null and holds nothing.
    pthread_mutex_lock(&g_rt_mutex);
    if (g_rt_out_count < max_samples && g_rt_running) {
        // One wait only: a read blocks the host's audio thread for at most about 20 ms.
        const timespec deadline = wait_deadline();
        pthread_cond_timedwait(&g_rt_cond_out, &g_rt_mutex, &deadline);
    }
    const int n = std::min(max_samples, g_rt_out_count);
    if (n < max_samples && g_rt_running) g_rt_stats.counts.short_reads += 1;
    if (g_rt_out_buf) ring_take(g_rt_out_buf, &g_rt_out_head, out, n);
    *out_count = n;
    g_rt_out_count -= n;
    pthread_mutex_unlock(&g_rt_mutex);
    return 0;
}

int convert_neural_chunk(const int16_t *in, int n, const float *target_emb, const sampling_noise &sampling,
                         int64_t *noise_frame, int16_t *out, chunk_fault *fault) {
    *fault = chunk_fault::passed_through;
    heap_ptr<float> x(static_cast<float *>(g_rt_alloc(sizeof(float) * static_cast<size_t>(n))));
    if (!x) return -1;
    for (int i = 0; i < n; ++i) x.get()[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
    float *up_raw = nullptr;
    int up_len = 0;
    // A failed resampling leaves no audio, which the pipeline refuses below.
    if (qx_resample(x.get(), n, STREAM_SAMPLE_RATE, &up_raw, &up_len, MODEL_SAMPLE_RATE) != 0) {
        up_raw = nullptr;
        up_len = 0;
    }
    heap_ptr<float> up(up_raw);
    x.reset();

    float *converted_raw = nullptr;
    int converted_len = 0;
    if (convert_voice(up.get(), up_len, target_emb, &converted_raw, &converted_len, sampling, *noise_frame) != 0)
        return -1;
    *noise_frame += (up_len - HOP_LENGTH) / HOP_LENGTH + 1;
    up.reset();
    heap_ptr<float> converted(converted_raw);

    // From here a chunk that yields nothing is empty, not passed through: the networks did run,
    // and their answer is what the stream puts out.
    *fault = chunk_fault::empty_return;
    const int whole = converted_len > 0 ? qx_resample_length(converted_len, MODEL_SAMPLE_RATE, STREAM_SAMPLE_RATE) : 0;
    if (whole == 0) {
        set_error("Converter returned no audio for a stream chunk");
        return 0;
    }
    // The output scratch holds 2 x n samples; only those are resampled. Each output depends on
    // the input around its own position alone, so they are the same to the bit as the first
    // 2 x n of the whole return would be.
    const int m = std::min(whole, 2 * n);
    heap_ptr<float> down(m > 0 ? static_cast<float *>(g_rt_alloc(sizeof(float) * static_cast<size_t>(m))) : nullptr);
    if (m < 0 || !down ||
        qx_resample_range(converted.get(), 0, converted_len, converted_len, MODEL_SAMPLE_RATE, STREAM_SAMPLE_RATE, 0,
                          m, down.get()) != 0) {
        set_error("Resampling to 16000 Hz failed");
        return 0;
    }
    for (int i = 0; i < m; ++i) out[i] = float_to_stream_sample(down.get()[i]);
    *fault = whole > m ? chunk_fault::capped : chunk_fault::none;
    return m;
}

// One chunk through the stream's path; valid of its n samples are input (the rest is the
// silence that pads the last chunk of a flushing stop). Returns the samples written to out.
static int convert_chunk(rt_engine &engine, const int16_t *in, int n, int valid, bool last, int16_t *out,
                         chunk_fault *fault) {
    *fault = chunk_fault::none;
    if (g_rt_options.mode_dsp) {
        engine.dsp_chunk(in, n, out);
        return last ? valid : n;
    }
    if (engine.seamless_neural_mode()) {
        // Only real input enters the seamless chain; its finish adds the silence it needs.
        int m = engine.seamless_chunk(in, valid, out);
        if (last) m += engine.seamless_finish(out + m);
        return m;
    }
    const int16_t *x = engine.neural_input(in, n);
    int m = convert_neural_chunk(x, n, g_rt_target_emb, g_rt_options.sampling, &g_rt_noise_frame, out, fault);
    if (m < 0) {
        // A chunk the networks could not convert passes through; the last-error text (when set)
        // says why.
        memcpy(out, x, sizeof(int16_t) * static_cast<size_t>(n));
        m = n;
    }
    // Only the padded part of a flushed chunk is cut away; a whole chunk gives what any gives.
    return valid < n ? std::min(m, valid) : m;
}


static constexpr const char *CAPPED_CHUNK_MESSAGE = "Converted chunk was longer than twice its input and was cut";

static void *rt_worker_thread(void *) {
    const int n = g_rt_options.chunk_samples;
    heap_ptr<int16_t> in(g_rt_scratch_in);
    heap_ptr<int16_t> out(g_rt_scratch_out);
    std::unique_ptr<rt_engine> engine(g_rt_engine);
    g_rt_scratch_in = g_rt_scratch_out = nullptr;
    g_rt_engine = nullptr;
    const bool flush = g_rt_options.flush;
    // A stream stopped before its worker ran still converts its input when it flushes.
    if ((!g_rt_running && !flush) || !in || !out || !engine) return nullptr;
    const double chunk_ms = static_cast<double>(n) / STREAM_SAMPLES_PER_MS;

    for (;;) {
        pthread_mutex_lock(&g_rt_mutex);
        // Timed, so that the flag is seen within 20 ms even when a signal is missed.
        while (g_rt_running && g_rt_in_count < n) {
            const timespec deadline = wait_deadline();
            pthread_cond_timedwait(&g_rt_cond_in, &g_rt_mutex, &deadline);
        }
        int take = n;
        bool last = false;
        if (!g_rt_running) {
            // Without flush, whatever is still in the input ring stays there unconverted. With it,
            // whole chunks go first and the rest goes last, padded with silence.
            if (!flush || (g_rt_in_count == 0 && !engine->seamless_neural_mode())) {
                pthread_mutex_unlock(&g_rt_mutex);
                break;
            }
            take = std::min(n, g_rt_in_count);
            last = g_rt_in_count <= n;
        }
        ring_take(g_rt_in_buf, &g_rt_in_head, in.get(), take);
        g_rt_in_count -= take;
        pthread_mutex_unlock(&g_rt_mutex);
        if (take < n) memset(in.get() + take, 0, sizeof(int16_t) * static_cast<size_t>(n - take));

        // Converted outside the lock: writers and readers never wait for the networks.
        const double t0 = monotonic_ms();
        chunk_fault fault = chunk_fault::none;
        const int m = convert_chunk(*engine, in.get(), n, take, last, out.get(), &fault);
        const double t1 = monotonic_ms();
        // A cut chunk is no failure and leaves the last-error text alone; the others' reason is there.
        char fault_message[sizeof g_rt_stats.counts.last_fault] = "";
        if (fault == chunk_fault::capped)
            format_bounded(fault_message, sizeof fault_message, "%s", CAPPED_CHUNK_MESSAGE);
        else if (fault != chunk_fault::none)
            copy_last_error(fault_message, sizeof fault_message);

        pthread_mutex_lock(&g_rt_mutex);
        // Output the host has no room for is lost (counted for the extended statistics only).
        const int k = std::min(m, RING_CAPACITY - g_rt_out_count);
        ring_put(g_rt_out_buf, &g_rt_out_tail, out.get(), k);
        g_rt_out_count += k;
        g_rt_stats.counts.out_samples += k;
        g_rt_stats.chunk(t1 - t0, chunk_ms, m - k, fault, fault_message);
        pthread_cond_signal(&g_rt_cond_out);
        pthread_mutex_unlock(&g_rt_mutex);

        if (last || (!g_rt_running && !flush)) break;
    }
    pthread_mutex_lock(&g_rt_mutex);
    // Reported by the stop: the seamless start-up delay and the output the chain was late for.
    g_rt_stats.counts.delay = engine->delay();
    g_rt_stats.counts.padded = engine->padded();
    pthread_mutex_unlock(&g_rt_mutex);
    return nullptr;
}

extern "C" KALTRANE_API int kaltrane_rt_stop(const char **out_json) {
    // One exchange rather than a test and a store: of several threads stopping at once, exactly
    // one joins the worker and builds the reply; the others find no stream. A stream still being
    // started has no worker to join yet, so it counts as none.
    int running = RT_RUNNING;
    if (!g_rt_running.compare_exchange_strong(running, RT_IDLE)) return 0;
    pthread_mutex_lock(&g_rt_mutex);
    pthread_cond_signal(&g_rt_cond_in);
    pthread_mutex_unlock(&g_rt_mutex);
    pthread_join(g_rt_thread, nullptr);
    const double now = monotonic_ms();

    pthread_mutex_lock(&g_rt_mutex);
    const rt_counts counts = g_rt_stats.counts;
    pthread_mutex_unlock(&g_rt_mutex);
    const double processed_ms = static_cast<double>(counts.in_samples) / STREAM_SAMPLE_RATE * 1000.0;
    const double avg_latency_ms = counts.chunks > 0 ? counts.latency_sum_ms / counts.chunks : 0.0;
    const double total_time_ms = now - g_rt_start_time;

    reply_builder reply;
    reply.add_real("processed_ms", processed_ms);
    reply.add_real("total_time_ms", total_time_ms);
    reply.add_real("avg_latency_ms", avg_latency_ms);
    reply.add_int("dropped_frames", counts.dropped_samples);
    reply.add_int("total_in_frames", counts.in_samples);
    reply.add_int("total_out_frames", counts.out_samples);
    reply.add_bool("realtime", avg_latency_ms < REALTIME_LIMIT_MS || g_rt_options.mode_dsp);
    if (g_rt_options.stats_extended) {
        reply.add_bool("seamless", g_rt_options.seamless);
        g_rt_stats.add_extended(reply, static_cast<double>(g_rt_options.chunk_samples) / STREAM_SAMPLES_PER_MS, counts);
    }
    return reply.hand_out(out_json);
}

void rt_stop_for_cleanup() { kaltrane_rt_stop(nullptr); }

// --- hooks for the tests and the benchmarks (test_hooks.h) ---------------------------------------
namespace test_hooks {

stream_counts stream_counts_now() {
    pthread_mutex_lock(&g_rt_mutex);
    const stream_counts counts{g_rt_stats.counts.in_samples, g_rt_stats.counts.out_samples,
                               g_rt_stats.counts.dropped_samples, g_rt_stats.counts.chunks, g_rt_in_count, g_rt_out_count,
                               g_rt_options.chunk_samples};
    pthread_mutex_unlock(&g_rt_mutex);
    return counts;
}

int stream_state() { return g_rt_running.load(); }
int stream_mode_dsp() { return g_rt_options.mode_dsp; }
int stream_chunk_samples() { return g_rt_options.chunk_samples; }
const char *stream_voice_name() { return g_rt_voice_name; }
const float *stream_target_embedding() { return g_rt_target_emb; }
bool input_ring_allocated() { return g_rt_in_buf != nullptr; }
bool output_ring_allocated() { return g_rt_out_buf != nullptr; }
void set_stream_allocator(void *(*alloc)(size_t bytes)) { g_rt_alloc = alloc; }

}  // namespace test_hooks
