// The live stream: gates, options, rings, statistics and the neural chunk path.
//
// Most tests run DSP streams with a voice that has no effect ("plain"): N input samples then
// come out as the same N samples, which makes the chunk size and every ring visible. Waits are
// bounded by generous deadlines and never measured: the machines are shared and noisy.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "effects.h"
#include "kaltrane.h"
#include "reply.h"
#include "sizes.h"
#include "state.h"
#include "stream.h"
#include "testutil.h"
#include "voices.h"

using namespace kt;

using namespace kt_test;

namespace {

using samples = std::vector<int16_t>;
using clock_type = std::chrono::steady_clock;

// 519 x 16000 / 22050 is 376.6, and the fraction is dropped.
constexpr int ECHO_OUT_16K = 376;  // the echo converter's 519 values at 22 050 Hz, brought to 16 kHz

// Hands back the call's status, not a count: a write that only partly fits still returns 0, so
// tests that care how much was taken look at the counters.
int write(const samples &s) { return kaltrane_rt_write(s.data(), static_cast<int>(s.size())); }

// The numbers start at -1 so that a reply that could not be parsed is not mistaken for a stream
// with zero counts.
struct stats {
    double processed_ms = -1, total_time_ms = -1, avg_latency_ms = -1;
    int64_t dropped = -1, in = -1, out = -1;
    bool realtime = false;
};

// The yyjson getters give 0 or false for a missing key or a value of another type, so this parser
// alone does not prove the reply's form. StatisticsReply checks the keys and their types
// separately.
stats parse_stats(const char *reply) {
    json j(reply);
    stats s;
    EXPECT_TRUE(j.ok()) << reply;
    if (!j.ok()) return s;
    s.processed_ms = yyjson_get_real(j.get("processed_ms"));
    s.total_time_ms = yyjson_get_real(j.get("total_time_ms"));
    s.avg_latency_ms = yyjson_get_real(j.get("avg_latency_ms"));
    s.dropped = yyjson_get_sint(j.get("dropped_frames"));
    s.in = yyjson_get_sint(j.get("total_in_frames"));
    s.out = yyjson_get_sint(j.get("total_out_frames"));
    s.realtime = yyjson_get_bool(j.get("realtime"));
    return s;
}

// Only for a stream that is running: without one the reply pointer is left alone, stays null here
// and fails the check below. That check compares addresses, not text, as the reply has to lie in
// the shared reply buffer.
stats stop() {
    const char *reply = nullptr;
    EXPECT_EQ(kaltrane_rt_stop(&reply), 0);
    EXPECT_EQ(reply, reply_buffer());
    return parse_stats(reply);
}

// An allocator for the stream's buffers that refuses on request: the k-th call from now, every
// call from now, or every call once armed, after blocking until released (to hold the worker
// still between taking a chunk and converting it).
struct test_alloc {
    // These members are shared by the test's thread and the stream's worker, hence the atomics.
    // Nothing here sets them back by itself, so a test that counts from a certain point stores 0
    // in calls first, or relies on a fresh process.
    static inline std::atomic<int> calls{0};
    static inline std::atomic<int> fail_call{0};  // 1-based; 0 = none
    static inline std::atomic<bool> fail_all{false};
    static inline std::atomic<bool> block{false};
    static inline std::atomic<int> blocked{0};
    static inline std::mutex m;
    static inline std::condition_variable cv;
    static inline bool released = false;

    // The call is counted before anything is decided, so blocked and refused calls count too. A
    // blocked call returns null once released, which sends the held chunk down the path of a
    // failed allocation. As k starts at 1, a fail_call of 0 matches no call.
    static void *alloc(size_t bytes) {
        const int k = ++calls;
        if (block) {
            ++blocked;
            std::unique_lock<std::mutex> lock(m);
            // The predicate covers a spurious wake-up and also a release that came before the wait
            // began.
            cv.wait(lock, [] { return released; });
            return nullptr;
        }
        if (fail_all || k == fail_call) return nullptr;
        return malloc(bytes);
    }
    // The flag changes under the mutex, so a worker that has just found it false cannot go to
    // sleep and miss the notification. It stays true afterwards, and later blocked calls return at
    // once.
    static void release() {
        {
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        cv.notify_all();
    }
};

class Stream : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), nullptr), 0) << error_text(); }
    // The cleanup goes first because it stops a stream the test left running. Only then is the
    // allocator put back, so that no worker is still calling the test's one.
    void TearDown() override {
        kaltrane_cleanup();
        rt_set_allocator(malloc);
    }

    // A DSP stream whose chunks come out unchanged.
    void start_plain(const char *extra_options = "") {
        // The extra text is pasted in after the mode and so has to bring its own leading comma:
        // ,"latency_ms":100 makes {"mode":"dsp","latency_ms":100}.
        const std::string options = std::string(R"({"mode":"dsp")") + extra_options + "}";
        ASSERT_EQ(kaltrane_rt_start("plain", options.c_str()), 0) << error_text();
    }

    // Writes the samples as a 16 kHz WAV file in the fixture's temporary directory and hands back
    // its path, which is good for as long as the test runs. 16 000 samples make one second.
    std::string clip(const std::string &name, const samples &s) {
        write_wav16(files.file(name), s, 1, 16000);
        return files.file(name);
    }

    temp_dir files;
};

}  // namespace

