// The voice effects of the stream's DSP mode (effects.cpp).
#pragma once

#include <cstdint>

// Turns count int16 samples of a DSP-mode chunk into count samples of the voice's effect.
void rt_apply_effect(const char *voice_name, const int16_t *in, int16_t *out, int count);
