// Continuous pitch shifting by two crossfaded read taps on a short delay line. The taps move
// through the line at the pitch ratio's speed (faster than the writer for a higher voice,
// slower for a lower one) and jump back by one sweep when they reach its end; each is faded by
// sin^2 over its sweep, and the second runs half a sweep behind the first, so its gain is the
// cos^2 of the first's: the two always sum to 1 and a jump happens where its tap is silent.
#include <cmath>
#include <cstring>

#include "heap_ptr.h"
#include "pitch_shift.h"
#include "stream.h"

namespace kt {

static constexpr double PI = 3.14159265358979323846;
static constexpr double MIN_DELAY = 2.0;  // samples: the cubic read needs one sample after its position

int pitch_shifter::open(double ratio, int sample_rate) {
    std::free(line_);
    line_ = nullptr;
    write_ = 0;
    phase_ = 0.0;
    if (!(ratio > 0.0) || sample_rate < 1) return -1;
    if (std::fabs(ratio - 1.0) < 1e-9) return 0;  // unchanged pitch: an exact copy, no delay
    window_ = PITCH_WINDOW_MS * sample_rate / 1000.0;
    step_ = (1.0 - ratio) / window_;
    int length = 16;
    while (length < window_ + MIN_DELAY + 4) length *= 2;
    line_ = static_cast<float *>(rt_alloc(sizeof(float) * static_cast<size_t>(length)));
    if (!line_) return -1;
    memset(line_, 0, sizeof(float) * static_cast<size_t>(length));
    mask_ = length - 1;
    return 0;
}

int pitch_shifter::delay() const { return line_ ? static_cast<int>(std::lround(MIN_DELAY + window_ / 2.0)) : 0; }

void pitch_shifter::process(const float *in, float *out, int n) {
    if (!line_) {
        if (out != in) memmove(out, in, sizeof(float) * static_cast<size_t>(n));
        return;
    }
    for (int t = 0; t < n; ++t) {
        line_[write_] = in[t];
        double y = 0.0;
        for (int tap = 0; tap < 2; ++tap) {
            double p = phase_ + 0.5 * tap;
            if (p >= 1.0) p -= 1.0;
            const double gain = std::sin(PI * p) * std::sin(PI * p);
            // Catmull-Rom cubic between the two samples around the read position.
            const double pos = write_ - (MIN_DELAY + p * window_);
            const double whole = std::floor(pos);
            const double f = pos - whole;
            const int i = static_cast<int>(whole);
            const double x0 = line_[(i - 1) & mask_], x1 = line_[i & mask_];
            const double x2 = line_[(i + 1) & mask_], x3 = line_[(i + 2) & mask_];
            const double v =
                x1 + 0.5 * f * (x2 - x0 + f * (2.0 * x0 - 5.0 * x1 + 4.0 * x2 - x3 + f * (3.0 * (x1 - x2) + x3 - x0)));
            y += gain * v;
        }
        out[t] = static_cast<float>(y);
        write_ = (write_ + 1) & mask_;
        phase_ += step_;
        if (phase_ >= 1.0) phase_ -= 1.0;
        else if (phase_ < 0.0) phase_ += 1.0;
    }
}

int pitch_shift_buffer(const float *in, int n, int sample_rate, double semitones, float **out) {
    if (!in || n < 1 || !out || sample_rate < 1 || !(semitones >= -24.0 && semitones <= 24.0)) return -1;
    pitch_shifter shifter;
    if (shifter.open(std::pow(2.0, semitones / 12.0), sample_rate) != 0) return -1;
    const int delay = shifter.delay();
    heap_ptr<float> result(static_cast<float *>(std::malloc(sizeof(float) * static_cast<size_t>(n))));
    if (!result) return -1;
    // The first delay outputs precede the content; silence after the end brings its last part out.
    float scratch[256];
    int skip = delay;
    int produced = 0;
    for (int at = 0; produced < n; at += 256) {
        const int piece = 256;
        float src[256];
        for (int i = 0; i < piece; ++i) src[i] = at + i < n ? in[at + i] : 0.0f;
        shifter.process(src, scratch, piece);
        int from = 0;
        if (skip > 0) {
            from = skip < piece ? skip : piece;
            skip -= from;
        }
        for (int i = from; i < piece && produced < n; ++i) result.get()[produced++] = scratch[i];
    }
    *out = result.release();
    return 0;
}

}  // namespace kt
