// The stages around the stream's converter and the changes of kaltrane_rt_set: gains and the
// clip count, noise suppression and the gate (quiet input gives a quiet output even from a
// converter that answers silence with sound), bypass, crossfaded changes at chunk joins, the
// start reply's delay of each stage against the delay measured on impulses, and changes made
// while other threads write and read.
//
// Input goes in chunk by chunk; a change is made once every chunk before it has been converted,
// so that it applies at a known join whatever the machine's speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "kaltrane.h"
#include "stream.h"
#include "testutil.h"

using namespace kt;

using namespace kt_test;

namespace {

using samples = std::vector<int16_t>;
constexpr double PI = 3.14159265358979323846;
constexpr int DSP_CHUNK = 320;

struct change_at {
    int chunk;             // applied from this chunk on (counted from 0)
    const char *changes;   // kaltrane_rt_set's text
};

struct run_result {
    std::string start_reply, stop_reply;
    samples output;
};

// Starts, writes input chunk by chunk with the changes at their chunks, stops with flush and
// hands back both replies and all output.
run_result run(const char *voice, const std::string &options, const samples &input, int chunk,
               const std::vector<change_at> &changes = {}) {
    run_result r;
    const char *reply = nullptr;
    EXPECT_EQ(kaltrane_rt_start_ex(voice, options.c_str(), &reply), 0) << error_text();
    r.start_reply = reply ? reply : "";
    const int chunks = static_cast<int>(input.size()) / chunk;
    for (int c = 0; c < chunks; ++c) {
        for (const change_at &ch : changes) {
            if (ch.chunk != c) continue;
            EXPECT_TRUE(eventually([c] { return live_stream().snapshot().chunks_converted >= c; }));
            EXPECT_EQ(kaltrane_rt_set(ch.changes), 0) << ch.changes << ": " << error_text();
        }
        EXPECT_EQ(kaltrane_rt_write(input.data() + static_cast<size_t>(c) * chunk, chunk), 0);
    }
    EXPECT_EQ(kaltrane_rt_stop(&reply), 0);
    r.stop_reply = reply ? reply : "";
    r.output = drain_output();
    return r;
}

double number_in(const std::string &reply, const char *object, const char *key) {
    json j(reply.c_str());
    yyjson_val *o = object ? j.get(object) : j.root();
    yyjson_val *v = yyjson_obj_get(o, key);
    EXPECT_TRUE(yyjson_is_num(v)) << key << " in " << reply;
    return yyjson_is_num(v) ? yyjson_get_num(v) : -1e9;
}

// A voiced sound: 150 Hz and its harmonics, level moving at a syllable rate of 4 Hz, peak
// about `peak`.
samples voiced(int n, double peak, double f0 = 150.0) {
    samples s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        double v = 0.0;
        for (int k = 1; k <= 6; ++k) v += std::sin(2.0 * PI * f0 * k * t + k) / k;
        const double env = 0.6 + 0.4 * std::sin(2.0 * PI * 4.0 * t);
        s[static_cast<size_t>(i)] = static_cast<int16_t>(peak / 2.5 * env * v);
    }
    return s;
}

// Steady noise of the given RMS level (dBFS): white, or fan-like (low-passed at 600 Hz, with a
// 120 Hz hum and its harmonics).
samples steady_noise(int n, double rms_dbfs, bool fan, unsigned seed = 7) {
    std::vector<double> v(static_cast<size_t>(n));
    uint32_t r = seed * 2654435761u + 1u;
    double lp = 0.0, sum = 0.0;
    const double a = std::exp(-2.0 * PI * 600.0 / 16000.0);
    for (int i = 0; i < n; ++i) {
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        const double w = static_cast<double>(r) / 2147483648.0 - 1.0;
        double x = w;
        if (fan) {
            lp = a * lp + (1.0 - a) * w;
            x = 3.0 * lp;
            for (int h = 1; h <= 3; ++h) x += 0.1 * std::sin(2.0 * PI * 120.0 * h * i / 16000.0) / h;
        }
        v[static_cast<size_t>(i)] = x;
        sum += x * x;
    }
    const double g = std::pow(10.0, rms_dbfs / 20.0) * 32768.0 / std::sqrt(sum / n);
    samples s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<int16_t>(std::clamp(v[static_cast<size_t>(i)] * g, -32768.0, 32767.0));
    return s;
}

