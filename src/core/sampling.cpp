// Seeded standard-normal draws for the converter's "noise" input.
#include "sampling.h"

#include <cmath>
#include <cstring>

namespace kt {

namespace {

constexpr uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;

// The SplitMix64 output function: a bijective mix whose values at consecutive counters pass the
// usual statistical batteries, so position i of a stream is mix(key + i * GOLDEN) with no state.
uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A uniform double in (0, 1] from the top 53 bits.
double uniform(uint64_t bits) { return (static_cast<double>(bits >> 11) + 1.0) * 0x1.0p-53; }

}  // namespace

void fill_sampling_noise(const sampling_noise &sampling, float *noise, int channels, int frames, int64_t first_frame) {
    const size_t count = static_cast<size_t>(channels) * static_cast<size_t>(frames);
    if (!sampling.draw) {
        memset(noise, 0, sizeof(float) * count);
        return;
    }
    const uint64_t key = mix(sampling.seed + GOLDEN);
    for (int t = 0; t < frames; ++t) {
        // Element (c, f) of the whole conversion is draw number f * channels + c; each draw
        // takes two uniforms (Box-Muller).
        const uint64_t first = (static_cast<uint64_t>(first_frame + t) * static_cast<uint64_t>(channels)) * 2u;
        for (int c = 0; c < channels; ++c) {
            const uint64_t n = first + 2u * static_cast<uint64_t>(c);
            const double radius = std::sqrt(-2.0 * std::log(uniform(mix(key + (n + 1u) * GOLDEN))));
            const double angle = 2.0 * M_PI * uniform(mix(key + (n + 2u) * GOLDEN));
            noise[static_cast<size_t>(c) * static_cast<size_t>(frames) + static_cast<size_t>(t)] =
                static_cast<float>(radius * std::cos(angle));
        }
    }
}

}  // namespace kt
