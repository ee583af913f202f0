// Voice cloning: the custom slot, its limits and its lifecycle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fft.h"
#include "kaltrane.h"
#include "model_audio.h"
#include "reply.h"
#include "sizes.h"
#include "state.h"
#include "testutil.h"
#include "voices.h"
#include "wav_fixture.h"

using namespace kt;

using namespace kt_test;

namespace {

// Checks how a reference clip becomes the custom voice by writing WAV files into a temporary
// directory, loading them and examining the embedding left in the global slot. The slot, the reply
// buffer and the last error are shared state, so the fixture initialises the library before its
// tests and cleans it up after them, and tests copy the slot before loading again. The tests
// without the fixture need no initialised library: they call the audio loaders directly and
// compare a partial or piecewise reading with a whole one, bit for bit.
class Clone : public ::testing::Test {
protected:
    void SetUp() override { init("speaker_mean.onnx"); }
    void TearDown() override { kaltrane_cleanup(); }

    void init(const char *speaker) {
        // Cleaning up first lets a test call init() again midway. It also means that
        // kaltrane_cleanup() runs before anything was initialised, and twice in a row when a test
        // ends with its own call.
        kaltrane_cleanup();
        models.push_back(std::make_unique<temp_dir>());
        // A failed ASSERT returns from this helper only. Called from SetUp(), it makes GoogleTest
        // skip the test body; called in the middle of a test, it lets the test carry on.
        ASSERT_TRUE(init_with_models(models.back()->path(), "converter_echo.onnx", speaker));
    }

    std::string clip(const std::string &name, const std::vector<int16_t> &samples, int rate) {
        // A second clip of the same name in one test replaces the first, so use different names
        // when both files are needed at once.
        write_wav16(files.file(name), samples, 1, rate);
        return files.file(name);
    }

    // Returns a copy, so a snapshot taken before another load can still be compared with what the
    // slot holds afterwards.
    std::vector<float> custom() const { return std::vector<float>(g_custom_emb, g_custom_emb + EMBEDDING_DIM); }

    // One directory per init() call. They all stay until the fixture is destroyed, which is after
    // TearDown() has run kaltrane_cleanup().
    std::vector<std::unique_ptr<temp_dir>> models;
    temp_dir files;
};

}  // namespace

TEST_F(Clone, ShortestClipAndReport) {
    // The limit is 1024 samples at 22 050 Hz, or 46.44 ms, which the message rounds up to 47 ms.
    // One sample fewer has to fail and leave the slot empty.
    const std::string short_clip = clip("a.wav", noise16(1023, 2000), 22050);
    EXPECT_EQ(kaltrane_load_voice(short_clip.c_str(), nullptr), -1);
    EXPECT_STREQ(kaltrane_last_error(), "Reference clip too short for embedding (need at least 47 ms)");
    EXPECT_EQ(g_custom_loaded, 0);

    const std::string ok_clip = clip("b.wav", noise16(1024, 2000), 22050);
    const char *reply = nullptr;
    ASSERT_EQ(kaltrane_load_voice(ok_clip.c_str(), &reply), 0) << kaltrane_last_error();
    EXPECT_EQ(g_custom_loaded, 1);
    // The reply is the shared buffer itself and not a separate allocation, so nothing here frees
    // it.
    EXPECT_EQ(reply, reply_buffer());
    json j(reply);
    EXPECT_EQ(j.keys(), (std::vector<std::string>{"status", "voice", "reference_s", "reference_rate", "cloned"}));
    EXPECT_STREQ(yyjson_get_str(j.get("status")), "ok");
    EXPECT_STREQ(yyjson_get_str(j.get("voice")), "custom");
    EXPECT_TRUE(yyjson_is_real(j.get("reference_s")));
    // An exact comparison: the duration has to be the sample count divided by the rate in double
    // precision, without rounding for the report.
    EXPECT_EQ(yyjson_get_real(j.get("reference_s")), 1024 / 22050.0);
    EXPECT_TRUE(yyjson_is_real(j.get("reference_rate")));
    EXPECT_EQ(yyjson_get_real(j.get("reference_rate")), 22050.0);
    EXPECT_TRUE(yyjson_get_bool(j.get("cloned")));
}

