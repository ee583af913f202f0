// Hooks into the live stream, for the tests, the fuzz targets and the benchmarks only. Internal
// to kt_core: not part of the library's interface, not exported from libkaltrane.so, never
// called by the library itself, and free to change with the stream (defined in stream.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream.h"

namespace test_hooks {

// What the stream has counted and holds, taken together under the stream's lock, as the worker
// and the writers change it. Counts start again at each kaltrane_rt_start.
struct stream_counts {
    int64_t in_samples;       // taken into the input ring ("total_in_frames" of the reply)
    int64_t out_samples;      // put into the output ring ("total_out_frames")
    int64_t dropped_samples;  // refused by a full input ring ("dropped_frames")
    int chunks_converted;     // chunks the worker has converted and put out
    int in_ring, out_ring;    // samples waiting in each ring
    int chunk_samples;        // 16 kHz samples per chunk
};
stream_counts stream_counts_now();
inline int chunks_converted() { return stream_counts_now().chunks_converted; }

// RT_IDLE, RT_RUNNING or RT_STARTING (stream.h).
int stream_state();
// What the last kaltrane_rt_start took from its arguments; a refused start leaves the earlier
// stream's. Written before the worker exists, read here without the lock.
int stream_mode_dsp();
int stream_chunk_samples();
const char *stream_voice_name();
const float *stream_target_embedding();  // EMBEDDING_DIM values
// Whether the ring stores exist: allocated at the first start and kept for the process's life.
bool input_ring_allocated();
bool output_ring_allocated();

// Puts alloc in the place of malloc for the stream's buffers (see rt_alloc in stream.h); a test
// sets it before a start and sets malloc back when it is done.
void set_stream_allocator(void *(*alloc)(size_t bytes));

}  // namespace test_hooks
