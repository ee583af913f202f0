// The stream under several threads at once: a producer, two consumers and a control thread using
// the rest of the library while the worker runs. Everything checked holds exactly, whatever the
// scheduling; under ThreadSanitizer the same runs show the library's own synchronisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "kaltrane.h"
#include "stream.h"
#include "testutil.h"

using namespace kt;

using namespace kt_test;

namespace {

using samples = std::vector<int16_t>;

// Sample j of the producer's stream. 7919 is odd, so the first 65 536 samples are all distinct
// and every value tells its position.
int16_t sample_at(int64_t j) { return static_cast<int16_t>((j * 7919) % 65536 - 32768); }

int64_t position_of(int16_t v) {
    static const std::vector<int64_t> table = [] {
        std::vector<int64_t> t(65536);
        for (int64_t j = 0; j < 65536; ++j) t[static_cast<size_t>(sample_at(j) + 32768)] = j;
        return t;
    }();
    return table[static_cast<size_t>(v + 32768)];
}

struct stress_case {
    const char *name;
    const char *options;
    int chunk;
    int out_per_chunk;  // DSP with an effectless voice: the chunk; neural: the echo converter's 376
};

void PrintTo(const stress_case &c, std::ostream *os) { *os << c.name; }

class Stress : public ::testing::TestWithParam<stress_case> {
protected:
    void SetUp() override { ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), nullptr), 0) << error_text(); }
    void TearDown() override { kaltrane_cleanup(); }
    temp_dir files;
};

}  // namespace

TEST_P(Stress, CountersAddUp) {
    const stress_case &c = GetParam();
    const std::string speech = files.file("speech.wav");
    const std::string converted = files.file("converted.wav");
    write_wav16(speech, noise16(8000, 8000), 1, 16000);
    ASSERT_EQ(kaltrane_rt_start("plain", c.options), 0) << error_text();

    // 2.5 s of audio at 16 kHz in 10 ms writes; far below the ring's 10 s, so nothing can drop.
    constexpr int WRITES = 250;
    constexpr int PER_WRITE = 160;
    std::atomic<bool> control_done{false};
    std::atomic<bool> consumers_done{false};
    // Two consumers with different appetites, so that reads also race each other.
    constexpr int CONSUMERS = 2;
    std::vector<samples> consumed(CONSUMERS);
    int control_failures = 0;
    int conversions = 0;

    std::vector<std::thread> consumers;
    for (int k = 0; k < CONSUMERS; ++k)
        consumers.emplace_back([&, k] {
            int16_t buf[512];
            const int appetite = k == 0 ? 512 : 37;
            while (!consumers_done) {
                int count = 0;
                if (kaltrane_rt_read(buf, appetite, &count) != 0) ADD_FAILURE() << "read refused";
                consumed[k].insert(consumed[k].end(), buf, buf + count);
            }
        });
    std::thread control([&] {
        while (!control_done) {
            if (kaltrane_convert_file(speech.c_str(), converted.c_str(), "deep", nullptr) != 0) ++control_failures;
            else ++conversions;
            if (kaltrane_load_voice(speech.c_str(), nullptr) != 0) ++control_failures;
            if (kaltrane_rt_start("female", nullptr) != -1) ++control_failures;  // one stream at a time
            if (kaltrane_rt_write(nullptr, 5) != -1) ++control_failures;
        }
    });
    std::thread producer([&] {
        samples chunk(PER_WRITE);
        auto next = std::chrono::steady_clock::now();
        for (int w = 0; w < WRITES; ++w) {
            for (int i = 0; i < PER_WRITE; ++i) chunk[i] = sample_at(int64_t{w} * PER_WRITE + i);
            if (kaltrane_rt_write(chunk.data(), PER_WRITE) != 0) ADD_FAILURE() << "write refused";
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });

    producer.join();
    control_done = true;
    control.join();
    const char *reply = nullptr;
    ASSERT_EQ(kaltrane_rt_stop(&reply), 0);  // the consumers are still reading
    consumers_done = true;
    for (auto &t : consumers) t.join();
    const samples remaining = drain_output();

    EXPECT_EQ(control_failures, 0) << error_text();
    EXPECT_GT(conversions, 0);
    json j(reply);
    ASSERT_TRUE(j.ok()) << reply;
    const int64_t in = yyjson_get_sint(j.get("total_in_frames"));
    const int64_t out = yyjson_get_sint(j.get("total_out_frames"));
    const int64_t offered = int64_t{WRITES} * PER_WRITE;
    const rt_snapshot now = live_stream().snapshot();  // the worker is joined
    const int64_t chunks = now.chunks_converted;
    EXPECT_EQ(yyjson_get_sint(j.get("dropped_frames")), 0);
    EXPECT_EQ(in, offered);
    EXPECT_EQ(in, chunks * c.chunk + now.in_ring);  // taken as whole chunks or still in the ring
    EXPECT_EQ(out, chunks * c.out_per_chunk);       // the consumers kept the output ring from filling
    size_t read_total = remaining.size();
    for (const samples &c_out : consumed) read_total += c_out.size();
    EXPECT_EQ(static_cast<int64_t>(read_total), out);
    if (c.chunk == c.out_per_chunk) {
        // Output is the input: each consumer saw positions in order, and together with what
        // remained they saw every position from 0 exactly once.
        std::vector<int64_t> seen;
        for (const samples &c_out : consumed) {
            for (size_t i = 1; i < c_out.size(); ++i)
                ASSERT_LT(position_of(c_out[i - 1]), position_of(c_out[i])) << "out of order at " << i;
            for (int16_t v : c_out) seen.push_back(position_of(v));
        }
        std::sort(seen.begin(), seen.end());
        for (int16_t v : remaining) seen.push_back(position_of(v));
        ASSERT_EQ(static_cast<int64_t>(seen.size()), out);
        for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i)) << "position " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Stress,
                         ::testing::Values(stress_case{"dsp", R"({"mode":"dsp"})", 320, 320},
                                           stress_case{"neural", nullptr, 3200, 376}),
                         case_name{});

