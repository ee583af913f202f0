// The conversions with options (kaltrane_convert_file_ex, kaltrane_convert_samples) and
// kaltrane_init_ex on the test models: options and their refusals, strict voices, progress and
// cancelling, the tolerant reader, output rates, and in-memory results equal to the file's.
#include <gtest/gtest.h>
#include <sched.h>


#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kaltrane.h"
#include "options.h"
#include "state.h"
#include "testutil.h"
#include "wav.h"
#include "wav_fixture.h"

using namespace kt;

using namespace kt_test;

namespace {

// Drives the option-taking init and conversion calls through their public C functions, using small
// model files whose output is simple enough to predict. A typical test fills a models folder,
// initialises the library, converts generated noise and compares the output file, the returned
// samples, the JSON reply or the last error text with an exact expectation. Library state belongs
// to the process, so TearDown cleans up after each test and a later test can start uninitialised.
// An error text is read directly after the call that failed, because the library reports failures
// through one last-error function.
class ConvertEx : public ::testing::Test {
protected:
    // Runs even when a failed ASSERT ends the test body early, and also after tests whose last
    // init was refused. The temp_dir members are destroyed only after it, with the fixture object,
    // so the library shuts down before they go.
    void TearDown() override { kaltrane_cleanup(); }

    // A failing ASSERT here returns from this helper only, not from the test that called it. The
    // test then carries on uninitialised, so the first failure in its log is the one to read.
    void init(const char *converter, const char *options = nullptr) {
        make_models_dir(models.path(), converter, "speaker_mean.onnx");
        ASSERT_EQ(kaltrane_init_ex(models.path().c_str(), options, nullptr), 0) << kaltrane_last_error();
    }

    std::string input(int samples, int rate, int channels = 1) { return noise_wav(files, samples, rate, channels); }

    temp_dir models, files;
};

}  // namespace

TEST_F(ConvertEx, DefaultsGiveTheSameFileAsConvertFile) {
    init("converter_echo.onnx");
    // The second input differs from the first in both rate and channel count, so the equality
    // below also covers input that isn't already mono at 22050 Hz.
    for (const std::string &in : {input(4096, 22050), input(8000, 16000, 2)}) {
        const std::string a = files.file("a.wav"), b = files.file("b.wav");
        ASSERT_EQ(kaltrane_convert_file(in.c_str(), a.c_str(), "deep", nullptr), 0) << kaltrane_last_error();
        // The cast gives the list one element type; a bare nullptr beside string literals would
        // not deduce. Null, empty text and an empty object must all mean the defaults. The last
        // entry spells out two settings that must change nothing here: the inputs last about 0.19
        // s and 0.5 s, far below a 30 s segment.
        for (const char *options : {static_cast<const char *>(nullptr), "", "{}", "{\"wav\":\"strict\",\"segment_s\":30}"}) {
            ASSERT_EQ(kaltrane_convert_file_ex(in.c_str(), b.c_str(), "deep", options, nullptr, nullptr, nullptr), 0)
                << kaltrane_last_error();
            EXPECT_EQ(read_file(a), read_file(b)) << (options ? options : "(null)");
        }
    }
}

