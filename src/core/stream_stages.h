// The stages around the stream's converter (stream_stages.cpp): input gain, noise suppression
// and a gate before it, bypass, the gate again and the output gain after it, and the switch to
// a new converter (another voice or pitch) while the stream runs. Every change takes effect at
// the next chunk through a short crossfade, so that nothing clicks.
#pragma once

#include <cstdint>
#include <memory>

#include "chunk_processor.h"
#include "denoise.h"
#include "heap_ptr.h"
#include "sizes.h"
#include "stream_options.h"

namespace kt {

// Length of every change's crossfade and of the gate's opening.
inline constexpr int STAGE_FADE_SAMPLES = 10 * STREAM_SAMPLES_PER_MS;

// The gate. A level detector (mean power over about 20 ms) and a noise floor that follows the
// noise: the gate opens while the level is at least the threshold and at least
// GATE_FLOOR_MARGIN_DB above the floor, so that steady noise louder than the threshold stays
// shut out too; it stays open GATE_HOLD_MS after the level drops, then closes over
// GATE_RELEASE_MS. Closed, the gain is exactly 0.
inline constexpr double GATE_FLOOR_MARGIN_DB = 6.0;
inline constexpr int GATE_HOLD_MS = 200;
inline constexpr int GATE_RELEASE_MS = 50;
class noise_gate {
public:
    void set(bool on, double threshold_db);
    bool on() const { return on_; }
    // Gains for n samples of x (in [-1, 1]), written to gain; returns how many are exactly 0.
    // Off, the gain rises to 1 and stays there. The detector follows the input either way.
    int process(const float *x, int n, float *gain);
    // Forget the level and the floor: the next call starts them afresh, closed when the gate
    // is on and closed is true.
    void restart(bool closed) {
        primed_ = false;
        if (closed && on_) gain_ = 0.0f;
    }
    float gain() const { return gain_; }

private:
    bool on_ = false;
    double threshold_ = 0;  // power
    double power_ = 0, floor_ = 0;
    bool primed_ = false;
    int hold_ = 0;
    float gain_ = 1.0f;
};

// The voice a converter made while the stream runs converts into: its own copy, which lives as
// long as the converter.
struct rt_voice {
    char name[64] = "";
    float embedding[EMBEDDING_DIM] = {};
};

// What the chain counted in one chunk, for the statistics.
struct stage_counts {
    int64_t gated = 0;    // input samples the gate silenced
    int64_t clipped = 0;  // output samples at or past full scale
};

class stream_chain {
public:
    stream_chain() = default;
    stream_chain(const stream_chain &) = delete;
    stream_chain &operator=(const stream_chain &) = delete;

    // Takes the start's converter and denoiser (null: none yet). 0, or -1 when out of memory.
    int open(const rt_options &options, std::unique_ptr<chunk_processor> processor, std::unique_ptr<denoiser> dn);
    // A change from kaltrane_rt_set, for the next chunk: the new settings and, when the voice or
    // the pitch changed, a converter made for them with the voice it reads (or the voice alone,
    // for a converter that can take another voice itself: see retarget), and a denoiser when the
    // first one is needed. Whatever it replaces is handed back through the arguments, to be
    // freed outside the stream's lock.
    void change(const rt_live &live, std::unique_ptr<chunk_processor> &processor, std::unique_ptr<rt_voice> &voice,
                std::unique_ptr<denoiser> &dn);
    // Whether a voice change alone needs no new converter.
    static bool retargets(const rt_options &options) { return !options.mode_dsp && options.seamless; }
    // As chunk_processor::convert, through the stages.
    int convert(const int16_t *in, int n, int valid, bool last, int16_t *out, chunk_fault *fault, stage_counts *counts);

    bool holds_output() const { return processor_->holds_output(); }
    int delay() const { return processor_->delay(); }
    int64_t padded() const { return padded_ + processor_->padded(); }
    int out_capacity() const { return processor_->out_capacity(); }

private:
    bool plain() const;
    void remember(const int16_t *x, int n, const float *gain);
    void switch_processor(const int16_t *x, int n, int valid, bool last, int16_t *out, int *m, chunk_fault *fault);

    // Each converter reads its voice (the first one the stream's own copy): voices go last.
    std::unique_ptr<rt_voice> voice_, next_voice_;
    std::unique_ptr<chunk_processor> processor_, next_;
    std::unique_ptr<denoiser> denoiser_;
    rt_live live_;
    noise_gate gate_;
    int chunk_ = 0;
    // Current gains (linear) and where each fade stands: 0 = done, else samples into it.
    float in_gain_ = 1.0f, out_gain_ = 1.0f;
    float denoise_mix_ = 0.0f, bypass_mix_ = 0.0f;  // 0: off, 1: on
    // Input position up to which a gain below 1 may still reach the output.
    int64_t gate_reach_ = -1;
    // The converter's input (after the stages before it) and the gate's gains, by absolute input
    // position, as far back as bypass, the output gate and a new converter's warm-up need.
    heap_ptr<int16_t> past_;
    heap_ptr<float> past_gain_;
    int past_mask_ = 0;
    int64_t in_pos_ = 0, out_pos_ = 0;
    // The end of the last positions whose gains the stages wrote: a gain other than 1 is in the
    // history only in slots that positions before it held.
    int64_t uneven_end_ = 0;
    int64_t padded_ = 0;  // of the converters replaced
    // Scratch: the chunk as floats, the gains, the chunk after the stages, the raw path of the
    // denoiser, the other converter's output, a warm-up's input.
    heap_ptr<float> work_, gain_;
    heap_ptr<int16_t> staged_, other_, warm_;
    int warm_capacity_ = 0;
    // The raw path's delay, to keep step with the denoiser, and the input's last samples before
    // it, with which a denoiser that comes while the stream runs is primed.
    int16_t raw_line_[2 * denoiser::FRAME] = {};
    int raw_line_pos_ = 0;
    int16_t pre_tail_[2 * denoiser::FRAME] = {};
    bool denoiser_fresh_ = false;
    bool tracked_ = false;  // the last chunk went through the stages (the gate saw it)
    void remember_tail(const int16_t *x, int n);
    // Input samples of plain chunks (at most the tail's length) that the tail has not taken yet:
    // the last ones before in_pos_ in the history, which catch_up_tail moves in.
    int tail_behind_ = 0;
    void catch_up_tail();
};

}  // namespace kt
