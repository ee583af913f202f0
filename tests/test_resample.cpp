// The resampler: output counts, equal-rate copies, constant and
// whole-position behaviour, argument sweeps, refusals of counts beyond an int, and bit-exact
// agreement with the plain evaluation in reference/resample_reference.h.
//
// This file is compiled with -ffp-contract=off like the library (kt_testutil passes it on), as
// the reference needs.
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "reference/resample_reference.h"
#include "resample.h"
#include "testutil.h"

namespace {

using kt_test::bits_of;

// Distance in units in the last place between two finite floats of the same sign.
int64_t ulps(float a, float b) {
    auto key = [](float f) {
        const int64_t u = bits_of(f);
        return (u & 0x80000000) ? -(u & 0x7FFFFFFF) : u;
    };
    const int64_t d = key(a) - key(b);
    return d < 0 ? -d : d;
}

std::vector<float> random_signal(size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> out(n);
    for (auto &x : out) x = dist(rng);
    return out;
}

// Samples in +-[0.01, 1]: far enough from zero that the ~1e-16 weights a whole-number position
// gives its neighbours (sin(k pi) is not exactly 0 in double) stay below half a float ulp.
std::vector<float> signal_away_from_zero(size_t n, unsigned seed) {
    std::vector<float> out = random_signal(n, seed, 0.01f, 1.0f);
    std::mt19937 rng(seed + 1);
    for (auto &x : out)
        if (rng() & 1) x = -x;
    return out;
}

struct resampled {
    int rc = 0;
    std::vector<float> samples;
};

resampled run(const std::vector<float> &src, int src_rate, int dst_rate) {
    resampled r;
    float *out = nullptr;
    int count = -7;
    r.rc = qx_resample(src.data(), static_cast<int>(src.size()), src_rate, &out, &count, dst_rate);
    if (r.rc == 0) {
        EXPECT_NE(out, nullptr);
        EXPECT_GE(count, 0);
        r.samples.assign(out, out + count);
        free(out);
    }
    return r;
}

}  // namespace

// --- output counts --------------------------------------------------------------------------

struct count_case {
    int src_len;
    int src_rate;
    int dst_rate;
    int want_count;
    int want_capacity;  // ceil(ratio * src_len) + 16
};

class ResampleCounts : public ::testing::TestWithParam<count_case> {};

TEST_P(ResampleCounts, CountAndCapacity) {
    const count_case &c = GetParam();
    const std::vector<float> src = random_signal(static_cast<size_t>(c.src_len), 1u);
    float *out = nullptr;
    int count = -7;
    ASSERT_EQ(qx_resample(src.data(), c.src_len, c.src_rate, &out, &count, c.dst_rate), 0);
    ASSERT_NE(out, nullptr) << "an array is handed out even for 0 samples";
    EXPECT_EQ(count, c.want_count);
    // The array holds at least the documented capacity (exactly, under ASan).
    EXPECT_GE(malloc_usable_size(out), static_cast<size_t>(c.want_capacity) * sizeof(float));
    free(out);

    // qx_resample_buffer with exactly that count of room gives the same count.
    std::vector<float> dst(static_cast<size_t>(c.want_count) + 1, 0.0f);
    int n = -7;
    ASSERT_EQ(qx_resample_buffer(src.data(), c.src_len, c.src_rate, dst.data(), c.want_count, &n, c.dst_rate), 0);
    EXPECT_EQ(n, c.want_count);
}

void PrintTo(const count_case &c, std::ostream *os) {
    *os << c.src_len << " samples " << c.src_rate << " -> " << c.dst_rate;
}

INSTANTIATE_TEST_SUITE_P(Table, ResampleCounts,
                         ::testing::Values(count_case{3200, 16000, 22050, 4410, 4426},
                                           count_case{4410, 22050, 16000, 3200, 3216},
                                           count_case{1, 16000, 22050, 1, 18},   // floor(1.378125)
                                           count_case{1, 16000, 48000, 3, 19},
                                           count_case{1, 22050, 16000, 0, 17},   // none: 0.7256...
                                           count_case{2, 22050, 16000, 1, 18},
                                           count_case{160, 16000, 22050, 220, 237},
                                           count_case{100, 48000, 22050, 45, 62},
                                           count_case{441, 44100, 22050, 220, 237},
                                           count_case{8000, 8000, 22050, 22050, 22066},
                                           count_case{7, 3, 2, 4, 21},
                                           count_case{5, 22050, 22050, 5, 21}));

