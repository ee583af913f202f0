// The stream's processing state (stream_engine.cpp).
#pragma once

#include <cstdint>

#include "heap_ptr.h"
#include "pitch_shift.h"
#include "seamless.h"
#include "stream_options.h"

// What one stream carries from chunk to chunk besides the rings: the seamless neural chain, the
// pitch shifter and its scratch. Made by kaltrane_rt_start (so that running out of memory
// refuses the start), owned and used by the worker alone.
class rt_engine {
public:
    int open(const rt_options &options, const char *voice_name, const float *target_emb);
    int out_capacity() const;  // output samples one chunk (or the final flush) can make
    bool seamless_neural_mode() const { return seamless_; }
    // A DSP chunk: the voice's effect, continuous when the options ask for it. Writes n samples.
    void dsp_chunk(const int16_t *in, int n, int16_t *out);
    // The input of a plain neural chunk: the pitch-shifted chunk, or in itself.
    const int16_t *neural_input(const int16_t *in, int n);
    // A seamless neural chunk of n samples; returns the samples written.
    int seamless_chunk(const int16_t *in, int n, int16_t *out);
    // Seamless: releases everything still held (after the last chunk); returns the count.
    int seamless_finish(int16_t *out) { return neural_.finish(out); }
    int delay() const { return seamless_ ? neural_.delay() : 0; }
    int64_t padded() const { return seamless_ ? neural_.padded() : 0; }

private:
    void shift(const int16_t *in, int n, int16_t *out);

    bool seamless_ = false;
    int chunk_ = 0;
    const char *voice_ = nullptr;
    bool robot_ = false;
    pitch_shifter shifter_;
    seamless_neural neural_;
    heap_ptr<float> work_;       // chunk_ floats
    heap_ptr<int16_t> shifted_;  // chunk_ samples
};
