// Resampling of a signal that arrives in pieces (piece_resampler.cpp), by the kernel of
// qx_resample_buffer (resample.h), for the conversions' output rate and the tool's devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The outputs come as soon as their kernel's taps (SINC_HALF_WIDTH input samples past their
// position) have arrived, whatever the pieces. Two kinds of signal:
//   - of a known length (open's total >= 0): its two ends are edges, and the outputs are those
//     of one qx_resample_buffer call over the whole signal, to the bit (floor(total x to / from)
//     of them, the last ones once the last sample has come);
//   - open-ended (total < 0), as live input: silence before the start (the first outputs see
//     zeros there, so that every output has a full kernel), no end. Each call reckons its
//     positions from a whole period of the two rates, so an output equals that of one call over
//     the whole signal after enough silence to the rounding of those positions (1e-6), and the
//     held input stays a few kernels long however long the signal runs.
// Not thread-safe; allocates as the pieces need.
class qx_piece_resampler {
public:
    // 0, or -1 for a rate below 1 or a known total whose output count would reach 2^31.
    int open(int from_rate, int to_rate, int64_t total);
    bool identity() const { return from_ == to_; }
    // Takes n more input samples and appends every output now complete to out; 0, or -1 when the
    // resampler refuses (a known total exceeded, or a call it cannot make).
    int process(const float *in, size_t n, std::vector<float> &out);
    // Outputs of the whole signal of known length; -1 for an open-ended one.
    int64_t outputs() const { return outputs_; }

private:
    int process_known(const float *in, size_t n, std::vector<float> &out);
    int process_open(const float *in, size_t n, std::vector<float> &out);
    int64_t first_input_for(int64_t output) const;

    int from_ = 1, to_ = 1;
    int64_t total_ = -1, outputs_ = -1;
    int64_t period_in_ = 1, period_out_ = 1;  // from / gcd and to / gcd: open-ended calls start on whole periods
    std::vector<float> held_;                 // input from absolute index held_first_ on
    int64_t held_first_ = 0;
    int64_t next_ = 0;                        // the next output to give
};
