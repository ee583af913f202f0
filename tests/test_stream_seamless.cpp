// The seamless stream and the options that come with it: exact sample accounting, joins that
// cannot be seen on a constant converter, the running-mean source embedding through the echo
// models, flush at stop, continuous DSP effects and pitch shifting, extended statistics.
//
// Input is written whole and the stream stopped with flush, so what comes out does not depend
// on timing; where a test reads while the stream runs, it waits with generous deadlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "kaltrane.h"
#include "pipeline.h"
#include "pitch_shift.h"
#include "seamless.h"
#include "sizes.h"
#include "stream_options.h"
#include "stream.h"
#include "testutil.h"
#include "voices.h"

using namespace kt;

using namespace kt_test;

namespace {

using samples = std::vector<int16_t>;
constexpr double PI = 3.14159265358979323846;
constexpr int CONST_SAMPLE = 16383;  // the constant converter's 0.5 at 16 kHz: 0.5 x 32767, truncated

void wait_for_chunks(int chunks) {
    EXPECT_TRUE(eventually([chunks] { return live_stream().snapshot().chunks_converted >= chunks; }))
        << live_stream().snapshot().chunks_converted << " of " << chunks << " chunks";
}

// Writes everything (it fits the input ring), waits for wait_chunks chunks to be converted,
// stops and hands back the reply and all output.
std::string run_whole(const char *voice, const char *options, const samples &input, samples *output,
                      int wait_chunks = 0) {
    EXPECT_EQ(kaltrane_rt_start(voice, options), 0) << error_text();
    EXPECT_EQ(kaltrane_rt_write(input.data(), static_cast<int>(input.size())), 0);
    wait_for_chunks(wait_chunks);
    const char *reply = nullptr;
    EXPECT_EQ(kaltrane_rt_stop(&reply), 0);
    const std::string text = reply ? reply : "";
    *output = drain_output();
    return text;
}

// A tone of f0 with its first five harmonics (amplitudes 1/k), peak about -6 dBFS.
samples harmonic_tone(double f0, int n) {
    samples s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        double v = 0.0;
        for (int k = 1; k <= 5; ++k) v += std::sin(2.0 * PI * f0 * k * i / 16000.0) / k;
        s[static_cast<size_t>(i)] = static_cast<int16_t>(7000.0 * v);
    }
    return s;
}

// The strongest frequency between lo and hi Hz of a 16 kHz signal, found on a DFT scan (0.5 Hz
// steps, then 0.02 Hz around the best).
double strongest_frequency(const samples &s, size_t from, size_t count, double lo, double hi) {
    auto power_at = [&](double f) {
        double re = 0.0, im = 0.0;
        for (size_t i = 0; i < count; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * PI * static_cast<double>(i) / static_cast<double>(count));
            const double a = 2.0 * PI * f * static_cast<double>(i) / 16000.0;
            re += w * s[from + i] * std::cos(a);
            im += w * s[from + i] * std::sin(a);
        }
        return re * re + im * im;
    };
    double best = lo, best_power = -1.0;
    for (double f = lo; f <= hi; f += 0.5) {
        const double p = power_at(f);
        if (p > best_power) best_power = p, best = f;
    }
    const double centre = best;
    for (double f = centre - 0.5; f <= centre + 0.5; f += 0.02) {
        const double p = power_at(f);
        if (p > best_power) best_power = p, best = f;
    }
    return best;
}