// First in the file: it needs a process in which no stream has ever run.
TEST(StreamBeforeInit, CallsAreRefusedOrEmpty) {
    // The ring stores outlive the stream that allocated them, so one earlier start in this process
    // would already make this fail.
    ASSERT_FALSE(live_stream().output_ring_allocated()) << "needs a process of its own, as ctest runs it";
    EXPECT_EQ(kaltrane_rt_start("female", nullptr), -1);
    EXPECT_EQ(error_text(), "kaltrane is not initialized");
    // A marker: the write, read and stop below must not replace the error text, which is compared
    // again at the end.
    set_error(KALTRANE_OK, "%s", "before");
    int16_t buf[16] = {1, 2, 3};
    EXPECT_EQ(kaltrane_rt_write(buf, 16), -1);
    // Starts at -1 so that the 0 expected below must have been written by the call. The buffer, in
    // contrast, has to keep its contents.
    int count = -1;
    EXPECT_EQ(kaltrane_rt_read(buf, 16, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buf[0], 1);
    const char *reply = "untouched";
    EXPECT_EQ(kaltrane_rt_stop(&reply), 0);
    EXPECT_STREQ(reply, "untouched");
    EXPECT_EQ(error_text(), "before");
    // The refused start must have given up before it allocated the rings.
    EXPECT_FALSE(live_stream().output_ring_allocated());
}

// --- options, seen through the chunk the worker takes ------------------------------------------

struct options_case {
    const char *name;
    const char *options;  // nullptr: no options at all
    int dsp;
    // Samples at 16 kHz, so 16 for each millisecond of latency: 20 ms is 320, 100 ms is 1600 and
    // 1000 ms is 16000.
    int chunk;
};

// GoogleTest finds this overload by argument type and uses it to show the case. The null check
// matters because streaming a null char pointer is undefined.
void PrintTo(const options_case &c, std::ostream *os) { *os << (c.options ? c.options : "(null)"); }

class Options : public Stream, public ::testing::WithParamInterface<options_case> {};

// Two streams pin the chunk size from both sides: the first gets one sample too few and must
// convert nothing, the second gets exactly one chunk and must convert it. Reading the option back
// would not show that the worker obeys it.
TEST_P(Options, DecideModeAndChunk) {
    const options_case &c = GetParam();
    ASSERT_EQ(kaltrane_rt_start("plain", c.options), 0) << error_text();
    EXPECT_EQ(live_stream().options().mode_dsp, c.dsp);
    // An assertion rather than an expectation, since the input below is sized by this number.
    ASSERT_EQ(live_stream().options().chunk_samples, c.chunk);
    // None of these texts turns on anything beyond mode and chunk: no stage around the
    // converter, no flush, no seamless chain, no pitch, no drawn noise, the 20 ms read.
    const rt_options &o = live_stream().options();
    EXPECT_FALSE(o.live.any());
    EXPECT_FALSE(o.flush || o.seamless || o.has_pitch || o.sampling.draw || o.stats_extended);
    EXPECT_EQ(o.read_wait_ms, 20);

    // One sample short of a chunk: the worker takes nothing.
    const samples input = noise16(static_cast<size_t>(c.chunk), 20000, 11);
    ASSERT_EQ(write(samples(input.begin(), input.end() - 1)), 0);
    stats s = stop();
    EXPECT_EQ(s.in, c.chunk - 1);
    EXPECT_EQ(s.out, 0);
    // The snapshot stays readable after the stop, and the next start sets its counts back: the
    // chunk counter reads 1, not more, after the second stream.
    EXPECT_EQ(live_stream().snapshot().chunks_converted, 0);

    // A whole chunk: exactly one.
    ASSERT_EQ(kaltrane_rt_start("plain", c.options), 0);
    ASSERT_EQ(write(input), 0);
    // DSP output of the plain voice can be compared with the input. A neural chunk comes back
    // changed and with another length, so there only the counter is awaited and the output count
    // is left unchecked.
    if (c.dsp) {
        EXPECT_EQ(read_until(input.size()), input);
    } else {
        EXPECT_TRUE(eventually([] { return live_stream().snapshot().chunks_converted == 1; }));
    }
    s = stop();
    EXPECT_EQ(live_stream().snapshot().chunks_converted, 1);
    EXPECT_EQ(s.in, c.chunk);
    if (c.dsp) {
        EXPECT_EQ(s.out, c.chunk);
    }
}

// The table fixes the parsing rules. The mode's value is matched without regard to case, its key
// exactly. A latency counts only as an integer from 20 to 1000; 100.0 and 1e2 are reals and are
// ignored. What is ignored falls back to the mode's default, 320 samples for DSP and 3200
// otherwise, so DSP with 19 ms gives 320. Of repeated keys the first decides, the order of
// different keys does not matter, and text that is not strict JSON, or not an object, acts like no
// options.
INSTANTIATE_TEST_SUITE_P(
    Cases, Options,
    ::testing::Values(
        options_case{"none", nullptr, 0, 3200},
        options_case{"empty_text", "", 0, 3200},
        options_case{"empty_object", "{}", 0, 3200},
        options_case{"dsp", R"({"mode":"dsp"})", 1, 320},
        options_case{"dsp_capitals", R"({"mode":"DSP"})", 1, 320},
        options_case{"dsp_mixed_case", R"({"mode":"dSp"})", 1, 320},
        options_case{"key_in_capitals", R"({"Mode":"dsp"})", 0, 3200},
        options_case{"mode_not_a_string", R"({"mode":true})", 0, 3200},
        options_case{"mode_with_nul", R"({"mode":"dsp\u0000"})", 0, 3200},
        options_case{"mode_neural", R"({"mode":"neural"})", 0, 3200},
        options_case{"latency_20", R"({"latency_ms":20})", 0, 320},
        options_case{"latency_100", R"({"latency_ms":100})", 0, 1600},
        options_case{"latency_1000", R"({"latency_ms":1000})", 0, 16000},
        options_case{"latency_19", R"({"latency_ms":19})", 0, 3200},
        options_case{"latency_1001", R"({"latency_ms":1001})", 0, 3200},
        options_case{"latency_real", R"({"latency_ms":100.0})", 0, 3200},
        options_case{"latency_exponent", R"({"latency_ms":1e2})", 0, 3200},
        options_case{"latency_negative", R"({"latency_ms":-50})", 0, 3200},
        options_case{"latency_string", R"({"latency_ms":"100"})", 0, 3200},
        options_case{"latency_beyond_int64", R"({"latency_ms":18446744073709551615})", 0, 3200},
        options_case{"dsp_then_latency", R"({"mode":"dsp","latency_ms":100})", 1, 1600},
        options_case{"latency_then_dsp", R"({"latency_ms":100,"mode":"dsp"})", 1, 1600},
        options_case{"dsp_bad_latency", R"({"mode":"dsp","latency_ms":19})", 1, 320},
        options_case{"first_mode_decides", R"({"mode":"dsp","mode":"neural"})", 1, 320},
        options_case{"first_mode_decides_neural", R"({"mode":"neural","mode":"dsp"})", 0, 3200},
        options_case{"first_latency_decides", R"({"latency_ms":100,"latency_ms":500})", 0, 1600},
        options_case{"not_json", "{mode:dsp}", 0, 3200},
        options_case{"trailing_comma", R"({"mode":"dsp",})", 0, 3200},
        options_case{"comment", R"(/* c */ {"mode":"dsp"})", 0, 3200},
        options_case{"array", R"(["mode","dsp"])", 0, 3200},
        options_case{"json_null", "null", 0, 3200}),
    case_name{});

// Had the first stream's settings survived, the second would show DSP mode and 1600 samples
// instead of the defaults. It is left running for TearDown to stop.
TEST_F(Stream, OptionsOfAnEarlierStreamDoNotCarryOver) {
    start_plain(R"(,"latency_ms":100)");
    stop();
    ASSERT_EQ(kaltrane_rt_start("plain", nullptr), 0);
    EXPECT_EQ(live_stream().options().mode_dsp, 0);
    EXPECT_EQ(live_stream().options().chunk_samples, 3200);
}

// --- starting ------------------------------------------------------------------------------------

TEST_F(Stream, VoiceNameAndEmbedding) {
    struct row {
        const char *voice;
        std::string name;
        const float *embedding;
    };
    const std::string long_name(100, 'v');
    // A null or empty name means "female". The lookup ignores case, but the name is kept as typed.
    // An unknown name is kept too and gets the first voice's embedding, and a name of 100
    // characters is cut to 63.
    for (const row &r : {row{nullptr, "female", get_voice_embedding("female")},
                         row{"", "female", get_voice_embedding("female")},
                         row{"DEEP", "DEEP", get_voice_embedding("deep")},
                         row{"nobody", "nobody", g_voices[0].embedding},
                         row{long_name.c_str(), long_name.substr(0, 63), g_voices[0].embedding}}) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(kaltrane_rt_start(r.voice, R"({"mode":"dsp"})"), 0) << error_text();
        EXPECT_EQ(std::string(live_stream().voice_name()), r.name);
        EXPECT_EQ(memcmp(live_stream().target_embedding(), r.embedding, sizeof(float) * EMBEDDING_DIM), 0);
        stop();
    }
}

