// Fault injection on the live stream: writers and readers racing a stop with the input ring
// overflowing, and a thousand start/stop rounds (neural streams over models that break at run
// time are test_broken_models.cpp's). Counted exactly through the stream's own counters; the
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
#include "reply.h"
#include "test_hooks.h"
#include "testutil.h"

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
                if (n == 0 && stopping.load() && test_hooks::stream_state() == RT_IDLE) break;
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
    const test_hooks::stream_counts c = test_hooks::stream_counts_now();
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
        const bool dsp = test_hooks::stream_mode_dsp() == 1;
        if (dsp) {
            ASSERT_EQ(kaltrane_rt_write(chunk.data(), 320), 0);
        }
        const char *reply = nullptr;
        ASSERT_EQ(kaltrane_rt_stop(&reply), 0);
        ASSERT_EQ(reply, reply_buffer());
        ASSERT_EQ(int_member(reply, "total_in_frames"), dsp ? 320 : 0) << "round " << round;
        ASSERT_EQ(int_member(reply, "dropped_frames"), 0);
    }
    EXPECT_EQ(settled_thread_count(threads), threads);
    EXPECT_EQ(count_proc_entries("fd"), fds);
    // Still a working stream at the end.
    ASSERT_EQ(kaltrane_rt_start("nobody", "{\"mode\":\"dsp\"}"), 0);
    ASSERT_EQ(kaltrane_rt_write(chunk.data(), 320), 0);
    EXPECT_EQ(read_until(320), chunk);
    kaltrane_rt_stop(nullptr);
}
