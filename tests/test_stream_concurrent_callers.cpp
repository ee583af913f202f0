// Callers on several threads at once: each thread's replies, the custom voice seen whole, calls
// in flight across a cleanup, concurrent stream starts, and the accounting of a neural chunk
// that comes back empty. Part of the streaming suite, so that ThreadSanitizer
// checks every case here. Nothing is timed; waits are bounded by generous deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kaltrane.h"
#include "runtime.h"
#include "sizes.h"
#include "state.h"
#include "stream.h"
#include "testutil.h"
#include "voices.h"

using namespace kt;

using namespace kt_test;

namespace {

using samples = std::vector<int16_t>;

// Both threads leave together, so that their calls overlap as much as the machine lets them.
class start_line {
public:
    explicit start_line(int n) : waiting_(n) {}
    void arrive_and_wait() {
        --waiting_;
        while (waiting_.load() > 0) std::this_thread::yield();
    }

private:
    std::atomic<int> waiting_;
};

class Callers : public ::testing::Test {
protected:
    void TearDown() override { kaltrane_cleanup(); }

    void init(const char *converter) {
        ASSERT_TRUE(init_with_models(models.path(), converter, "speaker_mean.onnx"));
    }

    std::string clip(const std::string &name, int peak, unsigned seed) {
        write_wav16(files.file(name), noise16(4096, peak, seed), 1, 22050);
        return files.file(name);
    }

    temp_dir models, files;
};

}  // namespace

// --- concurrent replies --------------------------------------------------------------------------

TEST_F(Callers, EachThreadGetsItsOwnReplies) {
    // Two conversions and a stream's starts and stops at once: every reply a thread is handed is
    // its own, whole, and stays its own while the other threads reply.
    init("converter_echo.onnx");
    const std::string in = clip("in.wav", 3000, 1);
    constexpr int ROUNDS = 25;
    std::atomic<int> wrong{0};
    const auto convert = [&](const std::string &voice) {
        const std::string out = files.file(voice + ".wav");
        for (int i = 0; i < ROUNDS; ++i) {
            const char *reply = nullptr;
            if (kaltrane_convert_file(in.c_str(), out.c_str(), voice.c_str(), &reply) != 0) {
                ++wrong;
                continue;
            }
            const std::string copy = reply;
            json j(reply);
            if (!j.ok() || std::string(yyjson_get_str(j.get("voice"))) != voice ||
                std::string(yyjson_get_str(j.get("out_path"))) != out)
                ++wrong;
            std::this_thread::yield();
            if (copy != reply) ++wrong;  // another thread's reply must not land in this one's text
        }
    };
    const auto stream = [&] {
        const samples input = noise16(640, 1000);
        for (int i = 0; i < ROUNDS; ++i) {
            if (kaltrane_rt_start("plain", R"({"mode":"dsp"})") != 0) {
                ++wrong;
                continue;
            }
            kaltrane_rt_write(input.data(), static_cast<int>(input.size()));
            const char *reply = nullptr;
            kaltrane_rt_stop(&reply);
            json j(reply);
            if (!j.ok() || yyjson_get_sint(j.get("total_in_frames")) != 640 || j.get("voice") != nullptr) ++wrong;
        }
    };
    std::thread a(convert, "female"), b(convert, "deep"), c(stream);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(wrong.load(), 0) << error_text();
}

// --- the custom voice, whole ---------------------------------------------------------------------

TEST(CustomSlot, SnapshotsSeeOneVoiceWhole) {
    float a[EMBEDDING_DIM], b[EMBEDDING_DIM];
    for (int i = 0; i < EMBEDDING_DIM; ++i) {
        a[i] = 1.0f;
        b[i] = 2.0f;
    }
    publish_custom_embedding(a);
    std::atomic<bool> done{false};
    std::thread cloner([&] {
        for (int i = 0; i < 20000; ++i) publish_custom_embedding(i % 2 ? a : b);
        done = true;
    });
    int torn = 0;
    while (!done) {
        float got[EMBEDDING_DIM];
        snapshot_voice_embedding("custom", got);
        for (int i = 1; i < EMBEDDING_DIM; ++i)
            if (got[i] != got[0]) {
                ++torn;
                break;
            }
    }
    cloner.join();
    g_custom_loaded = 0;
    EXPECT_EQ(torn, 0);
}

TEST_F(Callers, ConversionUsesTheOldOrTheNewCustomVoice) {
    init("converter_echo.onnx");
    // Quiet clips keep the embedding below full scale, so that the two voices differ on disk.
    const std::string quiet = clip("quiet.wav", 100, 2), louder = clip("louder.wav", 300, 3);
    ASSERT_EQ(kaltrane_load_voice(louder.c_str(), nullptr), 0) << error_text();
    const samples voice_b = written(g_custom_emb, EMBEDDING_DIM);
    ASSERT_EQ(kaltrane_load_voice(quiet.c_str(), nullptr), 0) << error_text();
    const samples voice_a = written(g_custom_emb, EMBEDDING_DIM);
    ASSERT_NE(voice_a, voice_b);

    std::atomic<bool> done{false};
    std::thread cloner([&] {
        for (int i = 0; i < 40 && !done; ++i) kaltrane_load_voice(i % 2 ? quiet.c_str() : louder.c_str(), nullptr);
    });
    const std::string in = clip("in.wav", 3000, 4), out = files.file("out.wav");
    int mixed = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), "custom", nullptr), 0) << error_text();
        const samples got = echoed_target(out);
        if (got != voice_a && got != voice_b) ++mixed;
    }
    done = true;
    cloner.join();
    EXPECT_EQ(mixed, 0);
}

