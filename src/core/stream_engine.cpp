// The per-stream processing that outlives a chunk: the seamless neural chain, and a continuous
// pitch shifter for "pitch_semitones" and for the seamless "female" and "deep" effects, which
// keep the pitch ratio of their chunked form (1.35 and 0.75) without its silence or lost input.

#include <algorithm>
#include <cmath>

#include "effects.h"
#include "sizes.h"
#include "stream.h"
#include "stream_engine.h"
#include "stream_options.h"

int rt_engine::open(const rt_options &options, const char *voice_name, const float *target_emb) {
    seamless_ = options.seamless && !options.mode_dsp;
    chunk_ = options.chunk_samples;
    voice_ = voice_name;
    const voice_effect effect = voice_effect_of(voice_name);
    robot_ = effect.robot;
    double ratio = 1.0;
    if (options.has_pitch) ratio = std::pow(2.0, options.pitch_semitones / 12.0);
    else if (options.mode_dsp && options.seamless) ratio = effect.pitch_ratio;
    if (shifter_.open(ratio, STREAM_SAMPLE_RATE) != 0) return -1;
    // The plain chunked stream needs none of this: it allocates what it always did.
    if (!shifter_.active() && !seamless_) return 0;
    work_.reset(static_cast<float *>(rt_alloc(sizeof(float) * static_cast<size_t>(chunk_))));
    shifted_.reset(static_cast<int16_t *>(rt_alloc(sizeof(int16_t) * static_cast<size_t>(chunk_))));
    if (!work_ || !shifted_) return -1;
    if (seamless_ && neural_.open(options, target_emb) != 0) return -1;
    return 0;
}

int rt_engine::out_capacity() const { return seamless_ ? std::max(2 * chunk_, neural_.max_output()) : 2 * chunk_; }

void rt_engine::shift(const int16_t *in, int n, int16_t *out) {
    float *x = work_.get();
    for (int i = 0; i < n; ++i) x[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
    shifter_.process(x, x, n);
    for (int i = 0; i < n; ++i) {
        const float v = std::nearbyint(x[i] * 32768.0f);
        out[i] = v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : static_cast<int16_t>(v);
    }
}

void rt_engine::dsp_chunk(const int16_t *in, int n, int16_t *out) {
    if (!shifter_.active()) {
        rt_apply_effect(voice_, in, out, n);
        return;
    }
    // The shifter replaces the effect's ratio; the robot's modulation still follows it.
    if (robot_) {
        shift(in, n, shifted_.get());
        rt_apply_effect(voice_, shifted_.get(), out, n);
    } else {
        shift(in, n, out);
    }
}

const int16_t *rt_engine::neural_input(const int16_t *in, int n) {
    if (!shifter_.active()) return in;
    shift(in, n, shifted_.get());
    return shifted_.get();
}

int rt_engine::seamless_chunk(const int16_t *in, int n, int16_t *out) {
    float *x = work_.get();
    for (int i = 0; i < n; ++i) x[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
    shifter_.process(x, x, n);
    return neural_.process(x, n, out);
}
