// File conversion end to end on the test models.
#include <gtest/gtest.h>

#include <cmath>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kaltrane.h"
#include "reply.h"
#include "sizes.h"
#include "testutil.h"
#include "voices.h"

using namespace kt;

using namespace kt_test;

namespace {

// Runs whole file conversions on small test models and checks the written WAV, the JSON report and
// the last error. Known ramps serve as voice files, and the echo converter carries the chosen
// target into its output, so reading that output back shows which voice was used; the constant
// converter gives a level on which tremolo and length can be measured. Each test picks its
// converter through the fixture's init() before converting, and the fixture cleans up the
// library's global state afterwards.
std::vector<float> small_ramp(float base) {
    std::vector<float> v(EMBEDDING_DIM);
    // Neighbouring entries differ by 1/1024, about 32 steps of a 16-bit sample, so a target
    // shifted by a single entry no longer matches after the file has been written.
    for (int i = 0; i < EMBEDDING_DIM; ++i) v[i] = base + static_cast<float>(i) / 1024.0f;
    return v;
}

class Convert : public ::testing::Test {
protected:
    void TearDown() override { kaltrane_cleanup(); }

    // Not called from SetUp(), because each test chooses its converter and one of them needs a
    // library that is not initialised yet.
    void init(const char *converter, bool voice_files = false) {
        make_models_dir(models.path(), converter, "speaker_mean.onnx");
        // The voice files are put in place before kaltrane_init() is given the directory. Without
        // them the library uses synthetic voices.
        if (voice_files) {
            write_file(models.file("female.bin"), voice_bytes(small_ramp(-0.5f)));
            write_file(models.file("deep.bin"), voice_bytes(small_ramp(-0.25f)));
            write_file(models.file("robot.bin"), voice_bytes(small_ramp(0.0f)));
        }
        ASSERT_EQ(kaltrane_init(models.path().c_str(), nullptr), 0) << kaltrane_last_error();
    }

    std::string input(int samples, int rate, int channels = 1) { return noise_wav(files, samples, rate, channels); }

    temp_dir models, files;
};

}  // namespace

TEST_F(Convert, VoiceNamesSelectTheTarget) {
    init("converter_echo.onnx", true);
    const std::string in = input(4096, 22050);
    const std::string out = files.file("out.wav");
    // Names match in any case. A null, empty or unknown name, and "custom" while nothing is
    // cloned, all lead to the ramp of "female", which starts at -0.5.
    struct { const char *voice; float base; } cases[] = {
        {"female", -0.5f}, {"DEEP", -0.25f}, {"Robot", 0.0f}, {nullptr, -0.5f}, {"", -0.5f}, {"nobody", -0.5f}, {"custom", -0.5f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.voice ? c.voice : "(null)");
        const char *reply = nullptr;
        ASSERT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), c.voice, &reply), 0) << kaltrane_last_error();
        EXPECT_STREQ(yyjson_get_str(json(reply).get("voice")), c.voice ? c.voice : "default");  // unchanged
        const std::vector<int16_t> got = echoed_target(out);
        std::vector<float> want = small_ramp(c.base);
        if (c.voice && strcasecmp(c.voice, "robot") == 0) {
            // The target sits at output samples 263... of the echo, under the tremolo's gain there.
            for (int j = 0; j < EMBEDDING_DIM; ++j)
                want[j] *= sinf(static_cast<float>(263 + j) * 1130.9734f / 22050.0f) * 0.2f + 0.8f;
        }
        // The expected values go through the same 16-bit conversion as the file, which allows an
        // exact comparison.
        EXPECT_EQ(got, written(want.data(), want.size()));
    }
    // After a clone, "custom" in any case is the cloned voice; a failed clone keeps it.
    ASSERT_EQ(kaltrane_load_voice(in.c_str(), nullptr), 0) << kaltrane_last_error();
    // Copied before the failing load, so that damage done to the slot by that load would show in
    // the converted file.
    const std::vector<float> cloned(g_custom_emb, g_custom_emb + EMBEDDING_DIM);
    EXPECT_EQ(kaltrane_load_voice("/nonexistent.wav", nullptr), -1);
    ASSERT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), "CUSTOM", nullptr), 0) << kaltrane_last_error();
    EXPECT_EQ(echoed_target(out), written(cloned.data(), EMBEDDING_DIM));
}