// The refused call asks for another voice and default, neural options, so a start that stored its
// settings before checking would show up in the name or the mode. The chunk sent through
// afterwards shows that the first worker still runs.
TEST_F(Stream, SecondStartIsRefusedAndTheStreamGoesOn) {
    start_plain();
    EXPECT_EQ(kaltrane_rt_start("female", nullptr), -1);
    EXPECT_EQ(error_text(), "Real-time streaming is already running");
    EXPECT_EQ(std::string(live_stream().voice_name()), "plain");
    EXPECT_EQ(live_stream().options().mode_dsp, 1);
    const samples input = noise16(320, 20000);
    ASSERT_EQ(write(input), 0);
    EXPECT_EQ(read_until(320), input);
}

TEST_F(Stream, CustomNeedsAClone) {
    // Gives the stream settings that differ from the defaults, so that the loop below can tell
    // whether a refused start touched them.
    ASSERT_EQ(kaltrane_rt_start("deep", R"({"mode":"dsp","latency_ms":100})"), 0);
    stop();
    for (const char *name : {"CUSTOM", "custom", "Custom"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kaltrane_rt_start(name, nullptr), -1);
        EXPECT_EQ(error_text(), "Custom voice selected but no reference audio loaded (kaltrane_load_voice)");
        // A refusal changes nothing of the last stream's settings.
        EXPECT_EQ(std::string(live_stream().voice_name()), "deep");
        EXPECT_EQ(live_stream().options().mode_dsp, 1);
        EXPECT_EQ(live_stream().options().chunk_samples, 1600);
        EXPECT_EQ(live_stream().state(), 0);
    }
    ASSERT_EQ(kaltrane_load_voice(clip("ref.wav", noise16(16000, 8000)).c_str(), nullptr), 0) << error_text();
    // The cast gives both list elements one type; the type of the list could not be deduced from a
    // string and a bare nullptr.
    for (const char *options : {R"({"mode":"dsp"})", static_cast<const char *>(nullptr)}) {
        ASSERT_EQ(kaltrane_rt_start("CUSTOM", options), 0) << error_text();
        // Now that a clone is loaded, the same name is accepted with and without options, and the
        // stream's target must match the clone bit for bit.
        EXPECT_EQ(memcmp(live_stream().target_embedding(), g_custom_emb, sizeof(float) * EMBEDDING_DIM), 0);
        stop();
    }
}