double rms_dbfs(const samples &s, size_t from, size_t count) {
    double sum = 0.0;
    count = std::min(count, s.size() > from ? s.size() - from : 0);
    for (size_t i = from; i < from + count; ++i) sum += static_cast<double>(s[i]) * s[i];
    return count ? 10.0 * std::log10(std::max(sum / static_cast<double>(count), 1e-3) / (32768.0 * 32768.0)) : -200.0;
}

// The loudest 20 ms of s, dBFS.
double loudest_window(const samples &s, size_t from = 0) {
    double loudest = -200.0;
    for (size_t i = from; i + 320 <= s.size(); i += 160) loudest = std::max(loudest, rms_dbfs(s, i, 320));
    return loudest;
}

int max_step(const samples &s, size_t from, size_t to) {
    int m = 0;
    for (size_t i = from + 1; i < std::min(to, s.size()); ++i) m = std::max(m, std::abs(s[i] - s[i - 1]));
    return m;
}

samples concat(std::initializer_list<samples> parts) {
    samples s;
    for (const samples &p : parts) s.insert(s.end(), p.begin(), p.end());
    return s;
}

class Stages : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kaltrane_init(test_model("const").c_str(), nullptr), 0) << error_text(); }
    void TearDown() override { kaltrane_cleanup(); }
};

}  // namespace

// --- defaults --------------------------------------------------------------------------------

// The stages at their defaults, given at start or set while running, leave every sample as a
// stream without them gives it.
TEST_F(Stages, DefaultsLeaveTheSamplesExact) {
    const samples input = concat({voiced(16000, 12000), steady_noise(9600, -40, true)});
    struct mode_case {
        const char *voice, *options;
        int chunk;
    } modes[] = {{"female", R"("mode":"dsp")", DSP_CHUNK},
                 {"deep", R"("mode":"dsp","seamless":true)", DSP_CHUNK},
                 {"plain", R"("mode":"dsp","pitch_semitones":3)", DSP_CHUNK},
                 {"female", R"("seamless":true)", 3200}};
    const std::string defaults = R"(,"input_gain_db":0,"output_gain_db":0,"denoise":false,"gate_db":false,"bypass":false)";
    for (const mode_case &m : modes) {
        SCOPED_TRACE(m.options);
        const std::string base = std::string("{") + m.options + ",\"flush\":true";
        const samples plain = run(m.voice, base + "}", input, m.chunk).output;
        ASSERT_GT(plain.size(), input.size() / 2);
        EXPECT_EQ(run(m.voice, base + defaults + "}", input, m.chunk).output, plain);
        EXPECT_EQ(run(m.voice, base + "}", input, m.chunk,
                      {{2, R"({"input_gain_db":0,"bypass":false})"}, {4, R"({"gate_db":false,"denoise":false})"}})
                      .output,
                  plain);
    }
}

// A denoiser that comes while the stream runs is primed with the input just before it, whichever
// way those chunks went: the plain path (no stage at work), the stages, or both in turn. An output
// gain too small to change a float (1e-9 dB) keeps every chunk on the stages' path with the same
// samples, which makes the reference.
TEST_F(Stages, ADenoiserThatComesIsPrimedWithTheInputBeforeIt) {
    const samples input = concat({voiced(6400, 9000), steady_noise(3200, -35, true), voiced(6400, 12000, 190.0)});
    struct history_case {
        const char *name;
        std::vector<change_at> changes;  // before the denoiser comes at chunk 30
    } cases[] = {
        {"plain throughout", {}},
        // Two plain chunks after the gain's return, fewer than the primer holds.
        {"stages, then two plain chunks", {{20, R"({"input_gain_db":6})"}, {27, R"({"input_gain_db":0})"}}},
        {"stages, then many plain chunks", {{5, R"({"input_gain_db":-4})"}, {10, R"({"input_gain_db":0})"}}},
    };
    for (const history_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<change_at> changes = c.changes;
        changes.push_back({30, R"({"denoise":true})"});
        const std::string options = R"({"mode":"dsp","seamless":true,"flush":true)";
        const samples got = run("female", options + "}", input, DSP_CHUNK, changes).output;
        const samples want = run("female", options + R"(,"output_gain_db":1e-9})", input, DSP_CHUNK, changes).output;
        ASSERT_EQ(got.size(), input.size());
        EXPECT_EQ(got, want);
        // The denoiser is at work: without it the output differs.
        EXPECT_NE(run("female", options + "}", input, DSP_CHUNK, c.changes).output, got);
    }
}

