// What kaltrane_rt_start_ex hands out (the stream's facts and the options as they were read,
// against what the stream then does), the read that never waits, a start refused while a stop
// is still joining its worker, and the stream stopped when the process exits. Part of the
// streaming suite, so that ThreadSanitizer checks every case here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kaltrane.h"
#include "options.h"
#include "state.h"
#include "stream.h"
#include "testutil.h"

using namespace kt;

using namespace kt_test;

namespace {

class StreamStart : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(init_with_models(models.path(), "converter_echo.onnx", "speaker_mean.onnx")); }
    void TearDown() override { kaltrane_cleanup(); }
    temp_dir models;
};

std::vector<std::string> strings(yyjson_val *arr) {
    std::vector<std::string> out;
    size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(arr, i, n, v) out.emplace_back(yyjson_get_str(v));
    return out;
}

using keys = std::vector<std::string>;

}  // namespace

TEST_F(StreamStart, RepliesWhatTheStreamIs) {
    struct row {
        const char *options;  // nullptr: no options
        const char *mode;
        bool seamless;
        int chunk;
        bool parsed;
        keys unknown, ignored;
    } rows[] = {
        {nullptr, "neural", false, 3200, true, {}, {}},
        {"", "neural", false, 3200, true, {}, {}},
        {"not json", "neural", false, 3200, false, {}, {}},
        {"[1,2]", "neural", false, 3200, false, {}, {}},
        {R"({"mode":"DSP"})", "dsp", false, 320, true, {}, {}},
        {R"({"Mode":"dsp"})", "neural", false, 3200, true, {"Mode"}, {}},
        {R"({"latency_ms":100,"mode":"dsp"})", "dsp", false, 1600, true, {}, {}},
        {R"({"latency_ms":100.0})", "neural", false, 3200, true, {}, {"latency_ms"}},
        {R"({"latency_ms":19,"mode":"fast"})", "neural", false, 3200, true, {}, {"latency_ms", "mode"}},
        {R"({"mode":"dsp","mode":"neural","latency_ms":20,"latency_ms":30})", "dsp", false, 320, true, {},
         {"mode", "latency_ms"}},
        {R"({"seamless":true,"stats":"extended","bogus":1})", "neural", true, 3200, true, {"bogus"}, {}},
        {R"({"seamless":true,"mode":"dsp"})", "dsp", true, 320, true, {}, {}},
        {R"({"read_wait_ms":0,"tau":2})", "neural", false, 3200, true, {}, {"tau"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.options ? r.options : "(null)");
        const char *reply = nullptr;
        ASSERT_EQ(kaltrane_rt_start_ex("deep", r.options, &reply), 0) << error_text();
        ASSERT_EQ(reply, reply_buffer());
        const std::string text = reply;
        json j(text.c_str());
        ASSERT_TRUE(j.ok()) << text;
        EXPECT_STREQ(yyjson_get_str(j.get("mode")), r.mode);
        EXPECT_EQ(yyjson_get_bool(j.get("seamless")), r.seamless);
        EXPECT_EQ(yyjson_get_sint(j.get("chunk_samples")), r.chunk);
        EXPECT_STREQ(yyjson_get_str(j.get("voice")), "deep");
        EXPECT_EQ(yyjson_get_bool(j.get("options_parsed")), r.parsed);
        EXPECT_EQ(strings(j.get("unknown_keys")), r.unknown);
        EXPECT_EQ(strings(j.get("ignored_keys")), r.ignored);
        yyjson_val *options = j.get("options");
        ASSERT_TRUE(yyjson_is_obj(options)) << text;
        EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(options, "latency_ms")) * 16, r.chunk);
        EXPECT_EQ(yyjson_get_bool(yyjson_obj_get(options, "flush")), r.seamless);
        // The reply is what the stream runs with.
        EXPECT_EQ(live_stream().options().chunk_samples, r.chunk);
        EXPECT_EQ(live_stream().options().mode_dsp != 0, std::string(r.mode) == "dsp");
        EXPECT_EQ(live_stream().options().seamless, r.seamless);
        const int64_t delay = yyjson_get_sint(j.get("delay_samples"));
        const bool seamless_neural = r.seamless && std::string(r.mode) == "neural";
        if (seamless_neural) EXPECT_GT(delay, 0);
        else EXPECT_EQ(delay, 0);

        // The delay handed out is the one the stream keeps: its extended statistics say so,
        // and so many samples of silence come before the input.
        const char *stop_reply = nullptr;
        ASSERT_EQ(kaltrane_rt_stop(&stop_reply), 0);
        drain_output();
        if (seamless_neural) {
            ASSERT_EQ(kaltrane_rt_start_ex("deep", R"({"seamless":true,"stats":"extended"})", &reply), 0);
            const int64_t again = int_member(reply, "delay_samples");
            ASSERT_EQ(kaltrane_rt_stop(&stop_reply), 0);
            EXPECT_EQ(int_member(stop_reply, "delay_frames"), again);
            EXPECT_EQ(again, delay);
        }
    }
    // The reply's pointer may be null: the start still happens.
    ASSERT_EQ(kaltrane_rt_start_ex(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(live_stream().state(), RT_RUNNING);
    EXPECT_STREQ(live_stream().voice_name(), "female");
    kaltrane_rt_stop(nullptr);
}

// The keys that a start, a change while the stream runs and a conversion all take go through one
// rule each: a value that a conversion refuses with a message, a start ignores (listing the key)
// and a change refuses, and a value that one takes the others take too, to the same setting.
TEST(StreamOptionRules, AreTheConversionsRulesReadLeniently) {
    struct row {
        const char *key, *value;
        bool taken;
    } rows[] = {
        {"pitch_semitones", "12", true},
        {"pitch_semitones", "-12", true},
        {"pitch_semitones", "3.5", true},
        {"pitch_semitones", "1e1", true},
        {"pitch_semitones", "12.5", false},
        {"pitch_semitones", "\"3\"", false},
        {"pitch_semitones", "true", false},
        {"tau", "0", true},
        {"tau", "1", true},
        {"tau", "0.5", true},
        {"tau", "1.01", false},
        {"tau", "-0.1", false},
        {"tau", "\"0.3\"", false},
        {"noise_seed", "0", true},
        {"noise_seed", "18446744073709551615", true},
        {"noise_seed", "18446744073709551616", false},
        {"noise_seed", "-1", false},
        {"noise_seed", "7.0", false},
        {"noise_seed", "null", false},
    };
    for (const row &r : rows) {
        const std::string text = std::string("{\"") + r.key + "\":" + r.value + "}";
        SCOPED_TRACE(text);
        convert_options conversion;
        const bool converts = parse_convert_options(text.c_str(), &conversion) == 0;
        rt_options start;
        rt_option_report report;
        parse_rt_options(text.c_str(), &start, &report);
        EXPECT_TRUE(report.parsed);
        EXPECT_TRUE(report.unknown_keys.empty());
        const bool starts = report.ignored_keys.empty();
        EXPECT_EQ(converts, r.taken);
        EXPECT_EQ(starts, r.taken);
        if (std::string(r.key) == "pitch_semitones") {
            EXPECT_EQ(start.has_pitch, r.taken);
            if (r.taken) {
                EXPECT_EQ(start.pitch_semitones, conversion.pitch_semitones);
            }
            rt_options changed;
            char voice[64] = "female";
            bool new_processor = false;
            char error[256] = "";
            const int code = parse_rt_changes(text.c_str(), &changed, voice, sizeof voice,
                                              [](const char *) { return true; }, &new_processor, error, sizeof error);
            EXPECT_EQ(code == 0, r.taken) << error;
            if (r.taken) {
                EXPECT_EQ(changed.pitch_semitones, start.pitch_semitones);
                EXPECT_TRUE(new_processor);
            }
        } else {
            EXPECT_EQ(start.sampling.draw, r.taken);
            if (r.taken) {
                EXPECT_EQ(start.sampling.tau, conversion.sampling.tau);
                EXPECT_EQ(start.sampling.seed, conversion.sampling.seed);
            }
        }
    }
}

TEST_F(StreamStart, RefusesAsTheStartDoes) {
    ASSERT_EQ(kaltrane_rt_start("female", nullptr), 0);
    const char *reply = "untouched";
    EXPECT_EQ(kaltrane_rt_start_ex("female", nullptr, &reply), -1);
    EXPECT_EQ(error_text(), "Real-time streaming is already running");
    EXPECT_STREQ(reply, "untouched");
    kaltrane_rt_stop(nullptr);
    EXPECT_EQ(kaltrane_rt_start_ex("CUSTOM", nullptr, &reply), -1);
    EXPECT_EQ(error_text(), "Custom voice selected but no reference audio loaded (kaltrane_load_voice)");
    kaltrane_cleanup();
    EXPECT_EQ(kaltrane_rt_start_ex("female", nullptr, &reply), -1);
    EXPECT_EQ(error_text(), "kaltrane is not initialized");
    EXPECT_STREQ(reply, "untouched");
}

// A DSP stream given no input never signals its output, so a read that waits sits out its whole
// deadline: 20 reads take at least 20 x 20 ms. With "read_wait_ms": 0 they return at once; the
// bound below is ten times what they need on a loaded machine. kaltrane_rt_start keeps the wait
// whatever its options say.
TEST_F(StreamStart, ReadWaitOfZeroNeverWaits) {
    struct row {
        bool ex;
        const char *options;
        bool waits;
    } rows[] = {
        {true, R"({"mode":"dsp","read_wait_ms":0})", false},
        {true, R"({"mode":"dsp"})", true},
        {false, R"({"mode":"dsp","read_wait_ms":0})", true},
    };
    constexpr int READS = 20;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.ex ? "ex " : "plain ") + r.options);
        ASSERT_EQ(r.ex ? kaltrane_rt_start_ex("plain", r.options, nullptr) : kaltrane_rt_start("plain", r.options), 0);
        int16_t buf[64];
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < READS; ++i) {
            int got = -1;
            ASSERT_EQ(kaltrane_rt_read(buf, 64, &got), 0);
            EXPECT_EQ(got, 0);
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (r.waits) EXPECT_GE(ms, READS * 19.0);
        else EXPECT_LT(ms, READS * 19.0 / 2);
        // The read that does not wait still hands out what there is.
        if (!r.waits) {
            const std::vector<int16_t> input = noise16(320, 3000);
            ASSERT_EQ(kaltrane_rt_write(input.data(), 320), 0);
            EXPECT_EQ(read_until(320).size(), 320u);
        }
        kaltrane_rt_stop(nullptr);
    }
}

