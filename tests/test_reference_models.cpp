// The reference model set (scripts/make_reference_models.py) run through the library: it loads,
// keeps the speech when the voice stays, moves the spectral envelope to the target voice, and
// stays finite on silence and on the shortest input, keeps the level of every input, and its
// speaker encoder measures a take the same at any level. The bars are fixed and the signals are
// made here, deterministically.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fft.h"
#include "kaltrane.h"
#include "pipeline.h"
#include "resample.h"
#include "sizes.h"
#include "testutil.h"
#include "voices.h"
#include "wav.h"

using namespace kt;

using namespace kt_test;

namespace {

constexpr double PI = 3.14159265358979323846;

// A talker of the speech-like test signal.
struct talker {
    const char *name;
    double f0;             // mean pitch, Hz
    double formant_scale;  // vocal-tract length: > 1 moves every formant up
    uint32_t seed;         // of the aspiration and fricative noise
};
const talker LOW = {"low", 120.0, 1.0, 1};
const talker HIGH = {"high", 210.0, 1.18, 2};

// Voiced speech: a Rosenberg glottal pulse train (pitch gliding by a quarter and trembling at
// 5 Hz, with aspiration noise) through three formant resonators that jump to another vowel every
// 300 ms; every fourth segment a fricative (noise through high resonances); a 150 ms pause every
// second. Peak 0.5.
std::vector<float> speech(const talker &who, double seconds) {
    static const double vowels[6][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480},
                                        {300, 870, 2240},  {660, 1720, 2410}, {490, 1350, 1690}};
    static const double voiced_bw[3] = {90, 110, 150}, voiced_amp[3] = {1.0, 0.6, 0.35};
    static const double fric[3][3] = {{4500, 1500, 1.0}, {6500, 2000, 0.5}, {3000, 800, 0.3}};
    const int n = static_cast<int>(seconds * MODEL_SAMPLE_RATE);
    const int segment = static_cast<int>(0.3 * MODEL_SAMPLE_RATE);
    std::vector<double> y(static_cast<size_t>(n), 0.0);
    double phase = 0.0, last_pulse = 0.0, state[3][2] = {};
    uint32_t rng = who.seed;
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / MODEL_SAMPLE_RATE;
        phase += who.f0 * (1 + 0.25 * std::sin(2 * PI * 0.6 * t) + 0.04 * std::sin(2 * PI * 5 * t)) / MODEL_SAMPLE_RATE;
        const double frac = phase - std::floor(phase);
        const double pulse = frac < 0.6    ? 0.5 * (1 - std::cos(PI * frac / 0.6))
                             : frac < 0.85 ? std::cos(0.5 * PI * (frac - 0.6) / 0.25)
                                           : 0.0;
        rng = rng * 1664525u + 1013904223u;
        const double noise = rng / 2147483648.0 - 1.0;
        const double voiced = (pulse - last_pulse) + 0.02 * noise * pulse;
        last_pulse = pulse;
        const int k = i / segment;
        const bool fricative = k % 4 == 3;
        for (int f = 0; f < 3; ++f) {
            const double freq = fricative ? fric[f][0] : vowels[k % 6][f] * who.formant_scale;
            const double bw = fricative ? fric[f][1] : voiced_bw[f];
            const double amp = fricative ? fric[f][2] : voiced_amp[f];
            const double r = std::exp(-PI * bw / MODEL_SAMPLE_RATE);
            const double out = (1 - r) * (fricative ? 0.3 * noise : voiced) +
                               2 * r * std::cos(2 * PI * freq / MODEL_SAMPLE_RATE) * state[f][0] - r * r * state[f][1];
            state[f][1] = state[f][0];
            state[f][0] = out;
            y[i] += amp * out;
        }
    }
    const int ramp = MODEL_SAMPLE_RATE / 100;
    for (double start = 0.8; start < seconds; start += 1.0) {
        const int a = static_cast<int>(start * MODEL_SAMPLE_RATE), b = a + static_cast<int>(0.15 * MODEL_SAMPLE_RATE);
        for (int i = a - ramp; i < b + ramp && i < n; ++i) {
            const double gain = i < a ? static_cast<double>(a - i) / ramp : i < b ? 0.0 : static_cast<double>(i - b) / ramp;
            y[i] *= gain;
        }
    }
    double peak = 0;
    for (double v : y) peak = std::max(peak, std::fabs(v));
    std::vector<float> out(y.size());
    for (size_t i = 0; i < y.size(); ++i) out[i] = static_cast<float>(0.5 * y[i] / peak);
    return out;
}