// Which of the stream's allocations fails, counted from the start: with no ring stores yet the
// calls are input store, output store, worker input scratch, worker output scratch.
class StartAllocation : public Stream, public ::testing::WithParamInterface<int> {};

TEST_P(StartAllocation, FailureRefusesTheStart) {
    ASSERT_FALSE(live_stream().input_ring_allocated()) << "needs a process of its own, as ctest runs it";
    rt_set_allocator(test_alloc::alloc);
    // Nothing has used the allocator yet in this process, so its counter is still 0 and the
    // parameter picks the call of this start directly.
    test_alloc::fail_call = GetParam();
    EXPECT_EQ(kaltrane_rt_start("plain", R"({"mode":"dsp"})"), -1);
    EXPECT_EQ(error_text(), "Failed to allocate real-time buffers");
    EXPECT_EQ(live_stream().state(), 0);
    EXPECT_EQ(kaltrane_rt_write(samples(320).data(), 320), -1);

    // With the stores in place, a failing scratch refuses too and leaves the rings alone.
    test_alloc::fail_call = 0;
    // With refusals off, this start allocates what the failed one did not get. Its two chunks stay
    // unread on purpose, as the contents the next refused start must not disturb.
    start_plain();
    const samples input = noise16(640, 20000);
    ASSERT_EQ(write(input), 0);
    ASSERT_TRUE(eventually([] { return live_stream().snapshot().chunks_converted == 2; }));
    stop();
    test_alloc::calls = 0;
    // With both ring stores kept, a start makes only the two scratch calls. Parameters 3 and 4
    // therefore become 1 and 2, while 1 and 2 stay, so each case refuses one of the scratches.
    test_alloc::fail_call = GetParam() > 2 ? GetParam() - 2 : GetParam();
    EXPECT_EQ(kaltrane_rt_start("plain", R"({"mode":"dsp"})"), -1);
    EXPECT_EQ(error_text(), "Failed to allocate real-time buffers");
    EXPECT_EQ(live_stream().state(), 0);
    // A start normally empties both rings. Getting the earlier samples back shows that a refused
    // one fails before it reaches that step.
    EXPECT_EQ(drain_output(), input);
}

static std::string allocation_name(const ::testing::TestParamInfo<int> &info) {
    static const char *const names[] = {"input_store", "output_store", "input_scratch", "output_scratch"};
    // The parameter is the 1-based call number, so the names have to follow the order of the
    // allocations.
    return names[info.param - 1];
}

INSTANTIATE_TEST_SUITE_P(Calls, StartAllocation, ::testing::Values(1, 2, 3, 4), allocation_name);

TEST_F(Stream, PerChunkAllocations) {
    rt_set_allocator(test_alloc::alloc);
    // DSP chunks take nothing from the allocator once the stream runs.
    start_plain();
    // Set back after the start, whose own scratch allocations would otherwise be counted with the
    // ten chunks that follow.
    test_alloc::calls = 0;
    ASSERT_EQ(write(noise16(3200, 20000)), 0);
    ASSERT_EQ(read_until(3200).size(), 3200u);
    stop();
    EXPECT_EQ(test_alloc::calls, 0);

    // A neural chunk whose float array cannot be had passes through; the next one converts.
    ASSERT_EQ(kaltrane_rt_start("plain", R"({"latency_ms":100})"), 0);
    test_alloc::calls = 0;
    // Switched on only once the stream runs, because the start itself would be refused otherwise.
    test_alloc::fail_all = true;
    const samples input = noise16(1600, 20000, 4);
    ASSERT_EQ(write(input), 0);
    EXPECT_EQ(read_until(1600), input);
    // Safe to switch off only here: the whole first chunk has been read back, so its failed
    // allocation lies behind the worker.
    test_alloc::fail_all = false;
    ASSERT_EQ(write(input), 0);
    ASSERT_TRUE(eventually([] { return live_stream().snapshot().chunks_converted == 2; }));
    const stats s = stop();
    // 1600 samples passed through and 376 converted, 1976 in all.
    EXPECT_EQ(s.out, 1600 + ECHO_OUT_16K);
    // The failed float array, then the converted chunk's float array and its 16 kHz return.
    EXPECT_EQ(test_alloc::calls, 3);
}

