// Continuous resampling for the seamless stream, over libsoxr. Each window the stream converts
// is cut out of one resampled signal instead of being resampled on its own, so no window has
// resampler edges, and the filter is far steeper than the direct evaluation's 25 taps (an
// 8.5 kHz tone comes back from 22 050 to 16 000 Hz as an alias 11 dB down with those, below
// the 16-bit floor with this one; bench/ has the table).
#include <soxr.h>

#include <cmath>

#include "sample_queue.h"
#include "sizes.h"
#include "stream_resampler.h"

stream_resampler::~stream_resampler() {
    if (soxr_) soxr_delete(soxr_);
}

int stream_resampler::open(int in_rate, int out_rate) {
    if (soxr_) soxr_delete(soxr_);
    soxr_ = nullptr;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // the stream has one worker thread
    // DFT blocks of at most 2^10: the output is then released at most 26 ms (up) and 17 ms
    // (down) behind the input, against 58 and 40 ms with the library's default of 2^17.
    runtime.log2_large_dft_size = 10;
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(in_rate, out_rate, 1, &error, nullptr, &quality, &runtime);
    if (error || !soxr_) {
        if (soxr_) soxr_delete(soxr_);
        soxr_ = nullptr;
        return -1;
    }
    ratio_ = static_cast<double>(out_rate) / in_rate;
    return 0;
}

int stream_resampler::process(const float *in, int n, sample_queue *out) {
    if (!soxr_ || n < 0) return -1;
    // Room for what n samples make plus everything the resampler may still hold back.
    const int room = static_cast<int>(std::ceil(n * ratio_)) + 4096;
    size_t done_in = 0;
    size_t done_out = 0;
    size_t offered = 0;
    while (offered < static_cast<size_t>(n) || done_out == static_cast<size_t>(room)) {
        float *dst = out->back_room(room);
        if (!dst) return -1;
        if (soxr_process(soxr_, in + offered, static_cast<size_t>(n) - offered, &done_in, dst, static_cast<size_t>(room),
                         &done_out) != nullptr)
            return -1;
        out->commit(static_cast<int>(done_out));
        offered += done_in;
        if (done_in == 0 && done_out == 0) break;
    }
    return 0;
}

int stream_resampler::max_lag(int in_rate, int out_rate) {
    // Measured over 10^6 samples with chunk sizes from 320 to 16 000 samples (worst 567.4 and
    // 271.4 output samples) with the runtime settings of open(); a margin on top.
    if (in_rate == STREAM_SAMPLE_RATE && out_rate == MODEL_SAMPLE_RATE) return 580;
    if (in_rate == MODEL_SAMPLE_RATE && out_rate == STREAM_SAMPLE_RATE) return 280;
    return 2048;
}
