// The seamless neural stream (seamless.cpp), and the rounding every neural stream path shares.
#pragma once

#include <cstdint>

#include "pcm16.h"
#include "sampling.h"
#include "sizes.h"
#include "stream_options.h"
#include "stream_resampler.h"

namespace kt {

// Turns consecutive 16 kHz chunks into one continuous converted signal: a streaming resampler to
// 22 050 Hz, overlapping windows (context before, crossfade after) through the networks with
// the running-mean source embedding, SOLA-aligned sin^2 crossfades at the joins, a streaming
// resampler back. Exactly one output sample per input sample after a fixed delay.
struct seamless_source_mean {
    double sum[EMBEDDING_DIM] = {};
    int windows = 0;    // windows loud enough to count
    bool loud = false;  // the window being converted
};
// The running-mean rule on its own: a loud window's embedding joins the mean, and the mean (or,
// before any loud window, the window's own embedding) becomes the source embedding.
void seamless_source_hook(float *src_emb, void *ctx);
inline constexpr double SEAMLESS_QUIET_DBFS = -45.0;  // windows below this do not count
// SOLA: the offset in [-sola, sola] at which length samples from centre + offset correlate best
// (normalised) with tail; centre must be readable from -sola to length + sola. Keeps previous
// unless another offset is strictly better, so silence leaves the alignment alone.
int sola_offset(const float *tail, int length, const float *centre, int sola, int previous);
// The equal-gain sin^2 crossfade of length samples from a (fading out) to b into out.
void crossfade(const float *a, const float *b, int length, float *out);
// Whether a window's mean power (dB relative to full scale 1.0) reaches SEAMLESS_QUIET_DBFS.
bool seamless_window_counts(const float *window, int n);

class seamless_neural {
public:
    seamless_neural() = default;
    seamless_neural(const seamless_neural &) = delete;
    seamless_neural &operator=(const seamless_neural &) = delete;

    int open(const rt_options &options, const float *target_emb);  // 0, or -1 out of memory
    // n new samples (16 kHz, [-1, 1]) in; writes the output now due (n once the start-up delay
    // is over) to out and returns its count.
    int process(const float *in, int n, int16_t *out);
    // Pushes silence through until every sample written so far is out; returns that count.
    int finish(int16_t *out);
    int delay() const { return delay_; }  // start-up delay, 16 kHz samples
    // The part of the delay that the two resamplers hold back; the rest is the overlap of the
    // windows (crossfade and SOLA search).
    int resampler_delay() const { return resampler_delay_; }
    int max_output() const;               // what one process or finish call can write
    int64_t padded() const { return padded_; }
    // Converts into another voice from the next window on (which the join crossfades into);
    // target_emb must outlive its use as the last one did.
    void retarget(const float *target_emb) { target_ = target_emb; }

private:
    int feed(const float *in16, int n);
    void convert_window();
    int emit(int64_t due, int16_t *out);

    const float *target_ = nullptr;
    sampling_noise sampling_;
    int chunk_ = 0, context_ = 0, crossfade_ = 0, sola_ = 0, keep_ = 0, delay_ = 0, resampler_delay_ = 0;
    stream_resampler up_, down_;
    sample_queue history_;   // 22 050 Hz input from absolute index history_base_
    sample_queue window_out_;  // scratch: the window's converted audio, padded or cut to its length
    sample_queue joined_;    // scratch: what a join hands to the down resampler
    sample_queue tail_;      // the last window's output past its part, for the next crossfade
    sample_queue ready_;     // 16 kHz output not yet due
    int64_t history_base_ = 0, received_ = 0, committed_ = 0;
    int offset_ = 0;         // SOLA offset of the last window
    bool have_tail_ = false;
    seamless_source_mean mean_;
    int64_t in_total_ = 0, out_total_ = 0, padded_ = 0, owed_ = 0;
};

// A converted sample in [-1, 1] as int16, as every neural stream path rounds it (pcm16_truncated:
// clipped to +-32767, truncated toward zero, and 0 for a value that is not a number).
inline int16_t float_to_stream_sample(float v) { return pcm16_truncated(v); }

}  // namespace kt
