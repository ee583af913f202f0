// Feeds recorded samples through the library's live stream, as a capture loop would, and
// collects what comes out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kaltrane.h"
#include "stream_stages_flags.h"
#include "tool_common.h"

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
    sampling_options sampling;
    // Continuous output with one sample out per sample in, and the last partial chunk converted
    // at the stop; false: the library's plain chunked stream.
    bool seamless = true;
    bool has_pitch = false;
    double pitch_semitones = 0.0;
    stage_flags stages;
};

struct stream_result {
    std::vector<int16_t> output;  // 16 kHz mono
    std::string start_json;       // what the stream said it is (kaltrane_rt_start_ex)
    std::string stats_json;       // the library's statistics reply (extended)
    int chunk_samples = 0;
    size_t fed_samples = 0;       // the input (chunked: padded to whole chunks)
};

// Runs one stream over input. Without realtime, input is written as fast as the stream takes
// it (chunked: each chunk once the previous one has come out, or a little later when it gives
// nothing), so nothing is ever dropped. With realtime, 20 ms pieces are written at the pace of
// a capture device and the output is collected as it comes. Every stream is stopped with
// flush, which converts what is still in the input ring, so the output is complete once the
// stop returns; a seamless one hands out exactly as many samples as went in, a chunked one gets
// its input padded with silence to whole chunks. On failure returns false with the library's
// message (or the options, stages included, the stream did not take).
bool run_stream(const std::vector<int16_t> &input, const stream_request &request, stream_result &result,
                std::string &error);

}  // namespace kt_tool