// --- gains and clipping ----------------------------------------------------------------------

TEST_F(Stages, GainsScaleAndClippedSamplesAreCounted) {
    const samples input = noise16(3200, 20000, 3);
    struct gain_case {
        const char *options;
        double factor;
        double tolerance;  // the roundings: one per gain, the first one scaled by the second gain
    } cases[] = {{R"("input_gain_db":6.020599913)", 2.0, 1.0},
                 {R"("output_gain_db":-6.020599913)", 0.5, 1.0},
                 {R"("input_gain_db":-20,"output_gain_db":20)", 1.0, 6.0},
                 {R"("output_gain_db":12.041199827)", 4.0, 1.0}};
    for (const gain_case &c : cases) {
        SCOPED_TRACE(c.options);
        const run_result r =
            run("plain", std::string(R"({"mode":"dsp","flush":true,"stats":"extended",)") + c.options + "}", input, DSP_CHUNK);
        ASSERT_EQ(r.output.size(), input.size());
        int64_t clips = 0;
        for (size_t i = 0; i < input.size(); ++i) {
            const double want = std::clamp(std::nearbyint(input[i] * c.factor), -32768.0, 32767.0);
            clips += std::fabs(want) >= 32767.0 ? 1 : 0;
            ASSERT_NEAR(r.output[i], want, c.tolerance) << "sample " << i;
        }
        EXPECT_GT(number_in(r.stop_reply, nullptr, "clipped_samples"), c.factor > 1.5 ? 0 : -1);
        EXPECT_NEAR(number_in(r.stop_reply, nullptr, "clipped_samples"), static_cast<double>(clips), static_cast<double>(clips) / 50.0 + 2);
    }
}

// The plain path's clip count at the edges of full scale: 32767, -32767 and -32768 count, the
// values next to them do not, in every position of a chunk.
TEST_F(Stages, ClipCountTakesFullScaleExactly) {
    const int16_t edges[] = {32767, 32766, -32766, -32767, -32768, 0, 1, -1, 32765};
    samples input(4 * DSP_CHUNK);
    for (size_t i = 0; i < input.size(); ++i) input[i] = edges[(i * 7 + i / 5) % std::size(edges)];
    const run_result r = run("plain", R"({"mode":"dsp","flush":true,"stats":"extended"})", input, DSP_CHUNK);
    ASSERT_EQ(r.output, input);
    int64_t clips = 0;
    for (const int16_t x : input) clips += (x >= 32767 || x <= -32767) ? 1 : 0;
    EXPECT_EQ(number_in(r.stop_reply, nullptr, "clipped_samples"), static_cast<double>(clips));
}

// --- noise suppression and the gate ----------------------------------------------------------

// Quiet input, or steady noise alone, comes out below -60 dBFS in every 20 ms, from the first
// sample on, through the DSP effects and through a converter that answers everything with a
// constant -6 dBFS (as a network answers silence with noise of its own); the gate counts it.
TEST_F(Stages, NoSpeechStaysBelowMinus60Dbfs) {
    struct input_case {
        const char *name;
        samples input;
    } inputs[] = {{"silence", samples(48000, 0)},
                  {"white noise at -45 dBFS", steady_noise(48000, -45, false)},
                  {"white noise at -25 dBFS", steady_noise(48000, -25, false)},
                  {"fan noise at -20 dBFS", steady_noise(48000, -20, true)},
                  {"fan noise at -35 dBFS", steady_noise(48000, -35, true)}};
    struct mode_case {
        const char *voice, *options;
        int chunk;
    } modes[] = {{"female", R"("mode":"dsp","seamless":true)", DSP_CHUNK},
                 {"robot", R"("mode":"dsp")", DSP_CHUNK},
                 {"female", R"("seamless":true)", 3200},
                 {"female", R"("latency_ms":200)", 3200}};
    for (const input_case &in : inputs) {
        for (const mode_case &m : modes) {
            SCOPED_TRACE(std::string(in.name) + ", " + m.options);
            const run_result r =
                run(m.voice, std::string("{") + m.options + R"(,"flush":true,"stats":"extended","denoise":true,"gate_db":-50})",
                    in.input, m.chunk);
            ASSERT_GE(r.output.size(), in.input.size() * 9 / 10);
            EXPECT_LT(loudest_window(r.output), -60.0);
            EXPECT_GT(number_in(r.stop_reply, nullptr, "gated_ms"), 0.9 * static_cast<double>(in.input.size()) / 16.0);
        }
    }
    // Without the gate the same converter is loud: the test can tell.
    const run_result open = run("female", R"({"seamless":true,"flush":true,"stats":"extended","denoise":true})",
                                samples(48000, 0), 3200);
    EXPECT_GT(loudest_window(open.output), -10.0);
    EXPECT_EQ(number_in(open.stop_reply, nullptr, "gated_ms"), 0.0);
}

