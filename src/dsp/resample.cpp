// Resampler. Every output sample is a direct evaluation of the
// windowed-sinc kernel over the input samples around its position, in double precision, with
// each product and sum rounded on its own (the file is built with -ffp-contract=off): the
// results are fixed to the last bit, and tests/test_resample.cpp keeps a plain transcription of
// this arithmetic to check faster versions against.
#include "resample.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double TWO_PI = 6.283185307179586;
constexpr double FOUR_PI = 12.566370614359172;
constexpr double PI = 3.141592653589793;
// Blackman window 0.42 - 0.5 cos(2 pi u) + 0.08 cos(4 pi u), u running 0...1 over 24 samples.
constexpr double WINDOW_A0 = 0.42;
constexpr double WINDOW_A1 = 0.5;
constexpr double WINDOW_A2 = 0.08;
constexpr double HALF_WIDTH = SINC_HALF_WIDTH;       // input samples
constexpr double FULL_WIDTH = 2.0 * SINC_HALF_WIDTH;  // input samples
// Below this absolute argument the sinc factor is 1 (sin(p) / p would be 0 / 0 at p = 0).
constexpr double SINC_GUARD = 1e-9;
// At or below this absolute weight sum the output sample is 0 rather than a division by ~0.
constexpr double WEIGHT_SUM_GUARD = 1e-9;
// Spare output elements that qx_resample allocates beyond ceil(ratio * src_len).
constexpr double ALLOCATION_ALLOWANCE = 16.0;
// Counts are ints: a scaled length or capacity of 2^31 or more is refused.
constexpr double COUNT_LIMIT = 2147483648.0;

// The output sample at position pos (in input samples, 0 <= pos < src_len).
float kernel_sample(const float *src, int src_len, double pos, double cutoff) {
    const long long c = static_cast<long long>(std::floor(pos));
    const long long lo = c - SINC_HALF_WIDTH > 0 ? c - SINC_HALF_WIDTH : 0;
    const long long hi = c + SINC_HALF_WIDTH < src_len - 1LL ? c + SINC_HALF_WIDTH : src_len - 1LL;
    if (hi < lo) return 0.0f;  // not reached for positions below src_len
    double acc = 0.0;
    double wsum = 0.0;
    for (long long j = lo; j <= hi; ++j) {
        const double d = pos - static_cast<double>(j);
        double win = 0.0;
        if (std::fabs(d) < HALF_WIDTH) {
            const double u = (d + HALF_WIDTH) / FULL_WIDTH;
            win = (WINDOW_A0 - WINDOW_A1 * std::cos(TWO_PI * u)) + WINDOW_A2 * std::cos(FOUR_PI * u);
        }
        const double x = cutoff * d;
        if (!(std::fabs(x) < SINC_GUARD)) {
            const double p = x * PI;
            win = win * (std::sin(p) / p);
        }
        const double weight = win * cutoff;
        acc = acc + static_cast<double>(src[j]) * weight;
        wsum = wsum + weight;
    }
    return std::fabs(wsum) > WEIGHT_SUM_GUARD ? static_cast<float>(acc / wsum) : 0.0f;
}

}  // namespace

int qx_resample_buffer(const float *src, int src_len, int src_rate, float *dst, int dst_capacity, int *out_len,
                       int dst_rate) {
    if (!src || src_len <= 0 || src_rate <= 0 || !dst || !out_len || dst_rate <= 0 || dst_capacity < 0) return -1;

    if (src_rate == dst_rate) {
        const int m = src_len < dst_capacity ? src_len : dst_capacity;
        memcpy(dst, src, static_cast<size_t>(m) * sizeof(float));
        *out_len = m;
        return 0;
    }

    const double ratio = static_cast<double>(dst_rate) / static_cast<double>(src_rate);
    const double scaled = static_cast<double>(src_len) * ratio;
    if (!(scaled < COUNT_LIMIT)) return -1;
    int m = static_cast<int>(std::floor(scaled));
    if (m > dst_capacity) m = dst_capacity;
    // Positions are i * step with step computed once, not i / ratio: the two differ in the last bit.
    const double step = 1.0 / ratio;
    // Downsampling stretches the sinc to the new band edge; the window keeps its width.
    const double cutoff = ratio < 1.0 ? ratio : 1.0;
    for (int i = 0; i < m; ++i) dst[i] = kernel_sample(src, src_len, static_cast<double>(i) * step, cutoff);
    *out_len = m;
    return 0;
}

int qx_resample(const float *src, int src_len, int src_rate, float **out_dst, int *out_len, int dst_rate) {
    if (!src || src_len <= 0 || src_rate <= 0 || !out_dst || !out_len || dst_rate <= 0) return -1;
    const double ratio = static_cast<double>(dst_rate) / static_cast<double>(src_rate);
    const double wanted = std::ceil(ratio * static_cast<double>(src_len)) + ALLOCATION_ALLOWANCE;
    if (!(wanted < COUNT_LIMIT)) return -1;
    const int capacity = static_cast<int>(wanted);
    float *dst = static_cast<float *>(malloc(static_cast<size_t>(capacity) * sizeof(float)));
    if (!dst) return -1;
    int count = 0;
    if (qx_resample_buffer(src, src_len, src_rate, dst, capacity, &count, dst_rate) != 0) {
        free(dst);
        return -1;
    }
    *out_dst = dst;
    *out_len = count;
    return 0;
}