// --- writing ---------------------------------------------------------------------------------------

TEST_F(Stream, BadWritesAreRefusedQuietly) {
    set_error(KALTRANE_OK, "%s", "before");
    const samples s(8, 1);
    EXPECT_EQ(write(s), -1);  // no stream yet
    start_plain();
    struct row {
        const int16_t *samples;
        int count;
    };
    // The rows are a null buffer, a zero count, a negative count, and null with zero. The
    // statistics below show that a refused write counts neither as input nor as dropped.
    for (const row r : {row{nullptr, 8}, row{s.data(), 0}, row{s.data(), -1}, row{nullptr, 0}})
        EXPECT_EQ(kaltrane_rt_write(r.samples, r.count), -1) << r.count;
    const stats st = stop();
    EXPECT_EQ(st.in, 0);
    EXPECT_EQ(st.dropped, 0);
    EXPECT_EQ(write(s), -1);  // stopped
    EXPECT_EQ(error_text(), "before");
}

// The input ring holds 160 000 samples, ten seconds at 16 kHz. The write does not wait for room:
// it still returns 0, and the 40 000 samples that do not fit are dropped from its end.
TEST_F(Stream, OverlongWriteKeepsItsFirstSamples) {
    start_plain();
    const samples input = noise16(200000, 32767, 21);
    ASSERT_EQ(write(input), 0);
    const samples out = read_until(160000);
    EXPECT_TRUE(out == samples(input.begin(), input.begin() + 160000));
    const stats s = stop();
    EXPECT_EQ(s.in, 160000);
    EXPECT_EQ(s.dropped, 40000);
    EXPECT_EQ(s.out, 160000);
    // 160 000 / 16 per millisecond. The figure follows the samples accepted, without the dropped
    // ones.
    EXPECT_EQ(s.processed_ms, 10000.0);
}

TEST_F(Stream, WriteIntoAFullRingDropsItAll) {
    // The worker takes one 16 000-sample chunk and is then held in its allocation, so the ring
    // stays exactly as the writes leave it.
    rt_set_allocator(test_alloc::alloc);
    ASSERT_EQ(kaltrane_rt_start("plain", R"({"latency_ms":1000})"), 0);
    // Set after the start, whose own allocations would otherwise be held with nobody to release
    // them.
    test_alloc::block = true;
    ASSERT_EQ(write(noise16(200000, 1000)), 0);
    ASSERT_TRUE(eventually([] { return test_alloc::blocked == 1; }));
    // 160 000 taken in, less the 16 000 the worker holds.
    EXPECT_EQ(live_stream().snapshot().in_ring, 144000);
    ASSERT_EQ(write(noise16(20000, 1000)), 0);  // 16 000 fit
    EXPECT_EQ(live_stream().snapshot().in_ring, 160000);
    ASSERT_EQ(write(noise16(5000, 1000)), 0);  // none fit
    EXPECT_EQ(live_stream().snapshot().in_ring, 160000);
    // 160 000 of the first write and 16 000 of the second went in. Dropped were 40 000, 4 000 and
    // 5 000, together 49 000.
    EXPECT_EQ(live_stream().snapshot().in_samples, 176000);
    EXPECT_EQ(live_stream().snapshot().dropped_samples, 49000);
    // The worker cannot leave its allocation before this, so the release has to come ahead of the
    // stop. Other chunks may still be converted in between, which is why the output count is not
    // checked.
    test_alloc::release();
    const stats s = stop();
    EXPECT_EQ(s.in, 176000);
    EXPECT_EQ(s.dropped, 49000);
}

// 163 200 samples are 510 chunks of 320, but the output ring holds only 500. The last ten are
// converted and find no room: they are missing from the output count, and the dropped count, which
// covers input only, stays 0. What is lost is the newest output, not the oldest.
TEST_F(Stream, OutputTheHostNeverReadsIsLostUncounted) {
    start_plain();
    const samples input = noise16(163200, 32767, 5);
    ASSERT_EQ(write(samples(input.begin(), input.begin() + 160000)), 0);
    // The wait empties the input ring before the second write, which then fits completely, and
    // fills the output ring to the brim.
    ASSERT_TRUE(eventually([] { return live_stream().snapshot().chunks_converted == 500; }));
    EXPECT_EQ(live_stream().snapshot().out_ring, 160000);
    ASSERT_EQ(write(samples(input.begin() + 160000, input.end())), 0);
    ASSERT_TRUE(eventually([] { return live_stream().snapshot().chunks_converted == 510; }));
    const stats s = stop();
    EXPECT_EQ(s.in, 163200);
    EXPECT_EQ(s.out, 160000);
    EXPECT_EQ(s.dropped, 0);
    EXPECT_TRUE(drain_output() == samples(input.begin(), input.begin() + 160000));
}

// --- reading ---------------------------------------------------------------------------------------