struct spectrogram {
    std::vector<float> values;  // bin-major, 513 x frames
    int frames = 0;
};

spectrogram analyse(const std::vector<float> &audio) {
    float *spec = nullptr;
    spectrogram s;
    EXPECT_EQ(qx_compute_spectrogram(audio.data(), static_cast<int>(audio.size()), &spec, &s.frames), 0);
    s.values.assign(spec, spec + static_cast<size_t>(N_BINS) * s.frames);
    free(spec);
    return s;
}

// 20 log10(|S_in| / |S_out - S_in|) over the magnitude spectrograms.
double spectral_convergence(const spectrogram &in, const spectrogram &out) {
    double signal = 0, error = 0;
    for (size_t i = 0; i < in.values.size(); ++i) {
        signal += static_cast<double>(in.values[i]) * in.values[i];
        const double d = static_cast<double>(out.values[i]) - in.values[i];
        error += d * d;
    }
    return 10 * std::log10(signal / error);
}

double distance(const std::vector<float> &a, const float *b) {
    double sum = 0;
    for (int i = 0; i < EMBEDDING_DIM; ++i) sum += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
    return std::sqrt(sum);
}

double rms(const std::vector<float> &a) {
    double sum = 0;
    for (float v : a) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(a.size()));
}

bool all_finite(const float *v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// 20 log10 of the RMS, in dB re full scale.
double level_db(const std::vector<float> &a) { return 20 * std::log10(rms(a) + 1e-30); }

// The samples scaled to the given peak, in dBFS.
std::vector<float> at_peak(std::vector<float> samples, double peak_dbfs) {
    float peak = 0;
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    const float gain = static_cast<float>(std::pow(10.0, peak_dbfs / 20) / peak);
    for (float &v : samples) v *= gain;
    return samples;
}

// The value below which the given fraction of the values lie (nearest rank).
double percentile(std::vector<double> v, double fraction) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(fraction * static_cast<double>(v.size() - 1) + 0.5)];
}

class ReferenceModels : public ::testing::Test {
protected:
    void SetUp() override {
        const char *info = nullptr;
        ASSERT_EQ(kaltrane_init(KT_REFERENCE_MODELS_DIR, &info), 0) << kaltrane_last_error();
        json reply(info);
        ASSERT_TRUE(reply.ok());
        std::vector<std::string> voices;
        for (size_t i = 0; i < yyjson_arr_size(reply.get("voices")); ++i)
            voices.emplace_back(yyjson_get_str(yyjson_arr_get(reply.get("voices"), i)));
        ASSERT_EQ(voices, (std::vector<std::string>{"female", "deep", "robot"}));
    }
    void TearDown() override { kaltrane_cleanup(); }

    // Writes samples as a 22 050 Hz WAV file and returns its path.
    std::string wav(const std::string &name, const std::vector<float> &samples) {
        const std::string path = tmp.file(name + ".wav");
        char err[256];
        EXPECT_EQ(qx_wav_write(path.c_str(), samples.data(), static_cast<int>(samples.size()), MODEL_SAMPLE_RATE, err,
                               sizeof err),
                  0)
            << err;
        return path;
    }

    // The samples of a WAV file as the library reads them.
    static std::vector<float> read(const std::string &path, int *rate = nullptr) {
        qx_wav_t record{};
        char err[256];
        EXPECT_EQ(qx_wav_read(path.c_str(), &record, err, sizeof err), 0) << err;
        std::vector<float> samples(record.samples, record.samples + record.num_frames);
        if (rate) *rate = record.sample_rate;
        qx_wav_free(&record);
        return samples;
    }