// Speech over noise keeps its level through the suppressor and the gate; the pauses go quiet.
TEST_F(Stages, SpeechPassesAndPausesGoQuiet) {
    const int burst = 8000, pause = 12160;  // whole 20 ms chunks
    samples speech = concat({samples(pause, 0), voiced(burst, 16000), samples(pause, 0), voiced(burst, 16000, 210.0),
                             samples(pause, 0)});
    const samples noise = steady_noise(static_cast<int>(speech.size()), -50, true);
    samples input(speech.size());
    for (size_t i = 0; i < speech.size(); ++i) input[i] = static_cast<int16_t>(speech[i] + noise[i]);
    const run_result r =
        run("plain", R"({"mode":"dsp","flush":true,"denoise":true,"gate_db":-45})", input, DSP_CHUNK);
    ASSERT_EQ(r.output.size(), input.size());
    const size_t lag = 160;  // the suppressor's 10 ms
    for (size_t start : {static_cast<size_t>(pause), static_cast<size_t>(2 * pause + burst)}) {
        // The burst, from 50 ms in (onset and the suppressor's settling apart).
        EXPECT_NEAR(rms_dbfs(r.output, start + lag + 800, burst - 1600), rms_dbfs(speech, start + 800, burst - 1600), 2.0);
        // The pause after it, once hold and release are over.
        const size_t quiet = start + burst + lag + (GATE_HOLD_MS + GATE_RELEASE_MS + 20) * 16;
        EXPECT_LT(loudest_window(samples(r.output.begin() + static_cast<long>(quiet),
                                         r.output.begin() + static_cast<long>(start + burst + pause))),
                  -60.0);
    }
    // The first pause, before any speech, is quiet from its first sample on.
    EXPECT_LT(loudest_window(samples(r.output.begin(), r.output.begin() + pause)), -60.0);
}

// --- kaltrane_rt_set ---------------------------------------------------------------------------

TEST_F(Stages, SetRefusesAndAppliesNothing) {
    EXPECT_EQ(kaltrane_rt_set(R"({"bypass":true})"), -1);
    EXPECT_EQ(error_text(), "Real-time streaming is not running");
    const samples input = voiced(3200, 12000);
    const samples plain = run("female", R"({"mode":"dsp","seamless":true,"flush":true})", input, DSP_CHUNK).output;
    struct refusal {
        const char *changes, *message;
    } refusals[] = {
        {"", "Stream changes are not a JSON object"},
        {"[1]", "Stream changes are not a JSON object"},
        {R"({"output_gain_db":-6,)", "Stream changes are not a JSON object"},
        {R"({"output_gain_db":-6,"latency_ms":40})", "Unknown stream change \"latency_ms\""},
        {R"({"output_gain_db":-6,"loudness":1})", "Unknown stream change \"loudness\""},
        {R"({"output_gain_db":"-6"})", "Invalid value for stream change \"output_gain_db\""},
        {R"({"input_gain_db":41})", "Invalid value for stream change \"input_gain_db\""},
        {R"({"bypass":1})", "Invalid value for stream change \"bypass\""},
        {R"({"denoise":"yes"})", "Invalid value for stream change \"denoise\""},
        {R"({"gate_db":true})", "Invalid value for stream change \"gate_db\""},
        {R"({"gate_db":3})", "Invalid value for stream change \"gate_db\""},
        {R"({"pitch_semitones":13})", "Invalid value for stream change \"pitch_semitones\""},
        {R"({"output_gain_db":-6,"voice":"nobody"})", "Unknown voice: nobody"},
        {R"({"voice":"custom"})", "Unknown voice: custom"},
        {R"({"voice":7})", "Invalid value for stream change \"voice\""},
    };
    ASSERT_EQ(kaltrane_rt_start("female", R"({"mode":"dsp","seamless":true,"flush":true})"), 0);
    for (const refusal &f : refusals) {
        SCOPED_TRACE(f.changes);
        EXPECT_EQ(kaltrane_rt_set(f.changes), -1);
        EXPECT_EQ(error_text(), f.message);
    }
    EXPECT_EQ(kaltrane_rt_set(nullptr), -1);
    for (size_t c = 0; c < input.size(); c += DSP_CHUNK) ASSERT_EQ(kaltrane_rt_write(input.data() + c, DSP_CHUNK), 0);
    ASSERT_EQ(kaltrane_rt_stop(nullptr), 0);
    EXPECT_EQ(drain_output(), plain);
}