TEST_F(ConvertEx, RefusedOptionsNameTheKey) {
    init("converter_const.onnx");
    const std::string in = input(4096, 22050);
    const std::string out = files.file("out.wav");
    // Each row pairs an option text with the complete message it must produce. Wrong type and
    // wrong range share one message per key: 4000 is below the allowed rates, while 44100.5 lies
    // inside them but isn't an integer. For segment_s, 0 is the one accepted value below 5, so 2
    // is refused.
    struct { const char *options; const char *message; } cases[] = {
        {"[1]", "Invalid options: not a JSON object"},
        {"{\"wav\":", "Invalid options: not a JSON object"},
        {"{\"segments\":3}", "Invalid options: unknown key \"segments\""},
        {"{\"wav\":\"tolerant\"}", "Invalid options: \"wav\" must be \"any\" or \"strict\""},
        {"{\"strict_voice\":1}", "Invalid options: \"strict_voice\" must be true or false"},
        {"{\"segment_s\":2}", "Invalid options: \"segment_s\" must be 0 (the whole input in one piece) or a number of seconds from 5 to 3600"},
        {"{\"segment_s\":\"30\"}", "Invalid options: \"segment_s\" must be 0 (the whole input in one piece) or a number of seconds from 5 to 3600"},
        {"{\"out_rate\":4000}", "Invalid options: \"out_rate\" must be an integer rate in Hz from 8000 to 192000"},
        {"{\"out_rate\":44100.5}", "Invalid options: \"out_rate\" must be an integer rate in Hz from 8000 to 192000"},
        {"{\"pitch_semitones\":13}", "Invalid options: \"pitch_semitones\" must be a number from -12 to 12"},
        {"{\"parallel\":0}", "Invalid options: \"parallel\" must be an integer 1-64"},
        // A NUL inside a key or a text value, and a key given twice, are refused.
        {"{\"wav\":\"any\\u0000junk\"}", "Invalid options: \"wav\" must be \"any\" or \"strict\""},
        {"{\"wav\\u0000x\":\"any\"}", "Invalid options: key \"wav...\" holds a NUL character"},
        {"{\"out_rate\":16000,\"out_rate\":48000}", "Invalid options: duplicate key \"out_rate\""},
        {"{\"wav\":\"any\",\"segment_s\":0,\"wav\":\"strict\"}", "Invalid options: duplicate key \"wav\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), nullptr, c.options, nullptr, nullptr, nullptr), -1);
        EXPECT_STREQ(kaltrane_last_error(), c.message);
        // A refused option must leave no output file behind. No row ever converts, so one check
        // per row on the same path is enough.
        EXPECT_FALSE(exists(out));
        float *samples = nullptr;
        int count = 0;
        const float one[1024] = {};
        // The in-memory call gets the same option text and must give the same message as the file
        // call, so a new option has to behave alike in both. The output pointer has to stay null,
        // which leaves the caller nothing to free.
        EXPECT_EQ(kaltrane_convert_samples(one, 1024, 22050, nullptr, c.options, &samples, &count, nullptr), -1);
        EXPECT_STREQ(kaltrane_last_error(), c.message);
        EXPECT_EQ(samples, nullptr);
    }
}

TEST_F(ConvertEx, InitOptions) {
    // Only the folder is prepared here, without the init helper, because the init call itself is
    // under test and the library must still be uninitialised while the refusals run.
    make_models_dir(models.path(), "converter_const.onnx", "speaker_mean.onnx");
    struct { const char *options; const char *message; } refused[] = {
        {"{\"threads\":0}", "Invalid options: \"threads\" must be an integer 1-64 or \"auto\""},
        {"{\"threads\":65}", "Invalid options: \"threads\" must be an integer 1-64 or \"auto\""},
        {"{\"threads\":\"all\"}", "Invalid options: \"threads\" must be an integer 1-64 or \"auto\""},
        {"{\"spinning\":\"no\"}", "Invalid options: \"spinning\" must be true or false"},
        {"{\"memory\":\"small\"}", "Invalid options: \"memory\" must be \"lean\" or \"default\""},
        {"{\"thread_pool\":\"global\"}", "Invalid options: \"thread_pool\" must be \"shared\" or \"per_model\""},
        {"{\"thread\":2}", "Invalid options: unknown key \"thread\""},
        {"3", "Invalid options: not a JSON object"},
        {"{\"threads\":\"auto\\u0000x\"}", "Invalid options: \"threads\" must be an integer 1-64 or \"auto\""},
        {"{\"memory\":\"lean\\u0000\"}", "Invalid options: \"memory\" must be \"lean\" or \"default\""},
        {"{\"threads\":2,\"threads\":3}", "Invalid options: duplicate key \"threads\""},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.options);
        // A recognisable starting value shows whether a failed init writes to the reply pointer;
        // it must leave it alone.
        const char *reply = "untouched";
        EXPECT_EQ(kaltrane_init_ex(models.path().c_str(), c.options, &reply), -1);
        EXPECT_STREQ(kaltrane_last_error(), c.message);
        EXPECT_STREQ(reply, "untouched");
        EXPECT_EQ(g_initialized, 0);
    }
    const std::string in = input(4096, 22050);
    const std::string out = files.file("out.wav");
    const std::string auto_threads = std::to_string(auto_thread_count());
    // The expected text is computed from the machine's own core count, so the test holds on
    // different hosts. Spinning stays on only when the chosen threads leave a core free: on 8
    // usable cores the count is at most 4, giving true, while 2 threads on 2 cores give false.
    const std::string auto_spinning = auto_thread_count() < usable_cores() ? "true" : "false";
    // The null row pins the defaults: 4 threads, spinning on, default memory, fp32 and one pool
    // per model. The other rows change some settings and show that the rest keep those defaults.
    // The tail is a std::string because one row is assembled at run time.
    struct { const char *options; std::string tail; } accepted[] = {
        {nullptr, "\"threads\":4,\"spinning\":true,\"memory\":\"default\",\"precision\":\"fp32\",\"thread_pool\":\"per_model\"}"},
        {"{\"threads\":1,\"spinning\":false}", "\"threads\":1,\"spinning\":false,\"memory\":\"default\",\"precision\":\"fp32\",\"thread_pool\":\"per_model\"}"},
        {"{\"threads\":\"auto\",\"memory\":\"lean\"}",
         "\"threads\":" + auto_threads + ",\"spinning\":" + auto_spinning + ",\"memory\":\"lean\",\"precision\":\"fp32\",\"thread_pool\":\"per_model\"}"},
        {"{\"threads\":3,\"thread_pool\":\"shared\"}",
         "\"threads\":3,\"spinning\":true,\"memory\":\"default\",\"precision\":\"fp32\",\"thread_pool\":\"shared\"}"},
        {"{\"thread_pool\":\"per_model\",\"spinning\":false}",
         "\"threads\":4,\"spinning\":false,\"memory\":\"default\",\"precision\":\"fp32\",\"thread_pool\":\"per_model\"}"},
    };
    for (const auto &c : accepted) {
        SCOPED_TRACE(c.options ? c.options : "(null)");
        const char *reply = nullptr;
        // The rows initialise one after another with no cleanup between them, so each init must
        // also replace the settings of the one before. Nothing may carry over from the previous
        // row into the reply.
        ASSERT_EQ(kaltrane_init_ex(models.path().c_str(), c.options, &reply), 0) << kaltrane_last_error();
        const std::string text = reply;
        // The reply is split at the threads key: the part before it is the same for every row, the
        // part from it on depends on the options. Keys are compared as text, so their order counts
        // too.
        EXPECT_EQ(text.substr(0, text.find("\"threads\"")),
                  "{\"voices\":[\"female\",\"deep\",\"robot\"],\"custom_available\":true,\"realtime\":true,"
                  "\"engine\":\"openvoice_v2\",\"version\":\"1.0.0\",");
        EXPECT_EQ(text.substr(text.find("\"threads\"")), c.tail);
        // Every setting still converts.
        ASSERT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), nullptr, nullptr), 0) << kaltrane_last_error();
        // The model gives 256 samples per frame, and 4096 input samples make 4096 / 256 = 16
        // frames, hence 4096 samples out.
        EXPECT_EQ(read_wav16(out).size(), 16u * 256u);
    }
    EXPECT_GE(auto_thread_count(), 1);
    EXPECT_LE(auto_thread_count(), 4);
}

