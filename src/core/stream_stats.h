// The stream's statistics beyond its default reply (stream_stats.cpp).
#pragma once

#include <cstdint>

#include "reply.h"

// Counters beyond the default reply, guarded by the stream's lock (g_rt_mutex in stream.cpp) like
// the others. The per-chunk times are kept only when the extended statistics were asked for.
extern int64_t g_rt_late_chunks;          // conversions that took longer than their chunk lasts
extern int64_t g_rt_lost_output_samples;  // output the output ring had no room for
extern int64_t g_rt_short_reads;          // reads that returned less than asked while running
void rt_stats_reset(bool keep_times);     // at start, under the lock
void rt_stats_chunk(double ms, double chunk_ms, int64_t lost);  // per chunk, under the lock
// What the extended reply reports beside the per-chunk times, taken under the lock.
struct rt_stats_counts {
    int64_t late_chunks, lost_output_samples, short_reads;
    int delay;       // seamless start-up delay, samples
    int64_t padded;  // seamless output that went out as silence
};
// The extended members of the statistics reply. After the worker is joined (the per-chunk times
// are its alone), outside the lock: sorting a long stream's times takes a while.
void rt_stats_add_extended(reply_builder &reply, double chunk_ms, const rt_stats_counts &counts);