// Every change lands at its chunk through a crossfade: the largest sample step near the join is
// no larger than anywhere else in the output, while the change itself is there.
TEST_F(Stages, ChangesAtAJoinDoNotClick) {
    const int chunks = 40, at = 20;
    // A pure tone, whose own steps are small, that is far from a zero crossing at the join
    // (81.2 periods before it), where a switch without a fade would jump.
    samples input(chunks * DSP_CHUNK);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int16_t>(14000.0 * std::sin(2.0 * PI * 203.0 * static_cast<double>(i) / 16000.0));
    struct change_case {
        const char *name, *options, *changes;
        double level_change_db;  // of the output after the change (NAN: not checked)
    } cases[] = {
        {"output gain", R"("mode":"dsp","seamless":true)", R"({"output_gain_db":-12})", -12.0},
        {"input gain", R"("mode":"dsp","seamless":true)", R"({"input_gain_db":-6})", -6.0},
        {"bypass on", R"("mode":"dsp","seamless":true)", R"({"bypass":true})", NAN},
        {"bypass off", R"("mode":"dsp","seamless":true,"bypass":true)", R"({"bypass":false})", NAN},
        {"pitch", R"("mode":"dsp","seamless":true)", R"({"pitch_semitones":-4})", NAN},
        {"voice", R"("mode":"dsp","seamless":true)", R"({"voice":"deep"})", NAN},
        {"voice and gain", R"("mode":"dsp","seamless":true)", R"({"voice":"robot","output_gain_db":-3})", NAN},
        {"denoise", R"("mode":"dsp","seamless":true)", R"({"denoise":true})", NAN},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string options = std::string("{") + c.options + R"(,"flush":true})";
        const samples before = run("female", options, input, DSP_CHUNK).output;
        const samples changed = run("female", options, input, DSP_CHUNK, {{at, c.changes}}).output;
        ASSERT_EQ(changed.size(), input.size());
        // The join of chunk `at` in the output: its content is the shifter's delay later.
        const size_t join = static_cast<size_t>(at) * DSP_CHUNK;
        const size_t near_from = join - 40, near_to = join + 480;
        const int elsewhere = std::max(max_step(changed, 800, near_from), max_step(changed, near_to, changed.size()));
        EXPECT_LE(max_step(changed, near_from, near_to), elsewhere * 11 / 10) << "elsewhere " << elsewhere;
        // Before the join nothing changed; after it something did.
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<long>(join), changed.begin()));
        EXPECT_FALSE(std::equal(before.begin() + static_cast<long>(join + 800), before.end(),
                                changed.begin() + static_cast<long>(join + 800)));
        if (!std::isnan(c.level_change_db)) {
            const size_t tail = join + 1600;
            EXPECT_NEAR(rms_dbfs(changed, tail, input.size() - tail) - rms_dbfs(before, tail, input.size() - tail),
                        c.level_change_db, 0.3);
        }
    }
}