TEST(Resample, OneSampleUpsampledIsRepeated) {
    for (float v : {0.3f, -0.7f, 1.0f, 1e-20f, 12345.0f}) {
        SCOPED_TRACE(v);
        resampled up1 = run({v}, 16000, 22050);
        ASSERT_EQ(up1.rc, 0);
        ASSERT_EQ(up1.samples.size(), 1u);
        EXPECT_EQ(bits_of(up1.samples[0]), bits_of(v));
        resampled up3 = run({v}, 16000, 48000);
        ASSERT_EQ(up3.rc, 0);
        ASSERT_EQ(up3.samples.size(), 3u);
        for (float s : up3.samples) EXPECT_EQ(bits_of(s), bits_of(v));
        resampled down = run({v}, 22050, 16000);
        EXPECT_EQ(down.rc, 0) << "no output samples is a success";
        EXPECT_TRUE(down.samples.empty());
    }
}

// --- equal rates -------------------------------------------------------------------------------

TEST(Resample, EqualRatesCopyUpToTheCapacity) {
    const std::vector<float> src = random_signal(10, 2u, -3.0f, 3.0f);
    for (int capacity : {0, 1, 3, 9, 10, 11, 50}) {
        SCOPED_TRACE(capacity);
        std::vector<float> dst(60, -99.0f);
        int n = -7;
        ASSERT_EQ(qx_resample_buffer(src.data(), 10, 16000, dst.data(), capacity, &n, 16000), 0);
        const int want = std::min(10, capacity);
        EXPECT_EQ(n, want);
        for (int i = 0; i < want; ++i) EXPECT_EQ(bits_of(dst[static_cast<size_t>(i)]), bits_of(src[static_cast<size_t>(i)]));
        for (size_t i = static_cast<size_t>(want); i < dst.size(); ++i) EXPECT_EQ(dst[i], -99.0f) << i;
    }
    // qx_resample hands out a fresh copy.
    float *out = nullptr;
    int n = -7;
    ASSERT_EQ(qx_resample(src.data(), 10, 44100, &out, &n, 44100), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, src.data());
    ASSERT_EQ(n, 10);
    EXPECT_EQ(memcmp(out, src.data(), 10 * sizeof(float)), 0);
    free(out);
}

TEST(Resample, CapacityLimitsTheBufferedOutputToAPrefix) {
    const std::vector<float> src = random_signal(3200, 3u);
    const resampled full = run(src, 16000, 22050);
    ASSERT_EQ(full.samples.size(), 4410u);
    for (int capacity : {0, 1, 10, 4409}) {
        SCOPED_TRACE(capacity);
        std::vector<float> dst(static_cast<size_t>(capacity) + 4, -99.0f);
        int n = -7;
        ASSERT_EQ(qx_resample_buffer(src.data(), 3200, 16000, dst.data(), capacity, &n, 22050), 0);
        ASSERT_EQ(n, capacity);
        for (int i = 0; i < capacity; ++i)
            ASSERT_EQ(bits_of(dst[static_cast<size_t>(i)]), bits_of(full.samples[static_cast<size_t>(i)])) << i;
        for (size_t i = static_cast<size_t>(capacity); i < dst.size(); ++i) EXPECT_EQ(dst[i], -99.0f);
    }
}

// --- what the kernel preserves -----------------------------------------------------------------

// The weights are normalised by their sum at every position, so a constant comes out unchanged,
// edges included. Observed: exact (0 ulp) for every case below; the test allows none.
TEST(Resample, ConstantInputIsPreservedEverywhere) {
    const int pairs[][2] = {{16000, 22050}, {22050, 16000}, {48000, 22050}, {44100, 22050}, {8000, 22050},
                            {22050, 44100}, {96000, 8000},  {7919, 11025},  {3, 2},         {2, 3}};
    int64_t worst = 0;
    for (const auto &pr : pairs) {
        for (int len : {1, 2, 5, 24, 25, 100, 1001}) {
            for (float v : {0.5f, 0.3f, -0.7f, 1.0f, 1e-3f, -0.123456789f, 0.99999994f}) {
                const std::vector<float> src(static_cast<size_t>(len), v);
                const resampled r = run(src, pr[0], pr[1]);
                ASSERT_EQ(r.rc, 0);
                for (size_t i = 0; i < r.samples.size(); ++i) {
                    const int64_t e = ulps(r.samples[i], v);
                    worst = std::max(worst, e);
                    ASSERT_EQ(e, 0) << pr[0] << " -> " << pr[1] << ", length " << len << ", value " << v
                                    << ", output " << i << " of " << r.samples.size() << ": " << r.samples[i];
                }
            }
        }
    }
    EXPECT_EQ(worst, 0);
}

