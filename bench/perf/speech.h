// Speech-like test audio for the benchmarks: a glottal pulse train whose pitch glides between
// about 95 and 220 Hz, shaped by three formant resonators that move from syllable to syllable,
// with a syllable envelope of about 4 Hz, short pauses and a little breath noise. Deterministic
// for a given seed; any sample rate. Not speech, but it has speech's spectral tilt, pitch range
// and amplitude changes, which is what the resamplers and the networks see.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace kt_bench {

inline std::vector<float> speech_like(double seconds, int rate, uint32_t seed = 1) {
    const size_t n = static_cast<size_t>(seconds * rate);
    std::vector<float> out(n);
    uint32_t rng = seed * 2654435761u + 1u;
    auto uniform = [&rng] {  // xorshift32, in [-1, 1)
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return static_cast<double>(rng) / 2147483648.0 - 1.0;
    };
    // Formant centres (Hz) of five vowel-like targets.
    const double formants[5][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480},
                                   {570, 840, 2410},  {300, 870, 2240}};
    double phase = 0.0;
    double y1[3] = {0, 0, 0}, y2[3] = {0, 0, 0};
    const double dt = 1.0 / rate;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) * dt;
        const double syllable = t * 4.1;
        const int vowel = static_cast<int>(syllable) % 5;
        const double within = syllable - std::floor(syllable);
        const bool pause = (static_cast<int>(t * 0.7) % 4) == 3 && within < 0.9;
        const double f0 = 150.0 + 55.0 * std::sin(2.0 * M_PI * 0.31 * t) + 15.0 * std::sin(2.0 * M_PI * 2.3 * t);
        phase += f0 * dt;
        double excitation = 0.0;
        if (phase >= 1.0) {
            phase -= 1.0;
            excitation = 1.0;
        }
        excitation += 0.02 * uniform();
        const double envelope = pause ? 0.0 : std::pow(std::sin(M_PI * within), 2.0);
        double mix = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double fc = formants[vowel][k];
            if (fc >= 0.45 * rate) continue;
            const double bw = 60.0 + 40.0 * k;
            const double r = std::exp(-M_PI * bw * dt);
            const double a1 = 2.0 * r * std::cos(2.0 * M_PI * fc * dt);
            const double y = (1.0 - r) * excitation + a1 * y1[k] - r * r * y2[k];
            y2[k] = y1[k];
            y1[k] = y;
            mix += y / (1.0 + k);
        }
        out[i] = static_cast<float>(0.5 * envelope * mix + 0.003 * uniform());
    }
    // Normalise to a peak of 0.7.
    float peak = 1e-9f;
    for (float v : out) peak = std::fmax(peak, std::fabs(v));
    for (float &v : out) v *= 0.7f / peak;
    return out;
}

}  // namespace kt_bench