TEST(StreamThreads, ConcurrentStopsJoinOnce) {
    ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), nullptr), 0) << error_text();
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(kaltrane_rt_start("plain", R"({"mode":"dsp"})"), 0) << error_text();
        constexpr int THREADS = 4;
        std::latch go(THREADS);
        std::vector<const char *> replies(THREADS, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                go.arrive_and_wait();
                EXPECT_EQ(kaltrane_rt_stop(&replies[t]), 0);
            });
        for (auto &t : threads) t.join();
        int handed_out = 0;
        for (const char *r : replies) handed_out += r != nullptr;
        EXPECT_EQ(handed_out, 1) << "round " << round;
        EXPECT_EQ(live_stream().state(), 0);
    }
    kaltrane_cleanup();
}

// Outside the initialised span the stream calls answer from any number of threads: writes are
// refused, stops do nothing, and reads share out exactly what the last stream left.
TEST(StreamThreads, CallsBeforeInitAndAfterCleanup) {
    constexpr int THREADS = 4;
    auto hammer = [](std::atomic<int64_t> *read_total) {
        std::latch go(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&] {
                go.arrive_and_wait();
                int16_t buf[64] = {};
                for (int i = 0; i < 2000; ++i) {
                    EXPECT_EQ(kaltrane_rt_write(buf, 64), -1);
                    int count = -1;
                    EXPECT_EQ(kaltrane_rt_read(buf, 7, &count), 0);
                    *read_total += count;
                    const char *reply = nullptr;
                    EXPECT_EQ(kaltrane_rt_stop(&reply), 0);
                    EXPECT_EQ(reply, nullptr);
                }
            });
        for (auto &t : threads) t.join();
    };

    std::atomic<int64_t> before{0};
    hammer(&before);
    EXPECT_EQ(before, 0);

    ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), nullptr), 0) << error_text();
    ASSERT_EQ(kaltrane_rt_start("plain", R"({"mode":"dsp"})"), 0);
    samples input(3200, 5);
    ASSERT_EQ(kaltrane_rt_write(input.data(), 3200), 0);
    EXPECT_TRUE(eventually([] { return live_stream().snapshot().chunks_converted == 10; }));
    kaltrane_cleanup();

    std::atomic<int64_t> after{0};
    hammer(&after);
    EXPECT_EQ(after, 3200);
}