// When upsampling, an output whose position i * step is a whole number reproduces that input
// sample: the centre tap has weight 1 and every other tap sits on a zero of the sinc. With 2:1
// every even output equals the input; other ratios are checked wherever the product is whole.
TEST(Resample, WholeNumberPositionsReproduceTheInputWhenUpsampling) {
    const std::vector<float> src = signal_away_from_zero(2000, 4u);
    {
        const resampled r = run(src, 11025, 22050);
        ASSERT_EQ(r.samples.size(), 4000u);
        for (size_t i = 0; i < r.samples.size(); i += 2)
            ASSERT_EQ(bits_of(r.samples[i]), bits_of(src[i / 2])) << "output " << i;
    }
    const int pairs[][2] = {{8000, 16000}, {4000, 16000}, {16000, 22050}, {8000, 22050}, {22050, 44100}, {3, 7}};
    for (const auto &pr : pairs) {
        const resampled r = run(src, pr[0], pr[1]);
        ASSERT_EQ(r.rc, 0);
        const double step = 1.0 / (static_cast<double>(pr[1]) / static_cast<double>(pr[0]));
        int whole = 0;
        for (size_t i = 0; i < r.samples.size(); ++i) {
            const double pos = static_cast<double>(i) * step;
            if (pos != std::floor(pos)) continue;
            ++whole;
            ASSERT_EQ(bits_of(r.samples[i]), bits_of(src[static_cast<size_t>(pos)]))
                << pr[0] << " -> " << pr[1] << ", output " << i << " at input " << pos;
        }
        EXPECT_GE(whole, 3) << pr[0] << " -> " << pr[1];
    }
}

// Not bit-level: a band-limited tone comes out as the same tone, away from the edges. This keeps
// the reference honest too (a kernel that agreed with it while both were wrong would fail here).
// Observed worst errors 1e-5...6e-5; the bound is 2e-4.
TEST(Resample, ToneKeepsItsShape) {
    const int pairs[][2] = {{16000, 22050}, {22050, 16000}, {48000, 22050}, {8000, 22050}};
    for (const auto &pr : pairs) {
        const double f = 440.0;  // Hz, below every Nyquist frequency here
        std::vector<float> src(4000);
        for (size_t n = 0; n < src.size(); ++n)
            src[n] = static_cast<float>(std::sin(2.0 * M_PI * f * static_cast<double>(n) / pr[0]));
        const resampled r = run(src, pr[0], pr[1]);
        double worst = 0.0;
        for (size_t i = 100; i + 100 < r.samples.size(); ++i) {
            const double t = static_cast<double>(i) / pr[1];
            worst = std::max(worst, std::fabs(r.samples[i] - std::sin(2.0 * M_PI * f * t)));
        }
        EXPECT_LT(worst, 2e-4) << pr[0] << " -> " << pr[1];
    }
}

// --- arguments ---------------------------------------------------------------------------------