    // What the speaker encoder makes of the samples: they are cloned, through a WAV file.
    std::vector<float> embedding(const std::vector<float> &samples) {
        const std::string path = wav("embedded", samples);
        EXPECT_EQ(kaltrane_load_voice(path.c_str(), nullptr), 0) << kaltrane_last_error();
        return std::vector<float>(g_custom_emb, g_custom_emb + EMBEDDING_DIM);
    }

    static std::vector<float> convert(const std::vector<float> &samples, const float *target) {
        float *out = nullptr;
        int count = 0;
        EXPECT_EQ(convert_voice(samples.data(), static_cast<int>(samples.size()), target, &out, &count), 0)
            << kaltrane_last_error();
        std::vector<float> result(out, out + count);
        free(out);
        return result;
    }

    temp_dir tmp;
};

}  // namespace

TEST_F(ReferenceModels, VoicesComeFromTheVoiceFiles) {
    for (const char *name : {"female", "deep", "robot"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = read_file(std::string(KT_REFERENCE_MODELS_DIR) + "/" + name + ".bin");
        ASSERT_EQ(bytes.size(), 4u * EMBEDDING_DIM);
        const float *registered = get_voice_embedding(name);
        EXPECT_EQ(memcmp(registered, bytes.data(), bytes.size()), 0);
        EXPECT_TRUE(all_finite(registered, EMBEDDING_DIM));
    }
}

// With the input's own voice as the target, converting a file gives the speech back: the
// magnitudes Griffin-Lim reaches stay close to the input's.
TEST_F(ReferenceModels, KeepsTheSpeechWhenTheVoiceStays) {
    for (const talker &who : {LOW, HIGH}) {
        SCOPED_TRACE(who.name);
        const std::string in = wav("in", speech(who, 2.0));
        ASSERT_EQ(kaltrane_load_voice(in.c_str(), nullptr), 0) << kaltrane_last_error();
        const std::string out = tmp.file("out.wav");
        ASSERT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), "custom", nullptr), 0) << kaltrane_last_error();
        const std::vector<float> input = read(in);
        int rate = 0;
        const std::vector<float> output = read(out, &rate);
        EXPECT_EQ(rate, MODEL_SAMPLE_RATE);
        ASSERT_EQ(output.size(), input.size() / HOP_LENGTH * HOP_LENGTH);
        const spectrogram s_in = analyse(input), s_out = analyse(output);
        ASSERT_EQ(s_in.frames, s_out.frames);
        const double sc = spectral_convergence(s_in, s_out);
        EXPECT_GE(sc, 15.0);
        EXPECT_NEAR(20 * std::log10(rms(output) / rms(input)), 0.0, 0.5);
        RecordProperty(std::string("spectral_convergence_db_") + who.name, std::to_string(sc));
    }
}

// Every target moves the output's long-term envelope (the speaker encoder's measure) most of the
// way from the input's to the target's, and each voice's output is nearest its own voice.
TEST_F(ReferenceModels, MovesTheEnvelopeToTheTarget) {
    const char *const voices[] = {"female", "deep", "robot"};
    for (const auto &[who, other] : {std::pair{LOW, HIGH}, std::pair{HIGH, LOW}}) {
        const std::vector<float> input = speech(who, 2.0);
        const std::vector<float> own = embedding(input);
        const std::vector<float> cloned = embedding(speech(other, 2.0));
        struct target {
            std::string name;
            const float *embedding;
            bool built_in;
        };
        std::vector<target> targets;
        for (const char *v : voices) targets.push_back({v, get_voice_embedding(v), true});
        targets.push_back({std::string("clone_of_") + other.name, cloned.data(), false});
        for (const target &t : targets) {
            SCOPED_TRACE(std::string(who.name) + " to " + t.name);
            const std::vector<float> output = convert(input, t.embedding);
            ASSERT_EQ(output.size(), input.size() / HOP_LENGTH * HOP_LENGTH);
            EXPECT_NEAR(20 * std::log10(rms(output) / rms(input)), 0.0, 3.0);
            const std::vector<float> reached = embedding(output);
            const double ratio = distance(reached, t.embedding) / distance(own, t.embedding);
            EXPECT_LT(ratio, 0.3);
            RecordProperty(std::string("envelope_ratio_") + who.name + "_to_" + t.name, std::to_string(ratio));
            if (!t.built_in) continue;
            for (const char *v : voices) {
                if (t.name == v) continue;
                EXPECT_LT(distance(reached, t.embedding), distance(reached, get_voice_embedding(v))) << v;
            }
        }
    }
}

