// The live stream (stream.cpp): what the rest of the core needs of it. Its lock, rings and
// counters are stream.cpp's own; tests and benchmarks look at them through test_hooks.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sampling.h"

// The stream's states. RT_STARTING is a start's claim while it prepares the stream: no worker
// exists yet, so writes refuse and stops find no stream, as when idle.
inline constexpr int RT_IDLE = 0;
inline constexpr int RT_RUNNING = 1;
inline constexpr int RT_STARTING = 2;

// What went wrong with one chunk, counted by cause in the extended statistics.
enum class chunk_fault {
    none,
    passed_through,  // the networks failed on it: it went out unchanged
    empty_return,    // the networks' answer was empty or could not be brought back to 16 kHz
    capped,          // the answer was longer than 2 x N at 16 kHz: its first 2 x N went out
};

// Called by kaltrane_cleanup: stops a running stream (its statistics go to g_json_buf).
void rt_stop_for_cleanup();
// One neural chunk of the chunked stream: n int16 samples at 16 kHz -> 22 050 Hz float -> the
// networks into the voice of target_emb -> 16 kHz int16 in out. Returns the samples written (at
// most 2 x n; a longer result is cut there), or -1 with out untouched and the last error set
// (but for a failed allocation), which the stream's worker passes through. An answer that is
// empty or cannot be brought back to 16 kHz gives 0 samples and the last error. *fault says
// which of these (or none) it was. The converter's draws of sampling start at frame
// *noise_frame, which moves on by the chunk's frames. The benchmark times the same function.
int convert_neural_chunk(const int16_t *in, int n, const float *target_emb, const sampling_noise &sampling,
                         int64_t *noise_frame, int16_t *out, chunk_fault *fault);

// Where the stream's buffers come from (ring stores, worker scratch, per-chunk arrays, the
// engine's scratch, every pitch shifter's line): malloc, unless a test has put a failing
// allocator in its place before a start (test_hooks::set_stream_allocator).
void *rt_alloc(size_t bytes);
