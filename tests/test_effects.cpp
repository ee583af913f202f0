// The voice effects of DSP-mode streams, as exact outputs.
//
// The robot oscillator's phase belongs to the process and nothing resets it. Tests that need a
// known phase compare against a forked child, which starts from the same phase as the parent;
// the one test that needs the phase of a fresh process comes first in this file (and ctest runs
// every case in a process of its own anyway).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "effects.h"
#include "testutil.h"

using namespace kt;

using namespace kt_test;

namespace {

using samples = std::vector<int16_t>;

samples effect(const char *name, const samples &in) {
    samples out(in.size(), 12345);
    rt_apply_effect(name, in.data(), out.data(), static_cast<int>(in.size()));
    return out;
}

samples ramp(int n, int step) {
    samples v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>(i * step);
    return v;
}

}  // namespace

// First in the file: it needs the oscillator at the phase of a freshly loaded library, where
// the first sample's gain is exactly 0.6. Each row starts from that phase in a child of its own.
TEST(Robot, FirstChunkOfTheProcess) {
    struct row {
        int16_t in;
        int16_t out;
    };
    for (const row r : {row{16384, 9830}, row{32767, 19659}, row{-32768, -19660}, row{0, 0}}) {
        SCOPED_TRACE(r.in);
        samples in(320, r.in);
        const samples out = in_child([&] { return effect("robot", in); });
        ASSERT_EQ(out.size(), in.size());
        EXPECT_EQ(out[0], r.out);
        if (r.in == 0) {
            EXPECT_EQ(out, samples(320, 0));
        }
    }
}

TEST(Robot, ChunksContinueTheOscillator) {
    const samples in = noise16(640, 32767, 3);
    const samples whole = in_child([&] { return effect("robot", in); });
    const samples first = effect("robot", samples(in.begin(), in.begin() + 320));
    const samples second = effect("robot", samples(in.begin() + 320, in.end()));
    samples joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_EQ(joined, whole);

    // The gain really moves: full scale comes out between 0.2 and 1.0 of itself, not constant.
    const samples full = effect("robot", samples(320, 32767));
    const auto [lo, hi] = std::minmax_element(full.begin(), full.end());
    EXPECT_LT(*lo, 32767 * 0.21);
    EXPECT_GT(*hi, 32767 * 0.99);
    EXPECT_LE(*hi, 32766);
}

// Resampled reads, checked at the samples that show the factor: where a chunk's end lands, what
// is silent, what is never heard.
struct read_case {
    const char *name;
    const char *voice;
    samples in;
    std::vector<std::pair<int, int16_t>> expected;  // output index -> value
    int zeros_from;                                 // first output that is 0 to the end, or -1
};

class ResampledRead : public ::testing::TestWithParam<read_case> {};

TEST_P(ResampledRead, ExactOutputs) {
    const read_case &c = GetParam();
    const samples out = effect(c.voice, c.in);
    for (const auto &[i, v] : c.expected) EXPECT_EQ(out[i], v) << "output " << i;
    if (c.zeros_from >= 0) {
        EXPECT_NE(out[c.zeros_from - 1], 0);
        for (size_t i = static_cast<size_t>(c.zeros_from); i < out.size(); ++i) ASSERT_EQ(out[i], 0) << "output " << i;
    }
}

samples deep_tail(int16_t at239, int16_t at240) {
    samples v = ramp(320, 10);
    v[239] = at239;
    v[240] = at240;
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResampledRead,
    ::testing::Values(
        // pos = i x 1.35: output 1 interpolates 1.35, output 20 lands on 27, output 237 on the
        // last input; from 238 on the read is past the chunk.
        read_case{"female_320", "female", ramp(320, 100), {{0, 0}, {1, 135}, {20, 2700}, {237, 31900}}, 238},
        read_case{"female_3200", "female", ramp(3200, 10), {{2370, 31990}}, 2371},
        read_case{"female_clipped_extremes", "FEMALE", samples(320, -32768), {{0, -32768}, {237, -32768}}, 238},
        // pos = i x 0.75: output 319 is a quarter of input 240 and three quarters of input 239,
        // truncated toward zero.
        read_case{"deep_319", "deep", deep_tail(1000, 2000), {{319, 1250}, {4, 30}, {316, 2370}}, -1},
        read_case{"deep_truncates_toward_zero", "Deep", deep_tail(-1, 0), {{319, 0}}, -1},
        read_case{"deep_truncates_negative_toward_zero", "deep", deep_tail(-1001, 2), {{319, -750}}, -1},
        read_case{"deep_full_scale", "DEEP", deep_tail(32767, 32767), {{319, 32767}}, -1}),
    case_name{});

TEST(Deep, LastQuarterIsNeverHeard) {
    samples a = noise16(320, 30000, 5);
    samples b = a;
    for (size_t i = 241; i < b.size(); ++i) b[i] = static_cast<int16_t>(-b[i]);
    EXPECT_EQ(effect("deep", a), effect("deep", b));
    b[240] = static_cast<int16_t>(b[240] + 1000);
    EXPECT_NE(effect("deep", a), effect("deep", b));
}

TEST(Effects, NamesIgnoreCaseAndOthersCopy) {
    const samples in = [] {
        samples v = noise16(320, 32767, 9);
        v[0] = -32768;
        v[1] = 32767;
        return v;
    }();
    const samples female = effect("female", in);
    const samples deep = effect("deep", in);
    EXPECT_NE(female, in);
    EXPECT_NE(deep, in);
    EXPECT_EQ(effect("FEMALE", in), female);
    EXPECT_EQ(effect("fEmAlE", in), female);
    EXPECT_EQ(effect("DEEP", in), deep);

    const samples robot = in_child([&] { return effect("robot", in); });
    EXPECT_NE(robot, in);
    EXPECT_EQ(in_child([&] { return effect("ROBOT", in); }), robot);

    // Whole names only; anything else is an exact copy.
    for (const char *name : {"custom", "CUSTOM", "", "whisper", "fem", "females", "robot ", " deep"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(effect(name, in), in);
    }
    EXPECT_EQ(effect(nullptr, in), in);
}
