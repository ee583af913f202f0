#include "rate_converter.h"

#include <algorithm>
#include <numeric>

#include "resample.h"

namespace kt_tool {

namespace {

// Rounds down to a multiple of m, negative values included.
int64_t floor_to(int64_t v, int64_t m) {
    const int64_t q = v >= 0 ? v / m : -((-v + m - 1) / m);
    return q * m;
}

}  // namespace

rate_converter::rate_converter(int from_rate, int to_rate) : from_(from_rate), to_(to_rate) {
    const int64_t g = std::gcd(static_cast<int64_t>(from_rate), static_cast<int64_t>(to_rate));
    period_in_ = from_rate / g;
    period_out_ = to_rate / g;
    // Silence before the start, so that the first outputs have a full kernel like all others.
    base_ = first_input_for(0);
    history_.assign(static_cast<size_t>(-base_), 0.0f);
}

// The first input sample (on a whole period) that output `output`'s kernel reaches.
int64_t rate_converter::first_input_for(int64_t output) const {
    return floor_to(output * from_ / to_ - SINC_HALF_WIDTH, period_in_);
}

void rate_converter::process(const float *in, size_t n, std::vector<float> &out) {
    if (identity()) {
        out.insert(out.end(), in, in + n);
        return;
    }
    history_.insert(history_.end(), in, in + n);
    const int64_t end = base_ + static_cast<int64_t>(history_.size());
    // Output m is complete once input floor(m x from / to) + SINC_HALF_WIDTH has arrived.
    const int64_t reach = end - SINC_HALF_WIDTH;
    if (reach <= 0) return;
    const int64_t last = (reach * to_ - 1) / from_;
    if (last < done_) return;
    const int64_t start = first_input_for(done_);
    const int64_t first_out = start / period_in_ * period_out_;  // the call's output 0
    const auto wanted = static_cast<int>(last - first_out + 1);
    scratch_.resize(static_cast<size_t>(wanted));
    int got = 0;
    if (qx_resample_buffer(history_.data() + (start - base_), static_cast<int>(end - start), from_, scratch_.data(),
                           wanted, &got, to_) != 0)
        got = 0;
    const int64_t skip = done_ - first_out;
    if (got > skip) {
        out.insert(out.end(), scratch_.begin() + skip, scratch_.begin() + got);
        done_ = first_out + got;
    }
    const int64_t keep_from = first_input_for(done_);
    history_.erase(history_.begin(), history_.begin() + (keep_from - base_));
    base_ = keep_from;
}

}  // namespace kt_tool
