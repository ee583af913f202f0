// Long inputs in segments, on the test models: a converter of finite reach gives the same samples
// in segments as in one piece (with the robot tremolo and other output rates too, and whatever
// the number of segments converted at once); the source is measured once on the whole input;
// a converter that does not give 256 samples per frame is converted whole; kaltrane_convert_file
// takes segments above 30 s with the same result; progress counts the segments and a cancel in
// the middle leaves no file behind.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kaltrane.h"
#include "model_audio.h"
#include "pitch_shift.h"
#include "testutil.h"

using namespace kt;

using namespace kt_test;

namespace {

std::vector<float> as_float(const std::vector<int16_t> &pcm) {
    std::vector<float> out(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) out[i] = static_cast<float>(pcm[i]) * 0x1p-15f;
    return out;
}

// Noise whose level changes every half second, so that each segment's own mean would differ.
std::vector<float> uneven_noise(double seconds, int rate) {
    std::vector<float> x = as_float(noise16(static_cast<size_t>(seconds * rate), 8000, 3));
    for (size_t i = 0; i < x.size(); ++i) x[i] *= 0.2f + 0.8f * static_cast<float>((i / (rate / 2)) % 5) / 4.0f;
    return x;
}

// uneven_noise at 22 050 Hz, times 4096, as a 16-bit WAV file at path; hands back its samples.
std::vector<int16_t> uneven_noise_wav(const std::string &path, double seconds) {
    std::vector<int16_t> pcm(static_cast<size_t>(seconds * 22050));
    const std::vector<float> noise = uneven_noise(seconds, 22050);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(noise[i] * 4096.0f);
    write_wav16(path, pcm, 1, 22050);
    return pcm;
}

class Segments : public ::testing::Test {
protected:
    void TearDown() override { kaltrane_cleanup(); }

    void init(const char *converter) {
        ASSERT_TRUE(init_with_models(models.path(), converter, "speaker_mean.onnx"));
    }

    static std::vector<float> convert(const std::vector<float> &in, int rate, const char *voice, const std::string &options,
                                      int *segments = nullptr) {
        float *out = nullptr;
        int count = 0;
        const char *reply = nullptr;
        EXPECT_EQ(kaltrane_convert_samples(in.data(), static_cast<int>(in.size()), rate, voice, options.c_str(), &out,
                                           &count, &reply),
                  0)
            << kaltrane_last_error();
        if (!out) return {};
        if (segments) *segments = static_cast<int>(yyjson_get_int(json(reply).get("segments")));
        std::vector<float> result(out, out + count);
        kaltrane_free(out);
        return result;
    }

    static int files_in(const std::string &dir) {
        int n = 0;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
        return n;
    }

    temp_dir models, files;
};

// Bit for bit: float equality would let -0 and 0 pass, memcmp does not.
void expect_same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(memcmp(&a[i], &b[i], sizeof(float)), 0) << "sample " << i << ": " << a[i] << " vs " << b[i];
}

}  // namespace

TEST_F(Segments, SameSamplesAsOnePiece) {
    init("converter_local.onnx");
    const std::vector<float> in = uneven_noise(23.0, 22050);
    struct { const char *voice; const char *extra; } cases[] = {
        {"deep", ""}, {"robot", ""}, {"robot", ",\"out_rate\":48000"}, {"female", ",\"out_rate\":16000"},
        {"deep", ",\"pitch_semitones\":5"}, {"robot", ",\"pitch_semitones\":-3.5,\"out_rate\":44100"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.voice) + c.extra);
        const std::vector<float> whole = convert(in, 22050, c.voice, std::string("{\"segment_s\":0") + c.extra + "}");
        for (int parallel : {1, 2, 5}) {
            SCOPED_TRACE(parallel);
            int segments = 0;
            const std::vector<float> cut =
                convert(in, 22050, c.voice,
                        "{\"segment_s\":5,\"parallel\":" + std::to_string(parallel) + std::string(c.extra) + "}", &segments);
            EXPECT_EQ(segments, 5);  // 23 s in 5 s segments
            expect_same_bits(whole, cut);
        }
    }
    // Up to one segment long: converted in one piece.
    int segments = 0;
    convert(in, 22050, "deep", "{\"segment_s\":30}", &segments);
    EXPECT_EQ(segments, 1);
}

// The shift is the whole-buffer pitch shifter's on the unshifted result (after the tremolo), in
// one piece and in segments alike.
TEST_F(Segments, PitchShiftIsTheWholeBufferShifters) {
    init("converter_local.onnx");
    const std::vector<float> in = uneven_noise(12.0, 22050);
    for (const char *voice : {"deep", "robot"}) {
        const std::vector<float> plain = convert(in, 22050, voice, "{\"segment_s\":0}");
        float *raw = nullptr;
        ASSERT_EQ(pitch_shift_buffer(plain.data(), static_cast<int>(plain.size()), 22050, 7.0, &raw), 0);
        const std::vector<float> want(raw, raw + plain.size());
        free(raw);
        for (const char *options : {"{\"segment_s\":0,\"pitch_semitones\":7}", "{\"segment_s\":5,\"pitch_semitones\":7}"}) {
            SCOPED_TRACE(std::string(voice) + " " + options);
            expect_same_bits(want, convert(in, 22050, voice, options));
        }
    }
}