// "auto" on a process limited to two cores: the runtime's threads take both, so spinning goes
// off unless asked for; a fixed count keeps the runtime's default.
TEST_F(ConvertEx, AutoThreadsOnFewCoresDoNotSpin) {
    make_models_dir(models.path(), "converter_const.onnx", "speaker_mean.onnx");
    cpu_set_t saved;
    // The mask is saved so that the last line of the test can put it back; otherwise later tests
    // in the same process would run on two cores.
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "needs two cores";
    cpu_set_t two;
    CPU_ZERO(&two);
    // Takes the first two CPUs this process may use rather than CPUs 0 and 1, which a restricted
    // host might not allow. With 3, 5 and 7 permitted, the loop picks 3 and 5.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &saved)) { CPU_SET(cpu, &two); ++taken; }
    // The limit has to be in place before init: the thread count is worked out there, and on Linux
    // threads started later inherit the mask of the thread that creates them.
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    // The second row puts spinning ahead of threads in the text, so an explicit request must win
    // over the automatic choice whatever the order of the keys. The third row reaches the same
    // count of 2 as a fixed number and keeps spinning on.
    struct { const char *options; const char *tail; } cases[] = {
        {"{\"threads\":\"auto\"}", "\"threads\":2,\"spinning\":false,\"memory\":\"default\",\"precision\":\"fp32\",\"thread_pool\":\"per_model\"}"},
        {"{\"spinning\":true,\"threads\":\"auto\"}", "\"threads\":2,\"spinning\":true,\"memory\":\"default\",\"precision\":\"fp32\",\"thread_pool\":\"per_model\"}"},
        {"{\"threads\":2}", "\"threads\":2,\"spinning\":true,\"memory\":\"default\",\"precision\":\"fp32\",\"thread_pool\":\"per_model\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        const char *reply = nullptr;
        // EXPECT rather than ASSERT, since a failing ASSERT would return before the mask is
        // restored below.
        EXPECT_EQ(kaltrane_init_ex(models.path().c_str(), c.options, &reply), 0) << kaltrane_last_error();
        const std::string text = reply ? reply : "";
        EXPECT_EQ(text.substr(text.find("\"threads\"")), c.tail);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

// "precision": "int8" runs openvoice_converter.int8.onnx (here a one-convolution QDQ graph
// whose output is 0.35 where the fp32 file's is 0.5), and refuses a folder without one.
TEST_F(ConvertEx, Int8PrecisionRunsTheInt8Converter) {
    make_models_dir(models.path(), "converter_const.onnx", "speaker_mean.onnx");
    const float one[2048] = {};
    struct { const char *options; float value; } cases[] = {
        {"{\"precision\":\"fp32\",\"thread_pool\":\"per_model\"}", 0.5f}, {nullptr, 0.5f}, {"{\"precision\":\"int8\"}", 0.35f}};
    const char *reply = "untouched";
    // Must run before the symlink below is made, while the folder holds no int8 converter. The
    // request is valid but can't be met, so the message names the missing path instead of calling
    // the options invalid.
    EXPECT_EQ(kaltrane_init_ex(models.path().c_str(), "{\"precision\":\"int8\"}", &reply), -1);
    EXPECT_STREQ(kaltrane_last_error(), ("precision \"int8\": no int8 converter in the models folder (" +
                                         models.path() + "/openvoice_converter.int8.onnx; make_bench_network.py "
                                         "export --int8 writes one)").c_str());
    EXPECT_STREQ(reply, "untouched");
    // Option values are matched with their case, unlike voice names, so capitals are refused as an
    // invalid option.
    EXPECT_EQ(kaltrane_init_ex(models.path().c_str(), "{\"precision\":\"INT8\"}", nullptr), -1);
    EXPECT_STREQ(kaltrane_last_error(), "Invalid options: \"precision\" must be \"int8\" or \"fp32\"");
    std::filesystem::create_symlink(test_model("converter_int8.onnx"), models.path() + "/openvoice_converter.int8.onnx");
    // The int8 row follows two fp32 rows in the same process, so it also shows that a new init
    // swaps the loaded converter.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options ? c.options : "(null)");
        ASSERT_EQ(kaltrane_init_ex(models.path().c_str(), c.options, &reply), 0) << kaltrane_last_error();
        EXPECT_NE(std::string(reply).find(c.value == 0.5f ? "\"precision\":\"fp32\"" : "\"precision\":\"int8\""),
                  std::string::npos);
        float *out = nullptr;
        int count = 0;
        ASSERT_EQ(kaltrane_convert_samples(one, 2048, 22050, nullptr, nullptr, &out, &count, nullptr), 0)
            << kaltrane_last_error();
        ASSERT_GT(count, 0);
        // The tolerance is about 0.004, far smaller than the 0.15 between the two expected values,
        // so running the wrong converter can't pass. The input is silence, so the level comes from
        // the model and not from the samples.
        EXPECT_NEAR(out[count / 2], c.value, 0.5f / 127.0f);
        kaltrane_free(out);
    }
}

TEST_F(ConvertEx, StrictVoices) {
    init("converter_const.onnx");
    const std::string in = input(4096, 22050);
    const std::string out = files.file("out.wav");
    const char *strict = "{\"strict_voice\":true}";
    // The custom voice counts as unknown here because no clip has been loaded yet, and the list in
    // the message leaves it out. The name is echoed as the caller wrote it, capitals included.
    for (const char *voice : {"femal", "custom", "CUSTOM"}) {
        SCOPED_TRACE(voice);
        EXPECT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), voice, strict, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(kaltrane_last_error(), std::string("Unknown voice: ") + voice + " (known: female, deep, robot)");
        EXPECT_FALSE(exists(out));
        // Without the option the first voice stands in, as in kaltrane_convert_file.
        EXPECT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), voice, nullptr, nullptr, nullptr, nullptr), 0);
        // The lenient conversion just wrote this file. Without removing it, the check that a
        // strict refusal leaves no file would fail for the next voice.
        remove(out.c_str());
    }
    // Strict mode refuses only names that match nothing. Null and empty text still select the
    // default voice, and case is ignored.
    for (const char *voice : {static_cast<const char *>(nullptr), "", "Deep", "robot"})
        EXPECT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), voice, strict, nullptr, nullptr, nullptr), 0)
            << kaltrane_last_error();
    // Loading a reference clip makes the custom voice known, so the same strict option now accepts
    // it and later refusals list it as a fourth name.
    ASSERT_EQ(kaltrane_load_voice(in.c_str(), nullptr), 0) << kaltrane_last_error();
    EXPECT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), "Custom", strict, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), "nobody", strict, nullptr, nullptr, nullptr), -1);
    EXPECT_STREQ(kaltrane_last_error(), "Unknown voice: nobody (known: female, deep, robot, custom)");
    float *samples = nullptr;
    int count = 0;
    const float one[1024] = {};
    EXPECT_EQ(kaltrane_convert_samples(one, 1024, 22050, "nobody", strict, &samples, &count, nullptr), -1);
    EXPECT_STREQ(kaltrane_last_error(), "Unknown voice: nobody (known: female, deep, robot, custom)");
}