TEST_F(Stream, BadReadsAreRefusedAndLeaveTheCount) {
    start_plain();
    int16_t buf[8];
    struct row {
        int16_t *out;
        int max;
        bool with_count;
    };
    for (const row r : {row{buf, 0, true}, row{buf, -1, true}, row{nullptr, 8, true}, row{buf, 8, false},
                        row{nullptr, 0, false}}) {
        // A marker value: a refused read must not write the count, not even as 0.
        int count = 77;
        EXPECT_EQ(kaltrane_rt_read(r.out, r.max, r.with_count ? &count : nullptr), -1) << r.max;
        EXPECT_EQ(count, 77);
    }
}

// Neither read can be satisfied, the first for want of output and the second because only half of
// it is there. The two-second limit only shows that a read gives up; it does not measure the wait.
TEST_F(Stream, ShortReadReturnsWhatThereIs) {
    start_plain();
    int16_t buf[640];
    int count = -1;
    auto t0 = clock_type::now();
    EXPECT_EQ(kaltrane_rt_read(buf, 640, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(2));

    const samples input = noise16(320, 20000);
    ASSERT_EQ(write(input), 0);
    // Without this wait the read could come before the chunk and rightly return 0 samples.
    ASSERT_TRUE(eventually([] { return live_stream().snapshot().chunks_converted == 1; }));
    t0 = clock_type::now();
    EXPECT_EQ(kaltrane_rt_read(buf, 640, &count), 0);  // asks for more than there is
    EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(2));
    ASSERT_EQ(count, 320);
    EXPECT_EQ(samples(buf, buf + 320), input);
}

// 3250 samples are ten chunks of 320 and 50 over. The stop neither converts nor pads the
// remainder.
TEST_F(Stream, ReadsAfterStopDrainTheOutput) {
    start_plain();
    const samples input = noise16(3250, 20000);
    ASSERT_EQ(write(input), 0);
    ASSERT_TRUE(eventually([] { return live_stream().snapshot().chunks_converted == 10; }));
    const stats s = stop();
    EXPECT_EQ(s.out, 3200);
    EXPECT_EQ(live_stream().snapshot().in_ring, 50);  // left in the ring, never converted

    samples got;
    int16_t buf[1000];
    // Three full reads and a short one make up the 3200 samples. An empty ring after the stop is
    // no error: the reads go on returning 0 with a count of 0.
    for (int expected : {1000, 1000, 1000, 200, 0, 0}) {
        int count = -1;
        EXPECT_EQ(kaltrane_rt_read(buf, 1000, &count), 0);
        EXPECT_EQ(count, expected);
        got.insert(got.end(), buf, buf + count);
    }
    EXPECT_TRUE(got == samples(input.begin(), input.begin() + 3200));

    // The next start discards whatever both rings hold.
    ASSERT_EQ(write(input), -1);
    start_plain();
    EXPECT_EQ(live_stream().snapshot().in_ring, 0);
    EXPECT_EQ(live_stream().snapshot().out_ring, 0);
}

// --- stopping and the statistics -------------------------------------------------------------------

TEST_F(Stream, StopWithoutAStream) {
    // Plants text in the shared buffer to show that a stop without a stream writes no statistics.
    // The second half checks only the pointer, since the real stop in between overwrites the
    // buffer.
    strcpy(reply_buffer(), "{\"earlier\":1}");
    const char *reply = "untouched";
    EXPECT_EQ(kaltrane_rt_stop(&reply), 0);
    EXPECT_STREQ(reply, "untouched");
    EXPECT_STREQ(reply_buffer(), "{\"earlier\":1}");
    start_plain();
    stop();
    EXPECT_EQ(kaltrane_rt_stop(&reply), 0);  // stopped already
    EXPECT_STREQ(reply, "untouched");
}

TEST_F(Stream, StatisticsReply) {
    start_plain();
    ASSERT_EQ(write(noise16(1000, 20000)), 0);
    ASSERT_TRUE(eventually([] { return live_stream().snapshot().chunks_converted == 3; }));
    const char *reply = nullptr;
    ASSERT_EQ(kaltrane_rt_stop(&reply), 0);
    json j(reply);
    ASSERT_TRUE(j.ok()) << reply;
    // The lists are compared in order, so the sequence of the keys is part of the check.
    EXPECT_EQ(j.keys(), (std::vector<std::string>{"processed_ms", "total_time_ms", "avg_latency_ms", "dropped_frames",
                                                  "total_in_frames", "total_out_frames", "realtime"}));
    // yyjson reads 0 as an integer and 0.0 as a real, so the times must be written as reals even
    // when they are whole.
    for (const char *key : {"processed_ms", "total_time_ms", "avg_latency_ms"})
        EXPECT_TRUE(yyjson_is_real(j.get(key))) << key;
    for (const char *key : {"dropped_frames", "total_in_frames", "total_out_frames"})
        EXPECT_TRUE(yyjson_is_int(j.get(key))) << key;
    EXPECT_TRUE(yyjson_is_bool(j.get("realtime")));

    const stats s = parse_stats(reply);
    // 1000 samples / 16 per millisecond. The 40 samples left over from three chunks count here as
    // well, though they were never converted.
    EXPECT_EQ(s.processed_ms, 62.5);
    EXPECT_EQ(s.in, 1000);
    EXPECT_EQ(s.out, 960);
    EXPECT_EQ(s.dropped, 0);
    EXPECT_GE(s.avg_latency_ms, 0.0);
    EXPECT_GE(s.total_time_ms, s.avg_latency_ms);
    EXPECT_TRUE(s.realtime);
    EXPECT_EQ(live_stream().snapshot().in_ring, 40);
}

