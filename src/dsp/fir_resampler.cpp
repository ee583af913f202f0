// A short linear-phase polyphase resampler with state across calls. The kernel is a sinc cut at
// the middle of the transition band under a Kaiser window just long enough for the asked
// attenuation (Kaiser's length formula): the delay is half the kernel, a few milliseconds, where
// a long steep filter would hold back tens. Every phase of the kernel is scaled to unit sum, so
// a constant comes out as itself.
#include "fir_resampler.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>

static constexpr double PI = 3.14159265358979323846;
static constexpr int64_t MAX_RATIO_TERM = 100000;

// The modified Bessel function of the first kind, order 0, by its power series.
static double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 200 && term > sum * 1e-17; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
}

// Kaiser's window parameter for a stopband attenuation of a dB.
static double kaiser_beta(double a) {
    if (a > 50.0) return 0.1102 * (a - 8.7);
    if (a >= 21.0) return 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
    return 0.0;
}

int qx_fir_resampler::open(int in_rate, int out_rate, double pass_edge_hz, double stop_edge_hz, double stop_db) {
    if (in_rate < 1 || out_rate < 1 || !(pass_edge_hz > 0.0) || !(stop_edge_hz > pass_edge_hz) || !(stop_db >= 20.0) ||
        stop_db > 150.0)
        return -1;
    const int64_t g = std::gcd(static_cast<int64_t>(in_rate), static_cast<int64_t>(out_rate));
    const int64_t m = in_rate / g, l = out_rate / g;
    if (m > MAX_RATIO_TERM || l > MAX_RATIO_TERM) return -1;
    // Kaiser: a window of (A - 7.95) / (2.285 * 2 pi * transition) seconds reaches A dB.
    const double span_s = (stop_db - 7.95) / (2.285 * 2.0 * PI * (stop_edge_hz - pass_edge_hz));
    const double half_in = span_s * in_rate / 2.0;  // input frames each side
    const int half = static_cast<int>(std::ceil(half_in));
    if (half < 1 || half > 4096) return -1;
    const double cutoff = (pass_edge_hz + stop_edge_hz) / in_rate;  // twice the cut-off in cycles per input frame
    const double beta = kaiser_beta(stop_db);
    const double i0_beta = bessel_i0(beta);
    std::vector<double> h;
    try {
        h.resize(static_cast<size_t>(2 * half));
        taps_.assign(static_cast<size_t>(l) * 2 * half, 0.0f);
        history_.assign(static_cast<size_t>(half), 0.0f);  // silence before the first frame
        history_.reserve(static_cast<size_t>(4 * half) + 4096);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    for (int64_t phase = 0; phase < l; ++phase) {
        float *t = &taps_[static_cast<size_t>(phase) * 2 * half];
        double sum = 0.0;
        for (int i = 0; i < 2 * half; ++i) {
            // Distance from the output's position to tap i's input frame, in input frames.
            const double d = half - 1 - i + static_cast<double>(phase) / static_cast<double>(l);
            const double u = d / half_in;
            double w = 0.0;
            if (std::fabs(u) < 1.0) {
                const double x = cutoff * d;
                const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(PI * x) / (PI * x);
                w = cutoff * sinc * bessel_i0(beta * std::sqrt(1.0 - u * u)) / i0_beta;
            }
            h[i] = w;
            sum += w;
        }
        for (int i = 0; i < 2 * half; ++i) t[i] = static_cast<float>(h[i] / sum);
    }
    in_per_out_ = m;
    out_per_in_ = l;
    half_ = half;
    base_ = -half;
    received_ = 0;
    next_out_ = 0;
    return 0;
}

int64_t qx_fir_resampler::released_after(int64_t in_total) const {
    // Output k is complete once input frame floor(k M / L) + half has come in.
    const int64_t x = (in_total - half_) * out_per_in_;
    return x > 0 ? (x + in_per_out_ - 1) / in_per_out_ : 0;
}

int qx_fir_resampler::max_out_frames(int in_frames) const {
    if (half_ == 0 || in_frames < 0) return 0;
    return static_cast<int>(released_after(received_ + in_frames) - next_out_);
}

int qx_fir_resampler::process_frames(const float *in, int in_frames, float *out, int out_capacity) {
    if (half_ == 0 || in_frames < 0 || (in_frames > 0 && !in) || out_capacity < max_out_frames(in_frames)) return -1;
    try {
        history_.insert(history_.end(), in, in + in_frames);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    received_ += in_frames;
    const int64_t end = released_after(received_);
    const int taps = 2 * half_;
    int written = 0;
    for (; next_out_ < end; ++next_out_) {
        const int64_t at = next_out_ * in_per_out_;
        const int64_t first = at / out_per_in_ - half_ + 1;  // absolute input frame of tap 0
        const float *t = &taps_[static_cast<size_t>(at % out_per_in_) * taps];
        const float *x = history_.data() + (first - base_);
        float acc = 0.0f;
        for (int i = 0; i < taps; ++i) acc += t[i] * x[i];
        out[written++] = acc;
    }
    // Keep what the next output's taps reach back to.
    const int64_t keep_from = next_out_ * in_per_out_ / out_per_in_ - half_ + 1;
    if (keep_from > base_) {
        const int64_t drop = std::min<int64_t>(keep_from - base_, static_cast<int64_t>(history_.size()));
        history_.erase(history_.begin(), history_.begin() + drop);
        base_ += drop;
    }
    return written;
}