size_t longest_zero_run(const samples &s, size_t from, size_t to) {
    size_t run = 0, longest = 0;
    for (size_t i = from; i < to; ++i) {
        run = s[i] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

class Seamless : public ::testing::Test {
protected:
    void init(const char *folder) { ASSERT_EQ(kaltrane_init(test_model(folder).c_str(), nullptr), 0) << error_text(); }
    void TearDown() override { kaltrane_cleanup(); }
};

}  // namespace

// --- options ---------------------------------------------------------------------------------------

struct seamless_options_case {
    const char *options;
    bool seamless, flush, has_pitch, extended;
    double context_ms, crossfade_ms, sola_ms, semitones;
};

void PrintTo(const seamless_options_case &c, std::ostream *os) { *os << (c.options ? c.options : "(null)"); }

class SeamlessOptions : public ::testing::TestWithParam<seamless_options_case> {};

TEST_P(SeamlessOptions, AreReadWithTheirRangesAndDefaults) {
    const seamless_options_case &c = GetParam();
    rt_options o;
    o.seamless = !c.seamless;  // every field is set again
    parse_rt_options(c.options, &o);
    EXPECT_EQ(o.seamless, c.seamless);
    EXPECT_EQ(o.flush, c.flush);
    EXPECT_EQ(o.has_pitch, c.has_pitch);
    EXPECT_EQ(o.stats_extended, c.extended);
    EXPECT_DOUBLE_EQ(o.context_ms, c.context_ms);
    EXPECT_DOUBLE_EQ(o.crossfade_ms, c.crossfade_ms);
    EXPECT_DOUBLE_EQ(o.sola_ms, c.sola_ms);
    EXPECT_DOUBLE_EQ(o.pitch_semitones, c.semitones);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SeamlessOptions,
    ::testing::Values(
        seamless_options_case{nullptr, false, false, false, false, 100, 20, 5, 0},
        seamless_options_case{"{}", false, false, false, false, 100, 20, 5, 0},
        seamless_options_case{R"({"seamless":true})", true, true, false, false, 100, 20, 5, 0},
        seamless_options_case{R"({"seamless":true,"flush":false})", true, false, false, false, 100, 20, 5, 0},
        seamless_options_case{R"({"flush":true})", false, true, false, false, 100, 20, 5, 0},
        seamless_options_case{R"({"seamless":1})", false, false, false, false, 100, 20, 5, 0},
        seamless_options_case{R"({"seamless":true,"context_ms":0,"crossfade_ms":50,"sola_ms":2.5})", true, true, false,
                              false, 0, 50, 2.5, 0},
        seamless_options_case{R"({"seamless":true,"context_ms":1001,"crossfade_ms":-1,"sola_ms":21})", true, true,
                              false, false, 100, 20, 5, 0},
        seamless_options_case{R"({"seamless":true,"context_ms":"50"})", true, true, false, false, 100, 20, 5, 0},
        seamless_options_case{R"({"pitch_semitones":-12})", false, false, true, false, 100, 20, 5, -12},
        seamless_options_case{R"({"pitch_semitones":3.5})", false, false, true, false, 100, 20, 5, 3.5},
        seamless_options_case{R"({"pitch_semitones":12.5})", false, false, false, false, 100, 20, 5, 0},
        seamless_options_case{R"({"stats":"extended"})", false, false, false, true, 100, 20, 5, 0},
        seamless_options_case{R"({"stats":"extendedx"})", false, false, false, false, 100, 20, 5, 0},
        seamless_options_case{R"({"seamless":true,})", false, false, false, false, 100, 20, 5, 0}));

// --- exact accounting and invisible joins on the constant converter -------------------------------

struct accounting_case {
    int latency_ms;
    int input;    // samples written
    bool flush;
};

void PrintTo(const accounting_case &c, std::ostream *os) {
    *os << c.latency_ms << " ms chunks, " << c.input << " samples, flush " << c.flush;
}

class SeamlessAccounting : public Seamless, public ::testing::WithParamInterface<accounting_case> {};

// Every window renders 0.5, so a join of two windows is invisible exactly when the fade has
// equal gains, the windows line up and nothing is lost or doubled: all output after the
// resampler's first transient is the one value.
TEST_P(SeamlessAccounting, OneSampleOutPerSampleInAndNoJoinShows) {
    const accounting_case &c = GetParam();
    init("const");
    const std::string options = R"({"seamless":true,"stats":"extended","latency_ms":)" +
                                std::to_string(c.latency_ms) + R"(,"flush":)" + (c.flush ? "true" : "false") + "}";
    samples out;
    const int chunk = 16 * c.latency_ms;
    // Without flush the stop leaves what was not taken yet: wait for the whole chunks first.
    const std::string reply =
        run_whole("female", options.c_str(), noise16(static_cast<size_t>(c.input), 8000, 3), &out, c.input / chunk);
    const int64_t delay = int_member(reply, "delay_frames");
    EXPECT_GT(delay, 0);
    EXPECT_LE(delay, 16 * 31) << "crossfade + sola + the two resamplers' 2.4 ms lags, in ms at 16 kHz";
    const int64_t expected = c.flush ? c.input : std::max<int64_t>(0, c.input / chunk * chunk - delay);
    EXPECT_EQ(static_cast<int64_t>(out.size()), expected);
    EXPECT_EQ(int_member(reply, "total_out_frames"), expected);
    EXPECT_EQ(int_member(reply, "padded_frames"), 0);
    // The first 40 ms hold the downsampler's answer to the converter's step from silence.
    size_t off = 0;
    for (size_t i = 640; i < out.size(); ++i) off += out[i] != CONST_SAMPLE;
    EXPECT_EQ(off, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, SeamlessAccounting,
                         ::testing::Values(accounting_case{200, 3200 * 7 + 1234, true},
                                           accounting_case{200, 3200 * 7 + 1234, false},
                                           accounting_case{50, 800 * 23 + 17, true},
                                           accounting_case{40, 640 * 31 + 5, true},
                                           accounting_case{20, 320 * 40, true},
                                           accounting_case{1000, 16000 * 2, false},
                                           accounting_case{200, 100, true}));

// The same through a running stream, written and read from other threads as a host would.
TEST_F(Seamless, ConcurrentWriterAndReaderGetEverySample) {
    init("const");
    ASSERT_EQ(kaltrane_rt_start("female", R"({"seamless":true,"latency_ms":50})"), 0) << error_text();
    const samples input = noise16(16000 * 2 + 77, 8000, 5);
    samples out;
    std::thread reader([&out] { out = read_until(16000, 512); });
    for (size_t at = 0; at < input.size(); at += 320) {
        const int n = static_cast<int>(std::min<size_t>(320, input.size() - at));
        ASSERT_EQ(kaltrane_rt_write(input.data() + at, n), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    reader.join();
    const char *reply = nullptr;
    ASSERT_EQ(kaltrane_rt_stop(&reply), 0);
    const samples rest = drain_output();
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out.size(), input.size()) << reply;
    size_t off = 0;
    for (size_t i = 640; i < out.size(); ++i) off += out[i] != CONST_SAMPLE;
    EXPECT_EQ(off, 0u);
}

// --- the running-mean source embedding, seen by the echo converter --------------------------------

namespace {
// The echo converter's g_src (values 7 to 262 of its output) for one window through the hook.
std::vector<float> echoed_source(const std::vector<float> &window, seamless_source_mean *mean) {
    mean->loud = seamless_window_counts(window.data(), static_cast<int>(window.size()));
    float *out = nullptr;
    int n = 0;
    EXPECT_EQ(convert_voice_with(window.data(), static_cast<int>(window.size()), g_voices[0].embedding,
                                 seamless_source_hook, mean, &out, &n),
              0)
        << error_text();
    std::vector<float> g(out + 7, out + 7 + EMBEDDING_DIM);
    free(out);
    return g;
}
// The mean speaker encoder's embedding of a window, through the plain pipeline.
std::vector<float> own_embedding(const std::vector<float> &window) {
    float *out = nullptr;
    int n = 0;
    EXPECT_EQ(convert_voice(window.data(), static_cast<int>(window.size()), g_voices[0].embedding, &out, &n), 0);
    std::vector<float> g(out + 7, out + 7 + EMBEDDING_DIM);
    free(out);
    return g;
}
std::vector<float> sine_window(double amplitude, double hz) {
    std::vector<float> w(4096);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(amplitude * std::sin(2.0 * PI * hz * static_cast<double>(i) / 22050.0));
    return w;
}
}  // namespace

TEST_F(Seamless, SourceEmbeddingIsTheRunningMeanOfLoudWindows) {
    init("observe");
    // -45 dBFS mean power is an amplitude of about 0.0079 for a sine: 0.005 is quiet, 0.3 loud.
    const std::vector<float> quiet = sine_window(0.005, 300), loud_a = sine_window(0.3, 440),
                             loud_b = sine_window(0.5, 1500);
    EXPECT_FALSE(seamless_window_counts(quiet.data(), 4096));
    EXPECT_TRUE(seamless_window_counts(sine_window(0.009, 300).data(), 4096));
    const std::vector<float> a = own_embedding(loud_a), b = own_embedding(loud_b), q = own_embedding(quiet);

    seamless_source_mean mean;
    // Before anything loud, a window keeps its own embedding.
    EXPECT_EQ(echoed_source(quiet, &mean), q);
    EXPECT_EQ(echoed_source(loud_a, &mean), a);
    EXPECT_EQ(echoed_source(quiet, &mean), a) << "a quiet window does not move the mean";
    const std::vector<float> ab = echoed_source(loud_b, &mean);
    EXPECT_EQ(mean.windows, 2);
    for (int k = 0; k < EMBEDDING_DIM; ++k) EXPECT_NEAR(ab[k], 0.5 * (a[k] + b[k]), 1e-6 * (1 + std::fabs(a[k]))) << k;
}

// --- SOLA and the crossfade ------------------------------------------------------------------------

// The tail is a stretch of speech-like noise; the new window holds the same stretch displaced by
// `shift` (plus a little of another signal): the search must find the displacement, within its
// range, and keep the previous offset where there is nothing to align.
TEST(Sola, FindsTheDisplacementWithinItsRange) {
    constexpr int SOLA = 110, LENGTH = 441;
    std::vector<float> source(4096);
    unsigned seed = 7;
    for (float &v : source) {
        seed = seed * 1103515245u + 12345u;
        v = static_cast<float>(static_cast<int>(seed >> 16 & 0x7fff) - 16384) / 32768.0f;
    }
    const float *tail = source.data() + 2000;
    for (int shift : {-110, -37, 0, 1, 64, 110}) {
        std::vector<float> window(LENGTH + 2 * SOLA + 1);
        for (size_t i = 0; i < window.size(); ++i) {
            window[i] = source[static_cast<size_t>(2000 - SOLA + shift) + i] +
                        0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
        }
        // centre[k] = window[SOLA + k] = source[2000 + shift + k]: the tail sits at offset -shift.
        EXPECT_EQ(sola_offset(tail, LENGTH, window.data() + SOLA, SOLA, 0), -shift) << shift;
    }
    const std::vector<float> silence(LENGTH + 2 * SOLA + 1, 0.0f);
    EXPECT_EQ(sola_offset(silence.data(), LENGTH, silence.data() + SOLA, SOLA, 17), 17);
    EXPECT_EQ(sola_offset(tail, LENGTH, silence.data() + SOLA, SOLA, -5), -5);
}

// Equal gains: a signal faded into itself is unchanged, and the weights run from a to b.
TEST(Sola, CrossfadeHasEqualGains) {
    std::vector<float> a(441), b(441), out(441);
    for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<float>(std::sin(0.1 * static_cast<double>(i)));
    crossfade(a.data(), b.data(), 441, out.data());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(out[i], a[i], 1e-6) << i;
    std::vector<float> one(441, 1.0f), zero(441, 0.0f);
    crossfade(one.data(), zero.data(), 441, out.data());
    EXPECT_NEAR(out[0], 1.0f, 1e-4);
    EXPECT_NEAR(out[220], 0.5f, 1e-6);
    EXPECT_NEAR(out[440], 0.0f, 1e-4);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i], out[i - 1]);
}

// --- flush ------------------------------------------------------------------------------------------

// A chunked DSP stream with "flush": the last partial chunk comes out too, and the voice that has
// no effect gives back exactly the input.
TEST_F(Seamless, FlushConvertsThePartialChunkOfAChunkedStream) {
    init("observe");
    const samples input = noise16(320 * 3 + 40, 20000, 9);
    samples out;
    run_whole("plain", R"({"mode":"dsp","flush":true})", input, &out);
    EXPECT_EQ(out, input);
    run_whole("plain", R"({"mode":"dsp"})", input, &out, 3);
    EXPECT_EQ(out, samples(input.begin(), input.begin() + 960)) << "without flush the partial chunk stays behind";
}

// --- continuous DSP effects and pitch shifting ------------------------------------------------------

struct pitch_case {
    const char *voice;
    const char *options;
    double ratio;  // output pitch / input pitch
};

void PrintTo(const pitch_case &c, std::ostream *os) { *os << c.voice << " " << c.options; }

class SeamlessPitch : public Seamless, public ::testing::WithParamInterface<pitch_case> {};

// A 200 Hz harmonic tone through 20 ms chunks: every output sample is there (no silence at the
// chunk ends, no lost input), and the pitch is the effect's ratio within 1 %.
TEST_P(SeamlessPitch, IsContinuousAndKeepsTheRatio) {
    const pitch_case &c = GetParam();
    init("observe");
    const samples input = harmonic_tone(200.0, 16000 * 2);
    samples out;
    run_whole(c.voice, c.options, input, &out);
    ASSERT_EQ(out.size(), input.size());
    EXPECT_LT(longest_zero_run(out, 1000, out.size()), 16u);
    const double f = strongest_frequency(out, 8000, 16000, 100.0, 400.0);
    EXPECT_NEAR(f / 200.0, c.ratio, 0.01 * c.ratio) << f << " Hz";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SeamlessPitch,
    ::testing::Values(pitch_case{"female", R"({"mode":"dsp","seamless":true})", 1.35},
                      pitch_case{"deep", R"({"mode":"dsp","seamless":true})", 0.75},
                      pitch_case{"plain", R"({"mode":"dsp","pitch_semitones":5,"flush":true})", 1.3348398541700344},
                      pitch_case{"female", R"({"mode":"dsp","seamless":true,"pitch_semitones":-7})", 0.6674199270850172},
                      pitch_case{"robot", R"({"mode":"dsp","pitch_semitones":4,"flush":true})", 1.2599210498948732}));

// What the chunked effects did and the seamless ones must not: silence at the end of each chunk
// ("female") and lost input ("deep").
TEST_F(Seamless, ChunkedFemaleLeavesTheGapsThatSeamlessCloses) {
    init("observe");
    const samples input = harmonic_tone(200.0, 16000);
    samples chunked, seamless;
    run_whole("female", R"({"mode":"dsp","flush":true})", input, &chunked);
    run_whole("female", R"({"mode":"dsp","seamless":true})", input, &seamless);
    EXPECT_GE(longest_zero_run(chunked, 1000, chunked.size()), 82u);
    EXPECT_LT(longest_zero_run(seamless, 1000, seamless.size()), 16u);
}

// The whole-buffer form keeps length and timing at any rate: a tone burst starts where it did.
TEST(PitchShiftBuffer, KeepsLengthTimingAndRatio) {
    for (int rate : {16000, 22050, 48000}) {
        const int n = rate;  // 1 s
        std::vector<float> in(static_cast<size_t>(n), 0.0f);
        for (int i = n / 4; i < n; ++i) in[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::sin(2.0 * PI * 300.0 * i / rate));
        float *out = nullptr;
        ASSERT_EQ(pitch_shift_buffer(in.data(), n, rate, 12.0, &out), 0);
        std::vector<float> y(out, out + n);
        free(out);
        // The onset: where the energy since the start reaches half of what the first 40 ms of
        // the tone hold. The taps' delays sweep over a 40 ms window, so single samples come up
        // to 20 ms early or late, but the energy is centred on the input's.
        const int span = rate / 25;
        auto energy_centre = [&](const std::vector<float> &x) {
            double total = 0.0;
            for (int i = n / 4 - span; i < n / 4 + span; ++i) total += x[static_cast<size_t>(i)] * x[static_cast<size_t>(i)];
            double sum = 0.0;
            int i = n / 4 - span;
            while (sum < total / 2) sum += x[static_cast<size_t>(i)] * x[static_cast<size_t>(i)], ++i;
            return i;
        };
        EXPECT_NEAR(energy_centre(y), energy_centre(in), rate / 250) << rate;
        // Zero crossings over the last half: twice as many as the input's (one octave up).
        int crossings = 0;
        for (int i = n / 2 + 1; i < n; ++i) crossings += (y[static_cast<size_t>(i - 1)] < 0) != (y[static_cast<size_t>(i)] < 0);
        EXPECT_NEAR(crossings / (2.0 * 300.0 * 0.5), 2.0, 0.03) << rate;
    }
    float *out = nullptr;
    const float one = 0.0f;
    EXPECT_EQ(pitch_shift_buffer(&one, 1, 16000, 25.0, &out), -1);
    EXPECT_EQ(pitch_shift_buffer(nullptr, 1, 16000, 1.0, &out), -1);
    EXPECT_EQ(pitch_shift_buffer(&one, 0, 16000, 1.0, &out), -1);
    EXPECT_EQ(out, nullptr);
}

// --- extended statistics ----------------------------------------------------------------------------

TEST_F(Seamless, ExtendedStatisticsCountLostOutputAndShortReads) {
    init("observe");
    ASSERT_EQ(kaltrane_rt_start("plain", R"({"mode":"dsp","stats":"extended"})"), 0);
    int16_t buf[64];
    int count = -1;
    ASSERT_EQ(kaltrane_rt_read(buf, 64, &count), 0);  // nothing there yet: a short read
    // The host never reads: the output ring takes RING_CAPACITY samples, the rest is lost.
    const samples input = noise16(RING_CAPACITY, 1000, 4);
    ASSERT_EQ(kaltrane_rt_write(input.data(), RING_CAPACITY), 0);
    wait_for_chunks(RING_CAPACITY / 320);
    ASSERT_EQ(kaltrane_rt_write(input.data(), 3200), 0);
    wait_for_chunks(RING_CAPACITY / 320 + 10);
    const char *reply = nullptr;
    ASSERT_EQ(kaltrane_rt_stop(&reply), 0);
    const std::string text = reply;
    EXPECT_EQ(int_member(text, "lost_output_frames"), 3200);
    EXPECT_GE(int_member(text, "short_reads"), 1);
    EXPECT_EQ(int_member(text, "total_out_frames"), RING_CAPACITY);
    json j(reply);
    const double p50 = yyjson_get_real(j.get("p50_ms")), p95 = yyjson_get_real(j.get("p95_ms")),
                 max = yyjson_get_real(j.get("max_ms"));
    EXPECT_LE(0.0, p50);
    EXPECT_LE(p50, p95);
    EXPECT_LE(p95, max);
    EXPECT_DOUBLE_EQ(yyjson_get_real(j.get("chunk_ms")), 20.0);
    EXPECT_EQ(yyjson_get_bool(j.get("keeps_up")), p95 < 20.0);
    const std::vector<std::string> keys = j.keys();
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 7),
              (std::vector<std::string>{"processed_ms", "total_time_ms", "avg_latency_ms", "dropped_frames",
                                        "total_in_frames", "total_out_frames", "realtime"}));
}
