// FFT and magnitude spectrogram. Every result is fixed to the last bit:
// the tables are evaluated in double precision and rounded once to float, and the transform is
// single-precision arithmetic with each product and sum rounded on its own (this file is built
// with -ffp-contract=off, so no fused multiply-add).
#include "fft.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

// File-scope tables, built once per process by qx_fft_init and only read afterwards.
static float g_hann_window[N_FFT];        // periodic Hann window
static uint16_t g_bit_rev[N_FFT];         // 10-bit bit reversal of the index
static float g_twiddle_re[N_FFT / 2];     // cos of -2*pi*k/1024
static float g_twiddle_im[N_FFT / 2];     // sin of -2*pi*k/1024
static int g_fft_initialized = 0;         // 1 once all four tables are complete; never cleared

static constexpr double TWO_PI = 6.283185307179586;
static constexpr double INV_N_FFT = 0.0009765625;  // 1/1024, exact
static constexpr int LOG2_N_FFT = 10;

// Largest frame count whose element count N_BINS * T still fits an int.
static constexpr int MAX_FRAMES = INT_MAX / N_BINS;

void qx_fft_init(void) {
    if (g_fft_initialized) return;

    for (int i = 0; i < N_FFT; i++) {
        const double angle = static_cast<double>(i) * TWO_PI * INV_N_FFT;
        g_hann_window[i] = static_cast<float>(0.5 - 0.5 * cos(angle));
    }

    for (int i = 0; i < N_FFT; i++) {
        unsigned reversed = 0;
        for (int bit = 0; bit < LOG2_N_FFT; bit++) {
            if (i & (1 << bit)) reversed |= 1u << (LOG2_N_FFT - 1 - bit);
        }
        g_bit_rev[i] = static_cast<uint16_t>(reversed);
    }

    for (int k = 0; k < N_FFT / 2; k++) {
        const double angle = static_cast<double>(k) * -TWO_PI * INV_N_FFT;
        double s = 0.0;
        double c = 0.0;
        sincos(angle, &s, &c);
        g_twiddle_re[k] = static_cast<float>(c);
        g_twiddle_im[k] = static_cast<float>(s);
    }

    g_fft_initialized = 1;
}

// Index into the signal that element l of the mirror-extended signal reads: reflection about the
// first and about the last sample, without repeating the edge sample (-1 reads 1, n reads n - 2).
// n >= 1024 and n <= 1 071 648 767 here, so 2n - 2 cannot overflow.
static int reflect_index(int l, int n) {
    while (l < 0 || l >= n) {
        if (l < 0) {
            l = -l;
        } else {
            l = 2 * n - 2 - l;
        }
    }
    return l;
}

// In-place unscaled forward FFT of one frame, X[k] = sum x[m] e^(-2 pi i k m / 1024), k in
// natural order: bit-reversal permutation, then ten radix-2 stages.
static void fft_frame(float *re, float *im) {
    for (int i = 0; i < N_FFT; i++) {
        const int j = g_bit_rev[i];
        if (j > i) {
            const float tr = re[i];
            re[i] = re[j];
            re[j] = tr;
            const float ti = im[i];
            im[i] = im[j];
            im[j] = ti;
        }
    }

    for (int span = 2; span <= N_FFT; span *= 2) {
        const int half = span / 2;
        const int stride = N_FFT / span;
        for (int p = 0; p < N_FFT; p += span) {
            for (int j = 0; j < half; j++) {
                const float w_re = g_twiddle_re[j * stride];
                const float w_im = g_twiddle_im[j * stride];
                const int a = p + j;
                const int b = a + half;
                const float t_re = w_re * re[b] - w_im * im[b];
                const float t_im = w_im * re[b] + w_re * im[b];
                re[b] = re[a] - t_re;
                im[b] = im[a] - t_im;
                re[a] = re[a] + t_re;
                im[a] = im[a] + t_im;
            }
        }
    }
}

int qx_compute_spectrogram(const float *audio, int num_samples, float **out_spec, int *out_frames) {
    if (!audio || num_samples < N_FFT || !out_spec || !out_frames) return -1;
    const int n = num_samples;
    const int frames = ((n - HOP_LENGTH) >> 8) + 1;
    if (frames > MAX_FRAMES) return -1;  // N_BINS * frames would overflow an int

    if (!g_fft_initialized) qx_fft_init();

    const int count = N_BINS * frames;
    float *spec = static_cast<float *>(malloc(static_cast<size_t>(count) * sizeof(float)));
    if (!spec) return -1;

    float re[N_FFT];
    float im[N_FFT];
    for (int t = 0; t < frames; t++) {
        const int start = HOP_LENGTH * t - REFLECT_PAD;
        for (int i = 0; i < N_FFT; i++) {
            re[i] = audio[reflect_index(start + i, n)] * g_hann_window[i];
            im[i] = 0.0f;
        }
        fft_frame(re, im);
        for (int k = 0; k < N_BINS; k++) {
            spec[k * frames + t] = sqrtf((re[k] * re[k] + im[k] * im[k]) + SPEC_EPSILON);
        }
    }

    *out_spec = spec;
    *out_frames = frames;
    return 0;
}
