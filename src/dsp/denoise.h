// Noise suppression of the live stream's input (denoise.cpp): speexdsp's preprocessor on 10 ms
// frames at 16 kHz, behind a queue that takes and gives any number of samples per call with a
// fixed delay.
#pragma once

#include <cstdint>

struct SpeexPreprocessState_;

class denoiser {
public:
    static constexpr int RATE = 16000;
    static constexpr int FRAME = 160;  // 10 ms: the preprocessor's frame
    // Attenuation of what the preprocessor takes for noise, dB (its default is -15).
    static constexpr int SUPPRESS_DB = -30;

    denoiser() = default;
    ~denoiser();
    denoiser(const denoiser &) = delete;
    denoiser &operator=(const denoiser &) = delete;

    // For calls of block samples each (any block: a multiple of FRAME adds no queueing delay).
    // 0, or -1 when out of memory. Opening again starts afresh (noise estimate and queue).
    int open(int block, int suppress_db = SUPPRESS_DB);
    bool is_open() const { return state_ != nullptr; }
    // Suppresses the noise of n samples in place (n <= block). Output sample i is input sample
    // i - delay() after suppression.
    void process(int16_t *x, int n);
    // Samples of delay: the preprocessor's one frame (its output frame is the overlap-add of
    // the windows that end at the frame before), plus the queue's (0 or one frame).
    int delay() const { return FRAME + queued_; }

private:
    SpeexPreprocessState_ *state_ = nullptr;
    int16_t *fifo_ = nullptr;  // the frame being filled: count_ samples so far
    int16_t *out_ = nullptr;   // processed samples not yet handed back (a ring of out_cap_)
    int count_ = 0, queued_ = 0;
    int out_cap_ = 0, out_head_ = 0, out_count_ = 0;
    void push_out(const int16_t *x, int n);
};
