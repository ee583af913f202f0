// The audio side of `kaltrane live`: PortAudio's callback and the two feeders between it and the
// library's stream, with what they measure on the way.
//
// Three threads and PortAudio's callback:
//   - the callback (the device's real-time thread) only moves samples: captured frames into one
//     lock-free FIFO, frames for the speaker out of another, a copy of what it played into a
//     third. It never waits, allocates, locks or calls the library;
//   - the input feeder takes the captured frames, brings them to 16 kHz mono and hands them to
//     kaltrane_rt_write;
//   - the output feeder waits in kaltrane_rt_read (up to 20 ms at a time), brings what comes out
//     to the device's format and fills the speaker's FIFO: the jitter buffer. Once the first
//     converted samples arrive it puts a stretch of silence ahead of them, so the speaker has
//     that much in hand whenever a chunk comes late; a callback that still finds too little
//     plays silence for the rest and counts an underrun;
//   - the main thread starts and stops everything, watches the device's pace and draws the status.
//
// Overload. An underrun delays everything after it by the silence it played, and a stream that
// falls behind queues its input: either way the extra latency would stay for the rest of the
// run. So the output feeder drops what it holds beyond the jitter buffer's target (the oldest of
// the newly converted frames, which are already late), and the input feeder skips captured audio
// while the library holds more than a few chunks of it. Both are counted.
//
// Mouth-to-ear latency is measured in the callback from PortAudio's time stamps: the output
// frame it is about to play left the microphone a known number of frames ago (the frames
// captured so far minus the converted frames played so far, plus the stream's own delay and what
// was dropped), and PortAudio says when this buffer's first input frame was captured and when
// its first output frame will reach the speaker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio_device.h"
#include "spsc_fifo.h"
#include "stream_feed.h"

namespace kt_tool {

constexpr int SAMPLES_PER_MS = STREAM_RATE / 1000;
constexpr size_t CALLBACK_PIECE = 512;  // frames the callback converts at a time
constexpr int MAX_CHANNELS = 2;
constexpr int CHUNK_SLOTS = 256;  // input times of the most recent chunks
constexpr int SKIP_SLOTS = 1024;  // drops not yet reached by the callback

// Level and peak of what passed, read and reset by the status line (int16 units).
struct level_meter {
    std::atomic<int64_t> sum_squares{0};
    std::atomic<int64_t> count{0};
    std::atomic<int> peak{0};
    std::atomic<int64_t> total_squares{0};  // over the whole run, for the report (scaled down)
    std::atomic<int64_t> total_count{0};

    void add(const int16_t *s, size_t n);
    static double dbfs(double mean_square);
    double take_dbfs();
    // The highest |sample| since the last call, in dBFS.
    double take_peak_dbfs();
    double total_dbfs() const;
};

// Drops of frames between the stream and the speaker, each from a position in the stream of
// frames pushed into the jitter buffer on: the callback adds them to the frames it has played
// once it gets there, so that the latency it measures stays true across a drop.
struct skip_ring {
    std::atomic<int64_t> at[SKIP_SLOTS] = {};     // position in pushed frames (prefill included)
    std::atomic<int64_t> total[SKIP_SLOTS] = {};  // frames dropped up to and including this one
    std::atomic<int64_t> posted{0};               // written by the output feeder only
};

// Everything the callback touches: made before the stream opens, never resized afterwards.
struct engine {
    engine(const stream_format &f, bool record);

    stream_format format;
    spsc_fifo<float> captured;  // interleaved device frames, callback -> input feeder
    spsc_fifo<float> playback;  // interleaved device frames, output feeder -> callback
    spsc_fifo<float> recorded;  // what was played, mono, callback -> main thread
    bool recording;

    std::atomic<bool> capturing{true};
    std::atomic<bool> playing{false};        // the jitter buffer has been filled once
    std::atomic<int64_t> prefill_frames{0};  // silence ahead of the first converted frame
    // Output sample n of the stream is input sample n minus this (16 kHz samples): 0 when every
    // chunk comes back as long as it went in (or is made up to it), more when chunks come back
    // longer.
    std::atomic<int64_t> stream_delay_samples{0};

