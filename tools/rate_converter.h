// Sample-rate conversion of a live signal that arrives in pieces, through the library's
// resampler (kt_dsp). That resampler treats every call as a whole signal with edges of its own;
// here each call sees enough of the signal around the outputs it is asked for that no edge is
// ever reached, so the pieces join into the output of one call over the whole signal (to the
// last bit but for rounding in the kernel's positions; the first samples see silence before the
// start). Output sample m lies at input position
// m x from / to: the conversion shifts nothing, it only holds back the outputs whose kernel
// still lacks input (SINC_HALF_WIDTH input samples, under 1 ms at the usual rates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kt_tool {

class rate_converter {
public:
    rate_converter(int from_rate, int to_rate);

    bool identity() const { return from_ == to_; }

    // Takes n more input samples and appends to out every output sample that is now complete.
    void process(const float *in, size_t n, std::vector<float> &out);

private:
    int64_t first_input_for(int64_t output) const;

    int from_, to_;
    int64_t period_in_, period_out_;  // from / gcd and to / gcd: calls start on whole periods
    std::vector<float> history_;      // input from absolute index base_ on
    int64_t base_;
    int64_t done_ = 0;                // outputs handed out so far
    std::vector<float> scratch_;
};

}  // namespace kt_tool
