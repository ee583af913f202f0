// FFT and magnitude spectrogram.
//
// Mono float audio (normally at 22 050 Hz) in, the magnitude spectrogram that both networks
// consume out: frames of N_FFT samples every HOP_LENGTH samples, a periodic Hann window, an
// unscaled 1024-point complex FFT, and for each of the N_BINS non-negative frequency bins
// sqrt(power + SPEC_EPSILON). The signal is mirrored at both ends (without repeating the edge
// sample) so that frame 0 starts REFLECT_PAD samples before sample 0.
//
// Neither function touches the library's last-error text; callers report in their own words.
#pragma once

inline constexpr int N_FFT = 1024;                     // frame length and FFT size, samples
inline constexpr int HOP_LENGTH = 256;                 // distance between frame starts, samples
inline constexpr int N_BINS = N_FFT / 2 + 1;           // 513 non-negative frequency bins
inline constexpr int REFLECT_PAD = (N_FFT - HOP_LENGTH) / 2;  // 384 mirrored samples at each end
inline constexpr float SPEC_EPSILON = 1e-6f;           // added to the power before the square root

static_assert(N_BINS == 513 && REFLECT_PAD == 384);

// Builds the window, bit-reversal and twiddle tables once per process; later calls return at
// once. Cannot fail. Not thread-safe against a concurrent first call (nor against a concurrent
// first qx_compute_spectrogram): kaltrane_init calls it before anything can reach the
// spectrogram.
void qx_fft_init(void);

// Magnitude spectrogram of num_samples samples of audio (nominally in [-1, 1]).
// On success returns 0, stores through out_spec a new malloc'ed array of N_BINS * T floats that
// the caller owns and releases with free(), and stores T through out_frames. The array is
// bin-major: bin k of frame t is at index k * T + t (row-major [513][T]). Every value is at
// least sqrtf(SPEC_EPSILON) (0.001).
// T = ((num_samples - 256) >> 8) + 1, i.e. floor(num_samples / 256): 4 for 1024 samples, 86 for
// one second at 22 050 Hz.
// Returns -1, writing neither output, when audio, out_spec or out_frames is null, when
// num_samples < N_FFT, when N_BINS * T would not fit an int (num_samples > 1 071 648 767,
// about 13.5 hours at 22 050 Hz), or when the allocation fails. Validation comes before
// anything else, including the lazy table build.
// Builds the tables first if qx_fft_init has not run. Once they are built, concurrent calls are
// safe: each call uses only its own 8 KiB of stack work arrays and the read-only tables.
// Inputs of 512 frames or more (about 6 s at 22 050 Hz) are spread over up to 4 threads that
// the call starts and joins; the result is the same to the last bit.
int qx_compute_spectrogram(const float *audio, int num_samples, float **out_spec, int *out_frames);
