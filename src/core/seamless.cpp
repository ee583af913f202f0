// The seamless neural stream. Every chunk of 16 kHz input goes through one continuous resampler
// to 22 050 Hz and into a history; a window of the history, ending at its newest sample and
// starting context_ms before the part still to be rendered (cut to whole 256-sample hops on
// that side), goes through the networks. Of the window's output only the part after what is
// already committed is used, up to crossfade + sola short of the window's end: that last stretch
// has no future yet and is kept as the tail that the next window's output is crossfaded with.
// The next window's matching stretch is first slid by up to +-sola for the best normalised
// correlation with the tail (SOLA), so the equal-gain sin^2 fade joins two signals in phase.
// The joined signal goes through a second continuous resampler back to 16 kHz, and exactly as
// many samples leave as came in, delay_ samples later. All positions are absolute sample
// indices at 22 050 Hz since the stream began; sample 0 of the input is sample 0 of the output.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "fft.h"
#include "heap_ptr.h"
#include "pipeline.h"
#include "seamless.h"
#include "sizes.h"
#include "stream_options.h"
#include "stream_resampler.h"

namespace kt {

static constexpr int MIN_SOLA_SAMPLES = 32;  // shorter overlaps carry too little to correlate

static int ms_to_samples(double ms, int rate) { return static_cast<int>(std::lround(ms * rate / 1000.0)); }

void seamless_source_hook(float *src_emb, void *ctx) {
    auto *mean = static_cast<seamless_source_mean *>(ctx);
    if (mean->loud) {
        for (int k = 0; k < EMBEDDING_DIM; ++k) mean->sum[k] += src_emb[k];
        mean->windows += 1;
    }
    if (mean->windows == 0) return;  // nothing loud heard yet: the window's own embedding
    for (int k = 0; k < EMBEDDING_DIM; ++k) src_emb[k] = static_cast<float>(mean->sum[k] / mean->windows);
}

bool seamless_window_counts(const float *window, int n) {
    if (n < 1) return false;
    double power = 0.0;
    for (int i = 0; i < n; ++i) power += static_cast<double>(window[i]) * window[i];
    power /= n;
    return power > 0.0 && 10.0 * std::log10(power) >= SEAMLESS_QUIET_DBFS;
}

int seamless_neural::open(const rt_options &options, const float *target_emb) {
    target_ = target_emb;
    sampling_ = options.sampling;
    chunk_ = options.chunk_samples;
    context_ = ms_to_samples(options.context_ms, MODEL_SAMPLE_RATE);
    crossfade_ = ms_to_samples(options.crossfade_ms, MODEL_SAMPLE_RATE);
    sola_ = ms_to_samples(options.sola_ms, MODEL_SAMPLE_RATE);
    // A window starts at most this far before the committed position (see convert_window).
    keep_ = std::max({context_, sola_ + HOP_LENGTH, N_FFT}) + HOP_LENGTH;
    // The joined signal lags the upsampler by crossfade + sola, the upsampler lags the input by
    // at most its block lag, and the downsampler adds its own: a fixed bound for the stream.
    const int up_lag = stream_resampler::max_lag(STREAM_SAMPLE_RATE, MODEL_SAMPLE_RATE);
    const int down_lag = stream_resampler::max_lag(MODEL_SAMPLE_RATE, STREAM_SAMPLE_RATE);
    delay_ = static_cast<int>(std::ceil(static_cast<double>(up_lag + crossfade_ + sola_) * STREAM_SAMPLE_RATE /
                                        MODEL_SAMPLE_RATE)) +
             down_lag + 2;
    resampler_delay_ = static_cast<int>(std::ceil(static_cast<double>(up_lag) * STREAM_SAMPLE_RATE / MODEL_SAMPLE_RATE)) +
                       down_lag + 2;
    const int chunk22 = static_cast<int>(std::ceil(static_cast<double>(chunk_) * MODEL_SAMPLE_RATE / STREAM_SAMPLE_RATE));
    const int window_max = keep_ + 2 * chunk22 + 2 * up_lag + crossfade_ + sola_ + 2 * HOP_LENGTH;
    if (up_.open(STREAM_SAMPLE_RATE, MODEL_SAMPLE_RATE) != 0 || down_.open(MODEL_SAMPLE_RATE, STREAM_SAMPLE_RATE) != 0)
        return -1;
    // Everything a steady stream needs, so that no chunk allocates here.
    if (history_.reserve(window_max + 8192) != 0 || window_out_.reserve(window_max) != 0 ||
        joined_.reserve(window_max) != 0 || tail_.reserve(crossfade_ + 1) != 0 ||
        ready_.reserve(delay_ + 4 * chunk_ + 8192) != 0)
        return -1;
    // Silence before the first sample, so the first windows have their context too.
    history_.clear();
    if (history_.push(nullptr, keep_) != 0) return -1;
    history_base_ = -keep_;
    received_ = committed_ = 0;
    offset_ = 0;
    have_tail_ = false;
    mean_ = seamless_source_mean{};
    in_total_ = out_total_ = padded_ = owed_ = 0;
    return 0;
}

int seamless_neural::max_output() const { return 2 * chunk_ + delay_; }

int seamless_neural::feed(const float *in16, int n) {
    const int before = history_.size();
    if (up_.process(in16, n, &history_) != 0) return -1;
    received_ += history_.size() - before;
    return 0;
}

int sola_offset(const float *tail, int length, const float *centre, int sola, int previous) {
    double tail_energy = 0.0;
    for (int i = 0; i < length; ++i) tail_energy += static_cast<double>(tail[i]) * tail[i];
    if (tail_energy <= 0.0) return previous;
    // The stretch's energy slides along with the offset: one sample in, one out.
    double energy = 0.0;
    for (int i = 0; i < length; ++i) energy += static_cast<double>(centre[i - sola]) * centre[i - sola];
    int best = previous;
    double best_score = -2.0;
    for (int d = -sola; d <= sola; ++d) {
        const float *s = centre + d;
        // Eight partial sums in single precision: the search only ranks offsets.
        float part[8] = {};
        int i = 0;
        for (; i + 8 <= length; i += 8)
            for (int k = 0; k < 8; ++k) part[k] += tail[i + k] * s[i + k];
        double dot = 0.0;
        for (int k = 0; k < 8; ++k) dot += part[k];
        for (; i < length; ++i) dot += static_cast<double>(tail[i]) * s[i];
        const double score = energy > 0.0 ? dot / std::sqrt(energy * tail_energy) : 0.0;
        if (score > best_score || (score == best_score && std::abs(d - previous) < std::abs(best - previous))) {
            best_score = score;
            best = d;
        }
        if (d < sola) energy += static_cast<double>(s[length]) * s[length] - static_cast<double>(s[0]) * s[0];
    }
    return best;
}

void crossfade(const float *a, const float *b, int length, float *out) {
    for (int i = 0; i < length; ++i) {
        // Equal gain: the two weights add up to 1, right for the correlated signals SOLA lines up.
        const double s = std::sin(1.5707963267948966 * (i + 0.5) / length);
        const double w = s * s;
        out[i] = static_cast<float>(a[i] * (1.0 - w) + b[i] * w);
    }
}

void seamless_neural::convert_window() {
    const int64_t b = received_;
    const int64_t e_new = b - crossfade_ - sola_;
    if (e_new <= committed_) return;  // the upsampler has not released enough yet
    const int64_t span = b - committed_;
    int64_t length = (span + context_) / HOP_LENGTH * HOP_LENGTH;  // cut on the context side
    if (length < span + sola_) length = (span + sola_ + HOP_LENGTH - 1) / HOP_LENGTH * HOP_LENGTH;
    if (length < N_FFT) length = N_FFT;
    const int64_t a = b - length;
    const int n = static_cast<int>(length);
    const float *window = history_.front() + (a - history_base_);

    mean_.loud = seamless_window_counts(window, n);

    float *converted_raw = nullptr;
    int converted_len = 0;
    // Drawn noise follows the stream's time: the window's first frame is the hop it starts in,
    // so overlapping windows draw alike where they overlap.
    const int64_t first_frame = a >= 0 ? a / HOP_LENGTH : -((-a + HOP_LENGTH - 1) / HOP_LENGTH);
    const int rc = convert_voice_with(window, n, target_, seamless_source_hook, &mean_, &converted_raw, &converted_len,
                                      sampling_, first_frame);
    heap_ptr<float> converted(converted_raw);
    window_out_.clear();
    float *y = window_out_.back_room(n);
    if (!y) return;  // out of memory: the output falls behind and is padded with silence
    if (rc != 0) {
        memcpy(y, window, sizeof(float) * static_cast<size_t>(n));  // a failed window passes through
    } else {
        // Rendered sample k belongs to window sample k; a longer output is cut, a shorter padded.
        const int m = std::min(converted_len, n);
        memcpy(y, converted.get(), sizeof(float) * static_cast<size_t>(m));
        memset(y + m, 0, sizeof(float) * static_cast<size_t>(n - m));
    }
    window_out_.commit(n);
    converted.reset();

    const int count = static_cast<int>(e_new - committed_);
    const int fade = have_tail_ ? std::min(crossfade_, count) : 0;
    int delta = offset_;
    const float *centre = y + (committed_ - a);
    if (fade >= MIN_SOLA_SAMPLES && sola_ > 0) delta = sola_offset(tail_.front(), fade, centre, sola_, offset_);
    const float *src = centre + delta;
    joined_.clear();
    float *j = joined_.back_room(count);
    if (!j) return;
    crossfade(tail_.front(), src, fade, j);
    memcpy(j + fade, src + fade, sizeof(float) * static_cast<size_t>(count - fade));
    joined_.commit(count);

    tail_.clear();
    tail_.push(y + (e_new + delta - a), crossfade_);
    have_tail_ = true;
    offset_ = delta;
    committed_ = e_new;
    down_.process(joined_.front(), count, &ready_);

    const int64_t drop = committed_ - keep_ - history_base_;
    if (drop > 0) {
        history_.drop(static_cast<int>(drop));
        history_base_ += drop;
    }
}

int seamless_neural::emit(int64_t due, int16_t *out) {
    if (due <= 0) return 0;
    // Samples that went out as silence earlier (the chain was late) are skipped when they come,
    // so that output sample k stays input sample k.
    if (owed_ > 0) {
        const int skip = static_cast<int>(std::min<int64_t>(owed_, ready_.size()));
        ready_.drop(skip);
        owed_ -= skip;
    }
    const int n = static_cast<int>(due);
    const int take = std::min(n, ready_.size());
    const float *src = ready_.front();
    for (int i = 0; i < take; ++i) out[i] = float_to_stream_sample(src[i]);
    ready_.drop(take);
    for (int i = take; i < n; ++i) out[i] = 0;
    padded_ += n - take;
    owed_ += n - take;
    out_total_ += n;
    return n;
}

int seamless_neural::process(const float *in, int n, int16_t *out) {
    in_total_ += n;
    if (feed(in, n) == 0) convert_window();
    return emit(std::max<int64_t>(0, in_total_ - delay_) - out_total_, out);
}

int seamless_neural::finish(int16_t *out) {
    const int64_t due = in_total_ - out_total_;
    // Silence pushes the held-back part through both resamplers and the last join.
    const float silence[256] = {};
    const int rounds = delay_ / 256 + chunk_ / 256 + 16;
    for (int r = 0; r < rounds && ready_.size() - owed_ < due; ++r) {
        for (int fed = 0; fed < chunk_; fed += 256) {
            if (feed(silence, std::min(256, chunk_ - fed)) != 0) break;
        }
        convert_window();
    }
    return emit(due, out);
}

}  // namespace kt
