// Drawn noise in a live stream: with "tau" or "noise_seed" each neural chunk (or seamless
// window) gets the converter's noise for its own place in the stream, from the seed; without,
// zeros. The noise-wave converter renders channel 0 of the noise it gets as 0.25 x its value
// over each frame's 256 samples, plus 0.1 x tau.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fft.h"
#include "kaltrane.h"
#include "resample.h"
#include "sampling.h"
#include "seamless.h"
#include "sizes.h"
#include "testutil.h"

using namespace kt;

using namespace kt_test;

namespace {

constexpr int CHUNK = 3200;        // 200 ms at 16 kHz
constexpr int CHUNK_FRAMES = 17;   // 4410 samples at 22 050 Hz
constexpr int CHUNK_OUT = 3157;    // 17 x 256 samples at 22 050 Hz, back at 16 kHz

class StreamSampling : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(init_with_models(models.path(), "converter_noise_wave.onnx", "speaker_mean.onnx"));
    }
    void TearDown() override { kaltrane_cleanup(); }

    // Streams `chunks` chunks of noise with the options and returns all that comes out: waits
    // for `expected` samples before the stop, or (0) stops at once and takes what a flushing
    // stop converts.
    static std::vector<int16_t> stream(const char *options, int chunks, size_t expected = 0) {
        EXPECT_EQ(kaltrane_rt_start("deep", options), 0) << kaltrane_last_error();
        const std::vector<int16_t> input = noise16(static_cast<size_t>(chunks) * CHUNK, 8000, 3);
        EXPECT_EQ(kaltrane_rt_write(input.data(), static_cast<int>(input.size())), 0);
        std::vector<int16_t> out = read_until(expected);
        kaltrane_rt_stop(nullptr);
        const std::vector<int16_t> rest = drain_output();
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }

    temp_dir models;
};

}  // namespace

// Chunk k of a chunked stream gets the draws of frames 17k to 17k + 16: exactly what the
// noise-wave converter makes of them, resampled to 16 kHz as the stream does.
TEST_F(StreamSampling, ChunksGetTheDrawsOfTheirFrames) {
    constexpr int CHUNKS = 3;
    const struct {
        const char *options;
        sampling_noise sampling;
    } cases[] = {
        {nullptr, {}},
        {R"({"noise_seed":5})", {true, 0.3f, 5}},
        {R"({"noise_seed":5,"tau":0.5})", {true, 0.5f, 5}},
        {R"({"tau":0.9})", {true, 0.9f, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options ? c.options : "(none)");
        const std::vector<int16_t> out = stream(c.options, CHUNKS, CHUNKS * CHUNK_OUT);
        ASSERT_EQ(out.size(), static_cast<size_t>(CHUNKS * CHUNK_OUT));
        for (int k = 0; k < CHUNKS; ++k) {
            std::vector<float> noise(static_cast<size_t>(NOISE_CHANNELS) * CHUNK_FRAMES);
            fill_sampling_noise(c.sampling, noise.data(), NOISE_CHANNELS, CHUNK_FRAMES, int64_t{k} * CHUNK_FRAMES);
            std::vector<float> wave;
            for (int t = 0; t < CHUNK_FRAMES; ++t)
                wave.insert(wave.end(), HOP_LENGTH, noise[static_cast<size_t>(t)] * 0.25f + c.sampling.tau * 0.1f);
            float *down = nullptr;
            int n = 0;
            ASSERT_EQ(qx_resample(wave.data(), static_cast<int>(wave.size()), MODEL_SAMPLE_RATE, &down, &n, STREAM_SAMPLE_RATE), 0);
            ASSERT_EQ(n, CHUNK_OUT);
            std::vector<int16_t> expected(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) expected[static_cast<size_t>(i)] = float_to_stream_sample(down[i]);
            free(down);
            EXPECT_EQ(std::vector<int16_t>(out.begin() + k * CHUNK_OUT, out.begin() + (k + 1) * CHUNK_OUT), expected)
                << "chunk " << k;
        }
    }
}

// A seamless stream repeats with its seed, differs with another, and is the noiseless stream
// without one.
TEST_F(StreamSampling, SeamlessStreamsRepeatWithTheirSeed) {
    constexpr int CHUNKS = 4;
    const size_t expected = CHUNKS * CHUNK;  // one sample out per sample in, flushed at the stop
    const std::vector<int16_t> plain = stream(R"({"seamless":true})", CHUNKS);
    const std::vector<int16_t> seven = stream(R"({"seamless":true,"noise_seed":7})", CHUNKS);
    ASSERT_EQ(plain.size(), expected);
    ASSERT_EQ(seven.size(), expected);
    EXPECT_NE(seven, plain);
    EXPECT_EQ(stream(R"({"seamless":true,"noise_seed":7})", CHUNKS), seven);
    EXPECT_NE(stream(R"({"seamless":true,"noise_seed":8})", CHUNKS), seven);
    EXPECT_EQ(stream(R"({"seamless":true,"tau":"high"})", CHUNKS), plain);  // unusable: the default
}