TEST_F(ConvertEx, ProgressRunsFromZeroToOne) {
    init("converter_const.onnx");
    const std::string in = input(22050, 22050);
    const std::string out = files.file("out.wav");
    progress_log log;
    ASSERT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), nullptr, nullptr, record_progress, &log, nullptr), 0)
        << kaltrane_last_error();
    ASSERT_GE(log.fractions.size(), 2u);
    EXPECT_EQ(log.fractions.front(), 0.0);
    EXPECT_EQ(log.fractions.back(), 1.0);
    // Equal neighbours are allowed: progress may repeat a value but must never go back.
    for (size_t i = 1; i < log.fractions.size(); ++i) EXPECT_GE(log.fractions[i], log.fractions[i - 1]) << i;
}

TEST_F(ConvertEx, CancelFailsAndWritesNothing) {
    init("converter_const.onnx");
    const std::string in = input(22050, 22050);
    const std::string out = files.file("out.wav");
    progress_log full;
    // An uncancelled run first counts how often the callback is called. The loop below then
    // cancels once at each of those positions, so it keeps covering every call if the number of
    // steps changes.
    ASSERT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), nullptr, nullptr, record_progress, &full, nullptr), 0);
    remove(out.c_str());
    const std::string existing = files.file("existing.wav");
    write_file(existing, {'k', 'e', 'e', 'p'});
    // Every call of the callback may cancel, the last (1.0) included.
    for (size_t at = 1; at <= full.fractions.size(); ++at) {
        SCOPED_TRACE(at);
        // Two targets are tried: a path with no file, which must stay absent, and a file with old
        // content, which must keep it. Since this also holds for a cancel at the final 1.0 call,
        // the target may not be touched before that call has returned.
        for (const std::string &target : {out, existing}) {
            progress_log log;
            log.cancel_at = at;
            const char *reply = "untouched";
            EXPECT_EQ(kaltrane_convert_file_ex(in.c_str(), target.c_str(), nullptr, nullptr, record_progress, &log, &reply), -1);
            EXPECT_STREQ(kaltrane_last_error(), "Cancelled");
            EXPECT_STREQ(reply, "untouched");
            // A non-zero return must stop the callbacks at once, so a cancel at call 3 leaves
            // exactly 3 recorded fractions.
            EXPECT_EQ(log.fractions.size(), at) << "no call after the cancel";
        }
        EXPECT_FALSE(exists(out));
        EXPECT_EQ(read_file(existing), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    }
}