TEST_F(Segments, InputAtAnotherRate) {
    init("converter_local.onnx");
    const std::vector<float> in = uneven_noise(11.0, 16000);
    expect_same_bits(convert(in, 16000, "deep", "{\"segment_s\":0}"), convert(in, 16000, "deep", "{\"segment_s\":5}"));
}

TEST_F(Segments, ConverterThatCannotBeCutConvertsWhole) {
    init("converter_echo.onnx");  // 519 values whatever the input's length
    const std::vector<float> in = uneven_noise(12.0, 22050);
    int segments = 0;
    const std::vector<float> cut = convert(in, 22050, "deep", "{\"segment_s\":5}", &segments);
    EXPECT_EQ(segments, 1);
    expect_same_bits(convert(in, 22050, "deep", "{\"segment_s\":0}"), cut);
    // The source measured on the whole input reached the converter: g_src is the mean of the
    // whole input's spectrogram.
    ASSERT_EQ(cut.size(), 519u);
}

TEST_F(Segments, ConvertFileTakesSegmentsAboveThirtySeconds) {
    init("converter_local.onnx");
    const std::string in = files.file("long.wav");
    const std::vector<int16_t> pcm = uneven_noise_wav(in, 31.5);
    const std::string a = files.file("a.wav"), b = files.file("b.wav");
    const char *reply = nullptr;
    ASSERT_EQ(kaltrane_convert_file(in.c_str(), a.c_str(), "robot", &reply), 0) << kaltrane_last_error();
    EXPECT_EQ(json(reply).keys(), (std::vector<std::string>{"status", "voice", "in_path", "out_path", "duration_s", "elapsed_ms", "rtf"}));
    ASSERT_EQ(kaltrane_convert_file_ex(in.c_str(), b.c_str(), "robot", "{\"segment_s\":0}", nullptr, nullptr, &reply), 0)
        << kaltrane_last_error();
    EXPECT_EQ(yyjson_get_int(json(reply).get("segments")), 1);
    EXPECT_EQ(read_file(a), read_file(b));
    EXPECT_EQ(read_wav16(a).size(), pcm.size() / 256 * 256);
}

TEST_F(Segments, ProgressPerSegmentAndCancelInTheMiddle) {
    init("converter_local.onnx");
    const std::string in = files.file("in.wav");
    uneven_noise_wav(in, 16.0);
    const std::string out = files.file("out.wav");
    progress_log log;
    ASSERT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), nullptr, "{\"segment_s\":5,\"parallel\":2}", record_progress,
                                       &log, nullptr),
              0)
        << kaltrane_last_error();
    // Start, input read, source measured, 4 segments, done.
    ASSERT_EQ(log.fractions.size(), 8u);
    EXPECT_EQ(log.fractions.front(), 0.0);
    EXPECT_EQ(log.fractions.back(), 1.0);
    for (size_t i = 1; i < log.fractions.size(); ++i) EXPECT_GT(log.fractions[i], log.fractions[i - 1]) << i;
    remove(out.c_str());
    for (size_t at = 1; at <= log.fractions.size(); ++at) {
        SCOPED_TRACE(at);
        progress_log cancelling;
        cancelling.cancel_at = at;
        EXPECT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), nullptr, "{\"segment_s\":5,\"parallel\":2}",
                                           record_progress, &cancelling, nullptr),
                  -1);
        EXPECT_STREQ(kaltrane_last_error(), "Cancelled");
        EXPECT_EQ(cancelling.fractions.size(), at);
        EXPECT_EQ(files_in(files.path()), 1) << "only the input: no output and no temporary file";
    }
}

TEST_F(Segments, FilesAtOtherRatesAreResampledPieceByPieceToTheSameBits) {
    // A long file at another rate is not held whole at 22 050 Hz: each segment's samples are made
    // for it from the file's own. The result is that of the input resampled at once (as
    // kaltrane_convert_samples does), through both readers, in one piece and in segments, and
    // for a short file held whole after its first pass the same.
    init("converter_local.onnx");
    for (int held_max : {0, HELD_MAX_SAMPLES}) {
        const kt_test::scoped_value held(g_held_max_samples, held_max);
        for (int rate : {8000, 16000, 44100, 22050}) {
            const std::vector<float> noise = uneven_noise(12.0, rate);
            std::vector<int16_t> pcm(noise.size());
            for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(noise[i] * 4096.0f);
            const std::string in = files.file("in.wav");
            write_wav16(in, pcm, 1, rate);
            for (const char *options : {"{\"segment_s\":5}", "{\"segment_s\":5,\"wav\":\"any\",\"parallel\":3}", "{\"segment_s\":0}"}) {
                SCOPED_TRACE(std::to_string(rate) + " " + options + (held_max ? " held" : " in pieces"));
                const std::string out = files.file("out.wav");
                ASSERT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), "deep", options, nullptr, nullptr, nullptr), 0)
                    << kaltrane_last_error();
                const std::vector<float> want = convert(as_float(pcm), rate, "deep", options);
                EXPECT_EQ(read_wav16(out), written(want.data(), want.size()));
            }
        }
    }
}
