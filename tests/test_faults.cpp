// Fault injection through the public functions: truncated models, outputs that cannot be
// written, WAV headers whose sizes lie, absurd sample rates, and a thousand rounds of init and
// cleanup (models that load but break at run time are test_broken_models.cpp's). Every failure
// must end in its message with nothing left behind: no reply, no stray output file, no open
// descriptor, no thread, no memory (LeakSanitizer checks the last in the ASan build).
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kaltrane.h"
#include "runtime.h"
#include "state.h"
#include "testutil.h"
#include "wav_fixture.h"

using namespace kt;

using namespace kt_test;
using namespace wav_fixture;

namespace {

// 16-bit mono samples of deterministic noise, as WAV data bytes.
bytes noise_data(size_t count) { return pcm16(noise16(count, 3000)); }

class Faults : public ::testing::Test {
protected:
    void TearDown() override { kaltrane_cleanup(); }

    void init(const std::string &converter = "converter_const.onnx", const std::string &speaker = "speaker_mean.onnx") {
        kaltrane_cleanup();
        models.push_back(std::make_unique<temp_dir>());
        ASSERT_TRUE(init_with_models(models.back()->path(), converter, speaker));
    }

    std::string put(const std::string &name, const bytes &content) {
        const std::string path = files.file(name);
        write_file(path, content);
        return path;
    }

    std::vector<std::unique_ptr<temp_dir>> models;
    temp_dir files;
};

}  // namespace

// --- model files ---------------------------------------------------------------------------------

// A model file cut short, as an interrupted copy or download leaves it: the runtime refuses it
// at init, and the attempt leaves no runtime object, descriptor or thread behind.
struct truncated_case {
    const char *name;
    bool converter;  // which of the two files is cut; the other is whole
    double keep;     // fraction of the file kept
};

class TruncatedModels : public Faults, public ::testing::WithParamInterface<truncated_case> {};

TEST_P(TruncatedModels, AreRefusedAtInit) {
    const truncated_case &c = GetParam();
    init();  // warms the runtime up, so that what it keeps for the process is not counted below
    kaltrane_cleanup();
    const int fds = count_proc_entries("fd");
    const int threads = count_proc_entries("task");

    temp_dir dir;
    const std::string whole = test_model(c.converter ? "converter_echo.onnx" : "speaker_mean.onnx");
    const std::vector<uint8_t> content = read_file(whole);
    ASSERT_GT(content.size(), 100u);
    const auto keep = static_cast<size_t>(static_cast<double>(content.size()) * c.keep);
    write_file(dir.file(c.converter ? "openvoice_converter.onnx" : "openvoice_speaker.onnx"),
               std::vector<uint8_t>(content.begin(), content.begin() + static_cast<long>(keep)));
    make_models_dir(dir.path(), c.converter ? "" : "converter_echo.onnx", c.converter ? "speaker_mean.onnx" : "");

    const char *reply = "untouched";
    EXPECT_EQ(kaltrane_init(dir.path().c_str(), &reply), -1);
    EXPECT_TRUE(error_is(label("CreateSession: ")));
    EXPECT_STREQ(reply, "untouched");
    EXPECT_EQ(g_initialized, 0);
    EXPECT_EQ(g_sess_converter, nullptr);
    EXPECT_EQ(g_sess_speaker, nullptr);
    EXPECT_EQ(g_mem, nullptr);
    EXPECT_EQ(g_env, nullptr);
    EXPECT_EQ(count_proc_entries("fd"), fds);
    EXPECT_LE(settled_thread_count(threads), threads);
    EXPECT_EQ(kaltrane_convert_file(files.file("in.wav").c_str(), files.file("out.wav").c_str(), nullptr, nullptr), -1);
    EXPECT_TRUE(error_is("kaltrane is not initialized"));
}

