// The conversion pipeline, seen through the echo converter: its "audio" output is what reached it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fft.h"
#include "heap_ptr.h"
#include "kaltrane.h"
#include "pipeline.h"
#include "sizes.h"
#include "testutil.h"
#include "voices.h"

using namespace kt;

using namespace kt_test;

namespace {

// Layout of converter_echo.onnx's output.
enum { E_T, E_LENGTHS, E_TAU, E_NOISE_SUM, E_NOISE_CH, E_NOISE_T, E_SPEC_SUM, E_SRC, E_TGT = E_SRC + 256, E_SIZE = E_TGT + 256 };

// Sends seeded random audio through convert_voice and reads back, at the E_ offsets, what the echo
// converter was given. SetUp must have initialised the library first; init_with initialises it
// again with other models. The expected source embedding comes from mean_low_bins, which uses the
// library's own spectrogram, so the tests check how the stages are joined and not the spectrogram
// itself. On success the output is a heap block that the caller frees.
std::vector<float> test_audio(int n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> a(static_cast<size_t>(n));
    for (auto &x : a) x = dist(rng);
    return a;
}

// What speaker_mean.onnx computes: the mean over frames of spectrogram bins 0..255.
std::vector<double> mean_low_bins(const std::vector<float> &audio) {
    float *spec = nullptr;
    int frames = 0;
    EXPECT_EQ(qx_compute_spectrogram(audio.data(), static_cast<int>(audio.size()), &spec, &frames), 0);
    std::vector<double> mean(256, 0.0);
    for (int k = 0; k < 256; ++k) {
        // All frames of one bin lie together: with 4 frames, bin 2 starts at index 8.
        for (int t = 0; t < frames; ++t) mean[k] += spec[k * frames + t];
        mean[k] /= frames;
    }
    free(spec);
    return mean;
}

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), nullptr), 0) << kaltrane_last_error(); }
    void TearDown() override { kaltrane_cleanup(); }

    void init_with(const char *converter, const char *speaker) {
        ASSERT_TRUE(init_with_models(tmp.path(), converter, speaker));
    }

    // Runs the pipeline expecting failure; checks the message prefix and untouched outputs.
    void expect_failure(const std::vector<float> &audio, int n, const float *target, const std::string &prefix) {
        // Values that no successful call would give, so any write to the outputs shows. The
        // pointer is only compared, never followed.
        float *out = reinterpret_cast<float *>(0x1);
        int count = -7;
        // An empty vector's data() need not be null, so null is passed explicitly.
        EXPECT_EQ(convert_voice(audio.empty() ? nullptr : audio.data(), n, target, &out, &count), -1);
        EXPECT_EQ(out, reinterpret_cast<float *>(0x1));
        EXPECT_EQ(count, -7);
        EXPECT_EQ(std::string(kaltrane_last_error()).rfind(prefix, 0), 0u) << kaltrane_last_error();
    }

    temp_dir tmp;
};

}  // namespace

TEST_F(Pipeline, EveryInputReachesTheConverter) {
    // 1024 is the shortest input accepted. 1279 and 1280 lie on either side of a frame boundary:
    // 1279 / 256 gives 4 frames, 1280 / 256 gives 5.
    for (int n : {1024, 1279, 1280, 5000, 22050}) {
        SCOPED_TRACE(n);
        const std::vector<float> audio = test_audio(n, static_cast<unsigned>(n));
        float target[EMBEDDING_DIM];
        // Every element differs, so a shifted or reordered embedding would be noticed.
        for (int i = 0; i < EMBEDDING_DIM; ++i) target[i] = 0.001f * static_cast<float>(i) - 0.1f;
        float *out = nullptr;
        int count = 0;
        ASSERT_EQ(convert_voice(audio.data(), n, target, &out, &count), 0) << kaltrane_last_error();
        // Takes ownership before the next ASSERT, which could otherwise leave the test without
        // freeing the block.
        heap_ptr<float> hold(out);
        ASSERT_EQ(count, E_SIZE);
        const float frames = static_cast<float>(n / 256);
        EXPECT_EQ(out[E_T], frames);
        EXPECT_EQ(out[E_LENGTHS], frames);  // "spec_lengths" agrees with the spectrogram
        EXPECT_EQ(out[E_TAU], 0.3f);
        EXPECT_EQ(out[E_NOISE_SUM], 0.0f);
        EXPECT_EQ(out[E_NOISE_CH], 192.0f);
        EXPECT_EQ(out[E_NOISE_T], frames);
        for (int i = 0; i < EMBEDDING_DIM; ++i) EXPECT_EQ(out[E_TGT + i], target[i]) << i;
        // g_src is what the speaker encoder measured on this input's own spectrogram.
        const std::vector<double> want = mean_low_bins(audio);
        // The margin is mostly relative, as the model's result and the double-precision mean round
        // differently; 1e-6 covers bins near zero. For a mean of 2 it is 0.000201.
        for (int i = 0; i < EMBEDDING_DIM; ++i) EXPECT_NEAR(out[E_SRC + i], want[i], 1e-4 * want[i] + 1e-6) << i;
    }
}

TEST_F(Pipeline, IsRepeatable) {
    const std::vector<float> audio = test_audio(4000);
    float *a = nullptr, *b = nullptr;
    int na = 0, nb = 0;
    ASSERT_EQ(convert_voice(audio.data(), 4000, g_voices[0].embedding, &a, &na), 0);
    ASSERT_EQ(convert_voice(audio.data(), 4000, g_voices[0].embedding, &b, &nb), 0);
    ASSERT_EQ(na, nb);
    // Equal byte for byte: nothing may vary from run to run, the noise input included.
    EXPECT_EQ(memcmp(a, b, sizeof(float) * na), 0);
    free(a);
    free(b);
}

TEST_F(Pipeline, RefusesBadArguments) {
    const std::vector<float> audio = test_audio(1024);
    // One sample below the minimum, although the buffer holds 1024.
    expect_failure(audio, 1023, g_voices[0].embedding, "Invalid inference parameters");
    expect_failure({}, 1024, g_voices[0].embedding, "Invalid inference parameters");
    expect_failure(audio, 1024, nullptr, "Invalid inference parameters");
    kaltrane_cleanup();
    // The arguments are valid, so only the missing initialisation is refused, with the same
    // message.
    expect_failure(audio, 1024, g_voices[0].embedding, "Invalid inference parameters");
}

TEST_F(Pipeline, EmptyOutputIsNoFailure) {
    init_with("converter_empty.onnx", "speaker_mean.onnx");
    const std::vector<float> audio = test_audio(2048);
    float *out = nullptr;
    // Starts at -1 so that a 0 must have been written by the call.
    int count = -1;
    ASSERT_EQ(convert_voice(audio.data(), 2048, g_voices[0].embedding, &out, &count), 0) << kaltrane_last_error();
    // Even with no samples the caller gets a block to free, so null does not stand for an empty
    // result.
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(count, 0);
    free(out);
}
