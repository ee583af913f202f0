// The stream's noise suppression: speexdsp's preprocessor (denoising only: no gain control, no
// dereverberation, and its voice detection left off), fed whole 10 ms frames. A block that is
// not a multiple of the frame goes through a queue primed with one frame of silence, so that
// every call gets back as many samples as it gave.
#include "denoise.h"

#include <speex/speex_preprocess.h>

#include <cstdlib>
#include <cstring>


denoiser::~denoiser() {
    if (state_) speex_preprocess_state_destroy(state_);
    std::free(fifo_);
    std::free(out_);
}

int denoiser::open(int block, int suppress_db) {
    if (state_) speex_preprocess_state_destroy(state_);
    std::free(fifo_);
    std::free(out_);
    state_ = nullptr;
    fifo_ = out_ = nullptr;
    if (block < 1) return -1;
    queued_ = block % FRAME == 0 ? 0 : FRAME;
    out_cap_ = block + 2 * FRAME;
    fifo_ = static_cast<int16_t *>(std::malloc(sizeof(int16_t) * FRAME));
    out_ = static_cast<int16_t *>(std::malloc(sizeof(int16_t) * static_cast<size_t>(out_cap_)));
    state_ = speex_preprocess_state_init(FRAME, RATE);
    if (!fifo_ || !out_ || !state_) return -1;
    int on = 1, off = 0, suppress = suppress_db;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
    count_ = 0;
    out_head_ = 0;
    out_count_ = 0;
    memset(out_, 0, sizeof(int16_t) * static_cast<size_t>(queued_));
    out_count_ = queued_;
    return 0;
}

void denoiser::push_out(const int16_t *x, int n) {
    for (int i = 0; i < n; ++i) out_[(out_head_ + out_count_ + i) % out_cap_] = x[i];
    out_count_ += n;
}

void denoiser::process(int16_t *x, int n) {
    if (!state_ || n < 1) return;
    int used = 0;
    while (used < n) {
        const int take = n - used < FRAME - count_ ? n - used : FRAME - count_;
        memcpy(fifo_ + count_, x + used, sizeof(int16_t) * static_cast<size_t>(take));
        count_ += take;
        used += take;
        if (count_ == FRAME) {
            speex_preprocess_run(state_, fifo_);
            push_out(fifo_, FRAME);
            count_ = 0;
        }
    }
    // Primed with a frame when blocks are not whole frames: there are always n samples out.
    for (int i = 0; i < n; ++i) x[i] = out_[(out_head_ + i) % out_cap_];
    out_head_ = (out_head_ + n) % out_cap_;
    out_count_ -= n;
}
