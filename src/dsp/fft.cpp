// FFT and magnitude spectrogram. Every result is fixed to the last bit:
// the tables are evaluated in double precision and rounded once to float, and the transform is
// single-precision arithmetic with each product and sum rounded on its own (this file is built
// with -ffp-contract=off, so no fused multiply-add).
#include "fft.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "split_work.h"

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

// Eight floats at a time (GCC vector extensions: two SSE registers, or one AVX register in the
// AVX2 build below); every lane is rounded as the scalar operation would be.
using f8 = float __attribute__((vector_size(32)));
// The spectrogram's helpers are internal to this file, so their calling convention is nobody
// else's concern.
#pragma GCC diagnostic ignored "-Wpsabi"

// In-place unscaled forward FFT of one frame, X[k] = sum x[m] e^(-2 pi i k m / 1024), k in
// natural order: bit-reversal permutation, then ten radix-2 stages. Within a stage every
// butterfly reads and writes its own pair, so the order they are done in does not matter: the
// stages of span 16 and more run the j loop outermost in groups of eight twiddles, each group
// gathered once and applied to every block.
[[gnu::always_inline]] static inline void fft_frame(float *re, float *im) {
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
        if (half < 8) {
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
            continue;
        }
        for (int j = 0; j < half; j += 8) {
            f8 w_re, w_im;
            for (int l = 0; l < 8; l++) {
                w_re[l] = g_twiddle_re[(j + l) * stride];
                w_im[l] = g_twiddle_im[(j + l) * stride];
            }
            for (int p = 0; p < N_FFT; p += span) {
                const int a = p + j;
                const int b = a + half;
                f8 ra, ia, rb, ib;
                memcpy(&ra, re + a, sizeof ra);
                memcpy(&ia, im + a, sizeof ia);
                memcpy(&rb, re + b, sizeof rb);
                memcpy(&ib, im + b, sizeof ib);
                const f8 t_re = w_re * rb - w_im * ib;
                const f8 t_im = w_im * rb + w_re * ib;
                rb = ra - t_re;
                ib = ia - t_im;
                ra = ra + t_re;
                ia = ia + t_im;
                memcpy(re + a, &ra, sizeof ra);
                memcpy(im + a, &ia, sizeof ia);
                memcpy(re + b, &rb, sizeof rb);
                memcpy(im + b, &ib, sizeof ib);
            }
        }
    }
}

// Frames [begin, end) of the spectrogram of n samples into spec (N_BINS rows of frames values).
[[gnu::always_inline]] static inline void spectrogram_frames_body(const float *audio, int n, float *spec, int frames,
                                                                   int begin, int end) {
    alignas(32) float re[N_FFT];
    alignas(32) float im[N_FFT];
    for (int t = begin; t < end; t++) {
        const int start = HOP_LENGTH * t - REFLECT_PAD;
        if (start >= 0 && start + N_FFT <= n) {  // inside the signal: no reflection
            for (int i = 0; i < N_FFT; i++) re[i] = audio[start + i] * g_hann_window[i];
        } else {
            for (int i = 0; i < N_FFT; i++) re[i] = audio[reflect_index(start + i, n)] * g_hann_window[i];
        }
        for (int i = 0; i < N_FFT; i++) im[i] = 0.0f;
        fft_frame(re, im);
        for (int k = 0; k < N_BINS; k++) {
            spec[k * frames + t] = sqrtf((re[k] * re[k] + im[k] * im[k]) + SPEC_EPSILON);
        }
    }
}

// Built twice, for AVX2 and for the baseline, and chosen at run time by a plain test (an ifunc's
// resolver would run before a sanitizer's runtime is up); the arithmetic is the same lane by lane.
__attribute__((target("avx2"))) static void spectrogram_frames_avx2(const float *audio, int n, float *spec,
                                                                    int frames, int begin, int end) {
    spectrogram_frames_body(audio, n, spec, frames, begin, end);
}

static void spectrogram_frames_baseline(const float *audio, int n, float *spec, int frames, int begin, int end) {
    spectrogram_frames_body(audio, n, spec, frames, begin, end);
}

static void spectrogram_frames(const float *audio, int n, float *spec, int frames, int begin, int end) {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (avx2) {
        spectrogram_frames_avx2(audio, n, spec, frames, begin, end);
    } else {
        spectrogram_frames_baseline(audio, n, spec, frames, begin, end);
    }
}

// Below this many frames per thread (about 3 s of audio, some 2 ms of work) a call stays on the
// caller's thread: a stream chunk has 17 frames.
static constexpr int THREAD_MIN_FRAMES = 256;

int qx_compute_spectrogram(const float *audio, int num_samples, float **out_spec, int *out_frames) {
    if (!audio || num_samples < N_FFT || !out_spec || !out_frames) return -1;
    const int n = num_samples;
    const int frames = ((n - HOP_LENGTH) >> 8) + 1;
    if (frames > MAX_FRAMES) return -1;  // N_BINS * frames would overflow an int

    if (!g_fft_initialized) qx_fft_init();

    const int count = N_BINS * frames;
    float *spec = static_cast<float *>(malloc(static_cast<size_t>(count) * sizeof(float)));
    if (!spec) return -1;

    // Long inputs (whole files) are split into a few contiguous runs of frames, one per thread.
    run_split(frames, THREAD_MIN_FRAMES,
              [&](int begin, int end) { spectrogram_frames(audio, n, spec, frames, begin, end); });

    *out_spec = spec;
    *out_frames = frames;
    return 0;
}
