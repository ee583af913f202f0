// The live stream (stream.cpp): what the rest of the core needs of it. Its lock, rings and
// counters are stream.cpp's own; tests and benchmarks look at them through test_hooks.h.
#pragma once

#include <cstddef>

// The stream's states. RT_STARTING is a start's claim while it prepares the stream: no worker
// exists yet, so writes refuse and stops find no stream, as when idle.
inline constexpr int RT_IDLE = 0;
inline constexpr int RT_RUNNING = 1;
inline constexpr int RT_STARTING = 2;

// Called by kaltrane_cleanup: stops a running stream (its statistics go to g_json_buf).
void rt_stop_for_cleanup();

// Where the stream's buffers come from (ring stores, worker scratch, per-chunk arrays, the
// engine's scratch, every pitch shifter's line): malloc, unless a test has put a failing
// allocator in its place before a start (test_hooks::set_stream_allocator).
void *rt_alloc(size_t bytes);
