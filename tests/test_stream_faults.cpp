// Fault injection on the live stream: writers and readers racing a stop with the input ring
// overflowing, a thousand start/stop rounds, and neural chunks that fail, come back empty or
// come back too long (streams over every model that breaks at run time are
// test_broken_models.cpp's). Counted exactly through the stream's own counters; the
// ThreadSanitizer build runs this file too.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kaltrane.h"
#include "pipeline.h"
#include "reply.h"
#include "resample.h"
#include "seamless.h"
#include "sizes.h"
#include "state.h"
#include "stream.h"
#include "testutil.h"
#include "voices.h"

using namespace kt;

using namespace kt_test;

namespace {

std::vector<int16_t> ramp16(size_t count) {
    std::vector<int16_t> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = static_cast<int16_t>(static_cast<int>(i % 20000) - 10000);
    return v;
}

class StreamFaults : public ::testing::Test {
protected:
    void TearDown() override { kaltrane_cleanup(); }

    void init(const std::string &converter = "converter_echo.onnx", const std::string &speaker = "speaker_mean.onnx") {
        kaltrane_cleanup();
        models = std::make_unique<temp_dir>();
        ASSERT_TRUE(init_with_models(models->path(), converter, speaker));
    }

    std::unique_ptr<temp_dir> models;
};

}  // namespace