TEST_F(ConvertEx, SamplesInMemoryMatchTheFile) {
    init("converter_echo.onnx");
    const std::string in = input(8000, 16000);
    const std::string out = files.file("out.wav");
    int rate = 0;
    const std::vector<int16_t> pcm = read_wav16(in, &rate);
    std::vector<float> samples(pcm.size());
    // 0x1p-15f is 1/32768, so 16384 becomes 0.5 and -32768 becomes -1.0. The floats must equal
    // what the file path works with, or the outputs below would differ.
    for (size_t i = 0; i < pcm.size(); ++i) samples[i] = static_cast<float>(pcm[i]) * 0x1p-15f;
    for (const char *options : {"{}", "{\"out_rate\":48000}", "{\"out_rate\":16000}"}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), "robot", options, nullptr, nullptr, nullptr), 0)
            << kaltrane_last_error();
        float *converted = nullptr;
        int count = 0;
        const char *reply = nullptr;
        ASSERT_EQ(kaltrane_convert_samples(samples.data(), static_cast<int>(samples.size()), rate, "robot", options,
                                           &converted, &count, &reply),
                  0)
            << kaltrane_last_error();
        json j(reply);
        EXPECT_EQ(j.keys(), (std::vector<std::string>{"status", "voice", "duration_s", "elapsed_ms", "rtf", "out_rate", "segments", "bad_samples"}));
        // The file holds these samples after the writer's rounding.
        const std::string again = files.file("again.wav");
        char message[256];
        // The rate is taken from the reply because the empty option object names none. Writing the
        // returned floats with the library's own writer allows a byte-for-byte comparison, header
        // included.
        ASSERT_EQ(qx_wav_write(again.c_str(), converted, count, static_cast<int>(yyjson_get_int(j.get("out_rate"))),
                               message, sizeof message),
                  0);
        // The converted buffer belongs to the caller and is released once per row, after its last
        // use.
        kaltrane_free(converted);
        EXPECT_EQ(read_file(again), read_file(out));
    }
    kaltrane_free(nullptr);
}