// --- calls in flight -----------------------------------------------------------------------------

TEST_F(Callers, CleanupWaitsForACallInFlight) {
    init("converter_echo.onnx");
    std::atomic<bool> cleaned{false};
    std::thread cleaner;
    {
        call_in_flight conversion;  // stands for a conversion that is running on this thread
        cleaner = std::thread([&] {
            kaltrane_cleanup();
            cleaned = true;
        });
        // However long this lasts, the sessions must still be there while the call runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(cleaned.load());
        EXPECT_NE(g_sess_converter, nullptr);
        EXPECT_NE(g_sess_speaker, nullptr);
    }
    cleaner.join();
    EXPECT_TRUE(cleaned.load());
    EXPECT_EQ(g_sess_converter, nullptr);
    EXPECT_EQ(g_initialized, 0);
}

TEST_F(Callers, InitAndCleanupDuringConversionsCostAWaitNotACrash) {
    // Forbidden, but it must not crash: every conversion either runs to its end or is refused
    // at the gate.
    init("converter_echo.onnx");
    const std::string in = clip("in.wav", 3000, 5);
    const std::string models_dir = models.path();
    std::atomic<bool> done{false};
    std::atomic<int> ok{0}, refused{0}, other{0};
    std::thread converter([&] {
        const std::string out = files.file("out.wav"), ref = files.file("in.wav");
        for (int i = 0; i < 60; ++i) {
            const int r = i % 3 == 0 ? kaltrane_load_voice(ref.c_str(), nullptr)
                                     : kaltrane_convert_file(in.c_str(), out.c_str(), "deep", nullptr);
            if (r == 0) ++ok;
            else if (error_text() == "kaltrane is not initialized") ++refused;
            else ++other;
        }
        done = true;
    });
    while (!done) {
        kaltrane_cleanup();
        std::this_thread::yield();
        ASSERT_EQ(kaltrane_init(models_dir.c_str(), nullptr), 0) << error_text();
    }
    converter.join();
    EXPECT_EQ(ok + refused, 60);
    EXPECT_EQ(other.load(), 0) << error_text();
}

// --- stream starts and accounting ----------------------------------------------------------------

TEST_F(Callers, ConcurrentStartsStartOneWorker) {
    init("converter_echo.onnx");
    const int threads_before = count_proc_entries("task");
    for (int round = 0; round < 200; ++round) {
        start_line line(2);
        std::atomic<int> started{0};
        const auto start = [&] {
            line.arrive_and_wait();
            if (kaltrane_rt_start("plain", R"({"mode":"dsp"})") == 0) ++started;
        };
        std::thread a(start), b(start);
        a.join();
        b.join();
        ASSERT_EQ(started.load(), 1) << "round " << round;
        EXPECT_EQ(error_text(), "Real-time streaming is already running");
        const char *reply = nullptr;
        ASSERT_EQ(kaltrane_rt_stop(&reply), 0);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(live_stream().state(), RT_IDLE);
    }
    // No orphaned worker lives on.
    EXPECT_LE(settled_thread_count(threads_before), threads_before);
}

TEST_F(Callers, ChunkThatCannotReturnTo16kHzIsEmpty) {
    // The empty converter answers no samples: there is nothing to bring back to 16 kHz, so the
    // chunk adds no output, is counted, and the last error says why. The flushing stop is how a
    // host knows every chunk is done when it cannot count on the output.
    init("converter_empty.onnx");
    set_error(KALTRANE_OK, "%s", "before");
    ASSERT_EQ(kaltrane_rt_start("female", R"({"flush":true,"stats":"extended"})"), 0) << error_text();
    const samples input = noise16(3200 * 2, 20000, 6);
    ASSERT_EQ(kaltrane_rt_write(input.data(), static_cast<int>(input.size())), 0);
    const char *reply = nullptr;
    kaltrane_rt_stop(&reply);
    json j(reply);
    EXPECT_TRUE(drain_output().empty());
    EXPECT_EQ(yyjson_get_sint(j.get("total_out_frames")), 0);
    EXPECT_EQ(yyjson_get_sint(j.get("total_in_frames")), static_cast<int64_t>(input.size()));
    EXPECT_EQ(yyjson_get_sint(j.get("empty_chunks")), 2);
    EXPECT_EQ(error_text(), "Converter returned no audio for a stream chunk");
}
