// The statistics a stream keeps beyond its default reply, and the extended reply members:
// per-chunk processing time percentiles, late chunks, lost output and short reads.
#include <algorithm>
#include <cstdlib>

#include "reply.h"
#include "stream_stats.h"

int64_t g_rt_late_chunks = 0;
int64_t g_rt_lost_output_samples = 0;
int64_t g_rt_short_reads = 0;

// Per-chunk times in ms, kept when asked for: 4 bytes a chunk, at most 2^22 chunks (23 hours of
// 20 ms chunks); later chunks still count in the maximum and the late count.
static constexpr int MAX_TIMES = 1 << 22;
static float *g_rt_times = nullptr;
static int g_rt_times_count = 0;
static int g_rt_times_capacity = 0;
static bool g_rt_keep_times = false;
static double g_rt_max_ms = 0.0;

void rt_stats_reset(bool keep_times) {
    g_rt_late_chunks = g_rt_lost_output_samples = g_rt_short_reads = 0;
    g_rt_times_count = 0;
    g_rt_keep_times = keep_times;
    g_rt_max_ms = 0.0;
}

void rt_stats_chunk(double ms, double chunk_ms, int64_t lost) {
    if (ms > chunk_ms) g_rt_late_chunks += 1;
    g_rt_lost_output_samples += lost;
    g_rt_max_ms = std::max(g_rt_max_ms, ms);
    if (!g_rt_keep_times || g_rt_times_count >= MAX_TIMES) return;
    if (g_rt_times_count == g_rt_times_capacity) {
        const int grown = std::max(1024, 2 * g_rt_times_capacity);
        auto *times = static_cast<float *>(realloc(g_rt_times, sizeof(float) * static_cast<size_t>(grown)));
        if (!times) return;  // the percentiles then cover the chunks before
        g_rt_times = times;
        g_rt_times_capacity = grown;
    }
    g_rt_times[g_rt_times_count++] = static_cast<float>(ms);
}

// Nearest-rank percentile of the sorted times.
static double percentile(double p) {
    if (g_rt_times_count == 0) return 0.0;
    int rank = static_cast<int>(p / 100.0 * g_rt_times_count + 0.999999);
    rank = std::clamp(rank, 1, g_rt_times_count);
    return g_rt_times[rank - 1];
}

void rt_stats_add_extended(reply_builder &reply, double chunk_ms, const rt_stats_counts &counts) {
    std::sort(g_rt_times, g_rt_times + g_rt_times_count);
    const double p95 = percentile(95.0);
    reply.add_real("chunk_ms", chunk_ms);
    reply.add_real("p50_ms", percentile(50.0));
    reply.add_real("p95_ms", p95);
    reply.add_real("max_ms", g_rt_max_ms);
    reply.add_int("late_chunks", counts.late_chunks);
    reply.add_int("lost_output_frames", counts.lost_output_samples);
    reply.add_int("short_reads", counts.short_reads);
    reply.add_bool("keeps_up", p95 < chunk_ms);
    reply.add_int("delay_frames", counts.delay);
    reply.add_int("padded_frames", counts.padded);
}