// Four writers, one of them overflowing the input ring, and three readers on a running stream,
// stopped while they are all still at it. Whatever the interleaving, every sample a write was
// given is either in the stream's input count or in its dropped count, and every sample the
// worker appended is read or still in the ring.
TEST_F(StreamFaults, ConcurrentWritersAndReadersAcrossTheStop) {
    init();
    ASSERT_EQ(kaltrane_rt_start("nobody", "{\"mode\":\"dsp\"}"), 0) << error_text();
    std::atomic<bool> stopping{false};
    std::atomic<int64_t> given{0}, refused{0}, read_total{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(100u + static_cast<unsigned>(t));
            std::vector<int16_t> burst(200000, static_cast<int16_t>(t));
            // The first writer's first burst overflows the 160 000-sample ring by itself. Each
            // writer goes on until a write is refused, which only the stop can cause.
            int count = t == 0 ? 200000 : 1;
            for (;;) {
                if (kaltrane_rt_write(burst.data(), count) != 0) {
                    EXPECT_TRUE(stopping.load()) << "a write was refused before the stop";
                    ++refused;
                    break;
                }
                given += count;
                count = 1 + static_cast<int>(rng() % 3000);
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(200u + static_cast<unsigned>(t));
            std::vector<int16_t> buf(5000);
            for (;;) {
                int n = 0;
                ASSERT_EQ(kaltrane_rt_read(buf.data(), 1 + static_cast<int>(rng() % 5000), &n), 0);
                read_total += n;
                if (n == 0 && stopping.load() && live_stream().state() == RT_IDLE) break;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopping = true;
    const char *reply = nullptr;
    EXPECT_EQ(kaltrane_rt_stop(&reply), 0);
    for (auto &th : pool) th.join();
    ASSERT_EQ(reply, reply_buffer());

    // A write that passed the running test just before the stop may still land after the
    // statistics were taken: the reply is a lower bound, the counters are exact.
    const rt_snapshot c = live_stream().snapshot();
    EXPECT_EQ(given.load(), c.in_samples + c.dropped_samples);
    EXPECT_GE(c.dropped_samples, 40000);
    EXPECT_EQ(c.in_samples, static_cast<int64_t>(c.chunks_converted) * c.chunk_samples + c.in_ring);
    EXPECT_LE(c.out_samples, static_cast<int64_t>(c.chunks_converted) * c.chunk_samples);
    EXPECT_EQ(c.out_samples, read_total.load() + c.out_ring);
    EXPECT_LE(int_member(reply, "total_in_frames"), c.in_samples);
    EXPECT_LE(int_member(reply, "dropped_frames"), c.dropped_samples);
    // The worker is joined before the count is read.
    EXPECT_EQ(int_member(reply, "total_out_frames"), c.out_samples);
    EXPECT_EQ(refused.load(), 4);
}

// A thousand short streams, in every mode and voice: each round gives back its worker thread
// and its scratch (LeakSanitizer checks the memory in the ASan build), and counts its input.
TEST_F(StreamFaults, ThousandStartStopRounds) {
    init();
    ASSERT_EQ(kaltrane_rt_start("female", "{\"mode\":\"dsp\"}"), 0);
    kaltrane_rt_stop(nullptr);  // the rings exist from here on: they are kept for the process
    const int fds = count_proc_entries("fd");
    const int threads = count_proc_entries("task");
    const char *voices[] = {"female", "deep", "robot", "nobody", nullptr};
    const char *options[] = {"{\"mode\":\"dsp\"}", "{\"mode\":\"DSP\",\"latency_ms\":100}", "{\"latency_ms\":1000}",
                             "not json", nullptr};
    const std::vector<int16_t> chunk = ramp16(320);
    for (int round = 0; round < 1000; ++round) {
        const char *opts = options[round % 5];
        ASSERT_EQ(kaltrane_rt_start(voices[(round / 5) % 5], opts), 0) << "round " << round << ": " << error_text();
        // Only DSP streams get input, so that no round waits for a network.
        const bool dsp = live_stream().options().mode_dsp == 1;
        if (dsp) {
            ASSERT_EQ(kaltrane_rt_write(chunk.data(), 320), 0);
        }
        const char *reply = nullptr;
        ASSERT_EQ(kaltrane_rt_stop(&reply), 0);
        ASSERT_EQ(reply, reply_buffer());
        ASSERT_EQ(int_member(reply, "total_in_frames"), dsp ? 320 : 0) << "round " << round;
        ASSERT_EQ(int_member(reply, "dropped_frames"), 0);
    }
    EXPECT_LE(settled_thread_count(threads), threads);
    EXPECT_EQ(count_proc_entries("fd"), fds);
    // Still a working stream at the end.
    ASSERT_EQ(kaltrane_rt_start("nobody", "{\"mode\":\"dsp\"}"), 0);
    ASSERT_EQ(kaltrane_rt_write(chunk.data(), 320), 0);
    EXPECT_EQ(read_until(320), chunk);
    kaltrane_rt_stop(nullptr);
}

// A neural chunk that fails, comes back empty or comes back too long, one row per cause: what
// the stream puts out for it, the count of its cause in the extended statistics, and the
// message. The flushing stop converts every chunk written, so nothing here waits for output.
TEST_F(StreamFaults, NeuralChunkFaultsByCause) {
    struct row {
        const char *name;
        const char *converter;
        int latency_ms;
        const char *count_key;    // the fault's own count
        const char *message;      // last_chunk_error, as a prefix
        const char *last_error;   // the last-error text afterwards, as a prefix ("": untouched)
    } rows[] = {
        // The networks fail: the chunk goes out unchanged.
        {"pipeline_fails", "converter_badname.onnx", 200, "passed_through_chunks", "Run Converter: ", "Run Converter: "},
        // Nothing comes back: an empty chunk, not the input.
        {"empty_return", "converter_empty.onnx", 200, "empty_chunks", "Converter returned no audio for a stream chunk",
         "Converter returned no audio for a stream chunk"},
        // 8000 samples at 22 050 Hz for every 50 ms chunk (800 samples): 5804 at 16 kHz, cut to
        // 1600. Far beyond 4 x 256 per frame, but no absurd length, so no refusal either.
        {"capped", "converter_fixed8000.onnx", 50, "capped_chunks", "Converted chunk was longer than twice", ""},
        // 200 ms chunks: 5804 samples fit within 2 x 3200 and come out whole.
        {"fixed_length_within_the_cap", "converter_fixed8000.onnx", 200, nullptr, "", ""},
    };
    constexpr int CHUNKS = 3;
    const char *counts[] = {"passed_through_chunks", "empty_chunks", "capped_chunks"};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        init(r.converter);
        set_error(KALTRANE_OK, "%s", "before");
        const int n = 16 * r.latency_ms;
        const std::vector<int16_t> input = noise16(static_cast<size_t>(CHUNKS * n), 12000, 3);
        const std::string options = "{\"latency_ms\":" + std::to_string(r.latency_ms) +
                                    ",\"flush\":true,\"stats\":\"extended\"}";
        ASSERT_EQ(kaltrane_rt_start("female", options.c_str()), 0) << error_text();
        ASSERT_EQ(kaltrane_rt_write(input.data(), static_cast<int>(input.size())), 0);
        const char *reply = nullptr;
        ASSERT_EQ(kaltrane_rt_stop(&reply), 0);
        const std::string stats = reply;
        const std::vector<int16_t> out = drain_output();

        // What each chunk should give: the input, nothing, or the whole answer brought back to
        // 16 kHz as one piece, of which the first 2 x N samples (bit for bit) when it is longer.
        std::vector<int16_t> expected;
        if (std::string(r.count_key ? r.count_key : "") == "passed_through_chunks") {
            expected = input;
        } else if (std::string(r.converter) == "converter_fixed8000.onnx") {
            std::vector<float> up(static_cast<size_t>(n) * 2, 0.0f);
            float *converted = nullptr;
            int converted_len = 0;
            ASSERT_EQ(convert_voice(up.data(), static_cast<int>(up.size()), g_voices[0].embedding, &converted,
                                    &converted_len), 0) << error_text();
            ASSERT_EQ(converted_len, 8000);
            float *down = nullptr;
            int down_len = 0;
            ASSERT_EQ(qx_resample(converted, converted_len, MODEL_SAMPLE_RATE, &down, &down_len, STREAM_SAMPLE_RATE), 0);
            const int m = std::min(down_len, 2 * n);
            for (int c = 0; c < CHUNKS; ++c)
                for (int i = 0; i < m; ++i) expected.push_back(float_to_stream_sample(down[i]));
            free(converted);
            free(down);
        }
        EXPECT_EQ(out.size(), expected.size());
        EXPECT_TRUE(out == expected);
        EXPECT_EQ(int_member(stats, "total_out_frames"), static_cast<int64_t>(expected.size()));
        EXPECT_EQ(int_member(stats, "lost_output_frames"), 0);
        for (const char *key : counts)
            EXPECT_EQ(int_member(stats, key), r.count_key && std::string(key) == r.count_key ? CHUNKS : 0) << key;
        json j(stats.c_str());
        const std::string message = yyjson_get_str(j.get("last_chunk_error")) ? yyjson_get_str(j.get("last_chunk_error")) : "?";
        EXPECT_EQ(message.rfind(r.message, 0), 0u) << message;
        if (r.last_error[0]) EXPECT_EQ(error_text().rfind(r.last_error, 0), 0u) << error_text();
        else EXPECT_EQ(error_text(), "before");

        // Unasked, the counts stay out: the reply of the stop is the plain one, faults or none.
        const std::string plain = "{\"latency_ms\":" + std::to_string(r.latency_ms) + ",\"flush\":true}";
        ASSERT_EQ(kaltrane_rt_start("female", plain.c_str()), 0) << error_text();
        ASSERT_EQ(kaltrane_rt_write(input.data(), static_cast<int>(input.size())), 0);
        ASSERT_EQ(kaltrane_rt_stop(&reply), 0);
        EXPECT_EQ(json(reply).keys(), (std::vector<std::string>{"processed_ms", "total_time_ms", "avg_latency_ms",
                                                                "dropped_frames", "total_in_frames",
                                                                "total_out_frames", "realtime"}));
        EXPECT_EQ(int_member(reply, "total_out_frames"), static_cast<int64_t>(expected.size()));
        drain_output();
        kaltrane_cleanup();
    }
}
