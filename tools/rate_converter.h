// Sample-rate conversion of a live signal that arrives in pieces: the library's resampler for
// pieces (kt_dsp, linked statically: qx_piece_resampler) over an open-ended signal, so that the
// pieces join into the output of one call over the whole signal after silence (to the rounding
// of the kernel's positions). Output sample m lies at input position m x from / to: the
// conversion shifts nothing, it only holds back the outputs whose kernel still lacks input
// (SINC_HALF_WIDTH input samples, under 1 ms at the usual rates).
#pragma once

#include <cstddef>
#include <vector>

#include "piece_resampler.h"

namespace kt_tool {

class rate_converter {
public:
    rate_converter(int from_rate, int to_rate) { (void)resampler_.open(from_rate, to_rate, -1); }

    bool identity() const { return resampler_.identity(); }

    // Takes n more input samples and appends to out every output sample that is now complete.
    void process(const float *in, size_t n, std::vector<float> &out) { (void)resampler_.process(in, n, out); }

private:
    qx_piece_resampler resampler_;
};

}  // namespace kt_tool
