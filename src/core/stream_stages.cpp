// The stages around the stream's converter. A stream without any of them (the defaults) takes
// the plain path: the converter's own samples, untouched. Everything else is worked on in int16
// units as floats and rounded once, at the end of each stage that changes the samples.
#include "stream_stages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pcm16.h"
#include "stream.h"

namespace kt {

namespace {

float db_to_gain(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

// A value on the int16 scale, rounded by the stream's rounding rule (scaling by 2^-15 and back
// is exact, so this is pcm16_rounded's result on v's own scale).
int16_t to_sample(float v) { return pcm16_rounded(v * (1.0f / 32768.0f)); }

// Where a fade from a to b stands at sample i of the chunk: b from STAGE_FADE_SAMPLES on.
float faded(float a, float b, int i) {
    if (i >= STAGE_FADE_SAMPLES || a == b) return b;
    const float w = static_cast<float>(i + 1) / static_cast<float>(STAGE_FADE_SAMPLES + 1);
    return a + (b - a) * w;
}

int64_t clipped(const int16_t *x, int n) {
    // The plain path counts every chunk. One unsigned comparison per sample (x + 32766 lands on
    // 65533 - 65535 exactly for 32767, -32768 and -32767) into a 16-bit count, which the compiler
    // vectorises in the samples' own width: the two comparisons into a 32-bit count took about
    // twice as long.
    constexpr int RUN = 32768;  // below the 16-bit count's limit
    int64_t c = 0;
    for (int done = 0; done < n; done += RUN) {
        const int end = std::min(n, done + RUN);
        uint16_t k = 0;
        for (int i = done; i < end; ++i)
            k = static_cast<uint16_t>(k + (static_cast<uint16_t>(x[i] + 32766) >= 65533 ? 1 : 0));
        c += k;
    }
    return c;
}

template <class T>
heap_ptr<T> allocate(size_t count) {
    return heap_ptr<T>(static_cast<T *>(rt_alloc(sizeof(T) * count)));
}

}  // namespace

void noise_gate::set(bool on, double threshold_db) {
    on_ = on;
    threshold_ = std::pow(10.0, threshold_db / 10.0);
}

int noise_gate::process(const float *x, int n, float *gain) {
    static const double level_alpha = 1.0 - std::exp(-1.0 / (20.0 * STREAM_SAMPLES_PER_MS));
    // The floor follows the level wherever the gate would stay shut (within about 100 ms, to a
    // quieter level within 30 ms), and rises at most 3 dB a second while it would open, so
    // that it sits at the mean of the noise and only slowly takes long speech for noise.
    static const double floor_follow = 1.0 - std::exp(-1.0 / (100.0 * STREAM_SAMPLES_PER_MS));
    static const double floor_fall = 1.0 - std::exp(-1.0 / (30.0 * STREAM_SAMPLES_PER_MS));
    static const double floor_rise = std::pow(10.0, 0.3 / STREAM_SAMPLE_RATE);
    static const double margin = std::pow(10.0, GATE_FLOOR_MARGIN_DB / 10.0);
    constexpr double QUIETEST = 1e-12;  // -120 dBFS: digital silence's floor
    constexpr float attack = 1.0f / STAGE_FADE_SAMPLES;
    constexpr float release = 1.0f / (GATE_RELEASE_MS * STREAM_SAMPLES_PER_MS);
    if (!primed_ && n > 0) {
        // The first level is the mean power of the first 20 ms: a stream that starts in noise
        // takes it for the floor at once.
        const int k = std::min(n, 20 * STREAM_SAMPLES_PER_MS);
        double sum = 0;
        for (int i = 0; i < k; ++i) sum += static_cast<double>(x[i]) * x[i];
        power_ = floor_ = std::max(sum / k, QUIETEST);
        hold_ = 0;
        primed_ = true;
    }
    int zeros = 0;
    for (int i = 0; i < n; ++i) {
        power_ += level_alpha * (static_cast<double>(x[i]) * x[i] - power_);
        if (power_ < floor_) floor_ += floor_fall * (power_ - floor_);
        else if (power_ < floor_ * margin) floor_ += floor_follow * (power_ - floor_);
        else floor_ *= floor_rise;
        floor_ = std::max(floor_, QUIETEST);
        const bool open = !on_ || (power_ >= threshold_ && power_ >= floor_ * margin);
        if (open) hold_ = GATE_HOLD_MS * STREAM_SAMPLES_PER_MS;
        if (open || hold_ > 0) {
            if (!open) --hold_;
            gain_ = std::min(1.0f, gain_ + attack);
        } else {
            gain_ = std::max(0.0f, gain_ - release);
        }
        gain[i] = gain_;
        zeros += gain_ == 0.0f ? 1 : 0;
    }
    return zeros;
}

int stream_chain::open(const rt_options &options, std::unique_ptr<chunk_processor> processor,
                       std::unique_ptr<denoiser> dn) {
    processor_ = std::move(processor);
    denoiser_ = std::move(dn);
    live_ = options.live;
    chunk_ = options.chunk_samples;
    const int n = chunk_;
    // Reach back: a chunk and a half of converter delay, a warm-up, and the chunk itself.
    const int reach = processor_->delay() + processor_->pitch_delay() + 4096;
    warm_capacity_ = (reach + n - 1) / n * n;
    int size = 1;
    while (size < warm_capacity_ + 3 * n + reach) size *= 2;
    past_mask_ = size - 1;
    past_ = allocate<int16_t>(static_cast<size_t>(size));
    past_gain_ = allocate<float>(static_cast<size_t>(size));
    work_ = allocate<float>(static_cast<size_t>(n));
    gain_ = allocate<float>(static_cast<size_t>(n));
    staged_ = allocate<int16_t>(static_cast<size_t>(n));
    other_ = allocate<int16_t>(static_cast<size_t>(processor_->out_capacity()));
    warm_ = allocate<int16_t>(static_cast<size_t>(warm_capacity_));
    if (!past_ || !past_gain_ || !work_ || !gain_ || !staged_ || !other_ || !warm_) return -1;
    memset(past_.get(), 0, sizeof(int16_t) * static_cast<size_t>(size));
    std::fill(past_gain_.get(), past_gain_.get() + size, 1.0f);
    uneven_end_ = in_pos_ - size;  // every slot holds 1
    in_gain_ = db_to_gain(live_.input_gain_db);
    out_gain_ = db_to_gain(live_.output_gain_db);
    denoise_mix_ = live_.denoise ? 1.0f : 0.0f;
    bypass_mix_ = live_.bypass ? 1.0f : 0.0f;
    gate_.set(live_.gate, live_.gate_db);
    gate_.restart(true);
    return 0;
}

void stream_chain::change(const rt_live &live, std::unique_ptr<chunk_processor> &processor,
                          std::unique_ptr<rt_voice> &voice, std::unique_ptr<denoiser> &dn) {
    if (live.gate && !gate_.on() && !tracked_) gate_.restart(false);
    gate_.set(live.gate, live.gate_db);
    live_ = live;
    if (processor) {
        // A converter still waiting for its chunk is replaced by the newer one.
        std::swap(next_, processor);
        std::swap(next_voice_, voice);
    } else if (voice) {
        // The voice alone: the converter (the waiting one, if any) takes it over itself.
        chunk_processor &target = next_ ? *next_ : *processor_;
        if (target.retarget(voice->embedding)) std::swap(next_ ? next_voice_ : voice_, voice);
    }
    if (dn && !denoiser_) {
        denoiser_ = std::move(dn);
        denoiser_fresh_ = true;
    }
}

bool stream_chain::plain() const {
    return !live_.any() && in_gain_ == 1.0f && out_gain_ == 1.0f && denoise_mix_ == 0.0f && bypass_mix_ == 0.0f &&
           !next_ && !denoiser_ && gate_.gain() == 1.0f && in_pos_ > gate_reach_;
}

void stream_chain::remember(const int16_t *x, int n, const float *gain) {
    // In at most two runs (before and after the ring's end): the plain path pays this for every
    // chunk, and sample by sample through the mask it took about a tenth of the worker's time.
    const int size = past_mask_ + 1;
    // Without gains every slot gets 1, but a slot already holds 1 unless the position it held
    // came before uneven_end_: a stream that stays plain stops writing gains a history after
    // its last stage.
    const int64_t fill_end = gain ? in_pos_ : std::min(in_pos_ + n, uneven_end_ + size);
    int done = 0;
    while (done < n) {
        const int at = static_cast<int>((in_pos_ + done) & past_mask_);
        const int run = std::min(n - done, size - at);
        memcpy(past_.get() + at, x + done, sizeof(int16_t) * static_cast<size_t>(run));
        if (gain) {
            memcpy(past_gain_.get() + at, gain + done, sizeof(float) * static_cast<size_t>(run));
        } else {
            const int64_t ones = std::clamp<int64_t>(fill_end - (in_pos_ + done), 0, run);
            std::fill(past_gain_.get() + at, past_gain_.get() + at + ones, 1.0f);
        }
        done += run;
    }
    if (gain) uneven_end_ = in_pos_ + n;
}

void stream_chain::remember_tail(const int16_t *x, int n) {
    const int k = 2 * denoiser::FRAME;
    if (n >= k) {
        memcpy(pre_tail_, x + n - k, sizeof pre_tail_);
    } else {
        memmove(pre_tail_, pre_tail_ + n, sizeof(int16_t) * static_cast<size_t>(k - n));
        memcpy(pre_tail_ + k - n, x, sizeof(int16_t) * static_cast<size_t>(n));
    }
}

void stream_chain::catch_up_tail() {
    const int k = 2 * denoiser::FRAME;
    const int p = tail_behind_;
    if (p == 0) return;
    memmove(pre_tail_, pre_tail_ + p, sizeof(int16_t) * static_cast<size_t>(k - p));
    for (int i = 0; i < p; ++i) pre_tail_[k - p + i] = past_.get()[(in_pos_ - p + i) & past_mask_];
    tail_behind_ = 0;
}

void stream_chain::switch_processor(const int16_t *x, int n, int valid, bool last, int16_t *out, int *m,
                                    chunk_fault *fault) {
    // The new converter first hears what the old one heard lately (a seamless one all of its
    // delay, so that it gives a whole chunk at once), then this chunk; the old one's output
    // fades into the new one's.
    const int want = next_->delay() + next_->pitch_delay() + 2 * STAGE_FADE_SAMPLES + 1024;
    int h = std::min(warm_capacity_, (want + n - 1) / n * n);
    for (int i = 0; i < h; ++i) {
        const int64_t at = in_pos_ - h + i;
        warm_.get()[i] = at < 0 ? 0 : past_.get()[at & past_mask_];
    }
    next_->warm(warm_.get(), h, n, other_.get());
    chunk_fault next_fault = chunk_fault::none;
    const int m2 = next_->convert(x, n, valid, last, other_.get(), &next_fault);
    const int both = std::min(*m, m2);
    for (int k = 0; k < m2; ++k) {
        const float w = faded(0.0f, 1.0f, k);
        out[k] = k < both ? to_sample(static_cast<float>(out[k]) * (1.0f - w) + static_cast<float>(other_.get()[k]) * w)
                          : other_.get()[k];
    }
    *m = m2;
    *fault = next_fault;
    padded_ += processor_->padded();
    processor_ = std::move(next_);
    voice_ = std::move(next_voice_);
}

int stream_chain::convert(const int16_t *in, int n, int valid, bool last, int16_t *out, chunk_fault *fault,
                          stage_counts *counts) {
    if (plain()) {
        const int m = processor_->convert(in, n, valid, last, out, fault);
        remember(in, n, nullptr);
        // The tail for a denoiser is this input too, which the history now holds: it is taken
        // from there if a denoiser comes, instead of being copied for every chunk.
        tail_behind_ = std::min(tail_behind_ + n, 2 * denoiser::FRAME);
        counts->clipped += clipped(out, m);
        in_pos_ += n;
        out_pos_ += m;
        tracked_ = false;
        return m;
    }
    catch_up_tail();
    float *x = work_.get();
    float *g = gain_.get();
    int16_t *a = staged_.get();

    // Input gain.
    const float in_target = db_to_gain(live_.input_gain_db);
    for (int i = 0; i < n; ++i) a[i] = to_sample(static_cast<float>(in[i]) * faded(in_gain_, in_target, i));
    in_gain_ = in_target;

    // Noise suppression, mixed with the raw path delayed as much, so that turning it on or off
    // fades between two signals in step.
    if (denoiser_) {
        const int lag = denoiser_->delay();
        if (denoiser_fresh_) {
            // Come while the stream runs: primed with the last input, so that it and the raw
            // path go on from there (the stream's content is lag samples later from now on).
            int16_t primer[2 * denoiser::FRAME];
            memcpy(primer, pre_tail_, sizeof primer);
            denoiser_->process(primer, 2 * denoiser::FRAME);
            memcpy(raw_line_, pre_tail_ + 2 * denoiser::FRAME - lag, sizeof(int16_t) * static_cast<size_t>(lag));
            raw_line_pos_ = 0;
            denoiser_fresh_ = false;
        }
        remember_tail(a, n);
        const float target = live_.denoise ? 1.0f : 0.0f;
        const float from = denoise_mix_;
        // a becomes the denoised signal; the raw one comes out of the delay line.
        for (int i = 0; i < n; ++i) x[i] = static_cast<float>(a[i]);
        denoiser_->process(a, n);
        for (int i = 0; i < n; ++i) {
            float raw = x[i];
            if (lag > 0) {
                raw = static_cast<float>(raw_line_[raw_line_pos_]);
                raw_line_[raw_line_pos_] = static_cast<int16_t>(x[i]);
                raw_line_pos_ = (raw_line_pos_ + 1) % lag;
            }
            const float w = faded(from, target, i);
            if (w != 1.0f) a[i] = to_sample(raw * (1.0f - w) + static_cast<float>(a[i]) * w);
            x[i] = raw * (1.0f / 32768.0f);
        }
        denoise_mix_ = target;
    } else {
        remember_tail(a, n);
        for (int i = 0; i < n; ++i) x[i] = static_cast<float>(a[i]) * (1.0f / 32768.0f);
    }

    // The gate, on the input of the converter. It listens to the signal before the noise
    // suppression (in step with it): steady noise is steady there, while what the suppressor
    // leaves of it flickers by 10 dB and more.
    gate_.process(x, n, g);
    for (int i = 0; i < n; ++i) {
        if (g[i] == 1.0f) continue;
        a[i] = to_sample(static_cast<float>(a[i]) * g[i]);
        if (i < valid && g[i] == 0.0f) counts->gated += 1;
        gate_reach_ = in_pos_ + i;
    }
    remember(a, n, g);

    int m = processor_->convert(a, n, valid, last, out, fault);
    if (next_) switch_processor(a, n, valid, last, out, &m, fault);

    // After the converter: bypass, the gate again (the converter answers quiet with noise of its
    // own) and the output gain. Output sample k holds the content of input position pos(k): a
    // seamless converter's output sample j is its input sample j (it comes delay() later), a
    // chunked one's chunk is the input chunk; the pitch shifter's delay comes on top.
    const int content_delay = processor_->delay() + processor_->pitch_delay();
    const int64_t first = processor_->holds_output() ? out_pos_ : in_pos_;
    const int64_t newest = in_pos_ + n;
    const int64_t oldest = newest - past_mask_;
    const auto pos = [&](int k) -> int64_t { return first + k - processor_->pitch_delay(); };
    const bool gate_out = gate_reach_ >= 0 && in_pos_ <= gate_reach_ + content_delay + 2 * n;
    if (gate_reach_ >= 0 && !gate_out) gate_reach_ = -1;
    const float bypass_target = live_.bypass ? 1.0f : 0.0f;
    const float out_target = db_to_gain(live_.output_gain_db);
    for (int k = 0; k < m; ++k) {
        float v = static_cast<float>(out[k]);
        const int64_t p = pos(k);
        const bool known = p >= 0 && p < newest && p > oldest;
        const float w = faded(bypass_mix_, bypass_target, k);
        if (w != 0.0f) {
            const float b = known ? static_cast<float>(past_.get()[p & past_mask_]) : 0.0f;
            v = v * (1.0f - w) + b * w;
        }
        if (gate_out && known) v *= past_gain_.get()[p & past_mask_];
        else if (gate_out && p >= newest) v *= g[n - 1];
        v *= faded(out_gain_, out_target, k);
        out[k] = to_sample(v);
    }
    bypass_mix_ = bypass_target;
    out_gain_ = out_target;
    counts->clipped += clipped(out, m);
    in_pos_ += n;
    out_pos_ += m;
    tracked_ = true;
    return m;
}

}  // namespace kt
