// Models that load but break the model contract at run time (an input or output of the wrong
// name or element type, an output of the wrong size, a shape fixed to one length), through
// every entry point that runs them: the pipeline itself, a file conversion, a clone, and a
// neural stream, chunked and seamless. One row per broken model says what each entry point ends
// in. A failure hands out nothing and leaves no output file, reply or descriptor behind; a
// failed clone keeps the voice there was; a stream passes every chunk through unchanged and
// leaves the pipeline's message. The streams run worker threads, so the ThreadSanitizer build
// runs this file with the streaming suite (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "kaltrane.h"
#include "pipeline.h"
#include "state.h"
#include "stream.h"
#include "testutil.h"
#include "voices.h"

using namespace kt;

using namespace kt_test;

namespace {

// A conversion and a stream run the pipeline and report its message as it is. A clone runs only
// the speaker encoder, on the whole clip, and names that run "(reference clip)"; the converter's
// faults do not reach it.
struct broken_model {
    const char *name;
    const char *converter;
    const char *speaker;
    expected_error pipeline;  // the pipeline's, a conversion's and a stream's message
    bool clone_fails;         // false: the clone succeeds
    expected_error clone;
};

const broken_model BROKEN_MODELS[] = {
    {"speaker_fails_at_run", "converter_echo.onnx", "speaker_t4.onnx", label("Run SpeakerEncoder: "), true,
     label("Run SpeakerEncoder (reference clip): ")},
    {"speaker_input_float64", "converter_echo.onnx", "speaker_f64.onnx", label("Run SpeakerEncoder: "), true,
     label("Run SpeakerEncoder (reference clip): ")},
    {"speaker_output_named_otherwise", "converter_echo.onnx", "speaker_badname.onnx", label("Run SpeakerEncoder: "), true,
     label("Run SpeakerEncoder (reference clip): ")},
    {"speaker_output_too_small", "converter_echo.onnx", "speaker_short.onnx",
     "Speaker encoder output is not 256 float32 values", true, "Speaker encoder output is not 256 float32 values"},
    {"speaker_output_float64", "converter_echo.onnx", "speaker_out_f64.onnx",
     "Speaker encoder output is not 256 float32 values", true, "Speaker encoder output is not 256 float32 values"},
    {"converter_input_named_otherwise", "converter_badname.onnx", "speaker_mean.onnx", label("Run Converter: "), false, ""},
    {"converter_lengths_int32", "converter_len32.onnx", "speaker_mean.onnx", label("Run Converter: "), false, ""},
    {"converter_output_named_otherwise", "converter_badout.onnx", "speaker_mean.onnx", label("Run Converter: "), false, ""},
    {"converter_output_not_float", "converter_int.onnx", "speaker_mean.onnx", "Converter output is not float32", false, ""},
};

enum class entry { pipeline, convert, clone, stream, seamless_stream };

const char *entry_name(entry e) {
    switch (e) {
    case entry::pipeline: return "pipeline";
    case entry::convert: return "convert";
    case entry::clone: return "clone";
    case entry::stream: return "stream";
    case entry::seamless_stream: return "seamless_stream";
    }
    return "?";
}

// What gtest prints for a case's parameters.
void PrintTo(const broken_model &m, std::ostream *os) { *os << m.name; }
void PrintTo(entry e, std::ostream *os) { *os << entry_name(e); }

// 2048 samples of noise for the pipeline, which takes them as they are (22 050 Hz).
std::vector<float> pipeline_audio() {
    std::vector<float> audio;
    for (int16_t s : noise16(2048, 16000)) audio.push_back(s / 32768.0f);
    return audio;
}

class ModelsBrokenAtRunTime : public ::testing::TestWithParam<std::tuple<broken_model, entry>> {
protected:
    void SetUp() override {
        const broken_model &m = std::get<0>(GetParam());
        ASSERT_TRUE(init_with_models(models.path(), m.converter, m.speaker));
    }
    void TearDown() override { kaltrane_cleanup(); }

    temp_dir models;
    temp_dir files;
};

}  // namespace