// With no voice file, the synthetic "deep" (not entry 0, "female") is what reaches the converter.
TEST_F(Convert, SyntheticVoicesReachTheConverter) {
    init("converter_echo.onnx");
    const std::string in = input(4096, 22050);
    const std::string out = files.file("out.wav");
    ASSERT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), "deep", nullptr), 0) << kaltrane_last_error();
    const std::vector<int16_t> got = echoed_target(out);
    EXPECT_EQ(got, written(get_voice_embedding("deep"), EMBEDDING_DIM));
    // Guards the check above: if the two synthetic voices were written alike, a fallback to entry
    // 0 would go unnoticed.
    EXPECT_NE(got, written(get_voice_embedding("female"), EMBEDDING_DIM));
}

// "robot" modulates the level with a 180 Hz tremolo between 0.6 and 1.0 that starts at 0.8,
// rising, in every file; any other voice leaves the constant converter's 0.5 as it is. Measured
// on the written samples: the extremes, the start and the period.
TEST_F(Convert, RobotTremoloPeriodAndDepth) {
    init("converter_const.onnx");  // the converter says 0.5 for 256 samples per frame
    const std::string in = input(22050, 22050);
    const std::string out = files.file("out.wav");
    // "rob" shows that the effect needs the whole name and not just its beginning.
    for (const char *voice : {"robot", "ROBOT", "female", "rob"}) {
        SCOPED_TRACE(voice);
        ASSERT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), voice, nullptr), 0) << kaltrane_last_error();
        int rate = 0;
        const std::vector<int16_t> got = read_wav16(out, &rate);
        EXPECT_EQ(rate, 22050);
        // 22 050 samples hold 86 whole steps of 256; the remaining 34 samples add no output.
        ASSERT_EQ(got.size(), 86u * 256u);
        if (strcasecmp(voice, "robot") != 0) {
            EXPECT_EQ(got, std::vector<int16_t>(got.size(), as_written(0.5f)));
            continue;
        }
        const auto [lowest, highest] = std::minmax_element(got.begin(), got.end());
        // The peak of the sine need not fall on a sample, and writing rounds as well, hence the
        // margin of two steps.
        EXPECT_NEAR(*highest, 0.5 * 1.0 * 32767, 2.0);
        EXPECT_NEAR(*lowest, 0.5 * 0.6 * 32767, 2.0);
        // The sine is 0 at the first sample, so the gain is 0.8 and the level 0.4.
        EXPECT_EQ(got[0], as_written(0.5f * 0.8f));
        EXPECT_GT(got[1], got[0]);
        // Rising crossings of the middle level lie 22 050 / 180 = 122.5 samples apart on average.
        const double middle = 0.5 * 0.8 * 32767;
        std::vector<size_t> rising;
        for (size_t k = 1; k < got.size(); ++k)
            if (got[k - 1] < middle && got[k] >= middle) rising.push_back(k);
        ASSERT_GE(rising.size(), 2u);
        // An average over all the gaps, about 178 of them, since single gaps must alternate
        // between 122 and 123 samples. An error of one sample at either end then shifts the result
        // by less than 0.01.
        const double period = static_cast<double>(rising.back() - rising.front()) / static_cast<double>(rising.size() - 1);
        EXPECT_NEAR(period, 22050.0 / 180.0, 0.05);
    }
}

TEST_F(Convert, ReportMembersInOrder) {
    init("converter_const.onnx");
    const std::string in = input(11025, 22050);
    const std::string out = files.file("out.wav");
    // The report repeats the name just as the caller wrote it, even when another voice stood in
    // for it; only null is replaced, by "default".
    struct { const char *voice; const char *reported; } cases[] = {{nullptr, "default"}, {"", ""}, {"custom", "custom"}, {"DeEp", "DeEp"}};
    for (const auto &c : cases) {
        const char *reply = nullptr;
        ASSERT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), c.voice, &reply), 0) << kaltrane_last_error();
        EXPECT_EQ(reply, reply_buffer());
        json j(reply);
        ASSERT_TRUE(j.ok()) << reply;
        EXPECT_EQ(j.keys(), (std::vector<std::string>{"status", "voice", "in_path", "out_path", "duration_s", "elapsed_ms", "rtf"}));
        EXPECT_STREQ(yyjson_get_str(j.get("status")), "ok");
        EXPECT_STREQ(yyjson_get_str(j.get("voice")), c.reported);
        EXPECT_EQ(yyjson_get_str(j.get("in_path")), in);
        EXPECT_EQ(yyjson_get_str(j.get("out_path")), out);
        ASSERT_TRUE(yyjson_is_real(j.get("duration_s")));
        ASSERT_TRUE(yyjson_is_real(j.get("elapsed_ms")));
        ASSERT_TRUE(yyjson_is_real(j.get("rtf")));
        const double duration = yyjson_get_real(j.get("duration_s"));
        // The duration is that of the output: 11 025 samples give 43 frames, so 11 008 samples or
        // about 0.4992 s, and not the 0.5 s of the input.
        EXPECT_EQ(duration, (43 * 256) / 22050.0);
        EXPECT_GT(yyjson_get_real(j.get("elapsed_ms")), 0.0);
        // Processing time in seconds divided by audio time. The comparison allows a few units in
        // the last place, since the order of the divisions can change the final bits.
        EXPECT_DOUBLE_EQ(yyjson_get_real(j.get("rtf")), yyjson_get_real(j.get("elapsed_ms")) / 1000.0 / duration);
    }
}