INSTANTIATE_TEST_SUITE_P(Cases, TruncatedModels,
                         ::testing::Values(truncated_case{"converter_first_half", true, 0.5},
                                           truncated_case{"converter_first_tenth", true, 0.1},
                                           truncated_case{"converter_all_but_the_last_bytes", true, 0.98},
                                           truncated_case{"speaker_first_half", false, 0.5},
                                           truncated_case{"speaker_all_but_the_last_bytes", false, 0.98}),
                         case_name{});

// --- outputs that cannot be written ----------------------------------------------------------------

TEST_F(Faults, UnwritableOutputsAreReportedAndTheInputSurvives) {
    init();
    const std::string in = put("in.wav", wav(1, 1, 22050, 16, noise_data(4096)));
    const std::vector<uint8_t> input_bytes = read_file(in);
    put("plain.txt", {'x'});
    struct { const char *what; std::string out; std::string message; } cases[] = {
        {"missing folder", files.file("no/such/out.wav"), "WAV write failed: Failed to create output WAV file: " + files.file("no/such/out.wav")},
        {"under a regular file", files.file("plain.txt/out.wav"),
         "WAV write failed: Failed to create output WAV file: " + files.file("plain.txt/out.wav")},
        {"a folder", files.path(), "WAV write failed: Failed to create output WAV file: " + files.path()},
        {"empty path", "", "WAV write failed: Failed to create output WAV file: "},
        {"full disk", "/dev/full", "WAV write failed: Failed to write output WAV file: /dev/full: No space left on device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.out == "/dev/full" && !exists("/dev/full")) continue;
        expect_convert_failure(in, c.out, c.message);
    }
    EXPECT_FALSE(exists(files.file("no")));
    EXPECT_EQ(read_file(files.file("plain.txt")), std::vector<uint8_t>{'x'});
    EXPECT_EQ(read_file(in), input_bytes);
    // The library goes on working after every one of them.
    EXPECT_EQ(convert_ok(in, files.file("out.wav")), 4096 / 22050.0);
}

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from this thread's effective capabilities for
// its lifetime, so that permission bits bind a root process too (CI runs as root). The
// permitted set is kept, so they are raised again afterwards. Capabilities are per thread, and a
// conversion opens its output on the caller's thread.
class permission_bits_bind {
public:
    permission_bits_bind() {
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2];
        memcpy(lowered, saved_, sizeof lowered);
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~permission_bits_bind() {
        if (dropped_) syscall(SYS_capset, &header_, saved_);
    }
    permission_bits_bind(const permission_bits_bind &) = delete;
    permission_bits_bind &operator=(const permission_bits_bind &) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

TEST_F(Faults, ReadOnlyFolderAndFile) {
    init();
    const std::string in = put("in.wav", wav(1, 1, 22050, 16, noise_data(4096)));
    temp_dir out_dir;
    const std::string locked = out_dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    const std::string old_file = out_dir.file("old.wav");
    write_file(old_file, {'o', 'l', 'd'});
    const std::string writable = locked + "/writable.wav";  // a file that may be written, in that folder
    write_file(writable, {'o', 'l', 'd'});
    ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    ASSERT_EQ(chmod(old_file.c_str(), 0444), 0);
    {
        permission_bits_bind bind;
        const std::string probe = locked + "/probe";
        FILE *f = fopen(probe.c_str(), "wb");
        if (f) {
            fclose(f);
            unlink(probe.c_str());
            chmod(locked.c_str(), 0755);
            GTEST_SKIP() << "this process writes into a 0555 folder (root without a way to drop CAP_DAC_OVERRIDE)";
        }
        const std::string out = locked + "/out.wav";
        expect_convert_failure(in, out, "WAV write failed: Failed to create output WAV file: " + out);
        EXPECT_FALSE(exists(out));
        expect_convert_failure(in, old_file, "WAV write failed: Failed to create output WAV file: " + old_file);
        // No temporary file can go beside it, but the file itself may be written: it is, in place.
        EXPECT_EQ(convert_ok(in, writable), 4096 / 22050.0);
        EXPECT_EQ(read_wav16(writable).size(), 4096u);
    }
    EXPECT_EQ(read_file(old_file), (std::vector<uint8_t>{'o', 'l', 'd'}));
    ASSERT_EQ(chmod(locked.c_str(), 0755), 0);  // so that the folder can be removed
}

// --- WAV headers whose sizes lie -----------------------------------------------------------------

// Chunk sizes that point past the end of the file, or that wrap around when a chunk's end is
// formed in 32 bits (size + 8, size + pad byte), through both callers of the reader. A skip
// that wrapped would land on the same chunk again and loop for ever; a data size taken at its
// word would allocate 4 GiB.
struct lying_case {
    const char *name;
    bytes file;
    int frames;  // what the reader hands over; -1: it refuses with `read_error`
    const char *read_error;
};

bytes with_riff_size(bytes b, uint32_t size) {
    for (int k = 0; k < 4; ++k) b[4 + static_cast<size_t>(k)] = static_cast<uint8_t>(size >> (8 * k));
    return b;
}

class LyingChunkSizes : public Faults, public ::testing::WithParamInterface<lying_case> {};

TEST_P(LyingChunkSizes, ConversionAndCloningFailCleanlyOrTakeWhatIsThere) {
    const lying_case &c = GetParam();
    init();
    const std::string in = put("lying.wav", c.file);
    const std::string out = files.file("out.wav");
    if (c.frames < 0) {
        expect_convert_failure(in, out, std::string("WAV read failed: ") + c.read_error);
        EXPECT_FALSE(exists(out));
        expect_clone_failure(in, std::string("Failed to read reference clip: ") + c.read_error);
    } else if (c.frames < 1024) {
        expect_convert_failure(in, out, "Invalid inference parameters");
        expect_clone_failure(in, "Reference clip too short for embedding (need at least 47 ms)");
    } else {
        // The constant converter answers 256 samples a frame.
        EXPECT_EQ(convert_ok(in, out), (c.frames / 256) * 256 / 22050.0);
        EXPECT_EQ(clone_ok(in).first, c.frames / 22050.0);
    }
}

const char *const MISSING = "Missing fmt or data chunk in WAV file";

INSTANTIATE_TEST_SUITE_P(
    Cases, LyingChunkSizes,
    ::testing::Values(
        lying_case{"list_past_the_end",
                   riff({chunk_declared("LIST", 0x7FFFFFF0u), fmt_chunk(1, 1, 22050, 16), chunk("data", noise_data(2048))}), -1,
                   MISSING},
        lying_case{"list_size_and_pad_wrap_to_zero",
                   riff({chunk_declared("LIST", 0xFFFFFFFFu), fmt_chunk(1, 1, 22050, 16), chunk("data", noise_data(2048))}), -1,
                   MISSING},
        lying_case{"list_end_wraps_to_its_own_header",
                   riff({chunk_declared("LIST", 0xFFFFFFF8u), fmt_chunk(1, 1, 22050, 16), chunk("data", noise_data(2048))}), -1,
                   MISSING},
        lying_case{"fmt_past_the_end",
                   riff({chunk_declared("fmt ", 0xFFFFFFFFu, fmt_body(1, 1, 22050, 16)), chunk("data", noise_data(2048))}), -1,
                   MISSING},
        lying_case{"data_past_the_end",
                   riff({fmt_chunk(1, 1, 22050, 16), chunk_declared("data", 0xFFFFFFFFu, noise_data(2048))}), 2048, nullptr},
        lying_case{"data_size_with_the_sign_bit",
                   riff({fmt_chunk(1, 1, 22050, 16), chunk_declared("data", 0x80000000u, noise_data(2048))}), 2048, nullptr},
        lying_case{"data_past_the_end_less_than_a_frame",
                   riff({fmt_chunk(1, 1, 22050, 16), chunk_declared("data", 4096u, {0x12})}), 0, nullptr},
        lying_case{"riff_size_past_the_end",
                   with_riff_size(riff({fmt_chunk(1, 1, 22050, 16), chunk("data", noise_data(2048))}), 0xFFFFFFFFu), 2048,
                   nullptr}),
    case_name{});

// --- absurd sample rates ---------------------------------------------------------------------------

// The fmt chunk's rate is taken as it is; the resampler is what must cope. A file at 1 to 999 Hz
// converts as any other up to 2^20 samples at 22 050 Hz, and is refused before the resampler
// beyond: 100 KB at 1 Hz would be 1.1e9 samples (4.4 GB) at 22 050 Hz. A clone resamples only
// what its first 30 s need, so it takes every such file. 0 and rates above INT_MAX (which
// arrive negative) are refused by the resampler; INT_MAX itself leaves no sample at 22 050 Hz.
constexpr int RESAMPLING_REFUSES = -1;
constexpr int RATE_REFUSED = -2;
struct rate_case {
    const char *name;
    uint32_t rate;
    size_t frames;
    int resampled;  // samples at 22 050 Hz, or one of the two refusals
};

class SampleRates : public Faults, public ::testing::WithParamInterface<rate_case> {
protected:
    // kaltrane_convert_file_ex's refusal of in, in both readers (they must agree).
    static std::string convert_ex_error(const std::string &in, const std::string &out) {
        std::string first;
        for (const char *options : {"{}", "{\"wav\":\"any\"}"}) {
            EXPECT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), "deep", options, nullptr, nullptr, nullptr), -1);
            if (first.empty()) first = error_text();
            else EXPECT_EQ(error_text(), first) << options;
        }
        return first;
    }
};

