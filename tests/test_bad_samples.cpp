// Faults in the input audio: NaN, infinities and magnitudes no recording holds, in float WAV
// files, in kaltrane_convert_samples' input and in a reference clip. Each is silenced and
// counted, and the rest converts as if it had been silent there; ordinary values stay as they are.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kaltrane.h"
#include "testutil.h"
#include "wav_fixture.h"

using namespace kt_test;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

wav_fixture::bytes float_wav(const std::vector<float> &samples, uint32_t rate) {
    wav_fixture::bytes data;
    for (float s : samples) {
        uint32_t u;
        memcpy(&u, &s, 4);
        wav_fixture::put_u32(data, u);
    }
    return wav_fixture::wav(3, 1, rate, 32, data);
}

std::vector<float> tone(int count) {
    std::vector<float> x(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) x[static_cast<size_t>(i)] = 0.3f * std::sin(0.0627f * static_cast<float>(i)) + 0.1f * std::sin(0.31f * static_cast<float>(i));
    return x;
}

struct fault {
    const char *name;
    float value;
    bool bad;  // silenced and counted; otherwise kept to the bit
};
const fault FAULTS[] = {
    {"nan", NaN, true},          {"plus_infinity", INF, true}, {"minus_infinity", -INF, true},
    {"huge", 1e20f, true},       {"largest_float", -3.4e38f, true}, {"beyond_the_bound", 2e10f, true},
    {"int32_scale", 2.1e9f, false}, {"unscaled_int16", -32768.0f, false},
};

class BadSamples : public ::testing::Test {
protected:
    void TearDown() override { kaltrane_cleanup(); }
    void init(const char *converter, const char *speaker = "speaker_mean.onnx") {
        ASSERT_TRUE(init_with_models(models.path(), converter, speaker));
    }
    // What kaltrane_convert_samples gives, and its report's "bad_samples".
    std::vector<float> convert(const std::vector<float> &in, int rate, const char *options, int64_t *bad) {
        float *out = nullptr;
        int n = 0;
        const char *reply = nullptr;
        EXPECT_EQ(kaltrane_convert_samples(in.data(), static_cast<int>(in.size()), rate, "deep", options, &out, &n, &reply), 0)
            << error_text();
        if (!out) return {};
        std::vector<float> got(out, out + n);
        kaltrane_free(out);
        *bad = int_member(reply, "bad_samples");
        return got;
    }
    temp_dir models, files;
};

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

TEST_F(BadSamples, InMemoryTheyConvertAsSilenceAndAreCounted) {
    // The echo converter hands back the sum of the spectrogram and the source embedding: one
    // NaN left in would make both NaN. Three faults at 22 050 Hz and at 16 000 Hz (resampled after
    // the silencing), whole and in segments.
    init("converter_echo.onnx");
    for (int rate : {22050, 16000}) {
        for (const fault &f : FAULTS) {
            SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(rate));
            std::vector<float> in = tone(8192), zeroed = in;
            for (size_t at : {size_t{0}, size_t{3000}, size_t{8191}}) {
                in[at] = f.value;
                zeroed[at] = 0.0f;
            }
            int64_t bad = -1, bad_zeroed = -1;
            const std::vector<float> got = convert(in, rate, nullptr, &bad);
            const std::vector<float> want = convert(zeroed, rate, nullptr, &bad_zeroed);
            for (float v : got) ASSERT_TRUE(std::isfinite(v));
            EXPECT_EQ(bad_zeroed, 0);
            EXPECT_EQ(bad, f.bad ? 3 : 0);
            EXPECT_EQ(same_bits(got, want), f.bad);
        }
    }
}

TEST_F(BadSamples, FloatFilesInEveryReaderAndSegments) {
    // converter_local runs in segments: one NaN left in at 7 s would silence its segment of a 12 s file.
    init("converter_local.onnx");
    const std::vector<float> clean = tone(12 * 22050);
    struct path_row {
        const char *name;
        const char *options;  // null: kaltrane_convert_file
    } paths[] = {{"convert_file", nullptr}, {"strict", "{}"}, {"any", "{\"wav\":\"any\"}"},
                 {"segments", "{\"segment_s\":5}"}};
    for (const fault &f : FAULTS) {
        std::vector<float> in = clean, zeroed = clean;
        in[7 * 22050] = f.value;
        zeroed[7 * 22050] = 0.0f;
        write_file(files.file("in.wav"), float_wav(in, 22050));
        write_file(files.file("zeroed.wav"), float_wav(zeroed, 22050));
        for (const path_row &p : paths) {
            SCOPED_TRACE(std::string(f.name) + " via " + p.name);
            const std::string out = files.file("out.wav"), ref = files.file("ref.wav");
            const char *reply = nullptr;
            if (!p.options) {
                ASSERT_EQ(kaltrane_convert_file(files.file("in.wav").c_str(), out.c_str(), "deep", &reply), 0) << error_text();
                // Its report keeps its members.
                EXPECT_EQ(json(reply).keys(), (std::vector<std::string>{"status", "voice", "in_path", "out_path",
                                                                      "duration_s", "elapsed_ms", "rtf"}));
                ASSERT_EQ(kaltrane_convert_file(files.file("zeroed.wav").c_str(), ref.c_str(), "deep", nullptr), 0);
            } else {
                ASSERT_EQ(kaltrane_convert_file_ex(files.file("in.wav").c_str(), out.c_str(), "deep", p.options, nullptr,
                                                   nullptr, &reply),
                          0)
                    << error_text();
                EXPECT_EQ(int_member(reply, "bad_samples"), f.bad ? 1 : 0);
                ASSERT_EQ(kaltrane_convert_file_ex(files.file("zeroed.wav").c_str(), ref.c_str(), "deep", p.options,
                                                   nullptr, nullptr, nullptr),
                          0);
            }
            const std::vector<int16_t> got = read_wav16(out);
            size_t silent = 0;
            for (int16_t v : got) silent += v == 0;
            EXPECT_LT(silent, got.size() / 2);
            EXPECT_EQ(read_file(out) == read_file(ref), f.bad);
        }
    }
}

TEST_F(BadSamples, ReferenceClips) {
    // A clip with a fault clones as the clip with silence there; an encoder whose embedding is
    // not finite is refused and the earlier custom voice stays.
    init("converter_echo.onnx");
    std::vector<float> clip = tone(22050), zeroed = clip;
    clip[100] = NaN;
    clip[200] = 1e30f;
    zeroed[100] = zeroed[200] = 0.0f;
    write_file(files.file("clip.wav"), float_wav(clip, 22050));
    write_file(files.file("zeroed.wav"), float_wav(zeroed, 22050));
    const std::string in = noise_wav(files, 4096, 22050);
    std::vector<std::vector<int16_t>> targets;
    for (const char *c : {"clip.wav", "zeroed.wav"}) {
        ASSERT_EQ(kaltrane_load_voice(files.file(c).c_str(), nullptr), 0) << error_text();
        ASSERT_EQ(kaltrane_convert_file(in.c_str(), files.file("out.wav").c_str(), "custom", nullptr), 0);
        targets.push_back(echoed_target(files.file("out.wav")));
    }
    EXPECT_EQ(targets[0], targets[1]);
    kaltrane_cleanup();

    temp_dir inf_models;
    ASSERT_TRUE(init_with_models(inf_models.path(), "converter_echo.onnx", "speaker_inf.onnx"));
    expect_clone_failure(files.file("zeroed.wav"), "Speaker embedding of reference clip is not finite");
}