// With no chunk converted there is nothing to average: the latency must come out as 0 and the
// stream as real-time, not as the result of a division by zero. The 100 samples still count as
// processed, 6.25 ms.
TEST_F(Stream, StopBeforeAnyChunk) {
    ASSERT_EQ(kaltrane_rt_start("female", nullptr), 0);
    ASSERT_EQ(write(noise16(100, 20000)), 0);
    const stats s = stop();
    EXPECT_EQ(s.avg_latency_ms, 0.0);
    EXPECT_TRUE(s.realtime);
    EXPECT_EQ(s.out, 0);
    EXPECT_EQ(s.in, 100);
    EXPECT_EQ(s.processed_ms, 6.25);
    EXPECT_EQ(live_stream().snapshot().in_ring, 100);
}

// Both ways of ending the library stop a running stream first; its unread output stays readable.
class EndsTheStream : public Stream, public ::testing::WithParamInterface<bool> {};

TEST_P(EndsTheStream, AndLeavesTheOutput) {
    const bool reinit = GetParam();
    ASSERT_EQ(kaltrane_load_voice(clip("ref.wav", noise16(16000, 8000)).c_str(), nullptr), 0) << error_text();
    ASSERT_EQ(kaltrane_rt_start("custom", R"({"mode":"dsp"})"), 0);
    const samples input = noise16(640, 20000);
    ASSERT_EQ(write(input), 0);
    // Both chunks have to be in the output ring before the library ends, or the final comparison
    // would find less than the input.
    ASSERT_TRUE(eventually([] { return live_stream().snapshot().chunks_converted == 2; }));
    if (reinit) {
        ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), nullptr), 0) << error_text();
        // A search from position 0 only, so this tests how the buffer begins: the new
        // initialization's reply has replaced the stream's statistics.
        EXPECT_EQ(std::string(reply_buffer()).rfind("{\"voices\"", 0), 0u) << reply_buffer();
    } else {
        kaltrane_cleanup();
        EXPECT_EQ(kaltrane_rt_start("female", nullptr), -1);
        EXPECT_EQ(error_text(), "kaltrane is not initialized");
        // The statistics went to the reply buffer, handed to no one.
        EXPECT_EQ(parse_stats(reply_buffer()).in, 640);
    }
    EXPECT_EQ(live_stream().state(), 0);
    // The clone does not survive either way of ending, unlike the unread output.
    EXPECT_EQ(g_custom_loaded, 0);
    EXPECT_EQ(write(input), -1);
    EXPECT_EQ(drain_output(), input);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndsTheStream, ::testing::Values(false, true),
                         [](const auto &param_info) { return param_info.param ? "init" : "cleanup"; });

// --- neural chunks -------------------------------------------------------------------------------

TEST_F(Stream, TooShortNeuralChunksPassThrough) {
    set_error(KALTRANE_OK, "%s", "before");
    // 46 ms x 16 is 736 samples a chunk, and the next test's 47 ms gives 752, the first length
    // that converts. Both chunks are refused by the inference, and the stream hands on the input
    // instead of stopping.
    ASSERT_EQ(kaltrane_rt_start("female", R"({"latency_ms":46})"), 0);
    const samples input = noise16(736 * 2, 20000, 8);
    ASSERT_EQ(write(input), 0);
    EXPECT_EQ(read_until(input.size()), input);
    stop();
    // The worker's error text can be read from this thread and outlasts the stop, although the
    // stop itself succeeded.
    EXPECT_EQ(error_text(), "Invalid inference parameters");
}

TEST_F(Stream, ShortestNeuralChunkReachesTheNetworks) {
    set_error(KALTRANE_OK, "%s", "before");
    ASSERT_EQ(kaltrane_rt_start("female", R"({"latency_ms":47})"), 0);
    const samples input = noise16(752, 20000, 8);
    ASSERT_EQ(write(input), 0);
    ASSERT_TRUE(eventually([] { return live_stream().snapshot().chunks_converted == 1; }));
    const stats s = stop();
    // The echo converter's output, not the chunk: 519 values at 22 050 Hz, 376 at 16 kHz.
    EXPECT_EQ(s.out, ECHO_OUT_16K);
    const samples out = drain_output();
    ASSERT_EQ(out.size(), static_cast<size_t>(ECHO_OUT_16K));
    // The count of 376 already rules out the chunk being passed through. This also rules out its
    // first samples being handed on cut to that length.
    EXPECT_NE(out, samples(input.begin(), input.begin() + ECHO_OUT_16K));
    EXPECT_EQ(error_text(), "before");
}

