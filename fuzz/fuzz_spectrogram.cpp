// The magnitude spectrogram over arbitrary lengths and samples, bit for bit against a plain
// transcription of its arithmetic (tables in double precision rounded once, the radix-2
// transform in single precision), and one bin of one frame against a direct DFT in double
// precision.
//
// Input: 4 bytes choose the length and how the rest is read; the rest, repeated to that length,
// is the signal: 16-bit samples, or (top bit set) raw float bits, NaN and infinities included.
// Lengths run up to 2^14 samples (64 frames), so that no input takes long. (Calls of 512 frames
// and more split over threads; at some 800 ms per input here they are left to the unit tests,
// which compare them against the same transcription.)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fft.h"

namespace {

constexpr int MAX_SAMPLES = 1 << 14;
constexpr double TWO_PI = 6.283185307179586;

[[noreturn]] void fail(const char *what, int n, int frame = -1, int bin = -1) {
    fprintf(stderr, "fuzz_spectrogram: %s (%d samples, frame %d, bin %d)\n", what, n, frame, bin);
    abort();
}

// Index of the mirror-extended signal, written independently of the library's loop: period
// 2n - 2, the edge samples not repeated.
int mirror(long long l, int n) {
    const long long period = 2LL * n - 2;
    long long m = l % period;
    if (m < 0) m += period;
    return static_cast<int>(m < n ? m : period - m);
}

struct tables {
    float window[N_FFT], tw_re[N_FFT / 2], tw_im[N_FFT / 2];
    int rev[N_FFT];
    tables() {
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

const tables &reference_tables() {
    static const tables t;
    return t;
}

// Frame t's 513 magnitudes, as the single-precision radix-2 transform gives them.
void reference_frame(const float *audio, int n, int t, float *out) {
    const tables &tb = reference_tables();
    float re[N_FFT], im[N_FFT];
    for (int i = 0; i < N_FFT; ++i) {
        re[i] = audio[mirror(256LL * t - 384 + i, n)] * tb.window[i];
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

// |X[k]| of frame t in double precision, with the window written out again; `scale` receives
// the sum of the windowed samples' magnitudes, which bounds the single-precision error.
double dft_bin(const float *audio, int n, int t, int k, double *scale) {
    double re = 0.0, im = 0.0;
    *scale = 0.0;
    for (int i = 0; i < N_FFT; ++i) {
        const double w = 0.5 - 0.5 * std::cos(TWO_PI * i / N_FFT);
        const double x = static_cast<double>(audio[mirror(256LL * t - 384 + i, n)]) * w;
        const double a = -TWO_PI * static_cast<double>((static_cast<long long>(k) * i) % N_FFT) / N_FFT;
        re += x * std::cos(a);
        im += x * std::sin(a);
        *scale += std::fabs(x);
    }
    return std::sqrt(re * re + im * im + 1e-6);
}

bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

// Bit for bit, signed zeros included; a NaN matches any NaN, since IEEE 754 leaves open which
// operand's NaN an operation returns and compilers swap the operands of + and * freely.
bool same_result(float a, float b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    uint32_t head;
    memcpy(&head, data, 4);
    data += 4;
    size -= 4;
    const bool raw_floats = (head >> 31) != 0;
    const int n = static_cast<int>(head % (MAX_SAMPLES + 1));

    std::vector<float> audio(static_cast<size_t>(n), 0.0f);
    if (raw_floats && size >= 4) {
        const size_t have = size / 4;
        for (int i = 0; i < n; ++i) memcpy(&audio[static_cast<size_t>(i)], data + 4 * (static_cast<size_t>(i) % have), 4);
    } else if (!raw_floats && size >= 2) {
        const size_t have = size / 2;
        for (int i = 0; i < n; ++i) {
            int16_t s;
            memcpy(&s, data + 2 * (static_cast<size_t>(i) % have), 2);
            audio[static_cast<size_t>(i)] = static_cast<float>(s) / 32768.0f;
        }
    }

    float *spec = reinterpret_cast<float *>(0x1);
    int frames = -7;
    const int rc = qx_compute_spectrogram(n > 0 ? audio.data() : nullptr, n, &spec, &frames);
    if (n < N_FFT) {
        if (rc != -1 || spec != reinterpret_cast<float *>(0x1) || frames != -7) fail("short input not refused cleanly", n);
        return 0;
    }
    if (rc != 0) fail("refused a valid input", n);
    if (frames != n / 256 || frames != ((n - 256) >> 8) + 1) fail("wrong frame count", n);

    const float floor_value = sqrtf(SPEC_EPSILON);
    float want[N_BINS];
    for (int t = 0; t < frames; ++t) {
        reference_frame(audio.data(), n, t, want);
        for (int k = 0; k < N_BINS; ++k) {
            const float v = spec[static_cast<size_t>(k) * static_cast<size_t>(frames) + static_cast<size_t>(t)];
            if (!same_result(v, want[k])) {
                fprintf(stderr, "got %a, radix-2 transcription %a\n", static_cast<double>(v), static_cast<double>(want[k]));
                fail("differs from the radix-2 transcription", n, t, k);
            }
            if (!raw_floats && !(std::isfinite(v) && v >= floor_value)) fail("value not finite or below sqrt(epsilon)", n, t, k);
        }
    }

    // One bin of one frame, chosen by the input, against the direct sum.
    if (!raw_floats) {
        const int t = static_cast<int>((head >> 17) % static_cast<uint32_t>(frames));
        const int k = static_cast<int>((head >> 5) % N_BINS);
        double scale = 0.0;
        const double exact = dft_bin(audio.data(), n, t, k, &scale);
        const double got = spec[static_cast<size_t>(k) * static_cast<size_t>(frames) + static_cast<size_t>(t)];
        if (std::fabs(got - exact) > 1e-4 * scale + 1e-3) {
            fprintf(stderr, "got %.9g, direct DFT %.9g\n", got, exact);
            fail("disagrees with the direct DFT", n, t, k);
        }
    }
    free(spec);
    return 0;
}