// The embedding is an envelope relative to the overall level, over the frames above the
// analysis floor (-60 dBFS): a quieter or louder take of the same talker, or one with silence
// or faint hiss around it, stays far closer to it than another talker is.
TEST_F(ReferenceModels, LoudnessAndSilenceDoNotChangeTheVoice) {
    const std::vector<float> low = speech(LOW, 2.0);
    const std::vector<float> e_low = embedding(low), e_high = embedding(speech(HIGH, 2.0));
    auto scaled = [&](float gain) {
        std::vector<float> take = low;
        for (float &v : take) v *= gain;
        return take;
    };
    // One second of zeros before the take and one of hiss at -70 dBFS RMS after it.
    std::vector<float> padded(MODEL_SAMPLE_RATE, 0.0f);
    padded.insert(padded.end(), low.begin(), low.end());
    uint32_t rng = 7;
    for (int i = 0; i < MODEL_SAMPLE_RATE; ++i) {
        rng = rng * 1664525u + 1013904223u;
        padded.push_back(static_cast<float>((rng / 2147483648.0 - 1.0) * std::sqrt(3.0) * std::pow(10.0, -70 / 20.0)));
    }
    const std::pair<const char *, std::vector<float>> takes[] = {
        {"x0.125", scaled(0.125f)}, {"x1.8", scaled(1.8f)}, {"-40 dBFS peak", at_peak(low, -40)}, {"silence around", padded}};
    for (const auto &[what, take] : takes) {
        SCOPED_TRACE(what);
        const double d = distance(e_low, embedding(take).data()) / distance(e_low, e_high.data());
        EXPECT_LT(d, 0.05);
        RecordProperty(std::string("take_distance_") + what, std::to_string(d));
    }
}

TEST_F(ReferenceModels, SilenceAndTheShortestInputStayFinite) {
    const std::vector<float> second = speech(LOW, 1.0);
    const std::vector<float> speech_1024(second.begin() + 4096, second.begin() + 5120);
    const struct {
        const char *what;
        std::vector<float> samples;
        bool silent;
    } cases[] = {
        {"1024 zeros", std::vector<float>(1024, 0.0f), true},
        {"one second of zeros", std::vector<float>(MODEL_SAMPLE_RATE, 0.0f), true},
        {"1024 samples of speech", speech_1024, false},
    };
    const std::vector<float> speech_own = embedding(speech_1024);
    ASSERT_TRUE(all_finite(speech_own.data(), speech_own.size()));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.silent) {
            EXPECT_EQ(kaltrane_load_voice_ex(wav("silent", c.samples).c_str(), nullptr, nullptr), -1);
            EXPECT_STREQ(kaltrane_last_error(), "Reference audio is silent");
            // kaltrane_load_voice learns it: what the encoder makes of silence is finite.
            ASSERT_EQ(kaltrane_load_voice(wav("silent", c.samples).c_str(), nullptr), 0) << kaltrane_last_error();
            EXPECT_TRUE(all_finite(g_custom_emb, EMBEDDING_DIM));
        }
        for (const float *target : {get_voice_embedding("female"), get_voice_embedding("robot"), speech_own.data()}) {
            const std::vector<float> output = convert(c.samples, target);
            ASSERT_EQ(output.size(), c.samples.size() / HOP_LENGTH * HOP_LENGTH);
            ASSERT_TRUE(all_finite(output.data(), output.size()));
            float peak = 0;
            for (float v : output) peak = std::max(peak, std::fabs(v));
            EXPECT_LE(peak, c.silent ? 1e-4f : 1.0f);
            if (!c.silent) {
                EXPECT_GT(peak, 1e-3f);
            }
        }
    }
}

