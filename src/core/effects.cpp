// The voice effects of DSP-mode streams: cheap enough for 20 ms chunks, no allocation, no
// failure. All arithmetic is single precision, so every output sample is fixed to the bit.
#include <strings.h>

#include <cmath>

#include "effects.h"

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
        if (v > 32767.0f) out[i] = 32767;
        else if (v < -32768.0f) out[i] = -32768;
        else out[i] = static_cast<int16_t>(v);
    }
}

// Amplitude modulation by a 160 Hz oscillator at 16 kHz (one period every 100 samples), with a
// gain between 0.2 and 1.0.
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
        if (y > 1.0f) out[i] = 32767;
        else if (y < -1.0f) out[i] = -32767;
        else out[i] = static_cast<int16_t>(y * 32767.0f);
    }
    phase = p;
}

void rt_apply_effect(const char *voice_name, const int16_t *in, int16_t *out, int count) {
    const char *name = voice_name ? voice_name : "";
    if (strcasecmp(name, "female") == 0) resampled_read(in, out, count, 1.35f);
    else if (strcasecmp(name, "deep") == 0) resampled_read(in, out, count, 0.75f);
    else if (strcasecmp(name, "robot") == 0) robot(in, out, count);
    else resampled_read(in, out, count, 1.0f);  // "custom" and every other name: an exact copy
}
