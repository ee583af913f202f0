// WAV files as sox and ffmpeg write them, read by the tolerant reader and compared with
// libsndfile's decoding of the same file, mixed to mono the way the reader mixes (a
// single-precision sum in channel order divided by the channel count). The strict reader keeps
// refusing what it refused, and tells its caller when a refused file is an extensible one that
// the tolerant reader takes.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kaltrane.h"
#include "model_audio.h"
#include "testutil.h"
#include "wav.h"
#include "wav_fixture.h"

namespace {

struct variant {
    const char *name;
    const char *tool;     // "sox" or "ffmpeg"
    const char *args;     // between the input and the output
    int channels, bits, encoding, extensible;
    bool strict_reads;    // whether the strict reader takes it too
};

void PrintTo(const variant &v, std::ostream *os) { *os << v.name; }

class WavVariants : public ::testing::TestWithParam<variant> {
protected:
    static void SetUpTestSuite() {
        source_ = new kt_test::temp_dir;
        // 0.3 s of stereo at 44.1 kHz: a tone in one channel, noise in the other, near full scale.
        const std::string cmd = std::string(KT_SOX) + " -q -r 44100 -n -c 2 -b 16 " + source_->file("source.wav") +
                                " synth 0.3 sine 440 whitenoise remix 1 2 gain -n -0.5";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
    }

    static std::string make(const variant &v, const kt_test::temp_dir &dir) {
        const std::string in = source_->file("source.wav"), out = dir.file(std::string(v.name) + ".wav");
        std::string cmd;
        if (strcmp(v.tool, "sox") == 0) {
            cmd = std::string(KT_SOX) + " -q " + in + " " + v.args + " " + out;
        } else if (strstr(v.args, "pipe:1")) {
            cmd = std::string(KT_FFMPEG) + " -nostdin -loglevel error -y -i " + in + " " + v.args + " > " + out;
        } else {
            cmd = std::string(KT_FFMPEG) + " -nostdin -loglevel error -y -i " + in + " " + v.args + " " + out;
        }
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        return out;
    }

    static kt_test::temp_dir *source_;
};
kt_test::temp_dir *WavVariants::source_ = nullptr;

// libsndfile's samples of every channel, mixed as the reader mixes.
std::vector<float> sndfile_mono(const std::string &path, int *rate, int *channels) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f) return {};
    std::vector<float> frames(static_cast<size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    std::vector<float> mono(static_cast<size_t>(got));
    for (sf_count_t i = 0; i < got; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < info.channels; ++c) sum += frames[static_cast<size_t>(i * info.channels + c)];
        mono[static_cast<size_t>(i)] = sum / static_cast<float>(info.channels);
    }
    *rate = info.samplerate;
    *channels = info.channels;
    return mono;
}

}  // namespace