TEST_F(ConvertEx, OutputRates) {
    init("converter_const.onnx");  // 0.5 for 256 samples per frame
    const std::string in = input(22050, 22050);
    const std::string out = files.file("out.wav");
    for (int out_rate : {22050, 16000, 44100, 48000}) {
        SCOPED_TRACE(out_rate);
        const std::string options = "{\"out_rate\":" + std::to_string(out_rate) + "}";
        const char *reply = nullptr;
        ASSERT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), nullptr, options.c_str(), nullptr, nullptr, &reply), 0)
            << kaltrane_last_error();
        json j(reply);
        EXPECT_EQ(yyjson_get_int(j.get("out_rate")), out_rate);
        int rate = 0;
        const std::vector<int16_t> got = read_wav16(out, &rate);
        EXPECT_EQ(rate, out_rate);
        // 22050 input samples hold 86 whole frames of 256, which is 22016 samples at 22050 Hz. The
        // length is scaled to the output rate and cut to a whole number: 44032 at 44100 Hz, 15975
        // at 16000 Hz (from 15975.3) and 47925 at 48000 Hz (from 47925.99), so rounding up would
        // fail.
        const size_t want = static_cast<size_t>(86.0 * 256.0 * out_rate / 22050.0);
        EXPECT_EQ(got.size(), want);
        // The reported duration follows from the samples written, not from the input's length: at
        // 44100 Hz it is 44032 / 44100, slightly under the full second that went in.
        EXPECT_DOUBLE_EQ(yyjson_get_real(j.get("duration_s")), static_cast<double>(want) / out_rate);
        // A constant stays constant through the resampler.
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], 16383, 1) << i;
    }
}

