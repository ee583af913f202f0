// The live stream under load for a while: KALTRANE_SOAK_SECONDS (30 by default; `make soak`
// runs it under ThreadSanitizer for longer). A producer writes 16 kHz audio at real-time pace in
// bursts of random size, a consumer reads with random sizes, and a control thread stops and
// restarts the stream (mostly DSP, now and then neural or in the cloned voice) while it
// converts files and clones voices on the side. A watchdog aborts if any call stays out for
// more than 5 s. After every stream its statistics must add up exactly:
//
//   given to accepted writes  = total_in_frames + dropped_frames
//   total_in_frames           = chunks converted x chunk size + what is left in the input ring
//   total_out_frames          = what the consumer read of this stream + what is left in the output ring
//
// To make "this stream" exact, the producer and consumer hold a shared lock around each call
// and the control thread an exclusive one from the stop to the next start: every write and
// read then belongs to exactly one stream, and what the restart discards is counted first.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kaltrane.h"
#include "reply.h"
#include "sizes.h"
#include "stream.h"
#include "testutil.h"

using namespace kt;

using namespace kt_test;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr double CALL_BOUND_S = 5.0;

int soak_seconds() {
    const char *s = getenv("KALTRANE_SOAK_SECONDS");
    const int v = s ? atoi(s) : 0;
    return v > 0 ? v : 30;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

// One slot per thread: which library call is out, and since when (0: none).
struct call_slot {
    std::atomic<int64_t> since{0};
    std::atomic<const char *> what{nullptr};
};

class call_guard {
public:
    call_guard(call_slot &slot, const char *what) : slot_(slot) {
        slot_.what = what;
        slot_.since = now_ns();
    }
    ~call_guard() { slot_.since = 0; }
    call_guard(const call_guard &) = delete;
    call_guard &operator=(const call_guard &) = delete;

private:
    call_slot &slot_;
};

// Aborts the process, naming the call, when one stays out longer than the bound: a deadlock
// must fail the suite with a message, not hang it until the test's time limit.
class watchdog {
public:
    explicit watchdog(std::vector<call_slot> &slots) : slots_(slots), thread_([this] { run(); }) {}
    ~watchdog() {
        stop_ = true;
        thread_.join();
    }
    watchdog(const watchdog &) = delete;
    watchdog &operator=(const watchdog &) = delete;

private:
    void run() {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (size_t i = 0; i < slots_.size(); ++i) {
                const int64_t since = slots_[i].since;
                if (since != 0 && static_cast<double>(now_ns() - since) / 1e9 > CALL_BOUND_S) {
                    fprintf(stderr, "soak: %s on thread %zu has not returned for %.0f s: deadlock?\n", slots_[i].what.load(), i,
                            CALL_BOUND_S);
                    fflush(stderr);
                    abort();
                }
            }
        }
    }

    std::vector<call_slot> &slots_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the producer and consumer did during one stream.
struct stream_tally {
    std::atomic<int64_t> given{0};  // samples handed to writes that returned 0
    std::atomic<int64_t> read{0};
    std::atomic<bool> overflow{false};  // the producer is to send one burst beyond the ring
};

std::vector<int16_t> tone16(size_t count, double hz, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> jitter(-300, 300);
    std::vector<int16_t> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = static_cast<int16_t>(8000.0 * std::sin(6.283185307179586 * hz * static_cast<double>(i) / 16000.0) + jitter(rng));
    return v;
}

}  // namespace

