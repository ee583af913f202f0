// Continuous resampling for the seamless stream (stream_resampler.cpp, over qx_fir_resampler).
#pragma once

#include "fir_resampler.h"
#include "sample_queue.h"

namespace kt {

// One direction of a resampling with state across calls: consecutive calls give the output of
// one long signal, with no edge at a call. The output is time-aligned with the input (output
// sample k lies at input time k / out_rate) and is released as soon as the filter's taps have
// their input: it runs behind the input by at most max_lag(in_rate, out_rate) output samples.
class stream_resampler {
public:
    int open(int in_rate, int out_rate);                     // 0, or -1 out of memory
    int process(const float *in, int n, sample_queue *out);  // appends what is ready; 0 or -1
    static int max_lag(int in_rate, int out_rate);

private:
    qx_fir_resampler fir_;
};

}  // namespace kt