    std::atomic<int64_t> frames_in{0};      // captured, device frames
    std::atomic<int64_t> frames_popped{0};  // taken from the jitter buffer, its silence included
    std::atomic<int64_t> frames_out{0};     // handed to the device, silence included
    std::atomic<int64_t> callbacks{0};
    std::atomic<int64_t> max_callback_frames{0};
    std::atomic<int64_t> underruns{0};
    std::atomic<int64_t> underrun_frames{0};
    std::atomic<int64_t> input_drops{0};  // frames: the input feeder fell behind
    std::atomic<int64_t> record_drops{0};

    skip_ring skips;
    int64_t skips_seen = 0;     // the callback's own: entries of skips it has reached
    int64_t skipped_total = 0;  // the callback's own: frames those entries dropped

    std::atomic<int64_t> latency_us{-1};  // of the latest buffer that played speech
    std::atomic<int64_t> latency_sum_us{0};
    std::atomic<int64_t> latency_count{0};
    std::atomic<int64_t> latency_max_us{0};

    float in_scratch[CALLBACK_PIECE * MAX_CHANNELS];
    float out_scratch[CALLBACK_PIECE * MAX_CHANNELS];
    float record_scratch[CALLBACK_PIECE];
};

// The callback's argument: the engine is made once the stream has said its format.
struct engine_slot {
    engine *e = nullptr;
};

int audio_callback(const void *input, void *output, unsigned long frame_count, const PaStreamCallbackTimeInfo *time,
                   PaStreamCallbackFlags flags, void *user);

// What the stream's start says and the jitter buffer's rule, for the feeders.
struct feed_settings {
    int chunk_samples = 0;
    int assumed_delay = 0;  // the stream's own delay, as far as it is known before the stop
    // The jitter buffer: silence in hand ahead of the first chunk, then the most the speaker's
    // FIFO may hold beyond one chunk before the surplus is dropped. Unless fixed, the target
    // follows the spread of recent chunk times (p95 - p50) on top of base.
    double jitter_ms = 0.0;
    double jitter_base_ms = 0.0;
    bool jitter_fixed = false;
    bool overload_drop = true;
    // A test hook (KALTRANE_LIVE_TEST_STALL=N:MS): the output feeder waits MS before it reads
    // chunk N, as if that chunk had come that late.
    int64_t stall_chunk = -1;
    int stall_ms = 0;
};

// What the feeders measure, for the status line and the report.
struct feed_state {
    explicit feed_state(const feed_settings &s);
    const feed_settings settings;
    level_meter input_level, output_level;
    std::atomic<int64_t> written{0};       // 16 kHz samples handed to the library
    std::atomic<int64_t> read_samples{0};  // 16 kHz samples it gave back (made-up silence included)
    std::atomic<int64_t> output_drops{0};  // frames: the jitter buffer was full
    std::atomic<int64_t> clipped{0};       // output samples at full scale
    std::atomic<bool> library_stopped{false};
    std::atomic<int64_t> jitter_target_frames{0};
    // Overload: how often and how much was dropped to bring the latency back to its target.
    std::atomic<int64_t> overloads{0};
    std::atomic<int64_t> overload_output_frames{0};  // device frames, from the jitter buffer
    std::atomic<int64_t> overload_input_samples{0};  // 16 kHz samples, not handed to the library
    // When the last sample of each recent chunk was written (monotonic us), for chunk times.
    std::atomic<int64_t> chunk_written_us[CHUNK_SLOTS] = {};
    std::atomic<int64_t> chunk_mean_us{0}, chunk_p95_us{0};  // over the recent chunks
    std::vector<double> chunk_ms;  // every chunk; the output feeder's alone until it ends
    // Input skips for the output feeder: (input position, samples) pairs, oldest first.
    std::atomic<int64_t> input_skip_at[SKIP_SLOTS] = {};
    std::atomic<int64_t> input_skip_n[SKIP_SLOTS] = {};
    std::atomic<int64_t> input_skips_posted{0};
};

void feed_input(engine &e, feed_state &f);
void feed_output(engine &e, feed_state &f);

double percentile(std::vector<double> v, double p);

}  // namespace kt_tool
