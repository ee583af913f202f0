// The voices' effects beyond their embeddings (effects.cpp): which voice has which, the effects
// of the stream's DSP mode and the tremolo of conversions.
#pragma once

#include <cstdint>

namespace kt {

// What a voice name (case ignored) changes beyond its embedding. "female" (1.35) and "deep"
// (0.75) have a pitch ratio: DSP chunks are read at that speed, seamless DSP streams are
// pitch-shifted by it. "robot" has an amplitude modulation: 160 Hz on DSP streams, a 180 Hz
// tremolo on conversions. Every other name, and NULL, has neither (a ratio of 1).
struct voice_effect {
    double pitch_ratio;
    bool robot;
};
voice_effect voice_effect_of(const char *voice_name);
// Turns count int16 samples of a DSP-mode chunk into count samples of the voice's effect.
void rt_apply_effect(const char *voice_name, const int16_t *in, int16_t *out, int count);
// The same with the effect already looked up (voice_effect_of), as the stream's worker keeps it:
// the name's comparisons stay out of every chunk.
void rt_apply_effect(const voice_effect &effect, const int16_t *in, int16_t *out, int count);
// The "robot" voice's 180 Hz tremolo on count samples at 22 050 Hz that start at output sample
// `first` of the whole conversion (the phase is computed from the index, not accumulated).
void apply_robot_tremolo(float *samples, int count, int64_t first = 0);

}  // namespace kt
