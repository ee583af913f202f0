#include "stream_feed.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "json.h"
#include "kaltrane.h"
#include "progress_bar.h"

namespace kt_tool {

namespace {

using clock_type = std::chrono::steady_clock;
using ms = std::chrono::duration<double, std::milli>;

constexpr int SAMPLES_PER_MS = STREAM_RATE / 1000;
constexpr int CAPTURE_PIECE = 20 * SAMPLES_PER_MS;  // what a capture callback typically delivers
// A seamless stream puts out one sample per sample in; this long without output means it has
// stalled.
constexpr auto STALL_LIMIT = std::chrono::seconds(30);
// The fast chunked feed keeps one chunk in flight for pacing only: every chunk is converted by
// the flushing stop in any case, so a chunk that yields nothing (the library counts it) holds
// the feed up no longer than a few of the slowest chunks seen.
constexpr double PACING_FLOOR_MS = 500.0;
constexpr double PACING_SLOWEST_CHUNKS = 4.0;

// The bar's label: how much of the input has been written.
void show(progress_bar &bar, size_t done, size_t total) {
    if (total == 0) return;
    done = std::min(done, total);
    char label[64];
    snprintf(label, sizeof label, "%.2f / %.2f s", static_cast<double>(done) / STREAM_RATE,
             static_cast<double>(total) / STREAM_RATE);
    bar.draw(static_cast<double>(done) / static_cast<double>(total), label);
}

std::string options_json(const stream_request &request) {
    json_object json;
    if (request.dsp) json.add_text("mode", "dsp");
    if (request.latency_ms > 0) json.add_int("latency_ms", request.latency_ms);
    add_sampling(json, request.sampling);
    if (request.seamless) json.add_bool("seamless", true);
    // Every stream is flushed: the stop converts whatever is still in the input ring, so the
    // end of the output is known from the stop, not guessed from a silence.
    json.add_bool("flush", true);
    if (request.has_pitch) json.add_number("pitch_semitones", request.pitch_semitones);
    add_stage_options(json, request.stages);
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
// read begins, and asking for more would cost the read's full 20 ms wait every time. A chunk
// that gives nothing is left behind after a few of the slowest chunks' time.
void feed_lockstep(const std::vector<int16_t> &padded, int chunk, size_t chunk_out, std::vector<int16_t> &buffer,
                   std::vector<int16_t> &output, progress_bar &bar) {
    double slowest_ms = 0.0;
    for (size_t pos = 0; pos < padded.size(); pos += static_cast<size_t>(chunk)) {
        kaltrane_rt_write(padded.data() + pos, chunk);
        const auto written_at = clock_type::now();
        const double patience_ms = std::max(PACING_FLOOR_MS, PACING_SLOWEST_CHUNKS * slowest_ms);
        for (;;) {
            const double waited_ms = ms(clock_type::now() - written_at).count();
            if (read_some(buffer, output, chunk_out) > 0) {
                slowest_ms = std::max(slowest_ms, waited_ms);
                break;
            }
            if (waited_ms >= patience_ms) break;
        }
        show(bar, pos + static_cast<size_t>(chunk), padded.size());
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
            show(bar, written, input.size());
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
// output collected in between, until the last piece is written; the flushing stop converts
// the rest.
void feed_realtime(const std::vector<int16_t> &padded, std::vector<int16_t> &buffer, std::vector<int16_t> &output,
                   progress_bar &bar) {
    const auto start = clock_type::now();
    size_t written = 0;
    while (written < padded.size()) {
        const double elapsed_ms = ms(clock_type::now() - start).count();
        const auto due = std::min(padded.size(), static_cast<size_t>(elapsed_ms * SAMPLES_PER_MS));
        while (written + CAPTURE_PIECE <= due || (written < padded.size() && due == padded.size())) {
            const size_t n = std::min<size_t>(CAPTURE_PIECE, padded.size() - written);
            kaltrane_rt_write(padded.data() + written, static_cast<int>(n));
            written += n;
        }
        show(bar, written, padded.size());
        read_some(buffer, output, buffer.size());
    }
}

}  // namespace

bool run_stream(const std::vector<int16_t> &input, const stream_request &request, stream_result &result,
                std::string &error) {
    const std::string options = options_json(request);
    const char *facts = nullptr;
    if (kaltrane_rt_start_ex(request.voice.empty() ? nullptr : request.voice.c_str(), options.c_str(), &facts) != 0) {
        error = kaltrane_last_error();
        return false;
    }
    // The stream says how it runs; the options it did not take are the tool's mistake.
    const json_doc started(facts);
    yyjson_val *said = started.root();
    const int chunk = static_cast<int>(reply_number(said, "chunk_samples"));
    if (chunk <= 0 || !reply_bool(said, "options_parsed") || !reply_texts(said, "unknown_keys").empty() ||
        !reply_texts(said, "ignored_keys").empty()) {
        // The reply lives in this thread's reply buffer, which the stop overwrites.
        error = std::string("the stream did not take the options ") + options + ": " + (facts ? facts : "no reply");
        kaltrane_rt_stop(nullptr);
        return false;
    }
    if (const std::string differ = stage_mismatch(said, request.stages); !differ.empty()) {
        error = differ + ": " + facts;
        kaltrane_rt_stop(nullptr);
        return false;
    }
    result.start_json = facts;
    const size_t chunks = std::max<size_t>(1, (input.size() + static_cast<size_t>(chunk) - 1) / static_cast<size_t>(chunk));
    std::vector<int16_t> padded(input);
    if (!request.seamless) padded.resize(chunks * static_cast<size_t>(chunk), 0);
    const bool same_length = request.dsp || chunk < MIN_NEURAL_CHUNK;
    std::vector<int16_t> buffer(STREAM_RING_SAMPLES);
    std::vector<int16_t> output;
    output.reserve(padded.size() + padded.size() / 4);
    {
        progress_bar bar(request.progress);
        if (request.realtime) feed_realtime(padded, buffer, output, bar);
        else if (request.seamless) feed_seamless(padded, chunk, buffer, output, bar);
        else feed_lockstep(padded, chunk, same_length ? static_cast<size_t>(chunk) : buffer.size(), buffer, output, bar);
    }
    const char *stats = nullptr;
    kaltrane_rt_stop(&stats);
    result.stats_json = stats ? stats : "";
    // The stop has converted everything written; what it appended stays readable after it.
    while (read_some(buffer, output, buffer.size()) > 0) {
    }
    result.output = std::move(output);
    result.chunk_samples = chunk;
    result.fed_samples = padded.size();
    return true;
}

}  // namespace kt_tool