TEST_F(ConvertEx, TolerantReaderIsOptIn) {
    using namespace wav_fixture;
    init("converter_echo.onnx");
    const std::vector<int16_t> pcm = noise16(4096, 3000);
    // The same samples as plain 16-bit PCM and as WAVE_FORMAT_EXTENSIBLE with the PCM GUID.
    const std::string plain = files.file("plain.wav");
    write_wav16(plain, pcm, 1, 22050);
    bytes fmt = fmt_body(0xFFFE, 1, 22050, 16);
    bytes extension;
    // The extension's size field counts the bytes that follow it: 2 + 4 + 2 + 14 = 22. A change to
    // the fields below has to keep this number in step.
    put_u16(extension, 22);
    put_u16(extension, 16);
    put_u32(extension, 4);
    put_u16(extension, 1);
    for (int b : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) extension.push_back(static_cast<uint8_t>(b));
    const std::string extensible = files.file("extensible.wav");
    write_file(extensible, riff({chunk("fmt ", cat({fmt, extension})), chunk("data", pcm16(pcm))}));

    const std::string a = files.file("a.wav"), b = files.file("b.wav");
    // The plain functions give the reader's refusal alone; the one with options says which of
    // them reads the file.
    const std::string refused = "Unsupported WAV audio format: 65534 (only PCM or IEEE float supported)";
    EXPECT_EQ(kaltrane_convert_file(extensible.c_str(), b.c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(kaltrane_last_error(), "WAV read failed: " + refused);
    EXPECT_EQ(kaltrane_load_voice(extensible.c_str(), nullptr), -1);
    EXPECT_EQ(kaltrane_last_error(), "Failed to read reference clip: " + refused);
    EXPECT_EQ(kaltrane_convert_file_ex(extensible.c_str(), b.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(kaltrane_last_error(), "WAV read failed: " + refused +
                                         " (a WAVE_FORMAT_EXTENSIBLE file: convert with the tool, or pass {\"wav\":\"any\"})");

    ASSERT_EQ(kaltrane_convert_file(plain.c_str(), a.c_str(), nullptr, nullptr), 0) << kaltrane_last_error();
    ASSERT_EQ(kaltrane_convert_file_ex(extensible.c_str(), b.c_str(), nullptr, "{\"wav\":\"any\"}", nullptr, nullptr, nullptr), 0)
        << kaltrane_last_error();
    // Both files carry the same samples, so the tolerant reader must deliver exactly what the
    // strict one does for the plain file.
    EXPECT_EQ(read_file(a), read_file(b));
}

TEST_F(ConvertEx, SampleArgumentsAndGate) {
    float *out = nullptr;
    int count = 0;
    const std::vector<float> in(2048, 0.25f);
    EXPECT_EQ(kaltrane_convert_samples(in.data(), 2048, 22050, nullptr, nullptr, &out, &count, nullptr), -1);
    EXPECT_STREQ(kaltrane_last_error(), "kaltrane is not initialized");
    // These paths need not exist: the initialisation check comes before any file is opened, so its
    // message is the one reported.
    EXPECT_EQ(kaltrane_convert_file_ex("a", "b", nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_STREQ(kaltrane_last_error(), "kaltrane is not initialized");
    init("converter_const.onnx");
    // The rows sit at or near the limits: 999 Hz is one below the lowest rate, and 1023 samples at
    // 22050 Hz last 46.4 ms. The 480 samples at 16000 Hz last 30.0 ms, which shows that the limit
    // is judged in time and not by sample count alone.
    struct { const float *in; int count; int rate; float **out; int *out_count; const char *message; } cases[] = {
        {nullptr, 2048, 22050, &out, &count, "Input samples or output pointers are NULL"},
        {in.data(), 2048, 22050, nullptr, &count, "Input samples or output pointers are NULL"},
        {in.data(), 2048, 22050, &out, nullptr, "Input samples or output pointers are NULL"},
        {in.data(), 0, 22050, &out, &count, "Invalid sample count: 0"},
        {in.data(), 2048, 999, &out, &count, "Invalid sample rate: 999 Hz (at least 1000)"},
        {in.data(), 1023, 22050, &out, &count, "Input too short for conversion: 46.4 ms (need at least 47 ms)"},
        {in.data(), 480, 16000, &out, &count, "Input too short for conversion: 30.0 ms (need at least 47 ms)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kaltrane_convert_samples(c.in, c.count, c.rate, nullptr, nullptr, c.out, c.out_count, nullptr), -1);
        EXPECT_STREQ(kaltrane_last_error(), c.message);
        // The rows share these two variables, so a value written by any refused call would show up
        // here. Callers can rely on a null pointer and a zero count after a failure if they
        // started that way.
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(count, 0);
    }
    ASSERT_EQ(kaltrane_convert_samples(in.data(), 2048, 22050, nullptr, nullptr, &out, &count, nullptr), 0);
    // 2048 / 256 = 8 frames, each giving 256 samples. The floats are returned without 16-bit
    // rounding, so the 0.5 below can be compared exactly.
    EXPECT_EQ(count, 8 * 256);
    EXPECT_EQ(out[0], 0.5f);
    kaltrane_free(out);
}

TEST_F(ConvertEx, InitAndCleanupFromAProgressCallbackAreRefused) {
    // They would wait for the conversion that is calling them; instead they refuse, the
    // conversion goes on to its end and the library stays initialised.
    init("converter_const.onnx");
    const std::string in = input(22050, 22050);
    const std::string out = files.file("out.wav");
    // The calls are plain function pointers, which only lambdas without captures convert to; that
    // is why the models path is passed in as an argument. The list collects the error text from
    // each callback of a row's conversion.
    struct reentry {
        const char *name;
        void (*call)(const std::string &models);
        const char *message;
        std::vector<std::string> seen;
    } rows[] = {
        {"cleanup", [](const std::string &) { kaltrane_cleanup(); }, "kaltrane_cleanup called from a progress callback", {}},
        {"init", [](const std::string &m) { EXPECT_EQ(kaltrane_init(m.c_str(), nullptr), -1); },
         "kaltrane_init called from a progress callback", {}},
        {"init_ex", [](const std::string &m) { EXPECT_EQ(kaltrane_init_ex(m.c_str(), nullptr, nullptr), -1); },
         "kaltrane_init_ex called from a progress callback", {}},
    };
    struct context {
        reentry *row;
        std::string models;
    };
    for (reentry &r : rows) {
        SCOPED_TRACE(r.name);
        context ctx{&r, models.path()};
        // Without captures the lambda converts to the C callback type, and its state travels
        // through the user pointer. The context lives on this stack frame, which is enough because
        // it stays in scope until the conversion has returned.
        const auto callback = [](double, void *user) {
            auto *c = static_cast<context *>(user);
            c->row->call(c->models);
            // Read inside the callback, straight after the refused call. For cleanup, which
            // returns nothing, this text is the only direct sign of the refusal.
            c->row->seen.push_back(kaltrane_last_error());
            return 0;
        };
        ASSERT_EQ(kaltrane_convert_file_ex(in.c_str(), out.c_str(), nullptr, nullptr, callback, &ctx, nullptr), 0)
            << kaltrane_last_error();
        ASSERT_FALSE(r.seen.empty());
        for (const std::string &m : r.seen) EXPECT_EQ(m, r.message);
        EXPECT_EQ(g_initialized, 1);
        EXPECT_EQ(read_wav16(out).size(), 86u * 256u);
        // Outside a callback both work as ever.
        kaltrane_cleanup();
        EXPECT_EQ(g_initialized, 0);
        // The cleanup above emptied the library, so the next row needs it initialised again; after
        // the last row TearDown releases it.
        ASSERT_EQ(kaltrane_init(models.path().c_str(), nullptr), 0) << kaltrane_last_error();
    }
}
