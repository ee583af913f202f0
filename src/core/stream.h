// The live stream (stream.cpp): one object owns all of it. 16 kHz int16 samples go into one
// ring, a worker thread converts them chunk by chunk through the chunk processor chosen at
// start into a second ring, and the host reads them from there. One lock guards both rings and
// the statistics; the worker converts outside it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "chunk_processor.h"
#include "sizes.h"
#include "stream_options.h"
#include "stream_stages.h"
#include "stream_ring.h"
#include "stream_stats.h"

namespace kt {

// The stream's states. RT_STARTING is a start's claim while it prepares the stream, RT_STOPPING
// a stop's until its join has ended: no worker can be started then, writes refuse and other
// stops find no stream, as when idle.
inline constexpr int RT_IDLE = 0;
inline constexpr int RT_RUNNING = 1;
inline constexpr int RT_STARTING = 2;
inline constexpr int RT_STOPPING = 3;

// What the stream holds and has counted, taken together under its lock.
struct rt_snapshot {
    int64_t in_samples = 0;       // taken into the input ring ("total_in_frames" of the reply)
    int64_t out_samples = 0;      // put into the output ring ("total_out_frames")
    int64_t dropped_samples = 0;  // refused by a full input ring ("dropped_frames")
    int chunks_converted = 0;     // chunks the worker has converted and put out
    int in_ring = 0, out_ring = 0;  // samples waiting in each ring
    int chunk_samples = 0;        // 16 kHz samples per chunk
};

class rt_stream {
public:
    rt_stream() = default;
    rt_stream(const rt_stream &) = delete;
    rt_stream &operator=(const rt_stream &) = delete;

    // The exported functions' bodies (kaltrane_rt_start, _start_ex, _write, _read, _stop).
    // start with a reply is kaltrane_rt_start_ex: it hands out the stream's facts through
    // *reply and honours the options that only it has; a null reply is kaltrane_rt_start.
    int start(const char *voice, const char *options_json, const char **reply);
    int write(const int16_t *samples, int count);
    int read(int16_t *out, int max_samples, int *out_count);
    int stop(const char **out_json);
    // kaltrane_rt_set: checks and prepares the change on the caller's thread (a new converter for
    // another voice or pitch, a denoiser when the first is needed), then hands it to the worker,
    // which applies it at its next chunk.
    int set(const char *changes_json);
    // kaltrane_cleanup's stop, and the one at process exit, which ends the worker without
    // flushing: both also wait for a stop under way on another thread to end.
    void stop_for_cleanup(bool at_exit);

    // For the tests and the benchmarks. What the last start took from its arguments (a refused
    // start leaves the earlier stream's): written before the worker exists, read without the lock.
    rt_snapshot snapshot();
    int state() const { return state_.load(); }
    const rt_options &options() const { return options_; }
    const char *voice_name() const { return voice_name_; }
    const float *target_embedding() const { return target_emb_; }
    // The ring stores: allocated at the first start and kept for the process's life.
    bool input_ring_allocated() const { return in_.allocated(); }
    bool output_ring_allocated() const { return out_.allocated(); }

private:
    static void *worker_main(void *self);
    void worker();
    void reply_start(const char **reply, const rt_option_report &report, const chunk_processor &processor,
                     const denoiser *dn);

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond_in_ = PTHREAD_COND_INITIALIZER;   // input or a stop: the worker waits
    pthread_cond_t cond_out_ = PTHREAD_COND_INITIALIZER;  // a chunk is out: a read waits
    std::atomic<int> state_{RT_IDLE};
    // Set by the stop at process exit: the worker then ends without flushing.
    std::atomic<bool> abandon_{false};
    pthread_t thread_{};

    // Under the lock: both rings, the statistics, the read's wait, and the change that
    // kaltrane_rt_set has prepared for the worker's next chunk.
    sample_ring in_, out_;
    rt_stats stats_;
    int read_wait_ms_ = 0;
    struct pending_change {
        bool ready = false;
        rt_live live;
        std::unique_ptr<rt_voice> voice;             // the new voice, read by processor
        std::unique_ptr<chunk_processor> processor;  // another voice or pitch (see stream_chain)
        std::unique_ptr<denoiser> dn;                // the first denoiser, when it is turned on
    };
    pending_change pending_;

    // The settings as kaltrane_rt_set last asked for them: start and set alone touch these,
    // from the thread that starts and stops the stream.
    rt_options requested_;
    char requested_voice_[64] = "";
    bool denoiser_made_ = false;
    int out_room_ = 0;

    // Written by start before the worker exists, then only read.
    char voice_name_[64] = "";
    float target_emb_[EMBEDDING_DIM] = {};
    rt_options options_;
    double start_time_ = 0.0;  // ms on the monotonic clock
    // The next worker's, from start (so that running out of memory refuses the start) until
    // the worker takes them over.
    std::unique_ptr<stream_chain> chain_;
    heap_ptr<int16_t> scratch_in_, scratch_out_;
};

// The process's one stream.
rt_stream &live_stream();

// Called by kaltrane_cleanup: stops a running stream (its statistics go to reply_buffer()).
void rt_stop_for_cleanup();

// Where the stream's buffers come from (ring stores, worker scratch, per-chunk arrays, the
// processors' scratch, every pitch shifter's line): malloc, unless a test has put a failing
// allocator in its place before a start with rt_set_allocator (and malloc back when it is done).
void *rt_alloc(size_t bytes);
void rt_set_allocator(void *(*alloc)(size_t bytes));

}  // namespace kt
