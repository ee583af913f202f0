// What the perf benchmarks share: the median of repeated timings, the process's resident memory,
// and the neural stream fed as a microphone feeds it (200 ms chunks at 16 kHz, each written when
// its time has come).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fft.h"
#include "kaltrane.h"
#include "sizes.h"
#include "state.h"
#include "stream_options.h"

namespace kt_bench {

// The stream's default neural chunk (NEURAL_CHUNK_SAMPLES at 16 kHz) in ms: 200.
inline constexpr double NEURAL_CHUNK_MS = static_cast<double>(kt::NEURAL_CHUNK_SAMPLES) / kt::STREAM_SAMPLES_PER_MS;

// What the converter gives for one such chunk at 22 050 Hz: the chunk resampled to 4 410
// samples, whose spectrogram has 17 frames, each HOP_LENGTH output samples (4 352 in all).
inline constexpr int NEURAL_CHUNK_CONVERTED_SAMPLES =
    ((kt::NEURAL_CHUNK_SAMPLES * kt::MODEL_SAMPLE_RATE / kt::STREAM_SAMPLE_RATE - HOP_LENGTH) / HOP_LENGTH + 1) * HOP_LENGTH;

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// A "kB" field of /proc/self/status (e.g. "VmRSS:"), -1 when it cannot be read.
inline long status_kb(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0) kb = atol(line + n);
    fclose(f);
    return kb;
}
// The kernel's high-water mark of resident memory (since start or the last reset_peak) and the
// present resident size, in kB.
inline long peak_rss_kb() { return status_kb("VmHWM:"); }
inline long current_rss_kb() { return status_kb("VmRSS:"); }
// Resets the kernel's high-water mark of resident memory to the present size.
inline void reset_peak() {
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (f) {
        fputs("5", f);
        fclose(f);
    }
}

// Whatever the running stream has ready, read into sink and left there, as a live client reads
// between its writes.
inline void read_stream(std::vector<int16_t> &sink) {
    int got = 0;
    kaltrane_rt_read(sink.data(), static_cast<int>(sink.size()), &got);
}

// Writes chunks consecutive NEURAL_CHUNK_SAMPLES chunks of pcm into the running stream, chunk c
// no sooner than c x NEURAL_CHUNK_MS after the first, reading the output in between. Returns
// once the last chunk is written, with the time (monotonic_ms) at which the first was due.
inline double write_paced(const int16_t *pcm, int chunks, std::vector<int16_t> &sink) {
    const double start = kt::monotonic_ms();
    for (int c = 0; c < chunks; ++c) {
        while (kt::monotonic_ms() < start + NEURAL_CHUNK_MS * c) read_stream(sink);
        kaltrane_rt_write(pcm + static_cast<size_t>(c) * kt::NEURAL_CHUNK_SAMPLES, kt::NEURAL_CHUNK_SAMPLES);
    }
    return start;
}

}  // namespace kt_bench