TEST_F(Stream, NeuralOutputIsScaledAndTruncated) {
    // The "const" converter answers 256 x T samples of 0.5: 4 352 at 22 050 Hz for a 3 200-sample
    // chunk, 3 157 at 16 kHz, neither padded nor cut to the chunk. 0.5 x 32767 = 16383.5 truncates.
    ASSERT_EQ(kaltrane_init(test_model("const").c_str(), nullptr), 0) << error_text();
    ASSERT_EQ(kaltrane_rt_start("female", nullptr), 0);
    ASSERT_EQ(write(noise16(3200, 20000)), 0);
    ASSERT_TRUE(eventually([] { return live_stream().snapshot().chunks_converted == 1; }));
    // 3200 samples at 16 kHz are 4410 at 22 050 Hz, which makes ((4410 - 256) >> 8) + 1 = 17
    // frames and 17 x 256 = 4352 values. Back at 16 kHz that is 3157.9, cut to 3157.
    EXPECT_EQ(stop().out, 3157);
    const samples out = drain_output();
    ASSERT_EQ(out.size(), 3157u);
    // The first and last 100 samples are left out, as the change of rate can bend a constant
    // signal near its ends.
    for (size_t i = 100; i < out.size() - 100; ++i) ASSERT_EQ(out[i], 16383) << "sample " << i;
}

TEST_F(Stream, NeuralOutputIsClipped) {
    // The echo output holds values far beyond full scale (the spectrogram's sum, the frame
    // count): they come out at +-32767, never -32768.
    ASSERT_EQ(kaltrane_rt_start("female", nullptr), 0);
    ASSERT_EQ(write(noise16(3200, 32767)), 0);
    ASSERT_TRUE(eventually([] { return live_stream().snapshot().chunks_converted == 1; }));
    stop();
    const samples out = drain_output();
    ASSERT_EQ(out.size(), static_cast<size_t>(ECHO_OUT_16K));
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32767);
}

TEST_F(Stream, StreamKeepsItsEmbeddingThroughAClone) {
    ASSERT_EQ(kaltrane_load_voice(clip("a.wav", noise16(16000, 8000, 1)).c_str(), nullptr), 0) << error_text();
    ASSERT_EQ(kaltrane_rt_start("custom", nullptr), 0);
    const samples input = noise16(3200, 20000, 3);
    ASSERT_EQ(write(input), 0);
    const samples first = read_until(ECHO_OUT_16K);
    ASSERT_EQ(first.size(), static_cast<size_t>(ECHO_OUT_16K));

    const std::vector<float> before(g_custom_emb, g_custom_emb + EMBEDDING_DIM);
    ASSERT_EQ(kaltrane_load_voice(clip("b.wav", noise16(16000, 2000, 2)).c_str(), nullptr), 0) << error_text();
    // Makes sure that the second clone really differs; with equal embeddings the comparison below
    // would prove nothing.
    ASSERT_NE(std::vector<float>(g_custom_emb, g_custom_emb + EMBEDDING_DIM), before);
    ASSERT_EQ(write(input), 0);
    // Equal output for equal input means that the running stream uses the embedding it took at its
    // start, not the global one that has just changed. No noise is drawn by default, so
    // conversions can be compared exactly.
    EXPECT_EQ(read_until(ECHO_OUT_16K), first);
    stop();

    // The next stream takes the new voice.
    ASSERT_EQ(kaltrane_rt_start("custom", nullptr), 0);
    ASSERT_EQ(write(input), 0);
    const samples next = read_until(ECHO_OUT_16K);
    ASSERT_EQ(next.size(), static_cast<size_t>(ECHO_OUT_16K));
    EXPECT_NE(next, first);
}

// --- DSP effects through the stream ------------------------------------------------------------

TEST(StreamRobot, OscillatorRunsOnIntoTheNextStream) {
    // A child, forked before any stream, applies the effect to two chunks in a row; the parent
    // runs one stream per chunk. Equal outputs mean the second stream went on from the first.
    const samples input = noise16(320, 30000, 6);
    // The effect keeps its oscillator between calls. Calling it in this process would move the
    // oscillator on, and the streams below would start from a later phase than the direct run did.
    const samples direct = in_child([&] {
        samples out(640);
        rt_apply_effect("robot", input.data(), out.data(), 320);
        rt_apply_effect("robot", input.data(), out.data() + 320, 320);
        return out;
    });
    ASSERT_EQ(direct.size(), 640u);
    // The same chunk has to give two different results, or the test could not tell an oscillator
    // that runs on from one that starts again.
    ASSERT_NE(samples(direct.begin(), direct.begin() + 320), samples(direct.begin() + 320, direct.end()));

    ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), nullptr), 0) << error_text();
    samples streamed;
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(kaltrane_rt_start("Robot", R"({"mode":"dsp"})"), 0) << error_text();
        ASSERT_EQ(write(input), 0);
        const samples out = read_until(320);
        streamed.insert(streamed.end(), out.begin(), out.end());
        stop();
    }
    kaltrane_cleanup();
    EXPECT_EQ(streamed, direct);
}

TEST_F(Stream, DspEffectsAreTheStreamsVoices) {
    const samples input = noise16(640, 30000, 12);
    for (const char *voice : {"female", "deep"}) {
        SCOPED_TRACE(voice);
        samples expected(640);
        // Applied in steps of 320 samples, as the worker does with its chunks. Calling the effect
        // here first is allowed only because these two voices must give the same result whatever
        // ran before; robot would not, and has its own test.
        rt_apply_effect(voice, input.data(), expected.data(), 320);
        rt_apply_effect(voice, input.data() + 320, expected.data() + 320, 320);
        ASSERT_EQ(kaltrane_rt_start(voice, R"({"mode":"dsp"})"), 0);
        ASSERT_EQ(write(input), 0);
        EXPECT_EQ(read_until(640), expected);
        stop();
    }
}