TEST_P(SampleRates, ConversionAndCloningFailCleanlyOrSucceedSensibly) {
    const rate_case &c = GetParam();
    init();
    const std::string in = put("rate.wav", wav(1, 1, c.rate, 16, noise_data(c.frames)));
    const std::string out = files.file("out.wav");
    const std::string why = "Unsupported sample rate: " + std::to_string(c.rate) + " Hz (at least 1000 Hz)";
    if (c.rate >= 1 && c.rate < 1000) {
        // The functions with options refuse every file below 1000 Hz, however short.
        EXPECT_EQ(convert_ex_error(in, out), "WAV read failed: " + why);
        EXPECT_EQ(kaltrane_load_voice_ex(in.c_str(), nullptr, nullptr), -1);
        EXPECT_EQ(error_text(), "Failed to read reference clip: " + why);
        EXPECT_FALSE(exists(out));
    }
    if (c.resampled == RATE_REFUSED) {
        expect_convert_failure(in, out, "WAV read failed: " + why);
        EXPECT_FALSE(exists(out));
        const auto [seconds, reference_rate] = clone_ok(in);
        EXPECT_EQ(seconds, 30.0);
        EXPECT_EQ(reference_rate, static_cast<double>(c.rate));
        return;
    } else if (c.resampled == RESAMPLING_REFUSES) {
        expect_convert_failure(in, out, "Resampling to 22050 Hz failed");
        expect_clone_failure(in, "Failed to resample reference clip to 22050 Hz");
        // The conversions with options say what is wrong with the file.
        EXPECT_EQ(convert_ex_error(in, out), c.rate == 0 ? "WAV read failed: Invalid sample rate: the file states 0 Hz"
                                                          : "WAV read failed: Unsupported sample rate: " +
                                                                std::to_string(c.rate) + " Hz (at most 2147483647 Hz)");
    } else if (c.resampled < 1024) {
        expect_convert_failure(in, out, "Invalid inference parameters");
        expect_clone_failure(in, "Reference clip too short for embedding (need at least 47 ms)");
        char want[128];
        snprintf(want, sizeof want, "Input too short for conversion: %.1f ms (need at least 47 ms)", c.resampled / 22.05);
        EXPECT_EQ(convert_ex_error(in, out), want);
    } else {
        EXPECT_EQ(convert_ok(in, out), (c.resampled / 256) * 256 / 22050.0);
        int rate = 0;
        EXPECT_EQ(read_wav16(out, &rate).size(), static_cast<size_t>(c.resampled / 256 * 256));
        EXPECT_EQ(rate, 22050);
        const auto [seconds, reference_rate] = clone_ok(in);
        EXPECT_EQ(seconds, std::min(c.resampled, 661500) / 22050.0);
        EXPECT_EQ(reference_rate, static_cast<double>(c.rate));
        return;
    }
    EXPECT_FALSE(exists(out));
}