TEST_P(WavVariants, ReadAsLibsndfileReadsThem) {
    const variant &v = GetParam();
    kt_test::temp_dir dir;
    const std::string path = make(v, dir);
    int rate = 0, channels = 0;
    const std::vector<float> want = sndfile_mono(path, &rate, &channels);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(channels, v.channels);

    qx_wav_t rec{};
    qx_wav_format format{};
    char err[256] = "";
    ASSERT_EQ(qx_wav_read_mode(path.c_str(), &rec, QX_WAV_ANY, &format, err, sizeof err), 0) << err;
    EXPECT_EQ(rec.sample_rate, rate);
    EXPECT_EQ(format.channels, v.channels);
    EXPECT_EQ(format.bits, v.bits);
    EXPECT_EQ(format.encoding, v.encoding);
    EXPECT_EQ(format.extensible, v.extensible);
    ASSERT_EQ(static_cast<size_t>(rec.num_frames), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(memcmp(&rec.samples[i], &want[i], sizeof(float)), 0) << "frame " << i << ": " << rec.samples[i] << " vs " << want[i];

    qx_wav_t strict{};
    qx_wav_format refused{};
    const int rc = qx_wav_read_mode(path.c_str(), &strict, QX_WAV_STRICT, &refused, err, sizeof err);
    EXPECT_EQ(rc == 0, v.strict_reads) << err;
    if (rc == 0) {
        ASSERT_EQ(strict.num_frames, rec.num_frames);
        EXPECT_EQ(memcmp(strict.samples, rec.samples, sizeof(float) * static_cast<size_t>(rec.num_frames)), 0);
    } else if (v.extensible) {
        // The plain refusal, with what the tolerant reader would make of the file beside it.
        EXPECT_STREQ(err, "Unsupported WAV audio format: 65534 (only PCM or IEEE float supported)");
        EXPECT_EQ(refused.extensible, 1);
        EXPECT_EQ(refused.encoding, v.encoding);
    }
    qx_wav_free(&strict);
    qx_wav_free(&rec);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WavVariants,
    ::testing::Values(
        variant{"sox_pcm16", "sox", "", 2, 16, QX_WAV_PCM, 0, true},
        variant{"sox_pcm24_extensible", "sox", "-b 24", 2, 24, QX_WAV_PCM, 1, false},
        variant{"sox_pcm32_extensible", "sox", "-b 32 -e signed-integer", 2, 32, QX_WAV_PCM, 1, false},
        variant{"sox_float32", "sox", "-b 32 -e floating-point", 2, 32, QX_WAV_FLOAT, 0, true},
        variant{"sox_float64", "sox", "-b 64 -e floating-point", 2, 64, QX_WAV_FLOAT, 0, false},
        variant{"sox_pcm8_unsigned", "sox", "-b 8 -e unsigned-integer", 2, 8, QX_WAV_PCM, 0, false},
        variant{"sox_mulaw", "sox", "-e u-law", 2, 8, QX_WAV_MULAW, 0, false},
        variant{"sox_alaw", "sox", "-e a-law", 2, 8, QX_WAV_ALAW, 0, false},
        variant{"sox_six_channels", "sox", "-c 6", 6, 16, QX_WAV_PCM, 1, false},
        variant{"sox_six_channels_float", "sox", "-c 6 -b 32 -e floating-point", 6, 32, QX_WAV_FLOAT, 0, true},
        variant{"sox_mono_8k", "sox", "-c 1 -r 8000", 1, 16, QX_WAV_PCM, 0, true},
        variant{"ffmpeg_pcm16", "ffmpeg", "-c:a pcm_s16le", 2, 16, QX_WAV_PCM, 0, true},
        variant{"ffmpeg_pcm24_extensible", "ffmpeg", "-c:a pcm_s24le", 2, 24, QX_WAV_PCM, 1, false},
        variant{"ffmpeg_pcm32_extensible", "ffmpeg", "-c:a pcm_s32le", 2, 32, QX_WAV_PCM, 1, false},
        variant{"ffmpeg_float32_extensible", "ffmpeg", "-c:a pcm_f32le", 2, 32, QX_WAV_FLOAT, 1, false},
        variant{"ffmpeg_float64_extensible", "ffmpeg", "-c:a pcm_f64le", 2, 64, QX_WAV_FLOAT, 1, false},
        variant{"ffmpeg_pcm8", "ffmpeg", "-c:a pcm_u8", 2, 8, QX_WAV_PCM, 0, false},
        variant{"ffmpeg_mulaw", "ffmpeg", "-c:a pcm_mulaw", 2, 8, QX_WAV_MULAW, 0, false},
        variant{"ffmpeg_alaw", "ffmpeg", "-c:a pcm_alaw", 2, 8, QX_WAV_ALAW, 0, false},
        variant{"ffmpeg_six_channels", "ffmpeg", "-ac 6 -c:a pcm_s16le", 6, 16, QX_WAV_PCM, 1, false},
        // Written to a pipe: the header is out before the length is known (sizes 0xFFFFFFFF),
        // and a LIST chunk comes between fmt and data. The strict reader reads what the file
        // holds of a data chunk that declares more, so it takes this one too.
        variant{"ffmpeg_streamed", "ffmpeg", "-c:a pcm_s16le -f wav pipe:1", 2, 16, QX_WAV_PCM, 0, true}),
    kt_test::case_name{});

// --- files that are not WAV, through libsndfile -------------------------------------------------

namespace {

struct coded {
    const char *name;
    const char *args;  // ffmpeg's, between the input and the output
    const char *ext;
    int channels, bits;
};

void PrintTo(const coded &c, std::ostream *os) { *os << c.name; }

class CodedFormats : public ::testing::TestWithParam<coded> {
protected:
    std::string make(const kt_test::temp_dir &dir) {
        const coded &c = GetParam();
        const std::string in = dir.file("source.wav"), out = dir.file(std::string(c.name) + c.ext);
        // 0.5 s of stereo at 48 kHz: a tone in one channel, noise in the other.
        const std::string synth = std::string(KT_SOX) + " -q -r 48000 -n -c 2 -b 16 " + in +
                                  " synth 0.5 sine 440 whitenoise remix 1 2 gain -n -3";
        EXPECT_EQ(system(synth.c_str()), 0) << synth;
        const std::string cmd = std::string(KT_FFMPEG) + " -nostdin -loglevel error -y -i " + in + " " + c.args + " " + out;
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        return out;
    }
};

}  // namespace

TEST_P(CodedFormats, TheAudioReaderDecodesThemAndTheWavReadersRefuse) {
    const coded &c = GetParam();
    kt_test::temp_dir dir;
    const std::string path = make(dir);
    int rate = 0, channels = 0;
    const std::vector<float> want = sndfile_mono(path, &rate, &channels);
    ASSERT_GT(want.size(), 10000u);  // half a second at 22 050 Hz or more
    EXPECT_EQ(channels, c.channels);

    qx_wav_t rec{};
    qx_wav_format format{};
    char err[256] = "";
    ASSERT_EQ(qx_wav_read_mode(path.c_str(), &rec, QX_AUDIO_ANY, &format, err, sizeof err), 0) << err;
    EXPECT_EQ(rec.sample_rate, rate);
    EXPECT_EQ(format.channels, c.channels);
    EXPECT_EQ(format.bits, c.bits);
    EXPECT_EQ(format.encoding, QX_AUDIO_CODED);
    ASSERT_EQ(static_cast<size_t>(rec.num_frames), want.size());
    EXPECT_EQ(memcmp(rec.samples, want.data(), sizeof(float) * want.size()), 0);
    qx_wav_free(&rec);
    // A read of the start decodes only that much, the same samples.
    const auto limit = [](int, void *) -> int64_t { return 5000; };
    ASSERT_EQ(qx_wav_read_head(path.c_str(), &rec, QX_AUDIO_ANY, nullptr, limit, nullptr, err, sizeof err), 0) << err;
    ASSERT_EQ(rec.num_frames, 5000);
    EXPECT_EQ(memcmp(rec.samples, want.data(), sizeof(float) * 5000), 0);
    qx_wav_free(&rec);
    for (qx_wav_mode mode : {QX_WAV_STRICT, QX_WAV_ANY}) {
        EXPECT_EQ(qx_wav_read_mode(path.c_str(), &rec, mode, nullptr, err, sizeof err), -1);
        EXPECT_STREQ(err, "Not a valid RIFF/WAVE file");
        EXPECT_EQ(rec.samples, nullptr);
    }
}

TEST_P(CodedFormats, ASourceGivesAnyPieceAsTheWholeReadHasIt) {
    // Pieces in the orders a segmented conversion asks for them: forward with overlaps, a step
    // back within what it keeps, a jump back to the start (decoded again), past the end.
    kt_test::temp_dir dir;
    const std::string path = make(dir);
    int rate = 0, channels = 0;
    const std::vector<float> want = sndfile_mono(path, &rate, &channels);
    char err[256] = "";
    qx_wav_format format{};
    qx_audio_source *source = qx_audio_open(path.c_str(), QX_AUDIO_ANY, &format, err, sizeof err);
    ASSERT_NE(source, nullptr) << err;
    EXPECT_EQ(format.encoding, QX_AUDIO_CODED);
    EXPECT_EQ(qx_audio_rate(source), rate);
    EXPECT_EQ(qx_audio_frames(source), -1);
    int64_t scanned = 0;
    const auto visit = [](const float *, int count, void *user) { *static_cast<int64_t *>(user) += count; };
    ASSERT_EQ(qx_audio_scan(source, visit, &scanned, err, sizeof err), static_cast<int64_t>(want.size())) << err;
    EXPECT_EQ(scanned, static_cast<int64_t>(want.size()));
    EXPECT_EQ(qx_audio_frames(source), static_cast<int64_t>(want.size()));
    const int64_t n = static_cast<int64_t>(want.size());
    const struct {
        int64_t first;
        int count;
    } reads[] = {{0, 3000}, {2500, 3000}, {5000, 1}, {4000, 2000}, {n - 700, 500}, {1, 4096}, {n - 100, 300}, {n, 10}};
    for (const auto &r : reads) {
        SCOPED_TRACE(r.first);
        std::vector<float> got(static_cast<size_t>(r.count), -9.0f);
        const int64_t expected = std::max<int64_t>(0, std::min<int64_t>(r.count, n - r.first));
        ASSERT_EQ(qx_audio_read(source, r.first, r.count, got.data(), err, sizeof err), expected) << err;
        EXPECT_EQ(memcmp(got.data(), want.data() + r.first, sizeof(float) * static_cast<size_t>(expected)), 0);
    }
    qx_audio_close(source);
}

TEST(WavSource, PiecesAreThoseOfTheWholeReadInEveryMode) {
    // One reader for both: a piece read from the open file is the whole read's, in the strict
    // and the tolerant mode, and the strict mode refuses what its whole read refuses.
    namespace wf = wav_fixture;
    kt_test::temp_dir dir;
    std::vector<int16_t> samples(9001);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
    const std::string plain = dir.file("plain.wav");
    kt_test::write_file(plain, wf::wav16(samples, 1, 16000));
    const std::string late_fmt = dir.file("late_fmt.wav");
    kt_test::write_file(late_fmt, wf::riff({wf::chunk("data", wf::pcm16(samples)), wf::fmt_chunk(1, 1, 16000, 16)}));
    const struct {
        const std::string &path;
        qx_wav_mode mode;
        bool opens;
    } cases[] = {{plain, QX_WAV_STRICT, true}, {plain, QX_WAV_ANY, true}, {late_fmt, QX_WAV_ANY, true},
                 {late_fmt, QX_WAV_STRICT, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + (c.mode == QX_WAV_STRICT ? " strict" : " any"));
        char whole_err[256] = "", err[256] = "";
        qx_wav_t whole{};
        const int whole_rc = qx_wav_read_mode(c.path.c_str(), &whole, c.mode, nullptr, whole_err, sizeof whole_err);
        qx_audio_source *source = qx_audio_open(c.path.c_str(), c.mode, nullptr, err, sizeof err);
        ASSERT_EQ(source != nullptr, c.opens) << err;
        ASSERT_EQ(whole_rc == 0, c.opens) << whole_err;
        if (!source) {
            EXPECT_STREQ(err, whole_err);
            continue;
        }
        EXPECT_EQ(qx_audio_rate(source), whole.sample_rate);
        ASSERT_EQ(qx_audio_frames(source), whole.num_frames);
        for (const int64_t first : {int64_t{0}, int64_t{4444}, int64_t{whole.num_frames - 1}}) {
            std::vector<float> got(1000);
            const int64_t expected = std::min<int64_t>(1000, whole.num_frames - first);
            ASSERT_EQ(qx_audio_read(source, first, 1000, got.data(), err, sizeof err), expected) << err;
            EXPECT_EQ(memcmp(got.data(), whole.samples + first, sizeof(float) * static_cast<size_t>(expected)), 0);
        }
        qx_audio_close(source);
        qx_wav_free(&whole);
    }
}

TEST_P(CodedFormats, ConvertedWithTheTolerantOption) {
    kt_test::temp_dir dir, models;
    const std::string path = make(dir);
    ASSERT_TRUE(kt_test::init_with_models(models.path(), "converter_const.onnx", "speaker_mean.onnx"));
    const std::string out = dir.file("out.wav");
    EXPECT_EQ(kaltrane_convert_file(path.c_str(), out.c_str(), "deep", nullptr), -1);
    EXPECT_EQ(kt_test::error_text(), "WAV read failed: Not a valid RIFF/WAVE file");
    EXPECT_EQ(kaltrane_load_voice(path.c_str(), nullptr), -1);
    const char *reply = nullptr;
    ASSERT_EQ(kaltrane_convert_file_ex(path.c_str(), out.c_str(), "deep", "{\"wav\":\"any\"}", nullptr, nullptr, &reply), 0)
        << kt_test::error_text();
    // About half a second at 22 050 Hz, cut to whole frames.
    EXPECT_NEAR(yyjson_get_real(kt_test::json(reply).get("duration_s")), 0.5, 0.03);
    EXPECT_EQ(kt_test::read_wav16(out).size() % 256, 0u);
    // Held whole after the pass that learns its length, or decoded again piece by piece: the
    // same output.
    const std::string in_pieces = dir.file("pieces.wav");
    {
        const kt_test::scoped_value held(kt::g_held_max_samples, 0);
        ASSERT_EQ(kaltrane_convert_file_ex(path.c_str(), in_pieces.c_str(), "deep", "{\"wav\":\"any\"}", nullptr, nullptr, nullptr), 0)
            << kt_test::error_text();
    }
    EXPECT_EQ(kt_test::read_file(in_pieces), kt_test::read_file(out));
    kaltrane_cleanup();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CodedFormats,
    ::testing::Values(coded{"flac", "-c:a flac", ".flac", 2, 16},
                      coded{"flac_24_mono", "-c:a flac -sample_fmt s32 -ac 1", ".flac", 1, 24},
                      coded{"ogg_vorbis", "-c:a libvorbis -q:a 3", ".ogg", 2, 0},
                      coded{"ogg_opus", "-c:a libopus -b:a 48k", ".opus", 2, 0},
                      coded{"mp3", "-c:a libmp3lame -b:a 128k", ".mp3", 2, 0},
                      coded{"mp3_mono_22k", "-c:a libmp3lame -ac 1 -ar 22050", ".mp3", 1, 0},
                      coded{"aiff", "-c:a pcm_s16be", ".aiff", 2, 16}),
    kt_test::case_name{});

TEST(CodedFormatsRefused, WhatNoReaderKnowsSaysSo) {
    kt_test::temp_dir dir, models;
    ASSERT_TRUE(kt_test::init_with_models(models.path(), "converter_const.onnx", "speaker_mean.onnx"));
    struct row {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *error;
    } rows[] = {
        {"text", std::vector<uint8_t>(4000, 'x'),
         "WAV read failed: Not a valid RIFF/WAVE file, nor FLAC, Ogg Vorbis or Opus, MP3 or another format read here"},
        {"flac_header_only", {'f', 'L', 'a', 'C', 0, 0, 0, 34, 1, 2, 3, 4, 5, 6, 7, 8},
         "WAV read failed: Not a valid RIFF/WAVE file, nor FLAC, Ogg Vorbis or Opus, MP3 or another format read here"},
        {"too_short_for_a_header", {'f', 'L', 'a'}, "WAV read failed: Failed to read RIFF header"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string in = dir.file(r.name), out = dir.file("out.wav");
        kt_test::write_file(in, r.bytes);
        EXPECT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), nullptr, "{\"wav\":\"any\"}", nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(kt_test::error_text(), r.error);
        EXPECT_FALSE(kt_test::exists(out));
    }
    kaltrane_cleanup();
}
