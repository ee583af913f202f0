// Float samples to 16-bit PCM. Three rules, one function each, so that every place that rounds
// says which rule it follows and the rules cannot drift apart in copies.
#pragma once

#include <cmath>
#include <cstdint>

// A sample nominally in [-1, 1], times 32767, truncated toward zero; beyond +-1 clipped to
// +-32767 (so -32768 never appears) and NaN 0. The rule of everything the plain C functions
// hand out as 16-bit: the files the conversions write (qx_wav_write, qx_wav_stream) and the
// neural stream's output, and the DSP stream's robot.
inline int16_t pcm16_truncated(float x) {
    if (std::isnan(x)) return 0;
    if (x > 1.0f) return 32767;
    if (x < -1.0f) return -32767;
    return static_cast<int16_t>(x * 32767.0f);
}

// A sample nominally in [-1, 1], times 32768, rounded to nearest (ties to even), clipped to
// -32768 ... 32767, NaN 0: 16-bit samples read as x / 32768 come back bit for bit. The rule of
// the stream's pitch shifter (its input is the stream's int16 samples) and of the tool's own
// 16-bit output (files and devices of stream and live).
inline int16_t pcm16_rounded(float x) {
    const float v = std::nearbyint(x * 32768.0f);
    if (std::isnan(v)) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(v);
}

// A value already on the int16 scale (an interpolation between int16 samples), truncated toward
// zero and clipped to -32768 ... 32767, NaN 0: the DSP stream's rate change.
inline int16_t pcm16_of_scaled(float v) {
    if (std::isnan(v)) return 0;
    if (v > 32767.0f) return 32767;
    if (v < -32768.0f) return -32768;
    return static_cast<int16_t>(v);
}