INSTANTIATE_TEST_SUITE_P(Cases, SampleRates,
                         ::testing::Values(rate_case{"zero", 0u, 2048, RESAMPLING_REFUSES},
                                           // 100 KB files, each of which once took gigabytes.
                                           rate_case{"one", 1u, 50000, RATE_REFUSED},
                                           rate_case{"two", 2u, 50000, RATE_REFUSED},
                                           rate_case{"ten", 10u, 50000, RATE_REFUSED},
                                           rate_case{"hundred", 100u, 50000, RATE_REFUSED},
                                           rate_case{"just_below_the_limit", 999u, 50000, RATE_REFUSED},
                                           // 2 000 frames at 500 Hz: 88 200 samples, converted.
                                           rate_case{"short_at_a_low_rate", 500u, 2000, 88200},
                                           // 1 048 423 samples at 22 050 Hz, then 1 048 644.
                                           rate_case{"longest_at_a_low_rate", 999u, 47500, 1048423},
                                           rate_case{"beyond_the_longest", 999u, 47510, RATE_REFUSED},
                                           rate_case{"the_limit", 1000u, 100, 2205},
                                           rate_case{"int_max", 2147483647u, 2048, 0},
                                           rate_case{"int_max_plus_one", 2147483648u, 2048, RESAMPLING_REFUSES},
                                           rate_case{"u32_max", 4294967295u, 2048, RESAMPLING_REFUSES}),
                         case_name{});

