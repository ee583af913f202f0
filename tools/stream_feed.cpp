#include "stream_feed.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kaltrane.h"

namespace kt_tool {

namespace {

using clock_type = std::chrono::steady_clock;
using ms = std::chrono::duration<double, std::milli>;

constexpr int SAMPLES_PER_MS = STREAM_RATE / 1000;
constexpr int CAPTURE_PIECE = 20 * SAMPLES_PER_MS;  // what a capture callback typically delivers
// A chunk normally comes out within its conversion time; this long without output means it
// yielded none (the library drops a chunk it cannot bring back to 16 kHz).
constexpr auto STALL_LIMIT = std::chrono::seconds(30);

class progress_bar {
public:
    explicit progress_bar(bool enabled) : enabled_(enabled) {}
    ~progress_bar() { finish(); }
    progress_bar(const progress_bar &) = delete;
    progress_bar &operator=(const progress_bar &) = delete;

    void update(size_t done, size_t total) {
        if (!enabled_ || total == 0) return;
        const int percent = static_cast<int>(100 * std::min(done, total) / total);
        if (percent == shown_) return;
        shown_ = percent;
        constexpr int WIDTH = 40;
        const int filled = percent * WIDTH / 100;
        fprintf(stderr, "\r[%s%s] %3d%% %7.2f / %.2f s", std::string(static_cast<size_t>(filled), '#').c_str(),
                std::string(static_cast<size_t>(WIDTH - filled), ' ').c_str(), percent,
                static_cast<double>(std::min(done, total)) / STREAM_RATE, static_cast<double>(total) / STREAM_RATE);
        fflush(stderr);
        drawn_ = true;
    }

