// The converter's sampling noise: seeded standard-normal draws, the same whatever piece of the
// conversion they are drawn for, and zeros unless asked for; and what the converter receives
// through the conversions' "tau" and "noise_seed" options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kaltrane.h"
#include "sampling.h"
#include "sizes.h"
#include "testutil.h"

using namespace kt;

using namespace kt_test;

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

namespace {

// The noise converter answers [tau, T, the noise tensor flattened].
class ConverterNoise : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(init_with_models(models.path(), "converter_noise.onnx", "speaker_mean.onnx"));
    }
    void TearDown() override { kaltrane_cleanup(); }

    struct received {
        float tau = 0;
        int frames = 0;
        std::vector<float> noise;
    };

    // What the converter got for `samples` samples of noise at 22 050 Hz.
    static received convert(const char *options, int samples = 22050) {
        const std::vector<int16_t> pcm = noise16(static_cast<size_t>(samples), 3000);
        std::vector<float> in(pcm.begin(), pcm.end());
        for (float &v : in) v /= 32768.0f;
        float *out = nullptr;
        int count = 0;
        received r;
        EXPECT_EQ(kaltrane_convert_samples(in.data(), samples, 22050, "deep", options, &out, &count, nullptr), 0)
            << kaltrane_last_error();
        if (!out) return r;
        r.tau = out[0];
        r.frames = static_cast<int>(out[1]);
        r.noise.assign(out + 2, out + count);
        kaltrane_free(out);
        return r;
    }

    temp_dir models;
};

}  // namespace

TEST_F(ConverterNoise, ZerosAndTauUnlessAsked) {
    for (const char *options : {static_cast<const char *>(nullptr), "{}", "{\"segment_s\":0}"}) {
        SCOPED_TRACE(options ? options : "(null)");
        const received r = convert(options);
        EXPECT_EQ(r.tau, 0.3f);
        EXPECT_EQ(r.frames, 86);  // ((22050 - 256) >> 8) + 1
        ASSERT_EQ(r.noise.size(), static_cast<size_t>(NOISE_CHANNELS) * 86);
        EXPECT_EQ(*std::max_element(r.noise.begin(), r.noise.end()), 0.0f);
        EXPECT_EQ(*std::min_element(r.noise.begin(), r.noise.end()), 0.0f);
    }
}

// Asked for, the converter receives 192 x T standard-normal draws (those of the generator for
// the seed, frame by frame) and the tau given; the same seed gives the same draws.
TEST_F(ConverterNoise, SeededDrawsOfTheRightShape) {
    const struct {
        const char *options;
        float tau;
        uint64_t seed;
    } cases[] = {
        {"{\"noise_seed\":7}", 0.3f, 7},
        {"{\"tau\":0.5}", 0.5f, 0},
        {"{\"tau\":0,\"noise_seed\":18446744073709551615}", 0.0f, 18446744073709551615ull},
        {"{\"tau\":1,\"noise_seed\":7}", 1.0f, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        const received r = convert(c.options, 30000);
        EXPECT_EQ(r.tau, c.tau);
        ASSERT_EQ(r.frames, 117);  // ((30000 - 256) >> 8) + 1
        std::vector<float> expected(static_cast<size_t>(NOISE_CHANNELS) * 117);
        fill_sampling_noise({true, c.tau, c.seed}, expected.data(), NOISE_CHANNELS, 117, 0);
        EXPECT_EQ(r.noise, expected);
        double squares = 0;
        for (float v : r.noise) squares += static_cast<double>(v) * v;
        EXPECT_NEAR(squares / static_cast<double>(r.noise.size()), 1.0, 0.05);
        EXPECT_EQ(convert(c.options, 30000).noise, r.noise);
    }
    EXPECT_NE(convert("{\"noise_seed\":8}", 30000).noise, convert("{\"noise_seed\":7}", 30000).noise);
}

TEST_F(ConverterNoise, OutOfRuleValuesAreRefused) {
    const struct {
        const char *options;
        const char *message;
    } cases[] = {
        {"{\"tau\":1.5}", "Invalid options: \"tau\" must be a number from 0 to 1"},
        {"{\"tau\":-0.1}", "Invalid options: \"tau\" must be a number from 0 to 1"},
        {"{\"tau\":\"0.3\"}", "Invalid options: \"tau\" must be a number from 0 to 1"},
        {"{\"noise_seed\":-1}", "Invalid options: \"noise_seed\" must be a whole number from 0 to 18446744073709551615"},
        {"{\"noise_seed\":1.5}", "Invalid options: \"noise_seed\" must be a whole number from 0 to 18446744073709551615"},
        {"{\"noise_seed\":true}", "Invalid options: \"noise_seed\" must be a whole number from 0 to 18446744073709551615"},
    };
    const float in[2048] = {};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        float *out = nullptr;
        int count = 0;
        EXPECT_EQ(kaltrane_convert_samples(in, 2048, 22050, nullptr, c.options, &out, &count, nullptr), -1);
        EXPECT_STREQ(kaltrane_last_error(), c.message);
        EXPECT_EQ(out, nullptr);
    }
}

// A file conversion with a seed repeats itself to the byte and differs from another seed's.
TEST_F(ConverterNoise, FilesRepeatWithTheirSeed) {
    temp_dir files;
    const std::string in = files.file("in.wav");
    write_wav16(in, noise16(8000, 3000), 1, 22050);
    auto convert_file = [&](const char *options) {
        const std::string out = files.file("out.wav");
        EXPECT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), "deep", options, nullptr, nullptr, nullptr), 0)
            << kaltrane_last_error();
        return read_file(out);
    };
    const std::vector<uint8_t> seven = convert_file("{\"noise_seed\":7,\"tau\":0.5}");
    EXPECT_EQ(convert_file("{\"noise_seed\":7,\"tau\":0.5}"), seven);
    EXPECT_NE(convert_file("{\"noise_seed\":8,\"tau\":0.5}"), seven);
    EXPECT_NE(convert_file(nullptr), seven);
}