// Bypass gives the input exactly, delayed by what the start reply says the stages delay it,
// in DSP and in seamless neural streams (whose converter here answers with a constant).
TEST_F(Stages, BypassIsTheInputDelayedAsReported) {
    const samples input = noise16(9600, 15000, 5);
    struct bypass_case {
        const char *voice, *options;
        int chunk;
    } cases[] = {{"female", R"("mode":"dsp","seamless":true)", DSP_CHUNK},
                 {"plain", R"("mode":"dsp","pitch_semitones":5)", DSP_CHUNK},
                 {"female", R"("seamless":true)", 3200},
                 {"female", R"("seamless":true,"pitch_semitones":5)", 3200}};
    for (const bypass_case &c : cases) {
        SCOPED_TRACE(c.options);
        const run_result r = run(c.voice, std::string("{") + c.options + R"(,"flush":true,"bypass":true})", input, c.chunk);
        const int delay = static_cast<int>(number_in(r.start_reply, "latency", "delay_samples"));
        EXPECT_GT(delay, 0);
        const int startup = static_cast<int>(number_in(r.start_reply, nullptr, "delay_samples"));
        ASSERT_EQ(r.output.size(), input.size());
        // Output sample i holds input sample i - delay + startup (the seamless start-up silence
        // comes out first and is counted in the output).
        size_t mismatches = 0;
        for (size_t i = 0; i < r.output.size(); ++i) {
            const long k = static_cast<long>(i) - delay + startup;
            const int16_t want = k >= 0 && k < static_cast<long>(input.size()) ? input[static_cast<size_t>(k)] : 0;
            mismatches += r.output[i] != want ? 1 : 0;
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

// The delay the start reply gives for each stage, against the one measured: impulses 250 ms
// apart (so that each meets the pitch shifter's sweep at another point), each answer's energy
// centroid; within 5 ms.
TEST_F(Stages, ReportedDelayMatchesTheMeasuredOne) {
    const int spacing = 4000, count = 12;
    samples input(static_cast<size_t>(spacing * (count + 1)), 0);
    for (int k = 0; k < count; ++k)
        for (int j = 0; j < 8; ++j) input[static_cast<size_t>(spacing * (k + 1) + j)] = static_cast<int16_t>(j % 2 ? -20000 : 20000);
    struct latency_case {
        const char *voice, *options;
        int chunk;
        double pitch_ms, denoise_ms;  // the stages expected to be there (0: absent)
    } cases[] = {{"female", R"("mode":"dsp","seamless":true)", DSP_CHUNK, 1, 0},
                 {"deep", R"("mode":"dsp","seamless":true)", DSP_CHUNK, 1, 0},
                 {"plain", R"("mode":"dsp","pitch_semitones":5)", DSP_CHUNK, 1, 0},
                 {"plain", R"("mode":"dsp","denoise":true)", DSP_CHUNK, 0, 10},
                 {"plain", R"("mode":"dsp","latency_ms":25,"denoise":true)", 400, 0, 20},
                 {"deep", R"("mode":"dsp","seamless":true,"denoise":true)", DSP_CHUNK, 1, 10}};
    for (const latency_case &c : cases) {
        SCOPED_TRACE(c.options);
        const run_result r = run(c.voice, std::string("{") + c.options + R"(,"flush":true})", input, c.chunk);
        const double chunk_ms = number_in(r.start_reply, "latency", "chunk_ms");
        const double total_ms = number_in(r.start_reply, "latency", "total_ms");
        const double delay = number_in(r.start_reply, "latency", "delay_samples");
        EXPECT_NEAR(total_ms, chunk_ms + delay / 16.0, 1e-9);
        EXPECT_EQ(number_in(r.start_reply, "latency", "pitch_shifter_ms") > 0, c.pitch_ms > 0);
        EXPECT_NEAR(number_in(r.start_reply, "latency", "denoiser_ms"), c.denoise_ms, 1e-9);
        double sum = 0.0;
        for (int k = 0; k < count; ++k) {
            const size_t from = static_cast<size_t>(spacing * (k + 1));
            double energy = 0.0, moment = 0.0;
            for (size_t i = from; i < from + static_cast<size_t>(spacing) && i < r.output.size(); ++i) {
                const double e = static_cast<double>(r.output[i]) * r.output[i];
                energy += e;
                moment += e * static_cast<double>(i - from);
            }
            ASSERT_GT(energy, 0.0) << "impulse " << k;
            sum += moment / energy;
        }
        EXPECT_NEAR(sum / count, delay, 5.0 * 16) << "measured " << sum / count / 16 << " ms";
    }
}

// Changes from the controlling thread while one thread writes and another reads: every sample
// written comes out (a seamless stream's exact accounting survives every switch of converter).
TEST_F(Stages, ChangesWhileOtherThreadsWriteAndRead) {
    ASSERT_EQ(kaltrane_rt_start("female", R"({"mode":"dsp","seamless":true,"flush":true,"stats":"extended"})"), 0);
    const samples input = voiced(16000 * 3, 12000);
    std::atomic<bool> written{false};
    std::atomic<size_t> got{0};
    std::thread writer([&] {
        for (size_t c = 0; c < input.size(); c += DSP_CHUNK) {
            while (kaltrane_rt_write(input.data() + c, DSP_CHUNK) != 0) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        written = true;
    });
    std::thread reader([&] {
        samples buf(1024);
        int n = 0;
        while (!written || got < input.size()) {
            if (kaltrane_rt_read(buf.data(), static_cast<int>(buf.size()), &n) == 0) got += static_cast<size_t>(n);
            if (written && live_stream().state() != RT_RUNNING) break;
        }
    });
    const char *const changes[] = {R"({"voice":"deep"})", R"({"pitch_semitones":2,"output_gain_db":-3})",
                                   R"({"bypass":true})", R"({"denoise":true,"gate_db":-60})",
                                   R"({"bypass":false,"voice":"robot"})", R"({"input_gain_db":3,"gate_db":false})"};
    for (int round = 0; !written; ++round) {
        EXPECT_EQ(kaltrane_rt_set(changes[round % 6]), 0) << error_text();
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    writer.join();
    ASSERT_TRUE(eventually([&] { return live_stream().snapshot().in_samples == static_cast<int64_t>(input.size()) &&
                                        live_stream().snapshot().in_ring == 0; }));
    const char *reply = nullptr;
    ASSERT_EQ(kaltrane_rt_stop(&reply), 0);
    reader.join();
    const size_t rest = drain_output().size();
    EXPECT_EQ(got + rest, input.size() + static_cast<size_t>(number_in(reply, nullptr, "delay_frames")));
}

// A new voice reaches the networks at its chunk: through a converter made for it (chunked:
// the old one's output fades into the new one's within the chunk) or, seamless, by the running
// converter itself, whose next window joins with its own crossfade. Either way the output is
// the old voice's before the change and, once the fade is over, exactly what a stream started
// in the new voice gives. A new pitch keeps the seamless stream's exact sample accounting.
TEST(StagesNeural, VoiceChangesReachTheConverter) {
    temp_dir models;
    ASSERT_TRUE(init_with_models(models.path(), "converter_local.onnx", "speaker_mean.onnx"));
    const samples input = noise16(3200 * 12, 12000, 9);
    const int at = 6;
    struct voice_case {
        const char *options;
        int64_t same_before, same_after;  // output positions, relative to the change's chunk
    } cases[] = {{R"({"latency_ms":200,"flush":true})", 0, 2 * STAGE_FADE_SAMPLES},
                 {R"({"seamless":true})", -3200, 2 * 3200}};
    for (const voice_case &c : cases) {
        SCOPED_TRACE(c.options);
        const samples female = run("female", c.options, input, 3200).output;
        const samples deep = run("deep", c.options, input, 3200).output;
        const samples changed = run("female", c.options, input, 3200, {{at, R"({"voice":"deep"})"}}).output;
        ASSERT_EQ(changed.size(), female.size());
        ASSERT_EQ(changed.size(), deep.size());
        ASSERT_NE(female, deep);
        // Where chunk `at` starts in the output (chunked chunks come out a little short).
        const int64_t join = static_cast<int64_t>(female.size()) * at / 12;
        const auto before = static_cast<long>(join + c.same_before), after = static_cast<long>(join + c.same_after);
        EXPECT_TRUE(std::equal(changed.begin(), changed.begin() + before, female.begin()));
        EXPECT_TRUE(std::equal(changed.begin() + after, changed.end(), deep.begin() + after));
    }
    const samples shifted = run("female", R"({"seamless":true,"stats":"extended"})", input, 3200,
                                {{3, R"({"pitch_semitones":4})"}, {7, R"({"pitch_semitones":-2,"voice":"deep"})"}})
                                .output;
    EXPECT_EQ(shifted.size(), input.size());
    kaltrane_cleanup();
}
