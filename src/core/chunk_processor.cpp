// The stream's three ways of converting a chunk. Each may run a continuous pitch shifter first
// ("pitch_semitones", and the seamless "female" and "deep" effects, which keep the pitch ratio
// of their chunked form, 1.35 and 0.75, without its silence or lost input).
#include "chunk_processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "effects.h"
#include "pcm16.h"
#include "fft.h"
#include "heap_ptr.h"
#include "pipeline.h"
#include "pitch_shift.h"
#include "resample.h"
#include "seamless.h"
#include "sizes.h"
#include "state.h"
#include "stream.h"

namespace kt {

int convert_neural_chunk(const int16_t *in, int n, const float *target_emb, const sampling_noise &sampling,
                         int64_t *noise_frame, int16_t *out, chunk_fault *fault) {
    *fault = chunk_fault::passed_through;
    heap_ptr<float> x(static_cast<float *>(rt_alloc(sizeof(float) * static_cast<size_t>(n))));
    if (!x) return -1;
    for (int i = 0; i < n; ++i) x.get()[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
    float *up_raw = nullptr;
    int up_len = 0;
    // A failed resampling leaves no audio, which the pipeline refuses below.
    if (qx_resample(x.get(), n, STREAM_SAMPLE_RATE, &up_raw, &up_len, MODEL_SAMPLE_RATE) != 0) {
        up_raw = nullptr;
        up_len = 0;
    }
    heap_ptr<float> up(up_raw);
    x.reset();

    float *converted_raw = nullptr;
    int converted_len = 0;
    if (convert_voice(up.get(), up_len, target_emb, &converted_raw, &converted_len, sampling, *noise_frame) != 0)
        return -1;
    *noise_frame += (up_len - HOP_LENGTH) / HOP_LENGTH + 1;
    up.reset();
    heap_ptr<float> converted(converted_raw);

    // From here a chunk that yields nothing is empty, not passed through: the networks did run,
    // and their answer is what the stream puts out.
    *fault = chunk_fault::empty_return;
    const int whole = converted_len > 0 ? qx_resample_length(converted_len, MODEL_SAMPLE_RATE, STREAM_SAMPLE_RATE) : 0;
    if (whole == 0) {
        set_error(KALTRANE_ERR_MODEL_FAILURE, "Converter returned no audio for a stream chunk");
        return 0;
    }
    // Only the 2 x n samples that are kept are resampled. Each output depends on the input
    // around its own position alone, so they are the same to the bit as the first 2 x n of the
    // whole answer's would be.
    const int m = std::min(whole, 2 * n);
    heap_ptr<float> down(m > 0 ? static_cast<float *>(rt_alloc(sizeof(float) * static_cast<size_t>(m))) : nullptr);
    if (m < 0 || !down ||
        qx_resample_range(converted.get(), 0, converted_len, converted_len, MODEL_SAMPLE_RATE, STREAM_SAMPLE_RATE, 0,
                          m, down.get()) != 0) {
        set_error(KALTRANE_ERR_INTERNAL, "Resampling to 16000 Hz failed");
        return 0;
    }
    for (int i = 0; i < m; ++i) out[i] = float_to_stream_sample(down.get()[i]);
    *fault = whole > m ? chunk_fault::capped : chunk_fault::none;
    return m;
}

namespace {

// The continuous pitch shifter in front of a processor, with its scratch; inactive (a plain
// copy, nothing allocated) for a ratio of 1.
class stream_pitch {
public:
    int open(double ratio, int chunk) {
        if (shifter_.open(ratio, STREAM_SAMPLE_RATE) != 0) return -1;
        if (!shifter_.active()) return 0;
        return reserve(chunk);
    }
    // The float scratch alone, for a processor that shifts floats itself.
    int reserve(int chunk) {
        work_.reset(static_cast<float *>(rt_alloc(sizeof(float) * static_cast<size_t>(chunk))));
        shifted_.reset(static_cast<int16_t *>(rt_alloc(sizeof(int16_t) * static_cast<size_t>(chunk))));
        return work_ && shifted_ ? 0 : -1;
    }
    bool active() const { return shifter_.active(); }
    int delay() const { return shifter_.delay(); }
    float *work() { return work_.get(); }
    void process(float *x, int n) { shifter_.process(x, x, n); }
    // n shifted samples into out.
    void shift(const int16_t *in, int n, int16_t *out) {
        float *x = work_.get();
        for (int i = 0; i < n; ++i) x[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
        shifter_.process(x, x, n);
        for (int i = 0; i < n; ++i) out[i] = pcm16_rounded(x[i]);
    }
    // The shifted chunk in the processor's own scratch, or in itself when inactive.
    const int16_t *shifted(const int16_t *in, int n) {
        if (!active()) return in;
        shift(in, n, shifted_.get());
        return shifted_.get();
    }

private:
    pitch_shifter shifter_;
    heap_ptr<float> work_;       // chunk floats
    heap_ptr<int16_t> shifted_;  // chunk samples
};

double semitone_ratio(const rt_options &options) { return std::pow(2.0, options.pitch_semitones / 12.0); }

// DSP mode: the voice's effect, one sample out per sample in.
class dsp_processor final : public chunk_processor {
public:
    int open(const rt_options &options, const char *voice_name) {
        // Looked up once: the processor converts into one voice for its whole life.
        effect_ = voice_effect_of(voice_name);
        double ratio = 1.0;
        if (options.has_pitch) ratio = semitone_ratio(options);
        else if (options.seamless) ratio = effect_.pitch_ratio;
        chunk_ = options.chunk_samples;
        return pitch_.open(ratio, chunk_);
    }
    int out_capacity() const override { return 2 * chunk_; }
    int convert(const int16_t *in, int n, int valid, bool last, int16_t *out, chunk_fault *) override {
        if (!pitch_.active()) {
            rt_apply_effect(effect_, in, out, n);
        } else if (effect_.robot) {
            // The shifter replaces the effect's ratio; the robot's modulation still follows it.
            rt_apply_effect(effect_, pitch_.shifted(in, n), out, n);
        } else {
            pitch_.shift(in, n, out);
        }
        return last ? valid : n;
    }
    int pitch_delay() const override { return pitch_.delay(); }

private:
    voice_effect effect_{1.0, false};
    int chunk_ = 0;
    stream_pitch pitch_;
};

// Chunked neural mode: each chunk through the networks on its own.
class chunked_neural_processor final : public chunk_processor {
public:
    int open(const rt_options &options, const float *target_emb) {
        target_ = target_emb;
        sampling_ = options.sampling;
        chunk_ = options.chunk_samples;
        return pitch_.open(options.has_pitch ? semitone_ratio(options) : 1.0, chunk_);
    }
    int out_capacity() const override { return 2 * chunk_; }
    int convert(const int16_t *in, int n, int valid, bool, int16_t *out, chunk_fault *fault) override {
        const int16_t *x = pitch_.shifted(in, n);
        int m = convert_neural_chunk(x, n, target_, sampling_, &noise_frame_, out, fault);
        if (m < 0) {
            // A chunk the networks could not convert passes through; the last-error text (when
            // set) says why.
            memcpy(out, x, sizeof(int16_t) * static_cast<size_t>(n));
            m = n;
        }
        // Only the padded part of a flushed chunk is cut away; a whole chunk gives what any gives.
        return valid < n ? std::min(m, valid) : m;
    }
    int pitch_delay() const override { return pitch_.delay(); }
    void warm(const int16_t *in, int count, int n, int16_t *scratch) override {
        if (!pitch_.active()) return;
        for (int done = 0; done + n <= count; done += n) pitch_.shift(in + done, n, scratch);
    }

private:
    const float *target_ = nullptr;
    sampling_noise sampling_;
    int chunk_ = 0;
    // Spectrogram frames converted so far: drawn noise goes on from there, so that each chunk
    // gets draws of its own.
    int64_t noise_frame_ = 0;
    stream_pitch pitch_;
};

// Seamless neural mode: one continuous converted signal, one sample out per sample in after a
// fixed delay (seamless.h).
class seamless_neural_processor final : public chunk_processor {
public:
    int open(const rt_options &options, const float *target_emb) {
        chunk_ = options.chunk_samples;
        if (pitch_.open(options.has_pitch ? semitone_ratio(options) : 1.0, chunk_) != 0) return -1;
        if (!pitch_.active() && pitch_.reserve(chunk_) != 0) return -1;
        return neural_.open(options, target_emb);
    }
    int out_capacity() const override { return std::max(2 * chunk_, neural_.max_output()); }
    // Only real input enters the chain; its finish adds the silence it needs.
    int convert(const int16_t *in, int, int valid, bool last, int16_t *out, chunk_fault *) override {
        float *x = pitch_.work();
        for (int i = 0; i < valid; ++i) x[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
        if (pitch_.active()) pitch_.process(x, valid);
        int m = neural_.process(x, valid, out);
        if (last) m += neural_.finish(out + m);
        return m;
    }
    bool holds_output() const override { return true; }
    int delay() const override { return neural_.delay(); }
    int pitch_delay() const override { return pitch_.delay(); }
    int resampler_delay() const override { return neural_.resampler_delay(); }
    bool retarget(const float *target_emb) override {
        neural_.retarget(target_emb);
        return true;
    }
    int64_t padded() const override { return neural_.padded(); }

private:
    int chunk_ = 0;
    stream_pitch pitch_;
    seamless_neural neural_;
};

template <class P, class... Args>
std::unique_ptr<chunk_processor> opened(Args... args) {
    std::unique_ptr<P> p(new (std::nothrow) P);
    if (!p || p->open(args...) != 0) return nullptr;
    return p;
}

}  // namespace

std::unique_ptr<chunk_processor> make_chunk_processor(const rt_options &options, const char *voice_name,
                                                      const float *target_emb) {
    if (options.mode_dsp) return opened<dsp_processor>(options, voice_name);
    if (options.seamless) return opened<seamless_neural_processor>(options, target_emb);
    return opened<chunked_neural_processor>(options, target_emb);
}

}  // namespace kt
