// The voices' effects, beyond their embeddings: which voice has which (one table), the effects
// of DSP-mode streams and the tremolo of file conversions. The stream effects are cheap enough
// for 20 ms chunks, with no allocation and no failure. All arithmetic is single precision, so
// every output sample is fixed to the bit.
#include <strings.h>

#include <cmath>

#include "effects.h"
#include "pcm16.h"
#include "sizes.h"

namespace kt {

static const struct {
    const char *name;
    voice_effect effect;
} VOICE_EFFECTS[] = {
    {"female", {1.35, false}},
    {"deep", {0.75, false}},
    {"robot", {1.0, true}},
};

voice_effect voice_effect_of(const char *voice_name) {
    const char *name = voice_name ? voice_name : "";
    for (const auto &entry : VOICE_EFFECTS)
        if (strcasecmp(name, entry.name) == 0) return entry.effect;
    return voice_effect{1.0, false};  // "custom" and every other name
}

// Reads the chunk at factor x its own speed with linear interpolation, inside the chunk only.
// Above 1 the chunk is played in its first count / factor outputs and the rest is silence; below
// 1 its last part is never reached. Nothing carries over to the next chunk.
static void resampled_read(const int16_t *in, int16_t *out, int count, float factor) {
    for (int i = 0; i < count; ++i) {
        const float pos = static_cast<float>(i) * factor;
        const int idx = static_cast<int>(pos);
        float v;
        if (idx + 1 < count) {
            const float frac = pos - static_cast<float>(idx);
            v = frac * static_cast<float>(in[idx + 1]) + (1.0f - frac) * static_cast<float>(in[idx]);
        } else if (idx >= count) {
            out[i] = 0;
            continue;
        } else {
            v = static_cast<float>(in[count - 1]);
        }
        out[i] = pcm16_of_scaled(v);
    }
}

// The DSP streams' robot: amplitude modulation by a 160 Hz oscillator at 16 kHz (one period
// every 100 samples), with a gain between 0.2 and 1.0.
static void robot(const int16_t *in, int16_t *out, int count) {
    // One oscillator for the process: it runs on from chunk to chunk and from stream to stream.
    // Only the one worker thread calls this, so it needs no lock.
    static float phase = 0.0f;
    static constexpr float STEP = 0.06283186f;  // 2 pi x 160 / 16 000
    static constexpr float TWO_PI = 6.2831855f;
    float p = phase;
    for (int i = 0; i < count; ++i) {
        const float a = static_cast<float>(in[i]) * 0.000030517578125f;  // / 32 768
        const float g = sinf(p);
        p += STEP;
        if (p > TWO_PI) p -= TWO_PI;
        const float y = (g * 0.4f + 0.6f) * a;
        out[i] = pcm16_truncated(y);
    }
    phase = p;
}

void rt_apply_effect(const voice_effect &effect, const int16_t *in, int16_t *out, int count) {
    // A ratio of 1 reads an exact copy.
    if (effect.robot) robot(in, out, count);
    else resampled_read(in, out, count, static_cast<float>(effect.pitch_ratio));
}

void rt_apply_effect(const char *voice_name, const int16_t *in, int16_t *out, int count) {
    rt_apply_effect(voice_effect_of(voice_name), in, out, count);
}

// The conversions' tremolo: 180 Hz between 0.6 and 1.0 of the level, its phase computed from
// the sample index (not accumulated), so it starts at gain 0.8 in every file.
void apply_robot_tremolo(float *samples, int count, int64_t first) {
    for (int i = 0; i < count; ++i) {
        const int64_t k = first + i;
        float phase = static_cast<float>(k) * 1130.9734f;  // 2 pi x 180 Hz
        phase = phase / static_cast<float>(MODEL_SAMPLE_RATE);
        const float gain = sinf(phase) * 0.2f + 0.8f;
        samples[i] *= gain;
    }
}

}  // namespace kt