TEST(StreamSoak, ProducerConsumerAndControl) {
    const int seconds = soak_seconds();
    temp_dir files;
    ASSERT_EQ(kaltrane_init(test_model("observe").c_str(), nullptr), 0) << kaltrane_last_error();
    const std::string speech = files.file("speech.wav");
    write_wav16(speech, tone16(16000, 220.0, 1), 1, 16000);
    const std::string clip = files.file("clip.wav");
    write_wav16(clip, tone16(24000, 330.0, 2), 1, 16000);
    const std::string converted = files.file("converted.wav");

    enum { PRODUCER, CONSUMER, CONTROL, SLOTS };
    std::vector<call_slot> slots(SLOTS);
    watchdog dog(slots);

    // Streams are numbered; the number changes only under the exclusive lock. -1 ends the soak.
    std::shared_mutex stream_lock;
    std::atomic<int> stream{0};
    const size_t max_streams = static_cast<size_t>(seconds) * 20 + 100;
    std::vector<stream_tally> tally(max_streams);
    const std::vector<int16_t> audio = tone16(16000 * 4, 180.0, 3);
    const std::vector<int16_t> overflow_burst = tone16(RING_CAPACITY + 10000, 440.0, 4);

    std::thread producer([&] {
        std::mt19937 rng(11);
        const auto start = clock_type::now();
        int64_t paced = 0;  // samples sent at real-time pace (overflow bursts not counted)
        size_t pos = 0;
        for (;;) {
            const int count = 1 + static_cast<int>(rng() % 1600);  // up to 100 ms
            {
                std::shared_lock lock(stream_lock);
                const int s = stream.load();
                if (s < 0) break;
                stream_tally &t = tally[static_cast<size_t>(s)];
                if (t.overflow.exchange(false)) {
                    call_guard g(slots[PRODUCER], "kaltrane_rt_write (overflow burst)");
                    if (kaltrane_rt_write(overflow_burst.data(), static_cast<int>(overflow_burst.size())) == 0)
                        t.given += static_cast<int64_t>(overflow_burst.size());
                }
                if (pos + static_cast<size_t>(count) > audio.size()) pos = 0;
                call_guard g(slots[PRODUCER], "kaltrane_rt_write");
                if (kaltrane_rt_write(audio.data() + pos, count) == 0) t.given += count;
            }
            pos += static_cast<size_t>(count);
            paced += count;
            std::this_thread::sleep_until(start + std::chrono::microseconds(paced * 1000000 / 16000));
        }
    });

    std::thread consumer([&] {
        std::mt19937 rng(12);
        std::vector<int16_t> buf(4000);
        for (;;) {
            {
                std::shared_lock lock(stream_lock);
                const int s = stream.load();
                if (s < 0) break;
                int n = 0;
                call_guard g(slots[CONSUMER], "kaltrane_rt_read");
                EXPECT_EQ(kaltrane_rt_read(buf.data(), 1 + static_cast<int>(rng() % 4000), &n), 0);
                tally[static_cast<size_t>(s)].read += n;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
        }
    });

    // Counted by the control thread.
    int streams = 0, neural_streams = 0, custom_streams = 0, conversions = 0, clones = 0;
    int64_t total_given = 0, total_read = 0, total_dropped = 0, total_in = 0;
    bool cloned = false;

    // Stops stream s, checks its statistics against the tallies and the stream's counters, and
    // (unless the soak is over) starts stream s + 1. Called under the exclusive lock.
    std::mt19937 control_rng(13);
    auto restart = [&](int s, bool last) {
        const char *reply = nullptr;
        {
            call_guard g(slots[CONTROL], "kaltrane_rt_stop");
            ASSERT_EQ(kaltrane_rt_stop(&reply), 0);
        }
        ASSERT_EQ(reply, reply_buffer());
        json stats(reply);
        ASSERT_TRUE(stats.ok()) << reply;
        const rt_snapshot now = live_stream().snapshot();
        const int64_t in = now.in_samples, out = now.out_samples, dropped = now.dropped_samples;
        const int64_t chunks = now.chunks_converted, n = now.chunk_samples;
        const int64_t in_ring = now.in_ring, out_ring = now.out_ring;
        const stream_tally &t = tally[static_cast<size_t>(s)];
        const bool dsp = live_stream().options().mode_dsp != 0;
        SCOPED_TRACE(::testing::Message() << "stream " << s << (dsp ? " (DSP)" : " (neural)") << ": " << reply);
        EXPECT_EQ(yyjson_get_sint(stats.get("total_in_frames")), in);
        EXPECT_EQ(yyjson_get_sint(stats.get("total_out_frames")), out);
        EXPECT_EQ(yyjson_get_sint(stats.get("dropped_frames")), dropped);
        EXPECT_EQ(yyjson_get_real(stats.get("processed_ms")), static_cast<double>(in) / 16000.0 * 1000.0);
        EXPECT_EQ(t.given.load(), in + dropped);
        EXPECT_EQ(in, chunks * n + in_ring);
        EXPECT_EQ(out, t.read.load() + out_ring);
        EXPECT_LE(out, chunks * n * (dsp ? 1 : 2));
        if (dsp) {
            EXPECT_TRUE(yyjson_get_bool(stats.get("realtime")));
        }
        total_given += t.given;
        total_read += t.read;
        total_dropped += dropped;
        total_in += in;
        if (last) return;

        // Mostly DSP in 20 ms chunks; every fifth stream neural in 200 or 100 ms chunks, and the
        // cloned voice now and then once there is one.
        const int next = s + 1;
        const bool neural = next % 5 == 0;
        const char *dsp_voices[] = {"female", "deep", "robot", "nobody"};
        const char *voice = neural ? "deep" : dsp_voices[control_rng() % 4];
        if (cloned && next % 7 == 0) {
            voice = "custom";
            ++custom_streams;
        }
        const char *options = neural ? (next % 10 == 0 ? "{\"latency_ms\":100}" : nullptr)
                                     : (next % 3 == 0 ? "{\"mode\":\"DSP\",\"latency_ms\":40}" : "{\"mode\":\"dsp\"}");
        tally[static_cast<size_t>(next)].overflow = !neural && next % 8 == 1;
        {
            call_guard g(slots[CONTROL], "kaltrane_rt_start");
            ASSERT_EQ(kaltrane_rt_start(voice, options), 0) << kaltrane_last_error();
        }
        ++streams;
        if (neural) ++neural_streams;
        stream = next;
    };

    ASSERT_EQ(kaltrane_rt_start("female", "{\"mode\":\"dsp\"}"), 0) << kaltrane_last_error();
    ++streams;
    std::thread control([&] {
        const auto end = clock_type::now() + std::chrono::seconds(seconds);
        for (int round = 0;; ++round) {
            // Side work while the stream runs: a conversion, and a clone every third round.
            {
                call_guard g(slots[CONTROL], "kaltrane_convert_file");
                ASSERT_EQ(kaltrane_convert_file(speech.c_str(), converted.c_str(), cloned ? "custom" : "robot", nullptr), 0)
                    << kaltrane_last_error();
                ++conversions;
            }
            if (round % 3 == 0) {
                call_guard g(slots[CONTROL], "kaltrane_load_voice");
                ASSERT_EQ(kaltrane_load_voice(clip.c_str(), nullptr), 0) << kaltrane_last_error();
                cloned = true;
                ++clones;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + control_rng() % 500));
            const bool last = clock_type::now() >= end || static_cast<size_t>(stream.load()) + 2 >= max_streams;
            std::unique_lock lock(stream_lock);
            restart(stream.load(), last);
            if (last || ::testing::Test::HasFatalFailure()) {
                stream = -1;
                return;
            }
        }
    });
    control.join();
    if (stream.load() >= 0) stream = -1;  // a fatal failure in the control thread ends the others too
    producer.join();
    consumer.join();
    kaltrane_cleanup();

    EXPECT_GT(total_dropped, 0) << "no overflow burst was counted as dropped";
    EXPECT_GT(total_read, 0);
    printf("soak: %d s, %d streams (%d neural, %d in the cloned voice), %lld samples written, %lld accepted, "
           "%lld dropped, %lld read, %d conversions, %d clones\n",
           seconds, streams, neural_streams, custom_streams, static_cast<long long>(total_given),
           static_cast<long long>(total_in), static_cast<long long>(total_dropped), static_cast<long long>(total_read),
           conversions, clones);
}
