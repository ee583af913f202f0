// The seamless stream's short linear-phase resampler: stopband at the edges the stream relies
// on, passband, time alignment, the release rule, chunking that changes nothing, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fir_resampler.h"
#include "sample_queue.h"
#include "stream_resampler.h"

using namespace kt;

namespace {

constexpr double PI = 3.14159265358979323846;

std::vector<float> tone(int rate, double hz, double amplitude, int n) {
    std::vector<float> x(static_cast<size_t>(n));
    // The phase starts at zero on sample 0, and the peak is the amplitude as given, so 0.5 makes a
    // tone of about -6.02 dBFS.
    for (int i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2.0 * PI * hz * i / rate));
    return x;
}

// Amplitude of the component at hz (a sine's peak), by correlation over [from, from + n) under a
// Blackman-Harris window, which keeps a -6 dBFS tone 50 Hz away more than 90 dB down.
double level_dbfs(const std::vector<float> &x, int rate, double hz, size_t from, size_t n) {
    // The caller must keep from + n within x.size(), because the loop below reads without a bounds
    // check.
    double re = 0.0, im = 0.0, wsum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = 2.0 * PI * static_cast<double>(i) / static_cast<double>(n);
        const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        // The phase counts from the start of x, not of the window. The magnitude does not depend
        // on that choice, since hypot combines both quadratures.
        const double ph = 2.0 * PI * hz * static_cast<double>(from + i) / rate;
        re += w * x[from + i] * std::cos(ph);
        im += w * x[from + i] * std::sin(ph);
        wsum += w;
    }
    // A sine of peak A correlates to A / 2 times the window sum, hence the factor 2. The 1e-15
    // keeps the logarithm finite: pure silence reads -300 dB.
    return 20.0 * std::log10(2.0 * std::hypot(re, im) / wsum + 1e-15);
}

// Pushes x through r in blocks of piece samples, the last one possibly shorter, and returns what
// came out. Nothing is flushed, so the result lacks the tail that the filter still waits to
// complete. piece must be positive or the loop would not advance.
std::vector<float> through(stream_resampler &r, const std::vector<float> &x, int piece) {
    sample_queue q;
    for (size_t at = 0; at < x.size(); at += static_cast<size_t>(piece)) {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(piece), x.size() - at));
        EXPECT_EQ(r.process(x.data() + at, n, &q), 0);
    }
    // The samples are copied because q ends with this function.
    return std::vector<float>(q.front(), q.front() + q.size());
}

struct band_case {
    int from, to;
    double hz;       // a -6 dBFS input tone
    double look_hz;  // where its alias or image falls in the output, or the tone itself
    // Both bounds are inclusive. The -200 dB floor in the stopband rows sits above the -300 dB
    // that silence reads, so a resampler that outputs only zeros fails there too.
    double low_db, high_db;
};

// GoogleTest finds this by argument-dependent lookup and prints a readable case instead of the
// struct's raw bytes.
void PrintTo(const band_case &c, std::ostream *os) { *os << c.from << " -> " << c.to << " Hz, " << c.hz << " Hz"; }

class StreamResamplerBand : public ::testing::TestWithParam<band_case> {};

TEST_P(StreamResamplerBand, LevelAtTheEdgesAndInTheBand) {
    const band_case &c = GetParam();
    stream_resampler r;
    ASSERT_EQ(r.open(c.from, c.to), 0);
    // Two seconds of input give roughly 32000 samples at 16 kHz or 44100 at 22 050 Hz, less the
    // filter's lag.
    const std::vector<float> y = through(r, tone(c.from, c.hz, 0.5, 2 * c.from), 3200);
    ASSERT_GT(y.size(), 16384u);
    // The measured span is samples 2048 to 10239: past the filter's start-up and within the length
    // asserted above.
    const double db = level_dbfs(y, c.to, c.look_hz, 2048, 8192);
    EXPECT_GE(db, c.low_db);
    EXPECT_LE(db, c.high_db);
}

// Folding is about the 16 kHz rate in both directions: 8500 Hz lands on 16000 - 8500 = 7500, and
// 3000 Hz has its image at 16000 - 3000 = 13000. The latter is above half of 22 050 Hz, where it
// appears as 9050 Hz; correlating at either frequency gives the same level.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamResamplerBand,
    ::testing::Values(band_case{22050, 16000, 8500, 7500, -200, -60},  // alias of the stopband edge
                      band_case{22050, 16000, 10000, 6000, -200, -60},
                      band_case{16000, 22050, 7500, 8500, -200, -60},  // image of the passband edge
                      band_case{16000, 22050, 3000, 13000, -200, -60},
                      band_case{22050, 16000, 1000, 1000, -6.1, -5.9},  // passband
                      band_case{22050, 16000, 7000, 7000, -6.1, -5.9},
                      band_case{16000, 22050, 6000, 6000, -6.1, -5.9}));

