// Continuous resampling for the seamless stream (stream_resampler.cpp, over libsoxr).
#pragma once

#include "sample_queue.h"

// One direction of a resampling with state across calls (libsoxr, its "high quality" recipe,
// one thread): consecutive calls give the output of one long signal, with no edge at a call.
// The output is time-aligned with the input (output sample k lies at input time k / out_rate)
// but is released in blocks: it runs behind the input by a varying amount, at most
// max_lag(in_rate, out_rate) output samples, measured for the two rates of the stream.
class stream_resampler {
public:
    stream_resampler() = default;
    ~stream_resampler();
    stream_resampler(const stream_resampler &) = delete;
    stream_resampler &operator=(const stream_resampler &) = delete;

    int open(int in_rate, int out_rate);             // 0, or -1 when the library refuses
    int process(const float *in, int n, sample_queue *out);  // appends what is ready; 0 or -1
    static int max_lag(int in_rate, int out_rate);

private:
    struct soxr *soxr_ = nullptr;
    double ratio_ = 1.0;
};