TEST_F(Clone, EmbeddingIsTheSpeakerEncodersMeasure) {
    std::vector<int16_t> samples = noise16(8000, 5000, 3);
    const std::string path = clip("c.wav", samples, 22050);
    ASSERT_EQ(kaltrane_load_voice(path.c_str(), nullptr), 0) << kaltrane_last_error();
    std::vector<float> audio(samples.size());
    // The factor is 1/32768, which brings 16-bit samples to the range -1 to just under 1. Another
    // scale would shift every mean compared below.
    for (size_t i = 0; i < samples.size(); ++i) audio[i] = samples[i] * 3.0517578125e-05f;
    float *spec = nullptr;
    int frames = 0;
    ASSERT_EQ(qx_compute_spectrogram(audio.data(), static_cast<int>(audio.size()), &spec, &frames), 0);
    for (int k = 0; k < EMBEDDING_DIM; ++k) {
        double mean = 0;
        // The spectrogram is stored bin by bin, with all the frames of bin k side by side from k *
        // frames. With 10 frames, bin 2 takes entries 20 to 29.
        for (int t = 0; t < frames; ++t) mean += spec[k * frames + t];
        mean /= frames;
        // The tolerance is relative, one part in 10 000 of the mean, because the level can differ
        // widely from bin to bin.
        EXPECT_NEAR(g_custom_emb[k], mean, 1e-4 * mean) << k;
    }
    free(spec);
}