    void finish() {
        if (!drawn_) return;
        fprintf(stderr, "\r\033[K");  // clear the bar's line
        fflush(stderr);
        drawn_ = false;
    }

private:
    bool enabled_;
    bool drawn_ = false;
    int shown_ = -1;
};

std::string options_json(const stream_request &request) {
    json_object json;
    if (request.dsp) json.add_text("mode", "dsp");
    if (request.latency_ms > 0) json.add_int("latency_ms", request.latency_ms);
    add_sampling(json, request.sampling);
    if (request.seamless) json.add_bool("seamless", true);
    if (request.has_pitch) json.add_number("pitch_semitones", request.pitch_semitones);
    return json.add_text("stats", "extended").text();
}

// Up to max samples of what the output ring holds, appended. A read waits (once, at most 20 ms)
// whenever fewer than max are ready, even when the chunk it waits for is already there.
int read_some(std::vector<int16_t> &buffer, std::vector<int16_t> &output, size_t max) {
    int got = 0;
    if (kaltrane_rt_read(buffer.data(), static_cast<int>(std::min(max, buffer.size())), &got) != 0) return 0;
    output.insert(output.end(), buffer.begin(), buffer.begin() + got);
    return got;
}

// Fast feed: one chunk in flight. The output of a chunk arrives in one piece and the read takes
// the whole ring, so the first non-empty read after a write means that chunk is done. Chunks
// that come out as long as they went in (the effects; neural chunks too short for the networks,
// which pass through) are read at exactly that length: such a chunk is often ready before the
// read begins, and asking for more would cost the read's full 20 ms wait every time.
void feed_lockstep(const std::vector<int16_t> &padded, int chunk, size_t chunk_out, std::vector<int16_t> &buffer,
                   std::vector<int16_t> &output, progress_bar &bar) {
    for (size_t pos = 0; pos < padded.size(); pos += static_cast<size_t>(chunk)) {
        kaltrane_rt_write(padded.data() + pos, chunk);
        const auto written_at = clock_type::now();
        while (read_some(buffer, output, chunk_out) == 0) {
            if (clock_type::now() - written_at > STALL_LIMIT) {
                fprintf(stderr, "\nkaltrane: warning: a chunk at %.2f s gave no output\n",
                        static_cast<double>(pos) / STREAM_RATE);
                break;
            }
        }
        bar.update(pos + static_cast<size_t>(chunk), padded.size());
    }
}

// Fast feed of a seamless stream: its output runs a fixed delay behind its input, so input is
// written whenever less than half the input ring is in flight, and output read in between.
void feed_seamless(const std::vector<int16_t> &input, int chunk, std::vector<int16_t> &buffer,
                   std::vector<int16_t> &output, progress_bar &bar) {
    size_t written = 0;
    auto last_output = clock_type::now();
    while (written < input.size()) {
        if (written - output.size() + static_cast<size_t>(chunk) <= STREAM_RING_SAMPLES / 2) {
            const size_t n = std::min(static_cast<size_t>(chunk), input.size() - written);
            kaltrane_rt_write(input.data() + written, static_cast<int>(n));
            written += n;
            bar.update(written, input.size());
        } else if (read_some(buffer, output, buffer.size()) > 0) {
            last_output = clock_type::now();
        } else if (clock_type::now() - last_output > STALL_LIMIT) {
            fprintf(stderr, "\nkaltrane: warning: the stream gave no output for %d s\n",
                    static_cast<int>(STALL_LIMIT.count()));
            break;
        }
    }
}

// Real pace: 20 ms pieces written on an absolute schedule (so late wake-ups do not add up),
// output collected in between. The end of the conversion is not signalled by the library, so
// collection ends once nothing has come out for twice the longest gap seen between outputs
// (at least twice a chunk) plus a margin.
void feed_realtime(const std::vector<int16_t> &padded, int chunk, std::vector<int16_t> &buffer,
                   std::vector<int16_t> &output, progress_bar &bar) {
    const auto start = clock_type::now();
    const double chunk_ms = static_cast<double>(chunk) / SAMPLES_PER_MS;
    size_t written = 0;
    auto last_event = start + std::chrono::duration_cast<clock_type::duration>(ms(chunk_ms));
    double longest_gap_ms = chunk_ms;
    for (;;) {
        const double elapsed_ms = ms(clock_type::now() - start).count();
        const auto due = std::min(padded.size(), static_cast<size_t>(elapsed_ms * SAMPLES_PER_MS));
        while (written + CAPTURE_PIECE <= due || (written < padded.size() && due == padded.size())) {
            const size_t n = std::min<size_t>(CAPTURE_PIECE, padded.size() - written);
            kaltrane_rt_write(padded.data() + written, static_cast<int>(n));
            written += n;
            if (written == padded.size()) last_event = std::max(last_event, clock_type::now());
        }
        bar.update(written, padded.size());
        if (read_some(buffer, output, buffer.size()) > 0) {
            const auto now = clock_type::now();
            longest_gap_ms = std::max(longest_gap_ms, ms(now - last_event).count());
            last_event = now;
        }
        if (written == padded.size() && ms(clock_type::now() - last_event).count() > 2.0 * longest_gap_ms + 250.0)
            break;
    }
}

}  // namespace

int chunk_samples_for(const stream_request &request) {
    if (request.latency_ms >= 20 && request.latency_ms <= 1000) return SAMPLES_PER_MS * request.latency_ms;
    return request.dsp ? 20 * SAMPLES_PER_MS : 200 * SAMPLES_PER_MS;
}

bool run_stream(const std::vector<int16_t> &input, const stream_request &request, stream_result &result,
                std::string &error) {
    const int chunk = chunk_samples_for(request);
    const size_t chunks = std::max<size_t>(1, (input.size() + static_cast<size_t>(chunk) - 1) / static_cast<size_t>(chunk));
    std::vector<int16_t> padded(input);
    if (!request.seamless) padded.resize(chunks * static_cast<size_t>(chunk), 0);

    const std::string error_before = kaltrane_last_error();
    const std::string options = options_json(request);
    if (kaltrane_rt_start(request.voice.empty() ? nullptr : request.voice.c_str(), options.c_str()) != 0) {
        error = kaltrane_last_error();
        return false;
    }
    const bool same_length = request.dsp || chunk < MIN_NEURAL_CHUNK;
    std::vector<int16_t> buffer(STREAM_RING_SAMPLES);
    std::vector<int16_t> output;
    output.reserve(padded.size() + padded.size() / 4);
    {
        progress_bar bar(request.progress);
        if (request.realtime) feed_realtime(padded, chunk, buffer, output, bar);
        else if (request.seamless) feed_seamless(padded, chunk, buffer, output, bar);
        else feed_lockstep(padded, chunk, same_length ? static_cast<size_t>(chunk) : buffer.size(), buffer, output, bar);
    }
    const char *stats = nullptr;
    kaltrane_rt_stop(&stats);
    result.stats_json = stats ? stats : "";
    // What the worker appended while it was being stopped stays readable after the stop.
    while (read_some(buffer, output, buffer.size()) > 0) {
    }
    const std::string error_after = kaltrane_last_error();
    if (error_after != error_before) result.chunk_error = error_after;
    result.output = std::move(output);
    result.chunk_samples = chunk;
    result.fed_samples = padded.size();
    return true;
}

}  // namespace kt_tool