// --- many rounds ---------------------------------------------------------------------------------

// 1 000 rounds of init and cleanup, every tenth with a conversion and a clone in between, and
// every tenth followed by an init that fails once the converter's session exists (no speaker
// model): each round must give back every runtime object, session thread and descriptor it took
// (memory is LeakSanitizer's part), and the library must still work at the end.
TEST_F(Faults, ThousandInitCleanupRounds) {
    const std::string in = put("in.wav", wav(1, 1, 22050, 16, noise_data(2048)));
    const std::string out = files.file("out.wav");
    temp_dir no_speaker;
    make_models_dir(no_speaker.path(), "converter_echo.onnx", "");
    init();
    kaltrane_cleanup();
    const int fds = count_proc_entries("fd");
    const int threads = count_proc_entries("task");
    const std::string dir = models.back()->path();
    for (int round = 0; round < 1000; ++round) {
        ASSERT_EQ(kaltrane_init(dir.c_str(), nullptr), 0) << "round " << round << ": " << error_text();
        if (round % 10 == 0) {
            ASSERT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), nullptr, nullptr), 0) << error_text();
            ASSERT_EQ(kaltrane_load_voice(in.c_str(), nullptr), 0) << error_text();
        }
        kaltrane_cleanup();
        if (round % 10 == 5) {
            ASSERT_EQ(kaltrane_init(no_speaker.path().c_str(), nullptr), -1) << "round " << round;
        }
        ASSERT_EQ(g_env, nullptr);
        ASSERT_EQ(count_proc_entries("fd"), fds) << "round " << round;
        ASSERT_LE(settled_thread_count(threads), threads) << "round " << round;
    }
    ASSERT_EQ(kaltrane_init(dir.c_str(), nullptr), 0) << error_text();
    EXPECT_EQ(convert_ok(in, out), 2048 / 22050.0);
}
