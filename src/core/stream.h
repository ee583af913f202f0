// The live stream (stream.cpp): its lock, its state and the rings, which the stream tests and
// the benchmark also read.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sizes.h"

// The stream lock and its two signals live for the whole process (statically initialised and
// never destroyed): kaltrane_rt_read takes the lock before the first kaltrane_init and after
// kaltrane_cleanup, so it must never meet a destroyed mutex.
extern pthread_mutex_t g_rt_mutex;
extern pthread_cond_t g_rt_cond_in;
extern pthread_cond_t g_rt_cond_out;
extern std::atomic<int> g_rt_running;
// Values of g_rt_running. RT_STARTING is a start's claim while it prepares the stream: no worker
// exists yet, so writes refuse and stops find no stream, as when idle.
inline constexpr int RT_IDLE = 0;
inline constexpr int RT_RUNNING = 1;
inline constexpr int RT_STARTING = 2;

// Called by kaltrane_cleanup: stops a running stream (its statistics go to g_json_buf).
void rt_stop_for_cleanup();

// ----- stream state, also read by the stream tests and the benchmark -----
// g_rt_mutex guards the rings (storage, heads, tails, counts) and the statistics. Voice name,
// mode, chunk size and embedding are written by kaltrane_rt_start before the worker exists and
// only read while it runs. Both ring stores (RING_CAPACITY samples each) are allocated at the
// first start and kept for the life of the process.
void *rt_worker_thread(void *arg);
extern pthread_t g_rt_thread;
extern int16_t *g_rt_in_buf;
extern int g_rt_in_head, g_rt_in_tail, g_rt_in_count;
extern int16_t *g_rt_out_buf;
extern int g_rt_out_head, g_rt_out_tail, g_rt_out_count;
extern int g_rt_chunk_samples;  // 16 kHz samples per chunk
extern int g_rt_mode_dsp;
extern char g_rt_voice_name[64];
extern float g_rt_target_emb[EMBEDDING_DIM];
extern int64_t g_rt_total_in_frames;
extern int64_t g_rt_total_out_frames;
extern int64_t g_rt_dropped_frames;
extern double g_rt_total_latency_ms;  // sum of the chunks' conversion times
extern int g_rt_latency_samples;      // chunks converted
extern double g_rt_start_time;        // ms on the monotonic clock
// Where the stream's buffers come from (ring stores, worker scratch, per-chunk arrays): malloc.
// The tests put a failing allocator in its place before a start.
extern void *(*g_rt_alloc)(size_t bytes);
// ----- end of stream state -----
