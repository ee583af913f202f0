// The statistics a stream keeps: the counters of both replies, the chunk faults by cause, and
// the per-chunk processing time percentiles of the extended reply.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "reply.h"
#include "sizes.h"
#include "state.h"
#include "stream_stats.h"

namespace kt {

// Per-chunk times in ms, kept when asked for: 4 bytes a chunk, at most 2^22 chunks (23 hours of
// 20 ms chunks); later chunks still count in the maximum and the late count.
static constexpr int MAX_TIMES = 1 << 22;

void rt_stats::reset(bool keep_times) {
    counts = rt_counts{};
    times_count_ = 0;
    keep_times_ = keep_times;
    max_ms_ = 0.0;
}

void rt_stats::chunk(double ms, double chunk_ms, int64_t lost, chunk_fault fault, const char *message) {
    counts.latency_sum_ms += ms;
    counts.chunks += 1;
    if (ms > chunk_ms) counts.late_chunks += 1;
    counts.lost_output_samples += lost;
    switch (fault) {
    case chunk_fault::none: break;
    case chunk_fault::passed_through: counts.passed_through_chunks += 1; break;
    case chunk_fault::empty_return: counts.empty_chunks += 1; break;
    case chunk_fault::capped: counts.capped_chunks += 1; break;
    }
    if (fault != chunk_fault::none) format_bounded(counts.last_fault, sizeof counts.last_fault, "%s", message);
    max_ms_ = std::max(max_ms_, ms);
    if (!keep_times_ || times_count_ >= MAX_TIMES) return;
    if (times_count_ == times_capacity_) {
        const int grown = std::max(1024, 2 * times_capacity_);
        auto *times = static_cast<float *>(realloc(times_.get(), sizeof(float) * static_cast<size_t>(grown)));
        if (!times) return;  // the percentiles then cover the chunks before
        (void)times_.release();
        times_.reset(times);
        times_capacity_ = grown;
    }
    times_.get()[times_count_++] = static_cast<float>(ms);
}

// Nearest-rank percentile of the sorted times.
double rt_stats::percentile(double p) const {
    if (times_count_ == 0) return 0.0;
    int rank = static_cast<int>(p / 100.0 * times_count_ + 0.999999);
    rank = std::clamp(rank, 1, times_count_);
    return times_.get()[rank - 1];
}

void rt_stats::add_extended(reply_builder &reply, double chunk_ms, const rt_counts &snapshot) {
    std::sort(times_.get(), times_.get() + times_count_);
    const double p95 = percentile(95.0);
    reply.add_real("chunk_ms", chunk_ms);
    reply.add_real("p50_ms", percentile(50.0));
    reply.add_real("p95_ms", p95);
    reply.add_real("max_ms", max_ms_);
    reply.add_int("late_chunks", snapshot.late_chunks);
    reply.add_int("lost_output_frames", snapshot.lost_output_samples);
    reply.add_int("short_reads", snapshot.short_reads);
    reply.add_bool("keeps_up", p95 < chunk_ms);
    reply.add_int("delay_frames", snapshot.delay);
    reply.add_int("padded_frames", snapshot.padded);
    reply.add_int("passed_through_chunks", snapshot.passed_through_chunks);
    reply.add_int("empty_chunks", snapshot.empty_chunks);
    reply.add_int("capped_chunks", snapshot.capped_chunks);
    reply.add_str("last_chunk_error", snapshot.last_fault);
    reply.add_real("gated_ms", static_cast<double>(snapshot.gated_samples) / STREAM_SAMPLES_PER_MS);
    reply.add_int("clipped_samples", snapshot.clipped_samples);
}

}  // namespace kt
