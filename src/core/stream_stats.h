// The stream's statistics: one record for every counter (stream_stats.cpp).
#pragma once

#include <cstdint>

#include "heap_ptr.h"
#include "reply.h"
#include "chunk_processor.h"

namespace kt {

// The counters of one stream, copied out whole under the stream's lock. Reset at each start.
struct rt_counts {
    int64_t in_samples = 0;       // taken into the input ring ("total_in_frames")
    int64_t out_samples = 0;      // put into the output ring ("total_out_frames")
    int64_t dropped_samples = 0;  // refused by a full input ring ("dropped_frames")
    double latency_sum_ms = 0.0;  // sum of the chunks' conversion times
    int chunks = 0;               // chunks converted and put out
    int64_t late_chunks = 0;      // conversions that took longer than their chunk lasts
    int64_t lost_output_samples = 0;  // output the output ring had no room for
    int64_t short_reads = 0;      // reads that returned less than asked while running
    // Chunks by fault (chunk_fault), and the message of the latest one.
    int64_t passed_through_chunks = 0, empty_chunks = 0, capped_chunks = 0;
    char last_fault[256] = "";
    int delay = 0;       // seamless start-up delay, samples
    int64_t padded = 0;  // seamless output that went out as silence
    int64_t gated_samples = 0;    // input the gate silenced ("gated_ms")
    int64_t clipped_samples = 0;  // output at or past full scale, after the output gain
};

// The counters, and the per-chunk times that the extended reply's percentiles come from (kept
// only when asked for). Guarded by the stream's lock; the times are the worker's alone until
// it is joined.
class rt_stats {
public:
    rt_counts counts;

    void reset(bool keep_times);
    // One converted chunk: its conversion time, what the output ring had no room for, and its
    // fault with the message that came with it.
    void chunk(double ms, double chunk_ms, int64_t lost, chunk_fault fault, const char *message);
    // The extended members of the statistics reply, from a copy of the counters. After the
    // join, outside the lock: sorting a long stream's times takes a while.
    void add_extended(reply_builder &reply, double chunk_ms, const rt_counts &snapshot);

private:
    heap_ptr<float> times_;
    int times_count_ = 0;
    int times_capacity_ = 0;
    bool keep_times_ = false;
    double max_ms_ = 0.0;
    double percentile(double p) const;
};

}  // namespace kt
