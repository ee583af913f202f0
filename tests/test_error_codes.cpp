// The code beside the last error: one row per kind of failure (and per family of messages that
// shares a kind), each provoked through the call a host makes, with the code it must leave and
// the start of its message. The messages themselves are pinned by the tests of each call; here
// they only show that the code belongs to the text written with it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "kaltrane.h"
#include "pipeline.h"
#include "qx_message.h"
#include "sizes.h"
#include "state.h"
#include "testutil.h"
#include "wav.h"

using namespace kt;

using namespace kt_test;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer ends the process when an allocation fails; the library's own answer to one is
// what AnAllocationThatFailsIsOutOfMemory tests, so here malloc returns null as it does without.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// What a row's call may need: a models folder with the echo converter (initialised unless the
// row asks for none) and a folder for its files.
struct fixture {
    temp_dir models, files;
    std::string wav(int samples = 4096, int rate = 22050) const { return noise_wav(files, samples, rate); }
};

enum class setup { none, initialised };

struct error_case {
    std::string name;
    setup before;
    std::function<int(fixture &)> provoke;  // the failing call's result
    kaltrane_error code;
    const char *prefix;  // how the message starts
};

// What gtest prints for a row: its name, not its bytes.
void PrintTo(const error_case &c, std::ostream *os) { *os << c.name; }

int convert(const std::string &in, const std::string &out, const char *voice = "deep", const char *options = nullptr,
            kaltrane_progress_fn progress = nullptr) {
    return kaltrane_convert_file_ex(in.c_str(), out.c_str(), voice, options, progress, nullptr, nullptr);
}

int cancel_at_once(double, void *) { return 1; }

// call's result while a DSP stream runs (0, which no row expects, when the stream cannot start).
int during_dsp_stream(const std::function<int()> &call) {
    if (kaltrane_rt_start("deep", "{\"mode\":\"dsp\"}") != 0) return 0;
    const int rc = call();
    kaltrane_rt_stop(nullptr);
    return rc;
}

// A WAV header (8-bit mono, 8 kHz) whose data runs to the end of a sparse file of more than
// INT_MAX bytes: more frames than a count holds, and no room taken on the disk.
std::string sparse_8bit_wav(const fixture &f) {
    const std::string path = f.files.file("huge.wav");
    std::vector<uint8_t> header = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E',
                                   'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1F, 0, 0,
                                   0x40, 0x1F, 0, 0, 1, 0, 8, 0, 'd', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF};
    write_file(path, header);
    EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(1) << 31 | 4096), 0);
    return path;
}

// A 16-bit mono WAV header at 44.1 kHz that declares 200 bytes of data, in a file that ends
// with the header: the file holds no frame.
std::string cut_before_first_frame(const fixture &f) {
    const std::string path = f.files.file("cut.wav");
    write_file(path, {'R', 'I', 'F', 'F', 236, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                      0x44, 0xAC, 0, 0, 0x88, 0x58, 0x01, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 200, 0, 0, 0});
    return path;
}

// Memory the process has mapped, in bytes (the first field of /proc/self/statm, in pages).
long long mapped_bytes() {
    long long pages = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%lld", &pages) != 1) pages = 0;
        fclose(f);
    }
    return pages * sysconf(_SC_PAGESIZE);
}

// kaltrane_convert_samples on input with a fault in it, which the library copies to silence it,
// in a child whose address space has no room left for the copy: the child's result as
// "<code> <message>".
std::string convert_samples_without_memory() {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const int count = 32 * 1024 * 1024;
        std::vector<float> in(static_cast<size_t>(count), 0.0f);
        in[1] = std::numeric_limits<float>::quiet_NaN();
        const rlim_t room = static_cast<rlim_t>(mapped_bytes() + 64ll * 1024 * 1024);
        const rlimit limit{room, room};
        float *out = nullptr;
        int out_count = 0;
        std::string result = "setrlimit failed";
        if (setrlimit(RLIMIT_AS, &limit) == 0 &&
            kaltrane_convert_samples(in.data(), count, 22050, "deep", nullptr, &out, &out_count, nullptr) == -1)
            result = std::to_string(kaltrane_last_error_code()) + " " + kaltrane_last_error();
        if (::write(fds[1], result.data(), result.size()) < 0) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "the child failed";
}