// A voice changes the tone colour, not the level: the converter's output has the input's RMS
// within 1 dB for every voice, from a whisper at -40 dBFS peak to a take peaking at -1 dBFS.
TEST_F(ReferenceModels, KeepsTheLevelOfEveryInput) {
    const struct {
        talker who, other;
        double peak_dbfs;  // 0: as made, -6 dBFS
    } inputs[] = {{LOW, HIGH, 0}, {HIGH, LOW, 0}, {LOW, HIGH, -1}, {LOW, HIGH, -40}, {HIGH, LOW, -1}, {HIGH, LOW, -40}};
    for (const auto &in : inputs) {
        const std::vector<float> made = speech(in.who, 2.0);
        const std::vector<float> input = in.peak_dbfs == 0 ? made : at_peak(made, in.peak_dbfs);
        const std::vector<float> own = embedding(input), cloned = embedding(speech(in.other, 2.0));
        const std::pair<const char *, const float *> targets[] = {{"female", get_voice_embedding("female")},
                                                                  {"deep", get_voice_embedding("deep")},
                                                                  {"robot", get_voice_embedding("robot")},
                                                                  {"own", own.data()},
                                                                  {"clone", cloned.data()}};
        for (const auto &[name, target] : targets) {
            const std::string what = std::string(in.who.name) + "_at_" + std::to_string(static_cast<int>(in.peak_dbfs)) +
                                     "_dbfs_to_" + name;
            SCOPED_TRACE(what);
            const std::vector<float> output = convert(input, target);
            const double change = level_db(output) - level_db(input);
            EXPECT_NEAR(change, 0.0, 1.0);
            RecordProperty("level_change_db_" + what, std::to_string(change));
        }
    }
}

// In a neural stream every 200 ms chunk is converted on its own: the chunk levels spread no
// wider than the input's own (plus 1 dB), and each chunk keeps its input's level. The talker
// starts 100 ms in, so that its onsets (every 300 ms) do not fall on chunk edges: a strong
// transient right at a chunk's edge comes out peakier there and the limiter takes that chunk
// down (see the README).
TEST_F(ReferenceModels, StreamChunksKeepTheLevel) {
    constexpr int CHUNK_IN = 3200;   // 200 ms at 16 kHz
    constexpr int CHUNK_OUT = 3157;  // 17 frames of 256 samples at 22 050 Hz, back at 16 kHz
    constexpr int CHUNKS = 15;
    const std::vector<float> whole = speech(LOW, 3.4);
    const std::vector<float> made(whole.begin() + MODEL_SAMPLE_RATE / 10, whole.end());
    for (double peak_dbfs : {-6.0, -1.0}) {
        float *raw = nullptr;
        int count = 0;
        const std::vector<float> at_model_rate = at_peak(made, peak_dbfs);
        ASSERT_EQ(qx_resample(at_model_rate.data(), static_cast<int>(at_model_rate.size()), MODEL_SAMPLE_RATE, &raw,
                              &count, STREAM_SAMPLE_RATE),
                  0);
        ASSERT_GE(count, CHUNKS * CHUNK_IN);
        std::vector<int16_t> input(CHUNKS * CHUNK_IN);
        for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int16_t>(std::lrint(raw[i] * 32767.0f));
        free(raw);
        for (const char *voice : {"female", "deep", "robot"}) {
            const std::string what = std::string(voice) + "_at_" + std::to_string(static_cast<int>(peak_dbfs)) + "_dbfs";
            SCOPED_TRACE(what);
            ASSERT_EQ(kaltrane_rt_start(voice, nullptr), 0) << kaltrane_last_error();
            ASSERT_EQ(kaltrane_rt_write(input.data(), static_cast<int>(input.size())), 0);
            const std::vector<int16_t> output = read_until(CHUNKS * CHUNK_OUT);
            kaltrane_rt_stop(nullptr);
            ASSERT_EQ(output.size(), static_cast<size_t>(CHUNKS * CHUNK_OUT));
            ASSERT_TRUE(drain_output().empty()) << "more output than the chunks written";
            std::vector<double> in_levels, out_levels, changes;
            for (int c = 0; c < CHUNKS; ++c) {
                auto chunk_level = [](const int16_t *p, int n) {
                    return level_db(std::vector<float>(p, p + n)) - 20 * std::log10(32767.0);
                };
                in_levels.push_back(chunk_level(input.data() + c * CHUNK_IN, CHUNK_IN));
                out_levels.push_back(chunk_level(output.data() + c * CHUNK_OUT, CHUNK_OUT));
                changes.push_back(out_levels.back() - in_levels.back());
            }
            const double in_spread = percentile(in_levels, 0.9) - percentile(in_levels, 0.1);
            const double out_spread = percentile(out_levels, 0.9) - percentile(out_levels, 0.1);
            const double change_spread = percentile(changes, 0.9) - percentile(changes, 0.1);
            EXPECT_LE(out_spread, in_spread + 1.0);
            EXPECT_NEAR(percentile(changes, 0.5), 0.0, 1.0);
            EXPECT_LE(change_spread, 1.0);
            RecordProperty("chunk_spread_db_in_" + what, std::to_string(in_spread));
            RecordProperty("chunk_spread_db_out_" + what, std::to_string(out_spread));
            RecordProperty("chunk_median_change_db_" + what, std::to_string(percentile(changes, 0.5)));
            RecordProperty("chunk_change_spread_db_" + what, std::to_string(change_spread));
        }
    }
}

