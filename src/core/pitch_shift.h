// Continuous pitch shifting (pitch_shift.cpp): the stream's shifter and a whole-buffer shift for
// the conversions.
#pragma once

#include <cstdlib>

namespace kt {

// A two-tap delay-line pitch shifter: two read taps sweep through a short delay line at the
// speed that gives the wanted pitch ratio, each faded in and out with sin^2 windows half a
// sweep apart, so that the two gains always add up to 1. Works on an endless signal piece by
// piece with no join between pieces; a ratio of 1 is an exact copy.
inline constexpr double PITCH_WINDOW_MS = 40.0;  // delay sweep: shorter flutters, longer echoes
class pitch_shifter {
public:
    pitch_shifter() = default;
    ~pitch_shifter() { std::free(line_); }
    pitch_shifter(const pitch_shifter &) = delete;
    pitch_shifter &operator=(const pitch_shifter &) = delete;

    // ratio: output pitch / input pitch (2^(semitones / 12)); 0, or -1 when out of memory.
    int open(double ratio, int sample_rate);
    void process(const float *in, float *out, int n);  // in and out may be the same array
    // Mean delay the shifter adds to the content, in samples (0 for a ratio of 1).
    int delay() const;
    bool active() const { return line_ != nullptr; }

private:
    float *line_ = nullptr;
    int mask_ = 0;       // line length - 1 (a power of two)
    int write_ = 0;      // where the next input sample goes
    double window_ = 0;  // sweep length, samples
    double phase_ = 0;   // position in the sweep, [0, 1)
    double step_ = 0;    // phase change per sample: (1 - ratio) / window
};
// Pitch-shifts a whole buffer by semitones (-24..24) at any rate: *out is a new malloc'ed array
// of n samples, time-aligned with the input (the shifter's delay is taken out), which the
// caller frees. 0, or -1 (nothing allocated) for bad arguments or no memory.
int pitch_shift_buffer(const float *in, int n, int sample_rate, double semitones, float **out);

}  // namespace kt
