// The converter's sampling noise: seeded standard-normal draws, the same whatever piece of the
// conversion they are drawn for, and zeros unless asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kt_internal.h"
#include "sampling.h"

namespace {

std::vector<float> draws(const sampling_noise &s, int frames, int64_t first_frame = 0) {
    std::vector<float> v(static_cast<size_t>(NOISE_CHANNELS) * frames, 123.0f);
    fill_sampling_noise(s, v.data(), NOISE_CHANNELS, frames, first_frame);
    return v;
}

double correlation(const float *a, const float *b, size_t n) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

}  // namespace

TEST(SamplingNoise, ZerosUnlessDrawn) {
    for (float v : draws(sampling_noise{}, 17)) ASSERT_EQ(v, 0.0f);
}

// The draws of three seeds are N(0, 1): mean, variance, the largest gap between their
// distribution and the normal one (Kolmogorov-Smirnov at the 0.1 % level), and no correlation
// between neighbouring channels, neighbouring frames or two seeds.
TEST(SamplingNoise, StandardNormalDraws) {
    constexpr int FRAMES = 1000;
    const size_t n = static_cast<size_t>(NOISE_CHANNELS) * FRAMES;
    std::vector<std::vector<float>> by_seed;
    for (uint64_t seed : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull}) {
        SCOPED_TRACE(seed);
        std::vector<float> v = draws({true, 0.3f, seed}, FRAMES);
        double sum = 0, squares = 0;
        for (float x : v) {
            ASSERT_TRUE(std::isfinite(x));
            sum += x;
            squares += static_cast<double>(x) * x;
        }
        const double mean = sum / n, variance = squares / n - mean * mean;
        EXPECT_LT(std::fabs(mean), 4.0 / std::sqrt(n));
        EXPECT_LT(std::fabs(variance - 1.0), 4.0 * std::sqrt(2.0 / n));
        std::vector<float> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        double gap = 0;
        for (size_t i = 0; i < n; ++i) {
            const double cdf = 0.5 * std::erfc(-sorted[i] / std::sqrt(2.0));
            gap = std::max({gap, std::fabs(cdf - static_cast<double>(i) / n), std::fabs(cdf - static_cast<double>(i + 1) / n)});
        }
        EXPECT_LT(gap, 1.95 / std::sqrt(n));
        // Channel c, frames 0..FRAMES-1 is the row v[c * FRAMES ...].
        EXPECT_LT(std::fabs(correlation(v.data(), v.data() + FRAMES, n - FRAMES)), 4.0 / std::sqrt(n));
        EXPECT_LT(std::fabs(correlation(v.data(), v.data() + 1, n - 1)), 4.0 / std::sqrt(n));
        by_seed.push_back(std::move(v));
    }
    EXPECT_LT(std::fabs(correlation(by_seed[0].data(), by_seed[1].data(), n)), 4.0 / std::sqrt(n));
    EXPECT_LT(std::fabs(correlation(by_seed[1].data(), by_seed[2].data(), n)), 4.0 / std::sqrt(n));
}

// A piece of the conversion that starts at frame 37 gets the columns 37.. of the whole, and the
// same seed always gives the same draws; tau does not change them.
TEST(SamplingNoise, DrawsBelongToTheirFrame) {
    const std::vector<float> whole = draws({true, 0.3f, 42}, 200);
    EXPECT_EQ(draws({true, 1.0f, 42}, 200), whole);
    const std::vector<float> piece = draws({true, 0.3f, 42}, 50, 37);
    for (int c = 0; c < NOISE_CHANNELS; ++c)
        for (int t = 0; t < 50; ++t) ASSERT_EQ(piece[c * 50 + t], whole[c * 200 + 37 + t]) << c << " " << t;
    EXPECT_NE(draws({true, 0.3f, 43}, 200), whole);
}