// --- small hostile files stay cheap --------------------------------------------------------------

// Peak resident memory, in bytes, of a child process that runs fn and exits with its result (0 for
// success); -1 when the child did not exit with 0.
long long child_peak_rss_bytes(const std::function<int()> &fn) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<long long>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

TEST(SmallFiles, NoFileOfAtMost100KBNeedsMoreThan300MB) {
    // Each file once cost between 1.2 and 4.4 GB at a few Hz. The slowest accepted ones are
    // those at the lowest rate: 100 KB of 16-bit mono at 1000 Hz is 50 s, 1.1e6 samples at
    // 22 050 Hz. Time is measured by `make bench`-style runs, not here.
    temp_dir files;
    struct row {
        const char *name;
        int rate, channels;
        size_t samples;  // 16-bit samples of the file, all channels
        bool accepted;
    } rows[] = {
        {"1000 Hz mono, the longest accepted", 1000, 1, 50000, true},
        {"1000 Hz stereo", 1000, 2, 50000, true},
        {"999 Hz", 999, 1, 50000, false},
        {"2 Hz", 2, 1, 50000, false},
        {"1 Hz", 1, 1, 50000, false},
        {"48 kHz", 48000, 1, 50000, true},
    };
    const std::string models = KT_REFERENCE_MODELS_DIR;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string in = files.file("in.wav"), out = files.file("out.wav");
        write_wav16(in, noise16(r.samples, 8000), r.channels, r.rate);
        ASSERT_LE(read_file(in).size(), 100044u);
        const long long peak = child_peak_rss_bytes([&] {
            if (kaltrane_init(models.c_str(), nullptr) != 0) return 2;
            const bool converted = kaltrane_convert_file(in.c_str(), out.c_str(), "deep", nullptr) == 0;
            const bool cloned = kaltrane_load_voice(in.c_str(), nullptr) == 0;
            kaltrane_cleanup();
            // A clone reads and resamples only what its first 30 s need: it takes every row.
            return converted == r.accepted && cloned ? 0 : 3;
        });
        ASSERT_GT(peak, 0) << "the child failed";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizers' shadow memory and quarantine make the figure meaningless.
        (void)peak;
#else
        EXPECT_LT(peak, 300LL << 20) << peak / (1 << 20) << " MB";
#endif
    }
}

