// The resampler's arithmetic evaluated plainly, output by output: the windowed-sinc taps within
// 12 input samples of each output's position, summed in double precision in input order. The
// library's fast evaluation (kernel tables, polyphase, SIMD, threads) must agree with it bit for
// bit, so it is kept deliberately simple and apart from src/dsp/resample.cpp. The unit tests
// (tests/test_resample.cpp) and the fuzz target (fuzz/fuzz_resample.cpp) both compare with it.
//
// Whatever includes this must be compiled with -ffp-contract=off, as the library is: every
// product and sum is then rounded on its own, exactly as the library's arithmetic does.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace reference {

// One output sample at position pos (in input samples) of src[0, len): a Blackman window over
// 12 input samples each side, the sinc stretched by the cutoff (the rate ratio when
// downsampling, else 1), the weights normalised by their sum; 0 where no tap or no weight is left.
inline float resample_at(const float *src, int len, double pos, double cutoff) {
    const long long c = static_cast<long long>(std::floor(pos));
    const long long lo = std::max(c - 12, 0LL);
    const long long hi = std::min(c + 12, len - 1LL);
    if (hi < lo) return 0.0f;
    double acc = 0.0;
    double wsum = 0.0;
    for (long long j = lo; j <= hi; ++j) {
        const double d = pos - static_cast<double>(j);
        double win = 0.0;
        if (std::fabs(d) < 12.0) {
            const double u = (d + 12.0) / 24.0;
            win = (0.42 - 0.5 * std::cos(6.283185307179586 * u)) + 0.08 * std::cos(12.566370614359172 * u);
        }
        const double x = cutoff * d;
        if (!(std::fabs(x) < 1e-9)) {
            const double p = x * 3.141592653589793;
            win = win * (std::sin(p) / p);
        }
        const double weight = win * cutoff;
        acc = acc + static_cast<double>(src[j]) * weight;
        wsum = wsum + weight;
    }
    return std::fabs(wsum) > 1e-9 ? static_cast<float>(acc / wsum) : 0.0f;
}

// The first min(count, capacity) outputs of resampling src from src_rate to dst_rate (both
// positive): count is floor(size * dst_rate / src_rate), and equal rates are a copy.
inline std::vector<float> resample(const std::vector<float> &src, int src_rate, int dst_rate, int capacity) {
    const int src_len = static_cast<int>(src.size());
    if (src_rate == dst_rate) return std::vector<float>(src.begin(), src.begin() + std::min(src_len, capacity));
    const double ratio = static_cast<double>(dst_rate) / static_cast<double>(src_rate);
    const int count = std::min(static_cast<int>(std::floor(static_cast<double>(src_len) * ratio)), capacity);
    const double step = 1.0 / ratio;
    const double cutoff = std::min(ratio, 1.0);
    std::vector<float> out;
    out.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) out.push_back(resample_at(src.data(), src_len, static_cast<double>(i) * step, cutoff));
    return out;
}

}  // namespace reference