// Any chunking gives the same output to the bit, and exactly released_after(n) samples.
TEST(FirResampler, ChunkingChangesNothing) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> x(20000);
    for (float &v : x) v = u(rng);
    for (const auto &rates : {std::pair{16000, 22050}, std::pair{22050, 16000}, std::pair{48000, 16000}}) {
        SCOPED_TRACE(rates.first);
        qx_fir_resampler whole;
        ASSERT_EQ(whole.open(rates.first, rates.second, 7500, 8500, 76), 0);
        std::vector<float> ref(static_cast<size_t>(whole.max_out_frames(static_cast<int>(x.size()))));
        const int m = whole.process_frames(x.data(), static_cast<int>(x.size()), ref.data(), static_cast<int>(ref.size()));
        ASSERT_EQ(m, static_cast<int>(ref.size()));
        EXPECT_EQ(m, whole.released_after(static_cast<int64_t>(x.size())));
        qx_fir_resampler pieces;
        ASSERT_EQ(pieces.open(rates.first, rates.second, 7500, 8500, 76), 0);
        std::vector<float> got;
        // Zero is a possible length, so empty calls in mid-stream are covered as well.
        std::uniform_int_distribution<int> len(0, 700);
        for (size_t at = 0; at < x.size();) {
            const int n = std::min(len(rng), static_cast<int>(x.size() - at));
            // The room is asked for anew before each call, since the count due depends on the
            // input already taken. The assertion below demands exactly that count, not just an
            // upper bound.
            std::vector<float> out(static_cast<size_t>(pieces.max_out_frames(n)));
            const int k = pieces.process_frames(x.data() + at, n, out.data(), static_cast<int>(out.size()));
            ASSERT_EQ(k, static_cast<int>(out.size()));
            got.insert(got.end(), out.begin(), out.end());
            at += static_cast<size_t>(n);
        }
        EXPECT_EQ(got, ref);
    }
}

// Output k lies at input time k / out_rate: a click at input frame 1000 (16 kHz) peaks at
// 22 050 Hz frame 1378.125 -> 1378, and the whole chain's lag is what max_lag says.
TEST(FirResampler, TimeAlignedAndReleasedAsSoonAsTheTapsHaveTheirInput) {
    qx_fir_resampler r;
    ASSERT_EQ(r.open(16000, 22050, 7500, 8500, 76), 0);
    std::vector<float> x(4000, 0.0f);
    x[1000] = 1.0f;
    std::vector<float> y(static_cast<size_t>(r.max_out_frames(4000)));
    ASSERT_EQ(r.process_frames(x.data(), 4000, y.data(), static_cast<int>(y.size())), static_cast<int>(y.size()));
    size_t peak = 0;
    for (size_t i = 0; i < y.size(); ++i)
        if (std::fabs(y[i]) > std::fabs(y[peak])) peak = i;
    EXPECT_EQ(peak, 1378u);
    const int lag = stream_resampler::max_lag(16000, 22050);
    // In integer steps: 16000 * 3 / 1000 = 48 input frames, and 48 * 22050 / 16000 = 66 output
    // samples.
    EXPECT_LE(lag, 16000 * 3 / 1000 * 22050 / 16000) << "at most 3 ms";
    for (int64_t n : {0, 1, 57, 320, 3200, 44100}) {
        const double ideal = static_cast<double>(n) * 22050 / 16000;
        EXPECT_LE(ideal - static_cast<double>(r.released_after(n)), lag) << n;
        EXPECT_GE(r.released_after(n), 0);
    }
    // The lag bound is reached: it is not padded.
    EXPECT_GT(3200.0 * 22050 / 16000 - static_cast<double>(r.released_after(3200)), lag - 2);
}

TEST(FirResampler, ConstantComesBackAsItself) {
    qx_fir_resampler r;
    ASSERT_EQ(r.open(22050, 16000, 7500, 8500, 76), 0);
    std::vector<float> x(5000, 0.25f), y(static_cast<size_t>(r.max_out_frames(5000)));
    ASSERT_GT(r.process_frames(x.data(), 5000, y.data(), static_cast<int>(y.size())), 100);
    // The first outputs are skipped because their taps reach back before the first input frame,
    // where there is no constant to average.
    for (size_t i = static_cast<size_t>(r.half_taps()); i < y.size(); ++i) ASSERT_NEAR(y[i], 0.25f, 1e-6f) << i;
}

TEST(FirResampler, RefusesInsaneSettingsAndCalls) {
    qx_fir_resampler r;
    float out[8] = {};
    EXPECT_EQ(r.process_frames(out, 1, out, 8), -1) << "not open";
    // The later rows are less obvious: a 0.01 Hz transition band would need an enormous filter,
    // 999983 and 1000003 share no factor, so their ratio cannot be reduced as 16000 / 22050 can to
    // 320 / 441, and NAN makes ordered comparisons false.
    struct { int in, out; double pass, stop, db; } bad[] = {
        {0, 16000, 7500, 8500, 76}, {16000, -1, 7500, 8500, 76}, {16000, 22050, 8500, 7500, 76},
        {16000, 22050, 0, 8500, 76}, {16000, 22050, 7500, 8500, 10}, {16000, 22050, 7500, 8500, 200},
        {16000, 22050, 7500, 7500.01, 76}, {999983, 1000003, 7500, 8500, 76}, {16000, 22050, NAN, 8500, 76},
    };
    for (const auto &b : bad) EXPECT_EQ(r.open(b.in, b.out, b.pass, b.stop, b.db), -1) << b.in << " " << b.pass;
    // The same object opens normally after the refusals.
    ASSERT_EQ(r.open(16000, 22050, 7500, 8500, 76), 0);
    std::vector<float> x(1000, 0.1f);
    const int need = r.max_out_frames(1000);
    std::vector<float> y(static_cast<size_t>(need));
    EXPECT_EQ(r.process_frames(x.data(), 1000, y.data(), need - 1), -1) << "too little room";
    EXPECT_EQ(r.process_frames(nullptr, 5, y.data(), need), -1);
    EXPECT_EQ(r.process_frames(x.data(), -1, y.data(), need), -1);
    // Had a refused call consumed the 1000 frames, this one would no longer start from an empty
    // history and would owe more than need samples, as the start-up lag is paid once.
    EXPECT_EQ(r.process_frames(x.data(), 1000, y.data(), need), need) << "a refused call took nothing";
}

}  // namespace
