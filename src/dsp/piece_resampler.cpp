// A signal in pieces through the direct-evaluation resampler: each call is given enough input
// around the outputs it is asked for that those outputs are what one call over the whole signal
// gives (resample.h: qx_resample_range).
#include "piece_resampler.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>

#include "resample.h"

namespace {

// Rounds down to a multiple of m, negative values included.
int64_t floor_to(int64_t v, int64_t m) {
    const int64_t q = v >= 0 ? v / m : -((-v + m - 1) / m);
    return q * m;
}

}  // namespace

int qx_piece_resampler::open(int from_rate, int to_rate, int64_t total) {
    if (from_rate < 1 || to_rate < 1) return -1;
    from_ = from_rate;
    to_ = to_rate;
    total_ = total;
    held_.clear();
    next_ = 0;
    const int64_t g = std::gcd(static_cast<int64_t>(from_rate), static_cast<int64_t>(to_rate));
    period_in_ = from_rate / g;
    period_out_ = to_rate / g;
    if (total < 0) {
        outputs_ = -1;
        // Silence before the start, so that the first outputs have a full kernel like all others.
        held_first_ = first_input_for(0);
        held_.assign(static_cast<size_t>(-held_first_), 0.0f);
        return 0;
    }
    held_first_ = 0;
    outputs_ = static_cast<int64_t>(std::floor(static_cast<double>(total) * (static_cast<double>(to_rate) / from_rate)));
    return total > INT_MAX || outputs_ > INT_MAX ? -1 : 0;
}

int qx_piece_resampler::process(const float *in, size_t n, std::vector<float> &out) {
    if (identity()) {
        out.insert(out.end(), in, in + n);
        return 0;
    }
    return total_ < 0 ? process_open(in, n, out) : process_known(in, n, out);
}

// The conversions' output: one signal of total_ samples, its outputs to the bit.
int qx_piece_resampler::process_known(const float *in, size_t n, std::vector<float> &out) {
    held_.insert(held_.end(), in, in + n);
    const int64_t held_end = held_first_ + static_cast<int64_t>(held_.size());
    if (held_end > total_) return -1;
    const double ratio = static_cast<double>(to_) / from_;
    const double step = 1.0 / ratio;  // as the resampler forms it
    // The outputs whose taps (up to SINC_HALF_WIDTH samples past their position) are all held.
    int64_t end = outputs_;
    if (held_end < total_) {
        end = static_cast<int64_t>(static_cast<double>(held_end - SINC_HALF_WIDTH - 1) * ratio);
        while (end > next_ && static_cast<int64_t>(std::floor(static_cast<double>(end - 1) * step)) + SINC_HALF_WIDTH >= held_end)
            --end;
        while (end < outputs_ && static_cast<int64_t>(std::floor(static_cast<double>(end) * step)) + SINC_HALF_WIDTH < held_end)
            ++end;
    }
    if (end > next_) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(end - next_));
        if (qx_resample_range(held_.data(), static_cast<int>(held_first_), static_cast<int>(held_.size()),
                              static_cast<int>(total_), from_, to_, static_cast<int>(next_),
                              static_cast<int>(end - next_), out.data() + at) != 0) {
            out.resize(at);
            return -1;
        }
        next_ = end;
    }
    // Keep what the next outputs' taps reach back to.
    const int64_t keep_from = std::max<int64_t>(
        held_first_, static_cast<int64_t>(std::floor(static_cast<double>(next_) * step)) - SINC_HALF_WIDTH - 1);
    held_.erase(held_.begin(), held_.begin() + (keep_from - held_first_));
    held_first_ = keep_from;
    return 0;
}

// The first input sample (on a whole period) that output `output`'s kernel reaches.
int64_t qx_piece_resampler::first_input_for(int64_t output) const {
    return floor_to(output * from_ / to_ - SINC_HALF_WIDTH, period_in_);
}

// Live input: each call over the held input from a whole period on, as a signal of its own
// whose end no output it is asked for reaches.
int qx_piece_resampler::process_open(const float *in, size_t n, std::vector<float> &out) {
    held_.insert(held_.end(), in, in + n);
    const int64_t end = held_first_ + static_cast<int64_t>(held_.size());
    // Output m is complete once input floor(m x from / to) + SINC_HALF_WIDTH has arrived.
    const int64_t reach = end - SINC_HALF_WIDTH;
    if (reach <= 0) return 0;
    const int64_t last = (reach * to_ - 1) / from_;
    if (last < next_) return 0;
    const int64_t start = first_input_for(next_);
    const int64_t first_out = start / period_in_ * period_out_;  // the call's output 0
    const int64_t src_len = end - start;
    if (src_len > INT_MAX || last - first_out >= INT_MAX) return -1;
    const int whole = qx_resample_length(static_cast<int>(src_len), from_, to_);
    const int64_t stop = std::min<int64_t>(last - first_out + 1, whole);  // outputs of the call, exclusive
    const int64_t skip = next_ - first_out;
    if (stop > skip) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(stop - skip));
        if (qx_resample_range(held_.data() + (start - held_first_), 0, static_cast<int>(src_len),
                              static_cast<int>(src_len), from_, to_, static_cast<int>(skip),
                              static_cast<int>(stop - skip), out.data() + at) != 0) {
            out.resize(at);
            return -1;
        }
        next_ = first_out + stop;
    }
    const int64_t keep_from = first_input_for(next_);
    held_.erase(held_.begin(), held_.begin() + (keep_from - held_first_));
    held_first_ = keep_from;
    return 0;
}
