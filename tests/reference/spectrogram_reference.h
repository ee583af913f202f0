// Two references for the magnitude spectrogram (src/dsp/fft.h), shared by the unit tests
// (tests/test_fft.cpp) and the fuzz target (fuzz/fuzz_spectrogram.cpp):
//   - spectrogram / spectrogram_frame: the plain evaluation of the library's arithmetic, for
//     comparison bit for bit: tables in double precision rounded once to float, the mirror-
//     extended frame, the bit-reversal permutation and the ten radix-2 stages in single
//     precision, written out operation by operation;
//   - dft_magnitudes / dft_magnitude: the transform's definition summed directly in double
//     precision, for comparison within a tolerance.
// Kept deliberately simple and apart from src/dsp/fft.cpp, so that a faster transform can be
// checked against them. Whatever includes this must be compiled with -ffp-contract=off, as the
// library is, so that every product and sum is rounded on its own.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "fft.h"

namespace reference {

inline constexpr double TWO_PI = 6.283185307179586;

// Index of the signal that element l of the mirror-extended signal reads, written independently
// of the library's loop: period 2n - 2, the edge samples not repeated (-1 reads 1, n reads n - 2).
inline int mirror(long long l, int n) {
    const long long period = 2LL * n - 2;
    long long m = l % period;
    if (m < 0) m += period;
    return static_cast<int>(m < n ? m : period - m);
}

// The periodic Hann window, the 10-bit bit reversal and the twiddles e^(-2 pi i k / 1024).
struct fft_tables {
    float window[N_FFT], tw_re[N_FFT / 2], tw_im[N_FFT / 2];
    int rev[N_FFT];
    fft_tables() {
        for (int i = 0; i < N_FFT; ++i) {
            window[i] = static_cast<float>(0.5 - 0.5 * std::cos(static_cast<double>(i) * TWO_PI * 0.0009765625));
            int r = 0;
            for (int b = 0; b < 10; ++b) r |= ((i >> b) & 1) << (9 - b);
            rev[i] = r;
        }
        for (int k = 0; k < N_FFT / 2; ++k) {
            const double a = static_cast<double>(k) * -TWO_PI * 0.0009765625;
            tw_re[k] = static_cast<float>(std::cos(a));
            tw_im[k] = static_cast<float>(std::sin(a));
        }
    }
};

inline const fft_tables &tables() {
    static const fft_tables t;
    return t;
}

// Frame t's N_BINS magnitudes of the n samples of audio, as the single-precision radix-2
// transform gives them.
inline void spectrogram_frame(const float *audio, int n, int t, float *out) {
    const fft_tables &tb = tables();
    float re[N_FFT], im[N_FFT];
    for (int i = 0; i < N_FFT; ++i) {
        re[i] = audio[mirror(static_cast<long long>(HOP_LENGTH) * t - REFLECT_PAD + i, n)] * tb.window[i];
        im[i] = 0.0f;
    }
    for (int i = 0; i < N_FFT; ++i) {
        const int j = tb.rev[i];
        if (j > i) {
            const float r = re[i], m = im[i];
            re[i] = re[j], im[i] = im[j];
            re[j] = r, im[j] = m;
        }
    }
    for (int len = 2; len <= N_FFT; len *= 2) {
        const int h = len / 2, stride = N_FFT / len;
        for (int p = 0; p < N_FFT; p += len) {
            for (int j = 0; j < h; ++j) {
                const float wr = tb.tw_re[j * stride], wi = tb.tw_im[j * stride];
                const int a = p + j, b = a + h;
                const float tr = wr * re[b] - wi * im[b];
                const float ti = wi * re[b] + wr * im[b];
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] = re[a] + tr;
                im[a] = im[a] + ti;
            }
        }
    }
    for (int k = 0; k < N_BINS; ++k) out[k] = sqrtf((re[k] * re[k] + im[k] * im[k]) + SPEC_EPSILON);
}

// The whole spectrogram of audio (at least N_FFT samples), bin-major as the library hands it
// out: bin k of frame t at k * T + t, T = audio.size() / HOP_LENGTH.
inline std::vector<float> spectrogram(const std::vector<float> &audio) {
    const int n = static_cast<int>(audio.size());
    const int frames = n / HOP_LENGTH;
    std::vector<float> out(static_cast<size_t>(N_BINS) * static_cast<size_t>(frames));
    float frame[N_BINS];
    for (int t = 0; t < frames; ++t) {
        spectrogram_frame(audio.data(), n, t, frame);
        for (int k = 0; k < N_BINS; ++k) out[static_cast<size_t>(k) * static_cast<size_t>(frames) + static_cast<size_t>(t)] = frame[k];
    }
    return out;
}

// Element i of the periodic Hann window, in double precision.
inline double hann(int i) { return 0.5 - 0.5 * std::cos(TWO_PI * i / N_FFT); }

// Frame t of the n samples of audio, mirror-extended and windowed, in double precision.
inline std::vector<double> windowed_frame(const float *audio, int n, int t) {
    std::vector<double> x(N_FFT);
    for (int i = 0; i < N_FFT; ++i)
        x[static_cast<size_t>(i)] = static_cast<double>(audio[mirror(static_cast<long long>(HOP_LENGTH) * t - REFLECT_PAD + i, n)]) * hann(i);
    return x;
}

// sqrt(|X[k]|^2 + 1e-6) of X[k] = sum_m x[m] e^(-2 pi i k m / 1024), summed directly in double
// precision over the N_FFT values of x.
inline double dft_magnitude(const std::vector<double> &x, int k) {
    static const std::vector<std::complex<double>> roots = [] {
        std::vector<std::complex<double>> r(N_FFT);
        for (int m = 0; m < N_FFT; ++m) r[static_cast<size_t>(m)] = std::polar(1.0, -TWO_PI * m / N_FFT);
        return r;
    }();
    std::complex<double> sum = 0.0;
    for (int m = 0; m < N_FFT; ++m) sum += x[static_cast<size_t>(m)] * roots[static_cast<size_t>((k * m) % N_FFT)];
    return std::sqrt(std::norm(sum) + 1e-6);
}

// dft_magnitude for every bin k = 0 ... N_BINS - 1.
inline std::vector<double> dft_magnitudes(const std::vector<double> &x) {
    std::vector<double> mag(N_BINS);
    for (int k = 0; k < N_BINS; ++k) mag[static_cast<size_t>(k)] = dft_magnitude(x, k);
    return mag;
}

}  // namespace reference