TEST_F(Clone, WithAnyWavTheClipIsReadAsTheConversionsReadIt) {
    // Files only the tolerant reader takes, each beside a plain 16-bit file of the very same
    // samples: "wav": "any" learns from them what the plain file teaches; the plain reading
    // (kaltrane_load_voice, the default and "strict") refuses them, keeping the custom voice.
    namespace wf = wav_fixture;
    const std::vector<int16_t> samples = noise16(6000, 6000, 11);
    std::vector<uint8_t> pcm8;
    std::vector<int16_t> pcm8_as_16;
    for (int16_t v : samples) {
        // 8-bit WAV samples are unsigned with 128 as their zero. The shift rounds down: -300
        // becomes -2, is stored as 126, and returns as -512 in the 16-bit twin. The twin is built
        // from the stored byte, since the original sample has lost its low bits.
        const int byte = (v >> 8) + 128;
        pcm8.push_back(static_cast<uint8_t>(byte));
        pcm8_as_16.push_back(static_cast<int16_t>((byte - 128) * 256));
    }
    wf::bytes extensible = wf::fmt_body(0xFFFE, 1, 22050, 16);
    // The size of the extension that follows: 2 bytes for the valid bits, 4 for the channel mask
    // and 16 for the GUID make 22.
    wf::put_u16(extensible, 22);
    wf::put_u16(extensible, 16);
    wf::put_u32(extensible, 4);
    const uint8_t pcm_guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    extensible.insert(extensible.end(), pcm_guid, pcm_guid + 16);
    // Each file comes with the samples that a plain 16-bit file needs in order to teach the same
    // voice.
    const struct {
        const char *name;
        wf::bytes file;
        std::vector<int16_t> plain;
    } cases[] = {
        {"8-bit", wf::wav(1, 1, 22050, 8, pcm8), pcm8_as_16},
        {"extensible", wf::riff({wf::chunk("fmt ", extensible), wf::chunk("data", wf::pcm16(samples))}), samples},
        {"data before fmt", wf::riff({wf::chunk("data", wf::pcm16(samples)), wf::fmt_chunk(1, 1, 22050, 16)}), samples},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kaltrane_load_voice(clip("plain.wav", c.plain, 22050).c_str(), nullptr), 0) << kaltrane_last_error();
        const std::vector<float> expected = custom();
        const std::string path = files.file("tolerant.wav");
        write_file(path, c.file);
        // Loading a different voice here makes the checks below meaningful. If the slot still held
        // the expected embedding, a refused load could not be told from one that quietly replaced
        // the voice, nor a successful load from one that did nothing.
        ASSERT_EQ(kaltrane_load_voice(clip("other.wav", noise16(6000, 3000, 5), 22050).c_str(), nullptr), 0);
        const std::vector<float> other = custom();
        ASSERT_NE(other, expected);
        // A null pointer, an empty string and an explicit "strict" must all behave alike.
        for (const char *options : {static_cast<const char *>(nullptr), "", R"({"wav":"strict"})"}) {
            EXPECT_EQ(kaltrane_load_voice_ex(path.c_str(), options, nullptr), -1) << (options ? options : "null");
            // rfind() with position 0 can match only at the start, so this tests the prefix and
            // leaves the reader's own reason free to vary.
            EXPECT_EQ(std::string(kaltrane_last_error()).rfind("Failed to read reference clip: ", 0), 0u) << kaltrane_last_error();
            EXPECT_EQ(custom(), other);
        }
        EXPECT_EQ(kaltrane_load_voice(path.c_str(), nullptr), -1);
        const char *reply = nullptr;
        ASSERT_EQ(kaltrane_load_voice_ex(path.c_str(), R"({"wav":"any"})", &reply), 0) << kaltrane_last_error();
        EXPECT_EQ(custom(), expected);
        EXPECT_EQ(yyjson_get_real(json(reply).get("reference_rate")), 22050.0);
    }
    // Options outside their rule, and the gates of kaltrane_load_voice, change nothing.
    const std::vector<float> before = custom();
    const std::string plain = clip("plain.wav", samples, 22050);
    // In turn: a value that is not accepted, a member that does not belong to this call, an array
    // in place of an object, broken JSON, and a repeated member that is refused even though both
    // values agree.
    for (const char *options : {R"({"wav":"all"})", R"({"segment_s":5})", "[]", "{", R"({"wav":"any","wav":"any"})"}) {
        EXPECT_EQ(kaltrane_load_voice_ex(plain.c_str(), options, nullptr), -1) << options;
        EXPECT_EQ(std::string(kaltrane_last_error()).rfind("Invalid options: ", 0), 0u) << kaltrane_last_error();
    }
    // The options are valid here, so the refusal can come only from the empty path.
    EXPECT_EQ(kaltrane_load_voice_ex("", R"({"wav":"any"})", nullptr), -1);
    EXPECT_STREQ(kaltrane_last_error(), "wav_path is NULL or empty");
    EXPECT_EQ(kaltrane_load_voice_ex(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(custom(), before);
}

TEST_F(Clone, OnlyTheFirstThirtySecondsCount) {
    // 30 s of quiet noise, then 30 s of loud noise: the embedding is that of the quiet part.
    std::vector<int16_t> samples = noise16(661500, 2000, 4);
    const std::string first_half = clip("first.wav", samples, 22050);
    ASSERT_EQ(kaltrane_load_voice(first_half.c_str(), nullptr), 0) << kaltrane_last_error();
    const std::vector<float> quiet = custom();
    const std::vector<int16_t> loud = noise16(661500, 20000);
    samples.insert(samples.end(), loud.begin(), loud.end());
    const std::string path = clip("long.wav", samples, 22050);
    const char *reply = nullptr;
    ASSERT_EQ(kaltrane_load_voice(path.c_str(), &reply), 0) << kaltrane_last_error();
    json j(reply);
    // The report gives the length that was used, 661 500 / 22 050 = 30 s, and not the 60 s of the
    // file.
    EXPECT_EQ(yyjson_get_real(j.get("reference_s")), 30.0);
    // Equality is exact, so not even the last frame of the measured part may reach into the loud
    // samples.
    EXPECT_EQ(custom(), quiet);
}

// A clip with no frame above -60 dBFS RMS holds no voice: cloning it is refused and the voice
// learnt before stays. Whatever precedes the floor in a longer clip does not rescue the part
// that is used, and one audible frame is enough.
// The function with options refuses a clip that holds no voice; kaltrane_load_voice learns
// whatever the speaker encoder makes of it, as of any clip.
TEST_F(Clone, SilentClipsAreRefusedWithOptionsAndLearntWithout) {
    const std::string voice = clip("voice.wav", noise16(8000, 9000, 5), 22050);
    ASSERT_EQ(kaltrane_load_voice(voice.c_str(), nullptr), 0) << kaltrane_last_error();
    const std::vector<float> learnt = custom();
    auto noise_at = [](size_t count, double rms_dbfs, unsigned seed) {
        // noise16 is uniform: its RMS is the peak over sqrt(3).
        return noise16(count, static_cast<int>(std::lrint(32768.0 * std::sqrt(3.0) * std::pow(10.0, rms_dbfs / 20))), seed);
    };
    // The zeros fill exactly the 30 s that count, so the loud second after them must not influence
    // the verdict.
    std::vector<int16_t> silent_then_loud(661500, 0);
    const std::vector<int16_t> loud = noise16(22050, 20000);
    silent_then_loud.insert(silent_then_loud.end(), loud.begin(), loud.end());
    std::vector<int16_t> one_click(22050, 0);
    // Even averaged over the whole second, this single sample gives an RMS of 16000 / sqrt(22050),
    // about 108 steps, which is above the floor of 32.8.
    one_click[11000] = 16000;
    const struct {
        const char *what;
        std::vector<int16_t> samples;
        int rate;
        bool silent;
    } cases[] = {
        {"one second of zeros", std::vector<int16_t>(22050, 0), 22050, true},
        {"the shortest clip of zeros", std::vector<int16_t>(1024, 0), 22050, true},
        {"zeros at 48 kHz", std::vector<int16_t>(48000, 0), 48000, true},
        {"dither of one step", noise16(22050, 1, 6), 22050, true},
        {"hiss at -66 dBFS", noise_at(22050, -66, 7), 22050, true},
        {"30 s of zeros, then noise", silent_then_loud, 22050, true},
        {"hiss at -54 dBFS", noise_at(22050, -54, 8), 22050, false},
        {"one click in silence", one_click, 22050, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = clip("case.wav", c.samples, c.rate);
        // Both markers are set afresh for each case: the text shows whether the shared buffer was
        // written, the pointer whether the caller's variable was.
        strcpy(reply_buffer(), "previous");
        const char *reply = "untouched";
        if (c.silent) {
            EXPECT_EQ(kaltrane_load_voice_ex(path.c_str(), nullptr, &reply), -1);
            EXPECT_STREQ(kaltrane_last_error(), "Reference audio is silent");
            EXPECT_STREQ(reply, "untouched");
            EXPECT_STREQ(reply_buffer(), "previous");
            EXPECT_EQ(custom(), learnt);
        } else {
            EXPECT_EQ(kaltrane_load_voice_ex(path.c_str(), nullptr, &reply), 0) << kaltrane_last_error();
            EXPECT_NE(custom(), learnt);
            // Puts the first voice back, so that the checks after the branch start from the same
            // slot content whichever way the case went.
            ASSERT_EQ(kaltrane_load_voice(voice.c_str(), nullptr), 0) << kaltrane_last_error();
        }
        EXPECT_EQ(g_custom_loaded, 1);
        // A successful load must leave the last error alone. The marker would be lost if the call
        // cleared or rewrote it.
        set_error(KALTRANE_OK, "%s", "before");
        EXPECT_EQ(kaltrane_load_voice(path.c_str(), nullptr), 0) << kaltrane_last_error();
        EXPECT_STREQ(kaltrane_last_error(), "before");
        // The plain function has replaced the voice even for the silent cases, so the next line
        // must restore it before another round compares against it.
        EXPECT_NE(custom(), learnt);
        ASSERT_EQ(kaltrane_load_voice(voice.c_str(), nullptr), 0) << kaltrane_last_error();
    }
}

TEST_F(Clone, OtherRatesAreResampledFirst) {
    const std::string path = clip("48k.wav", noise16(48000, 3000), 48000);
    const char *reply = nullptr;
    ASSERT_EQ(kaltrane_load_voice(path.c_str(), &reply), 0) << kaltrane_last_error();
    json j(reply);
    EXPECT_EQ(yyjson_get_real(j.get("reference_rate")), 48000.0);
    // 48 000 samples at 48 kHz become 22 050, so the duration is 1 s. Dividing the file's own
    // sample count by the model's rate would give about 2.18 s instead.
    EXPECT_EQ(yyjson_get_real(j.get("reference_s")), 22050 / 22050.0);
}

TEST_F(Clone, LifecycleOfTheCustomSlot) {
    const std::string first = clip("1.wav", noise16(4096, 1000, 1), 22050);
    const std::string second = clip("2.wav", noise16(4096, 9000, 2), 22050);
    ASSERT_EQ(kaltrane_load_voice(first.c_str(), nullptr), 0);
    const std::vector<float> one = custom();
    ASSERT_EQ(kaltrane_load_voice(second.c_str(), nullptr), 0);
    const std::vector<float> two = custom();
    EXPECT_NE(one, two);
    // The lookup returns the address of the slot and not a copy, so a later load changes what an
    // earlier caller's pointer shows.
    EXPECT_EQ(get_voice_embedding("custom"), g_custom_emb);

    // Failures keep the voice in place.
    strcpy(reply_buffer(), "previous");
    const char *reply = "untouched";
    struct { const char *path; std::string message; } failures[] = {
        {nullptr, "wav_path is NULL or empty"},
        {"", "wav_path is NULL or empty"},
        {"/nonexistent.wav", "Failed to read reference clip: Failed to open input file: /nonexistent.wav"},
    };
    for (const auto &f : failures) {
        EXPECT_EQ(kaltrane_load_voice(f.path, &reply), -1);
        EXPECT_EQ(kaltrane_last_error(), f.message);
    }
    // Checked once after the loop, because no failure may write the reply, whichever of them comes
    // last.
    EXPECT_STREQ(reply, "untouched");
    EXPECT_STREQ(reply_buffer(), "previous");
    EXPECT_EQ(custom(), two);
    EXPECT_EQ(g_custom_loaded, 1);

    // Cleanup and a new init empty the slot.
    init("speaker_mean.onnx");
    EXPECT_EQ(g_custom_loaded, 0);
    // With the slot empty, "custom" is still a usable name: it falls back to the first entry of
    // the voice table.
    EXPECT_EQ(get_voice_embedding("custom"), g_voices[0].embedding);
    kaltrane_cleanup();
    // The clip is the one that loaded at the start of the test, so the missing initialisation is
    // the only reason left to refuse it.
    EXPECT_EQ(kaltrane_load_voice(first.c_str(), nullptr), -1);
    EXPECT_STREQ(kaltrane_last_error(), "kaltrane is not initialized");
}

TEST(CloneInput, OnlyWhatThirtySecondsNeedIsResampledToTheSameBits) {
    // A long clip is resampled only as far as its first 661 500 samples at 22 050 Hz reach (plus
    // the kernel's taps): those come out exactly as from the whole clip, at every kind of rate.
    constexpr int NEEDED = 661500;
    temp_dir files;
    for (qx_wav_mode mode : {QX_WAV_STRICT, QX_WAV_ANY}) {
        for (int rate : {1000, 8000, 11025, 22050, 44100, 48000, 96000}) {
            SCOPED_TRACE(std::to_string(rate) + (mode == QX_WAV_STRICT ? " strict" : " any"));
            // One second more than is needed, so that a partial reading has something to leave out
            // at each rate.
            const size_t frames = static_cast<size_t>(rate) * 31;
            const std::string path = files.file("clip.wav");
            write_wav16(path, noise16(frames, 12000, static_cast<unsigned>(rate)), 1, rate);
            char err[512] = "";
            model_audio part;
            ASSERT_EQ(load_model_audio(path.c_str(), &part, mode, err, sizeof err, NEEDED), MODEL_AUDIO_OK) << err;
            model_audio whole;
            ASSERT_EQ(load_model_audio(path.c_str(), &whole, mode, err, sizeof err), MODEL_AUDIO_OK) << err;
            // The partial result may run past the needed count, but only the first 661 500 samples
            // are promised to match.
            ASSERT_GE(part.count, NEEDED);
            ASSERT_LE(part.count, whole.count);
            // The reading stopped too, not only the resampling.
            EXPECT_LT(part.record.num_frames, whole.record.num_frames);
            EXPECT_EQ(memcmp(part.samples, whole.samples, sizeof(float) * NEEDED), 0);
        }
    }
}

TEST(CloneInput, ASparseGibibyteClipIsReadOnlyAsFarAsThirtySeconds) {
    // 1 GiB of 16-bit data that takes no room on the disk: read whole, it would take 3 GB of
    // memory for raw bytes and samples to use 30 s of it.
    temp_dir files;
    for (qx_wav_mode mode : {QX_WAV_STRICT, QX_WAV_ANY}) {
        for (int rate : {22050, 48000}) {
            SCOPED_TRACE(std::to_string(rate) + (mode == QX_WAV_STRICT ? " strict" : " any"));
            const std::string path = files.file("sparse.wav");
            write_wav16(path, noise16(4096, 12000), 1, rate);
            std::vector<uint8_t> header = read_file(path);
            // Keeps the 44 header bytes of a small valid file: 12 for RIFF, 24 for the fmt chunk
            // and 8 for the head of the data chunk.
            header.resize(44);
            const uint32_t data = 1u << 30;
            for (int k = 0; k < 4; ++k) {
                // Both sizes are little-endian. The RIFF size counts all that follows its own
                // field, so it is the data plus 36: bytes 24 00 00 40 in hex, against 00 00 00 40
                // for the data size at offset 40.
                header[4 + static_cast<size_t>(k)] = static_cast<uint8_t>((data + 36) >> (8 * k));
                header[40 + static_cast<size_t>(k)] = static_cast<uint8_t>(data >> (8 * k));
            }
            write_file(path, header);
            // Extending a file this way leaves a hole that reads as zeros. It must follow
            // write_file(), which puts only the header in place.
            ASSERT_EQ(truncate(path.c_str(), 44 + static_cast<off_t>(data)), 0);
            char err[512] = "";
            model_audio clip;
            ASSERT_EQ(load_model_audio(path.c_str(), &clip, mode, err, sizeof err, 661500), MODEL_AUDIO_OK) << err;
            EXPECT_GE(clip.count, 661500);
            // The file holds 2^29 frames. A limit of 31 s, 683 550 frames at 22 050 Hz, proves
            // that the reader stopped early.
            EXPECT_LT(clip.record.num_frames, rate * 31);
        }
    }
}

TEST(CloneInput, ConversionInputIsResampledOnlyPieceByPiece) {
    // The conversions load a long file at another rate lazily: nothing is resampled at once, and
    // any piece made on request is that piece of the whole resampling, to the bit. A short one
    // is held whole at 22 050 Hz after its first pass, with the same samples.
    temp_dir files;
    for (int held_max : {0, HELD_MAX_SAMPLES}) {
        // A limit of 0 forces the piecewise path even for these three-second files. The old limit
        // returns when the scope ends.
        const kt_test::scoped_value held(g_held_max_samples, held_max);
        for (int rate : {1000, 16000, 48000}) {
            SCOPED_TRACE(std::to_string(rate) + (held_max ? " held" : " in pieces"));
            const std::string path = files.file("in.wav");
            write_wav16(path, noise16(static_cast<size_t>(rate) * 3, 12000, static_cast<unsigned>(rate)), 1, rate);
            model_audio lazy;
            ASSERT_EQ(load_conversion_input(path.c_str(), &lazy, QX_WAV_STRICT), 0) << error_text();
            // Exactly one of the two is set: samples when the audio is held whole, source when it
            // is still to be resampled on request.
            EXPECT_EQ(lazy.samples != nullptr, held_max > 0);
            EXPECT_EQ(lazy.source == nullptr, held_max > 0);
            char err[512] = "";
            model_audio whole;
            ASSERT_EQ(load_model_audio(path.c_str(), &whole, QX_WAV_STRICT, err, sizeof err), MODEL_AUDIO_OK) << err;
            ASSERT_EQ(lazy.count, whole.count);
            const model_view view = lazy.view();
            // Pieces from the very start, one sample in, the middle and the exact end, where the
            // resampling kernel meets different borders.
            for (int first : {0, 1, 12345, whole.count - 5000}) {
                std::vector<float> piece(5000);
                ASSERT_EQ(view.read(first, 5000, piece.data()), 0) << error_text();
                EXPECT_EQ(memcmp(piece.data(), whole.samples + first, sizeof(float) * piece.size()), 0) << first;
            }
            // One sample past the end. The buffer is null, so the range has to be checked before
            // anything is written.
            EXPECT_EQ(view.read(whole.count - 10, 11, nullptr), -1);
            // Called in both modes, so it must also succeed on audio that is already held whole.
            ASSERT_EQ(lazy.materialize(), 0);
            EXPECT_EQ(memcmp(lazy.samples, whole.samples, sizeof(float) * static_cast<size_t>(whole.count)), 0);
        }
    }
}