TEST(Resample, BufferRefusesInvalidArgumentsAndWritesNothing) {
    const std::vector<float> src = random_signal(100, 5u);
    struct {
        const char *name;
        const float *src;
        int src_len;
        int src_rate;
        bool null_dst;
        int capacity;
        bool null_out_len;
        int dst_rate;
    } cases[] = {
        {"null src", nullptr, 100, 16000, false, 200, false, 22050},
        {"src_len 0", src.data(), 0, 16000, false, 200, false, 22050},
        {"src_len -1", src.data(), -1, 16000, false, 200, false, 22050},
        {"src_len INT_MIN", src.data(), INT_MIN, 16000, false, 200, false, 22050},
        {"src_rate 0", src.data(), 100, 0, false, 200, false, 22050},
        {"src_rate -16000", src.data(), 100, -16000, false, 200, false, 22050},
        {"null dst", src.data(), 100, 16000, true, 200, false, 22050},
        {"null out_len", src.data(), 100, 16000, false, 200, true, 22050},
        {"dst_rate 0", src.data(), 100, 16000, false, 200, false, 0},
        {"dst_rate -1", src.data(), 100, 16000, false, 200, false, -1},
        {"dst_rate INT_MIN", src.data(), 100, 16000, false, 200, false, INT_MIN},
        {"equal rates 0", src.data(), 100, 0, false, 200, false, 0},
        {"equal rates negative", src.data(), 100, -5, false, 200, false, -5},
        {"capacity -1", src.data(), 100, 16000, false, -1, false, 22050},
        {"capacity INT_MIN", src.data(), 100, 16000, false, INT_MIN, false, 22050},
        {"capacity -1, equal rates", src.data(), 100, 16000, false, -1, false, 16000},
        // Scaled lengths of 2^31 or more do not fit the int count.
        {"scaled length 2^31", src.data(), 2, 1, false, 200, false, 1 << 30},
        {"scaled length beyond 2^31", src.data(), 3, 2, false, 200, false, INT_MAX},
        {"scaled length far beyond", src.data(), 100, 1, false, 200, false, INT_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> dst(200, -99.0f);
        int n = -7;
        EXPECT_EQ(qx_resample_buffer(c.src, c.src_len, c.src_rate, c.null_dst ? nullptr : dst.data(), c.capacity,
                                     c.null_out_len ? nullptr : &n, c.dst_rate),
                  -1);
        EXPECT_EQ(n, -7);
        for (float x : dst) ASSERT_EQ(x, -99.0f);
    }
}

TEST(Resample, AllocatingFormRefusesInvalidArgumentsAndWritesNothing) {
    const std::vector<float> src = random_signal(100, 6u);
    float sentinel[1];
    struct {
        const char *name;
        const float *src;
        int src_len;
        int src_rate;
        bool null_out_dst;
        bool null_out_len;
        int dst_rate;
    } cases[] = {
        {"null src", nullptr, 100, 16000, false, false, 22050},
        {"src_len 0", src.data(), 0, 16000, false, false, 22050},
        {"src_len -5", src.data(), -5, 16000, false, false, 22050},
        {"src_rate 0", src.data(), 100, 0, false, false, 22050},
        {"src_rate -1", src.data(), 100, -1, false, false, 22050},
        {"null out_dst", src.data(), 100, 16000, true, false, 22050},
        {"null out_len", src.data(), 100, 16000, false, true, 22050},
        {"dst_rate 0", src.data(), 100, 16000, false, false, 0},
        {"dst_rate INT_MIN", src.data(), 100, 16000, false, false, INT_MIN},
        // ceil(ratio * src_len) + 16 must fit an int: refused before anything is allocated.
        {"capacity INT_MAX + 16", src.data(), 1, 1, false, false, INT_MAX},
        {"capacity beyond 2^31", src.data(), 100, 1, false, false, INT_MAX},
        {"capacity of an equal-rate copy", src.data(), INT_MAX - 15, 8000, false, false, 8000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        float *out = sentinel;
        int n = -7;
        EXPECT_EQ(qx_resample(c.src, c.src_len, c.src_rate, c.null_out_dst ? nullptr : &out,
                              c.null_out_len ? nullptr : &n, c.dst_rate),
                  -1);
        EXPECT_EQ(out, sentinel);
        EXPECT_EQ(n, -7);
    }
}

// The largest scaled length below 2^31 is accepted; the capacity then bounds the work.
TEST(Resample, LargestScaledLengthIsAcceptedWithinTheCapacity) {
    const float one[1] = {0.3f};
    float dst[8];
    std::fill(std::begin(dst), std::end(dst), -99.0f);
    int n = -7;
    ASSERT_EQ(qx_resample_buffer(one, 1, 1, dst, 4, &n, INT_MAX), 0);
    EXPECT_EQ(n, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dst[i], 0.3f);
    EXPECT_EQ(dst[4], -99.0f);
}

// --- bit-exact agreement with the reference -------------------------------------------------------

TEST(Resample, MatchesTheReferenceBitForBit) {
    const int pairs[][2] = {{16000, 22050}, {22050, 16000}, {48000, 22050}, {44100, 22050}, {8000, 22050},
                            {22050, 44100}, {96000, 8000},  {7919, 11025},  {11025, 7919},  {12345, 6789},
                            {1, 3},         {3, 1},         {22050, 22049}, {44101, 44100}, {16000, 16000}};
    const int lengths[] = {1, 2, 3, 5, 11, 12, 13, 24, 25, 26, 100, 257, 1000, 3200, 4410};
    unsigned seed = 100;
    size_t compared = 0;
    for (const auto &pr : pairs) {
        for (int len : lengths) {
            SCOPED_TRACE(::testing::Message() << pr[0] << " -> " << pr[1] << ", length " << len);
            const std::vector<float> src = random_signal(static_cast<size_t>(len), seed++);
            const std::vector<float> want = reference::resample(src, pr[0], pr[1], INT_MAX);
            const resampled got = run(src, pr[0], pr[1]);
            ASSERT_EQ(got.rc, 0);
            ASSERT_EQ(got.samples.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(bits_of(got.samples[i]), bits_of(want[i])) << "output " << i;
            compared += want.size();

            // The buffer form, with room for about two thirds of the output.
            const int capacity = static_cast<int>(want.size() * 2 / 3);
            std::vector<float> dst(static_cast<size_t>(capacity) + 1, -99.0f);
            int n = -7;
            ASSERT_EQ(qx_resample_buffer(src.data(), len, pr[0], dst.data(), capacity, &n, pr[1]), 0);
            const std::vector<float> want_prefix = reference::resample(src, pr[0], pr[1], capacity);
            ASSERT_EQ(n, static_cast<int>(want_prefix.size()));
            for (size_t i = 0; i < want_prefix.size(); ++i) ASSERT_EQ(bits_of(dst[i]), bits_of(want_prefix[i])) << i;
            EXPECT_EQ(dst[static_cast<size_t>(capacity)], -99.0f);
        }
    }
    EXPECT_GT(compared, 50000u);
}

// Inputs other than noise: silence, impulses at the edges and inside, steps, full-scale
// alternation, values beyond [-1, 1] and tiny ones.
TEST(Resample, MatchesTheReferenceOnStructuredInputs) {
    std::vector<std::vector<float>> inputs;
    inputs.emplace_back(300, 0.0f);
    for (size_t at : {size_t{0}, size_t{1}, size_t{11}, size_t{12}, size_t{150}, size_t{288}, size_t{299}}) {
        std::vector<float> impulse(300, 0.0f);
        impulse[at] = 1.0f;
        inputs.push_back(impulse);
    }
    std::vector<float> step(300, -0.5f);
    std::fill(step.begin() + 150, step.end(), 0.5f);
    inputs.push_back(step);
    std::vector<float> alternating(300);
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = (i % 2) ? -1.0f : 1.0f;
    inputs.push_back(alternating);
    inputs.push_back(random_signal(300, 9u, -1000.0f, 1000.0f));
    inputs.push_back(random_signal(300, 10u, -1e-30f, 1e-30f));
    const int pairs[][2] = {{16000, 22050}, {22050, 16000}, {48000, 22050}, {8000, 22050}, {5, 2}};
    for (const auto &pr : pairs) {
        for (size_t k = 0; k < inputs.size(); ++k) {
            SCOPED_TRACE(::testing::Message() << pr[0] << " -> " << pr[1] << ", input " << k);
            const std::vector<float> want = reference::resample(inputs[k], pr[0], pr[1], INT_MAX);
            const resampled got = run(inputs[k], pr[0], pr[1]);
            ASSERT_EQ(got.samples.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(bits_of(got.samples[i]), bits_of(want[i])) << i;
        }
    }
}

// Found by fuzz/fuzz_resample.cpp: two NaNs of different sign and payload within one kernel's
// reach. The fast evaluation summed them in another order than the direct one and handed out
// the other NaN; a result that is not finite must come from the direct evaluation.
TEST(Resample, NaNsOfDifferentPayloadsComeOutAsTheReferenceGivesThem) {
    std::vector<float> src(64, 0.25f);
    const uint32_t first = 0xffc00001u, second = 0x7fc00002u;
    memcpy(&src[30], &first, 4);
    memcpy(&src[31], &second, 4);
    for (const auto &pr : {std::pair{16000, 22050}, std::pair{22050, 16000}, std::pair{16000, 48000}}) {
        SCOPED_TRACE(::testing::Message() << pr.first << " -> " << pr.second);
        const std::vector<float> want = reference::resample(src, pr.first, pr.second, INT_MAX);
        const resampled got = run(src, pr.first, pr.second);
        ASSERT_EQ(got.samples.size(), want.size());
        int nans = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            nans += std::isnan(want[i]);
            ASSERT_EQ(bits_of(got.samples[i]), bits_of(want[i])) << i;
        }
        EXPECT_GT(nans, 0);
    }
}

// No shared state: threads resampling at once get what one thread gets.
TEST(Resample, ConcurrentCallsAgree) {
    const std::vector<float> src = random_signal(3200, 11u);
    const std::vector<float> up = reference::resample(src, 16000, 22050, INT_MAX);
    std::vector<int> mismatches(6, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 3; ++k) {
                float *out = nullptr;
                int n = 0;
                if (qx_resample(src.data(), 3200, 16000, &out, &n, 22050) != 0 || n != static_cast<int>(up.size()) ||
                    memcmp(out, up.data(), up.size() * sizeof(float)) != 0)
                    ++mismatches[static_cast<size_t>(t)];
                free(out);
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

// --- the fast evaluation against the reference on random rates and lengths ----------------------

// Rate pairs and lengths drawn at random (fixed seed), including the long calls that are split
// over threads; every output compared bit for bit.
TEST(Resample, MatchesTheReferenceOnRandomRatesAndLengths) {
    std::mt19937 rng(2024u);
    size_t compared = 0;
    for (int round = 0; round < 40; ++round) {
        const int src_rate = 1000 + static_cast<int>(rng() % 95000);
        const int dst_rate = 1000 + static_cast<int>(rng() % 95000);
        const int len = 1 + static_cast<int>(rng() % 3000);
        SCOPED_TRACE(::testing::Message() << src_rate << " -> " << dst_rate << ", length " << len);
        const std::vector<float> src = random_signal(static_cast<size_t>(len), static_cast<unsigned>(rng()));
        const std::vector<float> want = reference::resample(src, src_rate, dst_rate, INT_MAX);
        const resampled got = run(src, src_rate, dst_rate);
        ASSERT_EQ(got.samples.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(bits_of(got.samples[i]), bits_of(want[i])) << i;
        compared += want.size();
    }
    // Whole-file sizes: 150 000 and 70 000 outputs go over four and two threads.
    const int pairs[][3] = {{16000, 22050, 108844}, {48000, 22050, 152381}};
    for (const auto &pr : pairs) {
        SCOPED_TRACE(::testing::Message() << pr[0] << " -> " << pr[1] << ", length " << pr[2]);
        const std::vector<float> src = random_signal(static_cast<size_t>(pr[2]), static_cast<unsigned>(pr[2]));
        const std::vector<float> want = reference::resample(src, pr[0], pr[1], INT_MAX);
        const resampled got = run(src, pr[0], pr[1]);
        ASSERT_EQ(got.samples.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(bits_of(got.samples[i]), bits_of(want[i])) << i;
        compared += want.size();
    }
    EXPECT_GT(compared, 250000u);
}

// Outputs of a long signal by ranges, from the part of it that each range's taps reach (as a
// file is read piece by piece): the same to the bit as the whole signal's resampling, for short
// ranges on the caller's thread and long ones spread over threads, at either end and inside.
TEST(Resample, RangesFromPiecesMatchTheWholeSignal) {
    struct range_case {
        int src_rate, dst_rate, first, count;
    } cases[] = {
        {48000, 22050, 0, 1000},        // the start, on the caller's thread
        {48000, 22050, 0, 220500},      // all of it, over four threads
        {48000, 22050, 30001, 70000},   // inside, over two threads
        {44100, 22050, 150000, 70500},  // to the very end, over two threads
        {8000, 22050, 12345, 65536},    // upsampled, the smallest count that is split
        {22050, 16000, 5000, 65535},    // the largest that stays on one thread
    };
    for (const range_case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.src_rate << " -> " << c.dst_rate << ", outputs " << c.first << " + "
                                          << c.count);
        const int len = 10 * c.src_rate;  // 10 s
        const std::vector<float> src = random_signal(static_cast<size_t>(len), static_cast<unsigned>(c.first + 1));
        const resampled whole = run(src, c.src_rate, c.dst_rate);
        ASSERT_LE(static_cast<size_t>(c.first + c.count), whole.samples.size());
        // The input samples the range's taps reach, and no more (positions as the resampler
        // computes them: i times the inverse of the ratio).
        const double step = 1.0 / (static_cast<double>(c.dst_rate) / static_cast<double>(c.src_rate));
        const int low = std::max(static_cast<int>(std::floor(c.first * step)) - SINC_HALF_WIDTH, 0);
        const int high = std::min(static_cast<int>(std::floor((c.first + c.count - 1) * step)) + SINC_HALF_WIDTH + 1, len);
        const std::vector<float> piece(src.begin() + low, src.begin() + high);
        std::vector<float> got(static_cast<size_t>(c.count));
        ASSERT_EQ(qx_resample_range(piece.data(), low, high - low, len, c.src_rate, c.dst_rate, c.first, c.count,
                                    got.data()),
                  0);
        for (int i = 0; i < c.count; ++i)
            ASSERT_EQ(bits_of(got[static_cast<size_t>(i)]), bits_of(whole.samples[static_cast<size_t>(c.first + i)])) << i;
        // A piece one sample short of the last output's taps is refused whole, however the call
        // would be split.
        if (high < len) {
            EXPECT_EQ(qx_resample_range(piece.data(), low, high - low - 1, len, c.src_rate, c.dst_rate, c.first, c.count,
                                        got.data()),
                      -1);
        }
    }
}

// The long check that `make bench` runs (gtest skips DISABLED_ cases unless asked): random
// rates, lengths and signals until KT_RESAMPLE_CHECK_OUTPUTS outputs (default 3e8) have been
// compared with the reference, on all cores. Prints what it compared.
TEST(ResampleLong, DISABLED_HundredsOfMillionsOfOutputsMatchTheReference) {
    const char *env = getenv("KT_RESAMPLE_CHECK_OUTPUTS");
    const double target = env ? atof(env) : 3e8;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<size_t> compared(threads, 0), mismatched(threads, 0), calls(threads, 0);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(7919u * (t + 1));
            const int common[][2] = {{16000, 22050}, {22050, 16000}, {48000, 22050}, {44100, 22050}, {8000, 22050}};
            while (static_cast<double>(compared[t]) * threads < target) {
                int src_rate, dst_rate;
                if (rng() % 2) {
                    const auto &pr = common[rng() % 5];
                    src_rate = pr[0];
                    dst_rate = pr[1];
                } else {
                    src_rate = 1 + static_cast<int>(rng() % 192000);
                    dst_rate = 1 + static_cast<int>(rng() % 192000);
                }
                const int len = 1 + static_cast<int>(rng() % 20000);
                // Noise, quiet noise and structured signals (steps, a tone, silence with clicks).
                std::vector<float> src = random_signal(static_cast<size_t>(len), static_cast<unsigned>(rng()), -1.0f, 1.0f);
                switch (rng() % 4) {
                case 1:
                    for (float &x : src) x *= 1e-3f;
                    break;
                case 2:
                    for (size_t i = 0; i < src.size(); ++i)
                        src[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i) * static_cast<double>(1 + rng() % 50)));
                    break;
                case 3:
                    for (size_t i = 0; i < src.size(); ++i) src[i] = (i % 997 == 0) ? 1.0f : 0.0f;
                    break;
                default:
                    break;
                }
                const std::vector<float> want = reference::resample(src, src_rate, dst_rate, INT_MAX);
                std::vector<float> got(want.size() + 1);
                int n = 0;
                if (qx_resample_buffer(src.data(), len, src_rate, got.data(), static_cast<int>(got.size()), &n,
                                       dst_rate) != 0 ||
                    n != static_cast<int>(want.size())) {
                    ++mismatched[t];
                    continue;
                }
                for (size_t i = 0; i < want.size(); ++i)
                    if (bits_of(got[i]) != bits_of(want[i])) ++mismatched[t];
                compared[t] += want.size();
                ++calls[t];
            }
        });
    }
    for (auto &th : pool) th.join();
    size_t total = 0, bad = 0, ncalls = 0;
    for (unsigned t = 0; t < threads; ++t) {
        total += compared[t];
        bad += mismatched[t];
        ncalls += calls[t];
    }
    printf("resampler check: %zu outputs of %zu calls compared bit for bit, %zu mismatches\n", total, ncalls, bad);
    EXPECT_EQ(bad, 0u);
    EXPECT_GE(static_cast<double>(total), target);
}