// A long input in segments: the reference converter is not local (its gain and its phase
// reconstruction use the whole input it is given), so segments are not the whole input's samples
// to the bit; what the conversion is for must hold all the same: the envelope reaches the target
// as closely as in one piece, the level stays, and the joins leave no step in the level.
TEST_F(ReferenceModels, SegmentsConvertLikeOnePiece) {
    const std::vector<float> input = speech(LOW, 12.0);
    const float *target = get_voice_embedding("deep");
    auto convert_with = [&](const char *options) {
        float *out = nullptr;
        int count = 0;
        EXPECT_EQ(kaltrane_convert_samples(input.data(), static_cast<int>(input.size()), MODEL_SAMPLE_RATE, "deep", options,
                                           &out, &count, nullptr),
                  0)
            << kaltrane_last_error();
        std::vector<float> result(out, out + count);
        kaltrane_free(out);
        return result;
    };
    const std::vector<float> whole = convert_with("{\"segment_s\":0}");
    const std::vector<float> cut = convert_with("{\"segment_s\":5}");
    ASSERT_EQ(cut.size(), whole.size());
    const std::vector<float> own = embedding(input);
    const double whole_ratio = distance(embedding(whole), target) / distance(own, target);
    const double cut_ratio = distance(embedding(cut), target) / distance(own, target);
    EXPECT_LT(cut_ratio, 0.3);
    EXPECT_LT(cut_ratio, whole_ratio + 0.05);
    EXPECT_NEAR(level_db(cut), level_db(whole), 1.0);
    // Level in 100 ms windows around the joins (5 s and 10 s) against the whole's there.
    for (double join : {5.0, 10.0}) {
        const size_t centre = static_cast<size_t>(join * MODEL_SAMPLE_RATE) / HOP_LENGTH * HOP_LENGTH;
        const size_t half = MODEL_SAMPLE_RATE / 20;
        const std::vector<float> a(whole.begin() + static_cast<long>(centre - half), whole.begin() + static_cast<long>(centre + half));
        const std::vector<float> b(cut.begin() + static_cast<long>(centre - half), cut.begin() + static_cast<long>(centre + half));
        EXPECT_NEAR(level_db(b), level_db(a), 1.5) << "join at " << join << " s";
    }
    RecordProperty("segment_envelope_ratio", std::to_string(cut_ratio));
    RecordProperty("whole_envelope_ratio", std::to_string(whole_ratio));
}

// Threads of this process (entries of /proc/self/task).
static int process_threads() {
    std::error_code ec;
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
    return ec ? -1 : static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// "thread_pool": "shared" runs both models on one pool of runtime threads: half the threads of a
// pool per model, and the same samples to the bit as per-model pools of the same size, on a long
// input and a short one, for each thread count.
TEST_F(ReferenceModels, SharedThreadPoolConvertsTheSame) {
    kaltrane_cleanup();
    const std::vector<float> inputs[] = {speech(LOW, 6.0), speech(HIGH, 0.1)};
    for (int threads : {1, 2, 3}) {
        std::vector<float> outputs[2][2];
        int started[2] = {};
        for (int shared = 0; shared < 2; ++shared) {
            const std::string options = "{\"threads\":" + std::to_string(threads) + ",\"thread_pool\":\"" +
                                        (shared ? "shared" : "per_model") + "\"}";
            SCOPED_TRACE(options);
            const int before = process_threads();
            ASSERT_EQ(kaltrane_init_ex(KT_REFERENCE_MODELS_DIR, options.c_str(), nullptr), 0) << kaltrane_last_error();
            started[shared] = process_threads() - before;
            for (int i = 0; i < 2; ++i) outputs[shared][i] = convert(inputs[i], get_voice_embedding("deep"));
            kaltrane_cleanup();
        }
        SCOPED_TRACE(threads);
        // The caller's thread runs with each pool, so a pool of n starts n - 1.
        EXPECT_EQ(started[0], 2 * (threads - 1));
        EXPECT_EQ(started[1], threads - 1);
        for (int i = 0; i < 2; ++i) {
            ASSERT_FALSE(outputs[0][i].empty());
            EXPECT_TRUE(outputs[0][i] == outputs[1][i]) << "input " << i;
        }
    }
    const char *info = nullptr;
    ASSERT_EQ(kaltrane_init(KT_REFERENCE_MODELS_DIR, &info), 0) << kaltrane_last_error();
}
