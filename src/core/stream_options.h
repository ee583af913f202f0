// The options JSON of kaltrane_rt_start (stream_options.cpp).
#pragma once

#include "sampling.h"
#include "sizes.h"

// The neural stream's chunk unless "latency_ms" says otherwise: 200 ms.
inline constexpr int NEURAL_CHUNK_SAMPLES = 200 * STREAM_SAMPLES_PER_MS;

// What kaltrane_rt_start read from its options JSON. Absent keys keep the defaults below, which
// are the stream of the plain chunked engine.
struct rt_options {
    int mode_dsp = 0;
    int chunk_samples = NEURAL_CHUNK_SAMPLES;
    bool seamless = false;      // continuous output, exact sample accounting
    double context_ms = 100;    // seamless neural: earlier input in each window
    double crossfade_ms = 20;   // seamless neural: overlap of consecutive windows
    double sola_ms = 5;         // seamless neural: alignment search before the crossfade
    bool flush = false;         // stop converts what is left in the input ring
    bool has_pitch = false;     // "pitch_semitones" given
    double pitch_semitones = 0;
    bool stats_extended = false;
    sampling_noise sampling;    // "tau", "noise_seed": drawn noise for the converter
};
void parse_rt_options(const char *text, rt_options *options);
