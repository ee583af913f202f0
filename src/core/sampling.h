// The converter's "noise" and "tau" inputs. By default the library passes zeros (and tau 0.3),
// so a conversion is the posterior mean and repeats exactly. With sampling on, "noise" holds
// standard-normal draws that depend only on the seed and on each value's place in the whole
// conversion: the same seed gives the same output, in one piece or in segments or chunks.
#pragma once

#include <cstdint>

namespace kt {

inline constexpr float DEFAULT_TAU = 0.3f;  // bits 0x3e99999a

struct sampling_noise {
    bool draw = false;        // false: all zeros
    float tau = DEFAULT_TAU;  // the converter's "tau" input, 0 to 1
    uint64_t seed = 0;
};

// Fills noise[c * frames + t] (channels x frames, channel-major as the [1, channels, frames]
// tensor) with the draws for channel c of absolute frame first_frame + t: zeros unless
// sampling.draw, else N(0, 1) values of a counter-based generator keyed by the seed.
void fill_sampling_noise(const sampling_noise &sampling, float *noise, int channels, int frames, int64_t first_frame);

}  // namespace kt
