// The library's fixed sizes and rates, shared by every file of kt_core.
#pragma once

#include "kaltrane.h"

namespace kt {

inline constexpr int EMBEDDING_DIM = 256;
inline constexpr int NOISE_CHANNELS = 192;
inline constexpr int MODEL_SAMPLE_RATE = 22050;
inline constexpr int STREAM_SAMPLE_RATE = 16000;
inline constexpr int STREAM_SAMPLES_PER_MS = STREAM_SAMPLE_RATE / 1000;
inline constexpr int RING_CAPACITY = 10 * STREAM_SAMPLE_RATE;  // samples per ring: 10 s
inline constexpr int MAX_VOICES = 16;
inline constexpr int MIN_INPUT_RATE = KALTRANE_MIN_INPUT_RATE;  // Hz, the lowest rate of input audio, in files or memory
// The public header publishes the stream's sizes; they are these.
static_assert(STREAM_SAMPLE_RATE == KALTRANE_STREAM_RATE && RING_CAPACITY == KALTRANE_RING_SAMPLES);
// The shortest neural chunk at 16 kHz that resamples to the networks' 1024 samples at 22 050 Hz.
static_assert(KALTRANE_MIN_NEURAL_CHUNK * MODEL_SAMPLE_RATE / STREAM_SAMPLE_RATE >= 1024 &&
              (KALTRANE_MIN_NEURAL_CHUNK - 1) * MODEL_SAMPLE_RATE / STREAM_SAMPLE_RATE < 1024);

}  // namespace kt