std::vector<error_case> cases() {
    return {
        {"NotInitialised", setup::none, [](fixture &) { return kaltrane_voices(nullptr); },
         KALTRANE_ERR_NOT_INITIALISED, "kaltrane is not initialized"},
        {"NotInitialisedClone", setup::none,
         [](fixture &f) { return kaltrane_load_voice(f.wav().c_str(), nullptr); }, KALTRANE_ERR_NOT_INITIALISED,
         "kaltrane is not initialized"},
        {"BadArgumentOptions", setup::initialised,
         [](fixture &f) { return convert(f.wav(), f.files.file("o.wav"), "deep", "{\"segment_s\":1}"); },
         KALTRANE_ERR_BAD_ARGUMENT, "Invalid options: "},
        {"BadArgumentCloneOptions", setup::initialised,
         [](fixture &f) { return kaltrane_load_voice_ex(f.wav().c_str(), "{\"wav\":\"all\"}", nullptr); },
         KALTRANE_ERR_BAD_ARGUMENT, "Invalid options: "},
        {"BadArgumentNullModelsFolder", setup::none, [](fixture &) { return kaltrane_init(nullptr, nullptr); },
         KALTRANE_ERR_BAD_ARGUMENT, "models_dir is NULL or empty"},
        {"BadArgumentSampleRate", setup::initialised,
         [](fixture &) {
             const float in[4] = {};
             float *out = nullptr;
             int n = 0;
             return kaltrane_convert_samples(in, 4, 999, nullptr, nullptr, &out, &n, nullptr);
         },
         KALTRANE_ERR_BAD_ARGUMENT, "Invalid sample rate: 999 Hz"},
        {"BadArgumentVoiceName", setup::initialised,
         [](fixture &f) { return kaltrane_save_voice(f.files.path().c_str(), "a/b", nullptr); },
         KALTRANE_ERR_BAD_ARGUMENT, "Invalid voice name \"a/b\": "},
        {"UnknownVoice", setup::initialised,
         [](fixture &f) { return convert(f.wav(), f.files.file("o.wav"), "nobody", "{\"strict_voice\":true}"); },
         KALTRANE_ERR_UNKNOWN_VOICE, "Unknown voice: nobody (known: "},
        {"UnknownVoiceCustomStream", setup::initialised, [](fixture &) { return kaltrane_rt_start("custom", nullptr); },
         KALTRANE_ERR_UNKNOWN_VOICE, "Custom voice selected but no reference audio loaded"},
        {"UnknownVoiceNothingToSave", setup::initialised,
         [](fixture &f) { return kaltrane_save_voice(f.files.path().c_str(), "me", nullptr); },
         KALTRANE_ERR_UNKNOWN_VOICE, "No custom voice to save: "},
        {"NotFoundInput", setup::initialised,
         [](fixture &f) { return convert(f.files.file("missing.wav"), f.files.file("o.wav")); },
         KALTRANE_ERR_NOT_FOUND, "WAV read failed: Failed to open input file: "},
        {"NotFoundClip", setup::initialised,
         [](fixture &f) { return kaltrane_load_voice(f.files.file("no/such/clip.wav").c_str(), nullptr); },
         KALTRANE_ERR_NOT_FOUND, "Failed to read reference clip: Failed to open input file: "},
        {"NotFoundModelsFolder", setup::none,
         [](fixture &f) { return kaltrane_init(f.files.file("nowhere").c_str(), nullptr); }, KALTRANE_ERR_NOT_FOUND,
         "CreateSession: "},
        {"UnsupportedFormatNotWav", setup::initialised,
         [](fixture &f) {
             write_file(f.files.file("text.wav"), {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o', '\n', ' ', ' '});
             return convert(f.files.file("text.wav"), f.files.file("o.wav"));
         },
         KALTRANE_ERR_UNSUPPORTED_FORMAT, "WAV read failed: Not a valid RIFF/WAVE file"},
        {"UnsupportedFormatClipOfAnyFormat", setup::initialised,
         [](fixture &f) {
             write_file(f.files.file("text.flac"), {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o', '\n', ' ', ' '});
             return kaltrane_load_voice_ex(f.files.file("text.flac").c_str(), "{\"wav\":\"any\"}", nullptr);
         },
         KALTRANE_ERR_UNSUPPORTED_FORMAT, "Failed to read reference clip: Not a valid RIFF/WAVE file, nor FLAC"},
        {"UnsupportedFormatRate", setup::initialised,
         [](fixture &f) {
             // 100 s at 500 Hz: 4.4 M samples at 22 050 Hz, beyond what a rate so low is taken for.
             return kaltrane_convert_file(f.wav(50000, 500).c_str(), f.files.file("o.wav").c_str(), "deep", nullptr);
         },
         KALTRANE_ERR_UNSUPPORTED_FORMAT, "WAV read failed: Unsupported sample rate: 500 Hz"},
        {"UnsupportedFormatZeroRatePlain", setup::initialised,
         [](fixture &f) {
             // kaltrane_convert_file names the step that failed, not the file; the code names the file.
             return kaltrane_convert_file(f.wav(4096, 0).c_str(), f.files.file("o.wav").c_str(), "deep", nullptr);
         },
         KALTRANE_ERR_UNSUPPORTED_FORMAT, "Resampling to 22050 Hz failed"},
        {"UnsupportedFormatZeroRateClip", setup::initialised,
         [](fixture &f) { return kaltrane_load_voice(f.wav(4096, 0).c_str(), nullptr); },
         KALTRANE_ERR_UNSUPPORTED_FORMAT, "Failed to resample reference clip to 22050 Hz"},
        {"TooShortConversion", setup::initialised,
         [](fixture &f) { return convert(f.wav(100), f.files.file("o.wav")); }, KALTRANE_ERR_TOO_SHORT,
         "Input too short for conversion: "},
        {"TooShortPlainConversion", setup::initialised,
         [](fixture &f) {
             return kaltrane_convert_file(f.wav(100).c_str(), f.files.file("o.wav").c_str(), "deep", nullptr);
         },
         KALTRANE_ERR_TOO_SHORT, "Invalid inference parameters"},
        {"TooShortCutBeforeItsFirstFrame", setup::initialised,
         [](fixture &f) {
             return kaltrane_convert_file(cut_before_first_frame(f).c_str(), f.files.file("o.wav").c_str(), "deep", nullptr);
         },
         KALTRANE_ERR_TOO_SHORT, "Resampling to 22050 Hz failed"},
        {"TooShortClip", setup::initialised,
         [](fixture &f) { return kaltrane_load_voice(f.wav(100).c_str(), nullptr); }, KALTRANE_ERR_TOO_SHORT,
         "Reference clip too short for embedding"},
        {"TooLong", setup::initialised,
         [](fixture &f) { return convert(sparse_8bit_wav(f), f.files.file("o.wav"), "deep", "{\"wav\":\"any\"}"); },
         KALTRANE_ERR_TOO_LONG, "WAV read failed: WAV data too long: "},
        {"Silent", setup::initialised,
         [](fixture &f) {
             write_wav16(f.files.file("silence.wav"), std::vector<int16_t>(8192, 0), 1, 22050);
             return kaltrane_load_voice_ex(f.files.file("silence.wav").c_str(), nullptr, nullptr);
         },
         KALTRANE_ERR_SILENT, "Reference audio is silent"},
        {"Cancelled", setup::initialised,
         [](fixture &f) { return convert(f.wav(), f.files.file("o.wav"), "deep", nullptr, cancel_at_once); },
         KALTRANE_ERR_CANCELLED, "Cancelled"},
        {"ModelFailureNoModels", setup::none,
         [](fixture &f) { return kaltrane_init(f.files.path().c_str(), nullptr); }, KALTRANE_ERR_MODEL_FAILURE,
         "CreateSession: "},
        {"ModelFailureAtRunTime", setup::none,
         [](fixture &f) {
             make_models_dir(f.models.path(), "converter_int.onnx", "speaker_mean.onnx");
             if (kaltrane_init(f.models.path().c_str(), nullptr) != 0) return 0;
             return convert(f.wav(), f.files.file("o.wav"));
         },
         KALTRANE_ERR_MODEL_FAILURE, "Converter output is not float32"},
        {"ReadNotARegularFile", setup::initialised,
         [](fixture &f) {
             mkdir(f.files.file("folder.wav").c_str(), 0700);
             return convert(f.files.file("folder.wav"), f.files.file("o.wav"));
         },
         KALTRANE_ERR_READ, "WAV read failed: Not a regular file: "},
        {"WriteIntoMissingFolder", setup::initialised,
         [](fixture &f) { return convert(f.wav(), f.files.file("no/such/o.wav")); }, KALTRANE_ERR_WRITE,
         "WAV write failed: "},
        {"WriteVoiceIntoMissingFolder", setup::initialised,
         [](fixture &f) {
             if (kaltrane_load_voice(f.wav().c_str(), nullptr) != 0) return 0;
             return kaltrane_save_voice(f.files.file("nowhere").c_str(), "me", nullptr);
         },
         KALTRANE_ERR_WRITE, "Cannot write voice file "},
        {"BusyStreamRunning", setup::initialised,
         [](fixture &) { return during_dsp_stream([] { return kaltrane_rt_start("deep", "{\"mode\":\"dsp\"}"); }); },
         KALTRANE_ERR_BUSY, "Real-time streaming is already running"},
        {"ChangeWithNoStream", setup::initialised,
         [](fixture &) { return kaltrane_rt_set("{\"bypass\":true}"); }, KALTRANE_ERR_NOT_RUNNING,
         "Real-time streaming is not running"},
        {"ChangeOfUnknownKey", setup::initialised,
         [](fixture &) { return during_dsp_stream([] { return kaltrane_rt_set("{\"bypas\":true}"); }); },
         KALTRANE_ERR_BAD_ARGUMENT, "Unknown stream change \"bypas\""},
        {"ChangeToUnknownVoice", setup::initialised,
         [](fixture &) { return during_dsp_stream([] { return kaltrane_rt_set("{\"voice\":\"nope\"}"); }); },
         KALTRANE_ERR_UNKNOWN_VOICE, "Unknown voice: nope"},
        {"InternalPipelineArguments", setup::initialised,
         [](fixture &) {
             // No target voice: a caller inside the library that broke the pipeline's contract,
             // which is no fault of the input (the same call on too short an input is one).
             std::vector<float> audio(4096, 0.1f);
             float *out = nullptr;
             int n = 0;
             return convert_voice(audio.data(), static_cast<int>(audio.size()), nullptr, &out, &n);
         },
         KALTRANE_ERR_INTERNAL, "Invalid inference parameters"},
    };
}

class ErrorCodes : public ::testing::TestWithParam<error_case> {
protected:
    void TearDown() override { kaltrane_cleanup(); }
};

}  // namespace

TEST_P(ErrorCodes, TheFailureLeavesItsCodeBesideItsMessage) {
    const error_case &c = GetParam();
    fixture f;
    if (c.before == setup::initialised) {
        ASSERT_TRUE(init_with_models(f.models.path(), "converter_echo.onnx", "speaker_mean.onnx"));
    }
    // Each case runs in a process of its own: nothing has failed in it yet.
    EXPECT_EQ(kaltrane_last_error_code(), KALTRANE_OK);
    ASSERT_EQ(c.provoke(f), -1) << error_text();
    EXPECT_EQ(kaltrane_last_error_code(), c.code) << error_text();
    EXPECT_EQ(error_text().rfind(c.prefix, 0), 0u) << error_text();
}

INSTANTIATE_TEST_SUITE_P(Families, ErrorCodes, ::testing::ValuesIn(cases()), case_name());

TEST(ErrorCodesMemory, AnAllocationThatFailsIsOutOfMemory) {
    temp_dir models;
    ASSERT_TRUE(init_with_models(models.path(), "converter_echo.onnx", "speaker_mean.onnx"));
    EXPECT_EQ(convert_samples_without_memory(),
              std::to_string(KALTRANE_ERR_OUT_OF_MEMORY) + " Memory allocation failed for 33554432 samples");
    kaltrane_cleanup();
}

TEST(ErrorCodesLifetime, ASuccessKeepsTheCodeAsItKeepsTheText) {
    temp_dir models, files;
    ASSERT_TRUE(init_with_models(models.path(), "converter_echo.onnx", "speaker_mean.onnx"));
    const std::string in = noise_wav(files, 4096, 22050);
    ASSERT_EQ(convert(files.file("missing.wav"), files.file("o.wav")), -1);
    const std::string text = error_text();
    ASSERT_EQ(kaltrane_last_error_code(), KALTRANE_ERR_NOT_FOUND);
    ASSERT_EQ(convert(in, files.file("o.wav")), 0) << error_text();
    EXPECT_EQ(kaltrane_last_error_code(), KALTRANE_ERR_NOT_FOUND);
    EXPECT_EQ(error_text(), text);
    // The next failure replaces both, whatever the kind before.
    ASSERT_EQ(convert(in, files.file("o.wav"), "nobody", "{\"strict_voice\":true}"), -1);
    EXPECT_EQ(kaltrane_last_error_code(), KALTRANE_ERR_UNKNOWN_VOICE);
    kaltrane_cleanup();
}

TEST(ErrorCodesLifetime, AFailingStreamChunkSetsTheCodeFromTheWorker) {
    // The worker writes the process-wide message of a chunk that fails, and the code with it.
    temp_dir models;
    ASSERT_TRUE(init_with_models(models.path(), "converter_int.onnx", "speaker_mean.onnx"));
    ASSERT_EQ(kaltrane_rt_start("deep", nullptr), 0) << error_text();
    const std::vector<int16_t> input = noise16(3200, 8000);
    ASSERT_EQ(kaltrane_rt_write(input.data(), static_cast<int>(input.size())), 0);
    EXPECT_TRUE(eventually([] { return kaltrane_last_error_code() == KALTRANE_ERR_MODEL_FAILURE; }));
    kaltrane_rt_stop(nullptr);
    EXPECT_EQ(error_text(), "Converter output is not float32");
    kaltrane_cleanup();
}

TEST(ErrorCodesReader, EveryFailingReadNamesItsKind) {
    // A valid file cut at every length and with every header byte set to 0 and to 255, in the
    // three reading modes, read whole and as the conversions' piecewise source: whichever check
    // refuses it, the failure leaves a kind (the library would otherwise report the kind of an
    // earlier failure beside this one's message).
    temp_dir files;
    const std::string valid = files.file("valid.wav");
    write_wav16(valid, noise16(64, 3000), 2, 16000);
    const std::vector<uint8_t> whole = read_file(valid);
    std::vector<std::vector<uint8_t>> variants;
    for (size_t n = 0; n < whole.size(); ++n) variants.emplace_back(whole.begin(), whole.begin() + static_cast<long>(n));
    for (size_t at = 0; at < 44; ++at) {
        for (uint8_t value : {uint8_t{0}, uint8_t{255}}) {
            variants.push_back(whole);
            variants.back()[at] = value;
        }
    }
    const std::string path = files.file("variant.wav");
    int failures = 0;
    for (size_t v = 0; v < variants.size(); ++v) {
        write_file(path, variants[v]);
        for (qx_wav_mode mode : {QX_WAV_STRICT, QX_WAV_ANY, QX_AUDIO_ANY}) {
            // The conversions' way in: the file opened as a source and read through once. It
            // refuses what the whole read refuses, in the same words and with the same kind.
            qx_fault = static_cast<qx_fault_kind>(0);
            char source_err[256] = "";
            qx_audio_source *source = qx_audio_open(path.c_str(), mode, nullptr, source_err, sizeof source_err);
            const bool source_ok = source && qx_audio_scan(source, nullptr, nullptr, source_err, sizeof source_err) >= 0;
            qx_audio_close(source);
            const qx_fault_kind source_kind = qx_fault;

            qx_fault = static_cast<qx_fault_kind>(0);  // no kind
            qx_wav_t record{};
            char err[256] = "";
            if (qx_wav_read_mode(path.c_str(), &record, mode, nullptr, err, sizeof err) == 0) {
                qx_wav_free(&record);
                EXPECT_TRUE(source_ok) << "variant " << v << ", mode " << mode << ": " << source_err;
                continue;
            }
            ++failures;
            EXPECT_NE(static_cast<int>(qx_fault), 0) << "variant " << v << ", mode " << mode << ": " << err;
            EXPECT_NE(error_code_of(qx_fault), KALTRANE_ERR_INTERNAL) << err;
            EXPECT_FALSE(source_ok) << "variant " << v << ", mode " << mode << ": " << err;
            EXPECT_STREQ(source_err, err) << "variant " << v << ", mode " << mode;
            EXPECT_EQ(source_kind, qx_fault) << "variant " << v << ", mode " << mode << ": " << err;
        }
    }
    // The sweep reaches the readers' refusals, not only their successes.
    EXPECT_GT(failures, 100);
}
