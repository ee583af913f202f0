// Feeds recorded samples through the library's live stream, as a capture loop would, and
// collects what comes out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kaltrane.h"

namespace kt_tool {

constexpr int STREAM_RATE = KALTRANE_STREAM_RATE;
constexpr int STREAM_RING_SAMPLES = KALTRANE_RING_SAMPLES;  // the input ring: writes beyond it are dropped
// The networks need 1024 samples at 22 050 Hz; shorter neural chunks pass through unchanged.
constexpr int MIN_NEURAL_CHUNK = KALTRANE_MIN_NEURAL_CHUNK;

struct stream_request {
    std::string voice;   // empty: the library's default
    bool dsp = false;
    int latency_ms = 0;  // 0: the mode's default chunk
    bool realtime = false;
    bool progress = false;  // a progress bar on stderr
    std::string sampling;   // "tau" and "noise_seed" members of the options, or ""
};

struct stream_result {
    std::vector<int16_t> output;  // 16 kHz mono
    std::string stats_json;       // the library's statistics reply
    std::string chunk_error;      // set when a chunk passed through unconverted (its message)
    int chunk_samples = 0;
    size_t fed_samples = 0;       // the input padded to whole chunks
};

// The chunk length the library will use for these options, in samples.
int chunk_samples_for(const stream_request &request);

// Runs one stream over input. Without realtime, each chunk is written once the previous one has
// come out, so nothing is ever dropped and the end of the conversion is known exactly. With
// realtime, 20 ms pieces are written at the pace of a capture device and the output is
// collected until the stream falls quiet. The input is padded with silence to whole chunks,
// since the library leaves a partial chunk unconverted at the stop.
// On failure returns false with the library's message.
bool run_stream(const std::vector<int16_t> &input, const stream_request &request, stream_result &result,
                std::string &error);

}  // namespace kt_tool