TEST_F(Convert, OtherRatesAndChannelsAreResampledToMono22050) {
    init("converter_echo.onnx");
    const std::string out = files.file("out.wav");
    // 16 000 Hz stereo: 8000 frames become 11025 samples at 22 050 Hz, T = 43.
    const std::string in = input(8000, 16000, 2);
    ASSERT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), "female", nullptr), 0) << kaltrane_last_error();
    int rate = 0;
    const std::vector<int16_t> got = read_wav16(out, &rate);
    EXPECT_EQ(rate, 22050);
    ASSERT_EQ(got.size(), 519u);
    // The echo puts the frame count in its first sample. As a level, 43 is far above full scale,
    // so this shows only that the value was clipped and did not wrap round.
    EXPECT_EQ(got[0], 32767);  // T = 43, clipped; the exact count is in the next test
}

TEST_F(Convert, ShortestInputAfterResampling) {
    init("converter_const.onnx");
    const std::string out = files.file("out.wav");
    // 743 samples at 16 kHz give 1023 at 22 050 Hz, 744 give 1025.
    const std::string too_short = input(743, 16000);
    EXPECT_EQ(kaltrane_convert_file(too_short.c_str(), out.c_str(), nullptr, nullptr), -1);
    EXPECT_STREQ(kaltrane_last_error(), "Invalid inference parameters");
    const std::string enough = input(744, 16000);
    ASSERT_EQ(kaltrane_convert_file(enough.c_str(), out.c_str(), nullptr, nullptr), 0) << kaltrane_last_error();
    // 1025 samples make 4 frames of 256 samples each.
    EXPECT_EQ(read_wav16(out).size(), 4u * 256u);
}

TEST_F(Convert, SamePathForInputAndOutput) {
    init("converter_const.onnx");
    const std::string path = input(2048, 22050);
    // Works only if the input is no longer needed once the output replaces it; opening the output
    // for writing too soon would destroy the samples still to be read.
    ASSERT_EQ(kaltrane_convert_file(path.c_str(), path.c_str(), nullptr, nullptr), 0) << kaltrane_last_error();
    EXPECT_EQ(read_wav16(path).size(), 8u * 256u);
}

TEST_F(Convert, FailuresLeaveRepliesUntouched) {
    const std::string in = input(2048, 22050);
    const std::string out = files.file("out.wav");
    const char *reply = "untouched";
    strcpy(reply_buffer(), "previous");
    // The input file is valid and exists, so the missing initialisation alone explains the
    // failure.
    EXPECT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), nullptr, &reply), -1);
    EXPECT_STREQ(kaltrane_last_error(), "kaltrane is not initialized");

    init("converter_empty.onnx");
    // Set again so that the checks below do not depend on what init() may have done to the buffer.
    strcpy(reply_buffer(), "previous");
    struct { const char *in; const char *out; std::string message; } cases[] = {
        {nullptr, out.c_str(), "Input or output file path is NULL"},
        {in.c_str(), nullptr, "Input or output file path is NULL"},
        {"/nonexistent/in.wav", out.c_str(), "WAV read failed: Failed to open input file: /nonexistent/in.wav"},
        // The empty converter result fails at the writer.
        {in.c_str(), out.c_str(), "WAV write failed: Invalid WAV write arguments"},
    };
    for (const auto &c : cases) {
        // The same reply pointer goes through every case, so a write by any of the failures would
        // be seen.
        EXPECT_EQ(kaltrane_convert_file(c.in, c.out, "female", &reply), -1);
        EXPECT_EQ(kaltrane_last_error(), c.message);
        EXPECT_STREQ(reply, "untouched");
        EXPECT_STREQ(reply_buffer(), "previous");
    }
}