namespace hold_alloc {
std::atomic<bool> hold{false}, held{false};
void *alloc(size_t bytes) {
    while (hold.load()) {
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return malloc(bytes);
}
}  // namespace hold_alloc

// A stop whose flushing worker is still converting keeps the stream "stopping": a start on
// another thread is refused until the join has ended, and then succeeds.
TEST_F(StreamStart, StartWhileAStopIsFlushingIsRefused) {
    rt_set_allocator(hold_alloc::alloc);
    ASSERT_EQ(kaltrane_rt_start("female", R"({"flush":true})"), 0) << error_text();
    hold_alloc::hold = true;  // the worker's next chunk waits in its allocation
    const std::vector<int16_t> input = noise16(3 * 3200, 3000);
    ASSERT_EQ(kaltrane_rt_write(input.data(), static_cast<int>(input.size())), 0);
    ASSERT_TRUE(eventually([] { return hold_alloc::held.load(); }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        kaltrane_rt_stop(nullptr);
        stopped = true;
    });
    ASSERT_TRUE(eventually([] { return live_stream().state() == RT_STOPPING; }));
    EXPECT_EQ(kaltrane_rt_start("female", nullptr), -1);
    EXPECT_EQ(error_text(), "Real-time streaming is stopping");
    EXPECT_EQ(kaltrane_rt_write(input.data(), 10), -1);
    // A cleanup meanwhile waits for that stop too: the worker is still running the networks.
    std::atomic<bool> cleaned{false};
    std::thread cleaner([&] {
        kaltrane_cleanup();
        cleaned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stopped.load());
    EXPECT_FALSE(cleaned.load());
    hold_alloc::hold = false;
    stopper.join();
    cleaner.join();
    rt_set_allocator(malloc);
    EXPECT_EQ(live_stream().state(), RT_IDLE);
    // Every chunk written was converted (by the networks: the echo converter's output is not
    // the input) by the flush before the stop returned.
    const rt_snapshot done = live_stream().snapshot();
    EXPECT_EQ(done.chunks_converted, 3);
    EXPECT_NE(drain_output(), input);
    ASSERT_EQ(kaltrane_init(models.path().c_str(), nullptr), 0) << error_text();
    ASSERT_EQ(kaltrane_rt_start("female", nullptr), 0) << error_text();
    kaltrane_rt_stop(nullptr);
}

// A process that exits with a neural stream running: the library stops it first (the handler
// that checks runs after the library's, having been registered before it).
TEST(StreamExit, RunningStreamIsStoppedAtExit) {
    temp_dir models;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        atexit([] {
            if (live_stream().state() != RT_IDLE) _exit(3);
        });
        if (!init_with_models(models.path(), "converter_echo.onnx", "speaker_mean.onnx")) _exit(4);
        if (kaltrane_rt_start("female", R"({"flush":true})") != 0) _exit(5);
        const std::vector<int16_t> input = noise16(20 * 3200, 3000);
        kaltrane_rt_write(input.data(), static_cast<int>(input.size()));
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