TEST_P(ModelsBrokenAtRunTime, FailCleanlyOrPassThrough) {
    const broken_model &m = std::get<0>(GetParam());
    switch (std::get<1>(GetParam())) {
    case entry::pipeline: {
        const std::vector<float> audio = pipeline_audio();
        float *out = reinterpret_cast<float *>(0x1);
        int count = -7;
        EXPECT_EQ(convert_voice(audio.data(), 2048, g_voices[0].embedding, &out, &count), -1);
        EXPECT_EQ(out, reinterpret_cast<float *>(0x1));
        EXPECT_EQ(count, -7);
        EXPECT_TRUE(error_is(m.pipeline));
        break;
    }
    case entry::convert: {
        const std::string in = files.file("in.wav"), out = files.file("out.wav");
        write_wav16(in, noise16(4096, 3000), 1, 22050);
        expect_convert_failure(in, out, m.pipeline);
        EXPECT_FALSE(exists(out)) << "a failed conversion created its output";
        break;
    }
    case entry::clone: {
        const std::string clip = files.file("clip.wav");
        write_wav16(clip, noise16(4096, 3000), 1, 22050);
        if (m.clone_fails) {
            expect_clone_failure(clip, m.clone);
        } else {
            EXPECT_EQ(clone_ok(clip).first, 4096 / 22050.0);
        }
        break;
    }
    case entry::stream: {
        // Two 200 ms chunks, each handed back as it came.
        ASSERT_EQ(kaltrane_rt_start("deep", nullptr), 0) << error_text();
        ASSERT_EQ(live_stream().options().mode_dsp, 0);
        const std::vector<int16_t> input = noise16(2 * 3200, 10000);
        ASSERT_EQ(kaltrane_rt_write(input.data(), static_cast<int>(input.size())), 0);
        const std::vector<int16_t> got = read_until(input.size());
        const char *reply = nullptr;
        kaltrane_rt_stop(&reply);
        EXPECT_EQ(got, input);
        EXPECT_EQ(yyjson_get_sint(json(reply).get("total_out_frames")), 6400);
        // Read after the stop: the worker, which writes the message, has been joined.
        EXPECT_TRUE(error_is(m.pipeline));
        break;
    }
    case entry::seamless_stream: {
        // Every window passes through, so the input comes back whole and in place, only through
        // the two resamplers (a 440 Hz tone, well inside their passband).
        set_error(KALTRANE_OK, "%s", "");
        std::vector<int16_t> tone(3 * 3200 + 555);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<int16_t>(12000.0 * std::sin(2.0 * 3.141592653589793 * 440.0 * static_cast<double>(i) / 16000.0));
        ASSERT_EQ(kaltrane_rt_start("deep", R"({"seamless":true})"), 0) << error_text();
        ASSERT_EQ(kaltrane_rt_write(tone.data(), static_cast<int>(tone.size())), 0);
        kaltrane_rt_stop(nullptr);
        const std::vector<int16_t> out = drain_output();
        ASSERT_EQ(out.size(), tone.size());
        int worst = 0;
        for (size_t i = 640; i < out.size() - 640; ++i) worst = std::max(worst, std::abs(out[i] - tone[i]));
        EXPECT_LT(worst, 120) << "1 % of the tone's peak";
        EXPECT_TRUE(error_is(m.pipeline));
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ModelsBrokenAtRunTime,
                         ::testing::Combine(::testing::ValuesIn(BROKEN_MODELS),
                                            ::testing::Values(entry::pipeline, entry::convert, entry::clone, entry::stream,
                                                              entry::seamless_stream)),
                         [](const auto &param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_" + entry_name(std::get<1>(param_info.param));
                         });

// The speaker encoder whose reshape is fixed to 4 frames runs on an input of 4 frames: its
// failure on longer ones is the runtime's, reported after the label in the runtime's own words.
TEST(SpeakerWithAFixedShape, RunsWhereItFitsAndFailsInTheRuntimesWords) {
    temp_dir models;
    ASSERT_TRUE(init_with_models(models.path(), "converter_echo.onnx", "speaker_t4.onnx"));
    const std::vector<float> audio = pipeline_audio();
    float *out = nullptr;
    int count = 0;
    ASSERT_EQ(convert_voice(audio.data(), 1024, g_voices[0].embedding, &out, &count), 0) << error_text();
    free(out);
    EXPECT_EQ(convert_voice(audio.data(), 2048, g_voices[0].embedding, &out, &count), -1);
    EXPECT_TRUE(error_is(label("Run SpeakerEncoder: ")));
    kaltrane_cleanup();
}
